// Test certificates made at run time with OpenSSL (EC P-256 keys, self-signed).
#pragma once
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <utility>
#include <vector>

namespace test_certs {

// By default the certificate is valid from one day before now to 365 days after, with serial 1 and
// no alternative name.
struct spec {
  std::vector<std::pair<std::string, std::string>> subject{{"C", "CN"}, {"O", "TAVI"}, {"CN", "user"}};
  long serial = 1;
  long not_before_days = -1;  // relative to now
  long not_after_days = 365;
  std::string email_san;      // rfc822Name of the subject's alternative name
};

// Generates a fresh key and returns the DER bytes of a version-3 certificate signed with it, or an
// empty string if encoding fails.
inline std::string make(const spec& s) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The value 2 stands for version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), s.serial);
  // Days become seconds, so -1 moves the start back 86400 seconds.
  X509_gmtime_adj(X509_getm_notBefore(x), s.not_before_days * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(x), s.not_after_days * 86400L);
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& e : s.subject)
    X509_NAME_add_entry_by_txt(name, e.first.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(e.second.c_str()), -1, -1, 0);
  // Issuer equal to subject, signed by its own key, makes it self-signed.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  if (!s.email_san.empty()) {
    std::string v = "email:" + s.email_san;
    // OpenSSL's config syntax "email:<address>" gives an rfc822Name entry.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, v.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Only the common name and serial differ from the defaults.
inline std::string make_cn(const std::string& cn, long serial) {
  spec s;
  s.subject = {{"C", "CN"}, {"O", "TAVI"}, {"CN", cn}};
  s.serial = serial;
  return make(s);
}

}  // namespace test_certs
