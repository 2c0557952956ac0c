#include "vkey/certvalues.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

#include "winport/cert.h"

namespace vkey {

namespace {

using x509_ptr = std::unique_ptr<X509, void (*)(X509*)>;

x509_ptr decode(const uint8_t* der, size_t n) {
  const unsigned char* p = der;
  X509* x = (der && n) ? d2i_X509(nullptr, &p, static_cast<long>(n)) : nullptr;
  // Trailing bytes after the certificate are not a certificate either.
  if (x && p != der + n) X509_free(x), x = nullptr;
  return x509_ptr(x, X509_free);
}

}  // namespace

int cert_public_key(const uint8_t* der, size_t n, bytes& out) {
  auto x = decode(der, n);
  if (!x) return k_bad_data;
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x.get());
  if (!bits) return k_bad_data;
  out.assign(ASN1_STRING_get0_data(bits), ASN1_STRING_get0_data(bits) + ASN1_STRING_length(bits));
  return k_ok;
}

int cert_item(const uint8_t* der, size_t n, int item, std::string& out) {
  if (item == 8) {
    bytes pk;
    int r = cert_public_key(der, n, pk);
    if (r != k_ok) return r;
    static const char hex[] = "0123456789ABCDEF";
    out.clear();
    for (uint8_t b : pk) out += hex[b >> 4], out += hex[b & 15];
    return k_ok;
  }
  if (item == 3) {
    auto x = decode(der, n);
    if (!x) return k_bad_data;
    unsigned char* name = nullptr;
    int len = i2d_X509_NAME(X509_get_subject_name(x.get()), &name);
    if (len <= 0) return k_bad_data;
    CERT_NAME_BLOB blob{static_cast<DWORD>(len), name};
    DWORD size = CertNameToStrA(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, nullptr, 0);
    std::string text(size, '\0');
    if (size) CertNameToStrA(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, text.data(), size);
    OPENSSL_free(name);
    out.assign(text.c_str());
    return k_ok;
  }
  return k_unsupported;
}

int cert_extension_text(const uint8_t* der, size_t n, const std::string& oid, bytes& out) {
  auto x = decode(der, n);
  if (!x) return k_bad_data;
  std::unique_ptr<ASN1_OBJECT, void (*)(ASN1_OBJECT*)> obj(OBJ_txt2obj(oid.c_str(), 1), ASN1_OBJECT_free);
  if (!obj) return k_bad_data;
  int at = X509_get_ext_by_OBJ(x.get(), obj.get(), -1);
  if (at < 0) return k_no_extension;
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(x.get(), at));
  const unsigned char* p = ASN1_STRING_get0_data(value);
  std::unique_ptr<ASN1_TYPE, void (*)(ASN1_TYPE*)> t(d2i_ASN1_TYPE(nullptr, &p, ASN1_STRING_length(value)),
                                                     ASN1_TYPE_free);
  if (!t) return k_bad_data;
  int type = ASN1_TYPE_get(t.get());
  if (type != V_ASN1_UTF8STRING && type != V_ASN1_PRINTABLESTRING && type != V_ASN1_IA5STRING) return k_bad_data;
  const ASN1_STRING* s = t->value.asn1_string;
  out.assign(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
  return k_ok;
}

}  // namespace vkey
