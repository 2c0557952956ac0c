// Revocation lists checked against an SM2 authority made at start. An input starting with 0 is the
// list's DER as it is; otherwise the authority signs a list of the input's serial numbers with the
// standard user ID and the byte the input names is changed, so the signature check sees lists that
// are almost right.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "velora/xcert_parse.h"

namespace {

struct authority {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  X509* ca = X509_new();
  xbuffer ca_der, leaf_der;

  authority() {
    X509_NAME* name = X509_get_subject_name(ca);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Fuzz CA"), -1, -1, 0);
    X509_set_issuer_name(ca, name);
    X509_set_pubkey(ca, key);
    X509_gmtime_adj(X509_getm_notBefore(ca), 0);
    X509_gmtime_adj(X509_getm_notAfter(ca), 86400);
    X509_sign(ca, key, EVP_sm3());
    ca_der = der(ca);
    X509* leaf = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(leaf), 0x9A01);
    X509_set_issuer_name(leaf, name);
    X509_set_subject_name(leaf, name);
    X509_set_pubkey(leaf, key);
    X509_sign(leaf, key, EVP_sm3());
    leaf_der = der(leaf);
    X509_free(leaf);
  }
  static xbuffer der(X509* x) {
    unsigned char* p = nullptr;
    int n = i2d_X509(x, &p);
    xbuffer out;
    out.assign(p, static_cast<uint32_t>(n > 0 ? n : 0));
    OPENSSL_free(p);
    return out;
  }
  // A list of serials (two bytes each) signed with the standard user ID.
  std::vector<unsigned char> signed_list(const uint8_t* data, size_t size) const {
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca));
    ASN1_TIME* t = ASN1_TIME_set(nullptr, 1500000000);
    X509_CRL_set1_lastUpdate(crl, t);
    for (size_t i = 0; i + 1 < size && i < 64; i += 2) {
      X509_REVOKED* entry = X509_REVOKED_new();
      ASN1_INTEGER* serial = ASN1_INTEGER_new();
      ASN1_INTEGER_set(serial, (data[i] << 8) | data[i + 1]);
      X509_REVOKED_set_serialNumber(entry, serial);
      X509_REVOKED_set_revocationDate(entry, t);
      ASN1_INTEGER_free(serial);
      X509_CRL_add0_revoked(crl, entry);
    }
    ASN1_TIME_free(t);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    std::vector<unsigned char> out;
    if (EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 && X509_CRL_sign_ctx(crl, md) > 0) {
      unsigned char* p = nullptr;
      int n = i2d_X509_CRL(crl, &p);
      if (n > 0) out.assign(p, p + n);
      OPENSSL_free(p);
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    X509_CRL_free(crl);
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const authority a;
  if (size < 1) return 0;
  std::vector<unsigned char> list;
  if (data[0] == 0) {
    list.assign(data + 1, data + size);
  } else {
    if (size < 4) return 0;
    list = a.signed_list(data + 4, size - 4);
    if (list.empty()) return 0;
    size_t at = ((data[1] << 8) | data[2]) % (list.size() + 1);
    if (at < list.size()) list[at] ^= data[3];
  }
  xbuffer crl;
  crl.assign(list.data(), static_cast<uint32_t>(list.size()));
  xcert_revoked_info info;
  check_is_revoked(a.leaf_der, crl, {a.ca_der}, info);
  xcert_verify_crl(crl, a.leaf_der, {a.ca_der});
  return 0;
}
