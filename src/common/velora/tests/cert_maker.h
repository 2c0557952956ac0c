// Test certificates and CRLs made at run time with OpenSSL (keys stay in memory).
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "test_crl.h"
#include "velora/xbuffer.h"

namespace cert_maker {

// Both return a new key that the caller frees with EVP_PKEY_free, or null when generation fails.
inline EVP_PKEY* rsa_key(unsigned bits) { return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)); }
inline EVP_PKEY* sm2_key() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"); }

struct name_spec {
  std::string c, o, ou, cn;
  bool cn_bmp = false;  // commonName as a BMPString
};

// Adds C, O, OU and CN in that order and skips empty strings. The caller owns and frees the
// returned name.
inline X509_NAME* make_name(const name_spec& n) {
  X509_NAME* name = X509_NAME_new();
  auto add = [&](const char* field, const std::string& v) {
    if (!v.empty())
      X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1,
                                 0);
  };
  add("C", n.c);
  add("O", n.o);
  add("OU", n.ou);
  if (n.cn_bmp) {
    std::string bmp;
    // UTF-16 big-endian for ASCII text: each character gets a zero high byte, so Wide CA becomes
    // 14 bytes.
    for (char ch : n.cn) {
      bmp += '\0';
      bmp += ch;
    }
    X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_BMPSTRING,
                               reinterpret_cast<const unsigned char*>(bmp.data()), static_cast<int>(bmp.size()), -1, 0);
  } else {
    add("CN", n.cn);
  }
  return name;
}

// The offsets are seconds from now, so the defaults give a certificate valid from an hour ago for
// 365 days.
struct cert_spec {
  name_spec subject;
  name_spec issuer;  // empty CN: self-issued
  long serial = 0x1234;
  std::vector<unsigned char> serial_bytes;  // when set, used instead of `serial`
  long not_before_offset = -3600;
  long not_after_offset = 365L * 86400;
  bool v1 = false;
  // Extensions as OpenSSL configuration texts: {name, value}.
  std::vector<std::pair<std::string, std::string>> extensions;
  const EVP_MD* md = nullptr;  // default SHA-256
};

inline velora::xbuffer to_der_cert(X509* x) {
  // i2d_X509 allocates the DER itself; it is copied into the buffer and then freed.
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  velora::xbuffer out;
  out.assign(der, static_cast<uint32_t>(n));
  OPENSSL_free(der);
  return out;
}

// Returns a signed X509 that the caller frees. The issuer name comes from issuer_cert if given,
// else from a non-empty issuer CN, else from the subject. The signer is issuer_key, else the
// certificate's own key.
inline X509* make_x509(const cert_spec& s, EVP_PKEY* key, EVP_PKEY* issuer_key, X509* issuer_cert) {
  X509* x = X509_new();
  X509_set_version(x, s.v1 ? X509_VERSION_1 : X509_VERSION_3);
  ASN1_INTEGER* serial = ASN1_INTEGER_new();
  if (!s.serial_bytes.empty()) {
    // serial_bytes are stored as the integer's raw content bytes.
    ASN1_STRING_set(serial, s.serial_bytes.data(), static_cast<int>(s.serial_bytes.size()));
  } else {
    ASN1_INTEGER_set(serial, s.serial);
  }
  X509_set_serialNumber(x, serial);
  ASN1_INTEGER_free(serial);
  X509_gmtime_adj(X509_getm_notBefore(x), s.not_before_offset);
  X509_gmtime_adj(X509_getm_notAfter(x), s.not_after_offset);
  X509_NAME* subject = make_name(s.subject);
  X509_set_subject_name(x, subject);
  X509_NAME_free(subject);
  if (issuer_cert) {
    X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  } else if (!s.issuer.cn.empty()) {
    X509_NAME* issuer = make_name(s.issuer);
    X509_set_issuer_name(x, issuer);
    X509_NAME_free(issuer);
  } else {
    X509_set_issuer_name(x, X509_get_subject_name(x));
  }
  X509_set_pubkey(x, key);
  X509V3_CTX ctx;
  // With issuer_cert as the context issuer, extensions such as authorityKeyIdentifier can read the
  // issuer's key ID; otherwise the certificate acts as its own issuer. Extension texts that
  // OpenSSL cannot parse are skipped without error.
  X509V3_set_ctx(&ctx, issuer_cert ? issuer_cert : x, x, nullptr, nullptr, 0);
  for (const auto& e : s.extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &ctx, e.first.c_str(), e.second.c_str());
    if (ext) {
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  EVP_PKEY* signer = issuer_key ? issuer_key : key;
  const EVP_MD* md = s.md ? s.md : EVP_sha256();
  X509_sign(x, signer, md);
  return x;
}

inline velora::xbuffer make_cert(const cert_spec& s, EVP_PKEY* key, EVP_PKEY* issuer_key = nullptr,
                                 X509* issuer_cert = nullptr) {
  X509* x = make_x509(s, key, issuer_key, issuer_cert);
  velora::xbuffer out = to_der_cert(x);
  X509_free(x);
  return out;
}

// Revocation lists: the shared fixture's maker.
using test_crl::crl_der;
using test_crl::make_crl;
using test_crl::make_sm2_crl;
using test_crl::revoked_spec;
using test_crl::unsigned_crl;

}  // namespace cert_maker
