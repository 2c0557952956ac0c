// The field set of card devices, made with OpenSSL's certificate decoder: the parts in which two
// certificates of one container (the twins) differ.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "vkey/dal.h"

namespace vkey {

namespace {

// Tag byte, minimal DER length, value.
void put_field(bytes& out, uint8_t tag, const uint8_t* p, size_t n) {
  out.push_back(tag);
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else {
    uint8_t len[4];
    int count = 0;
    for (size_t v = n; v; v >>= 8) len[count++] = uint8_t(v);
    out.push_back(uint8_t(0x80 | count));
    while (count) out.push_back(len[--count]);
  }
  out.insert(out.end(), p, p + n);
}

// An i2d encoding of a whole element.
template <class T, class F>
bytes encoded(const T* v, F i2d) {
  unsigned char* der = nullptr;
  int n = i2d(v, &der);
  bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

bool extension_content(X509* x, int nid, bytes& out) {
  int at = X509_get_ext_by_NID(x, nid, -1);
  if (at < 0) return false;
  const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(X509_get_ext(x, at));
  out.assign(ASN1_STRING_get0_data(v), ASN1_STRING_get0_data(v) + ASN1_STRING_length(v));
  return true;
}

}  // namespace

int card_field_set(const bytes& der, bytes& out) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, void (*)(X509*)> x(der.empty() ? nullptr : d2i_X509(nullptr, &p, long(der.size())), X509_free);
  if (!x || p != der.data() + der.size()) return k_bad_data;
  bytes serial = encoded(X509_get0_serialNumber(x.get()), i2d_ASN1_INTEGER);
  bytes spki = encoded(X509_get_X509_PUBKEY(x.get()), i2d_X509_PUBKEY);
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x.get());
  bytes signature = sig ? encoded(sig, i2d_ASN1_BIT_STRING) : bytes();
  bytes ski, usage;
  if (serial.empty() || spki.size() < 2 || signature.size() < 2 || !extension_content(x.get(), NID_subject_key_identifier, ski) ||
      !extension_content(x.get(), NID_key_usage, usage))
    return k_bad_data;
  out.clear();
  put_field(out, 'N', serial.data(), serial.size());
  put_field(out, 'P', spki.data() + 1, spki.size() - 1);  // without the SEQUENCE tag
  put_field(out, 'S', signature.data() + 1, signature.size() - 1);  // without the BIT STRING tag
  put_field(out, 'I', ski.data(), ski.size());
  put_field(out, 'U', usage.data(), usage.size());
  return k_ok;
}

}  // namespace vkey
