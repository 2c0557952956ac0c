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

#include "velora/xbuffer.h"

namespace cert_maker {

inline EVP_PKEY* rsa_key(unsigned bits) { return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)); }
inline EVP_PKEY* sm2_key() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"); }

struct name_spec {
  std::string c, o, ou, cn;
  bool cn_bmp = false;  // commonName as a BMPString
};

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
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  velora::xbuffer out;
  out.assign(der, static_cast<uint32_t>(n));
  OPENSSL_free(der);
  return out;
}

inline X509* make_x509(const cert_spec& s, EVP_PKEY* key, EVP_PKEY* issuer_key, X509* issuer_cert) {
  X509* x = X509_new();
  X509_set_version(x, s.v1 ? X509_VERSION_1 : X509_VERSION_3);
  ASN1_INTEGER* serial = ASN1_INTEGER_new();
  if (!s.serial_bytes.empty()) {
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

struct revoked_spec {
  std::vector<unsigned char> serial;  // magnitude, big-endian
  time_t when;
};

// An unsigned CRL with the issuer's name and the revoked entries.
inline X509_CRL* unsigned_crl(const X509_NAME* issuer, const std::vector<revoked_spec>& revoked, bool with_next_update,
                              long next_update_offset) {
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, issuer);
  ASN1_TIME* t = ASN1_TIME_adj(nullptr, std::time(nullptr), 0, -3600);
  X509_CRL_set1_lastUpdate(crl, t);
  ASN1_TIME_free(t);
  if (with_next_update) {
    ASN1_TIME* nu = ASN1_TIME_adj(nullptr, std::time(nullptr), 0, next_update_offset);
    X509_CRL_set1_nextUpdate(crl, nu);
    ASN1_TIME_free(nu);
  }
  for (const auto& r : revoked) {
    X509_REVOKED* entry = X509_REVOKED_new();
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    ASN1_STRING_set(serial, r.serial.data(), static_cast<int>(r.serial.size()));
    X509_REVOKED_set_serialNumber(entry, serial);
    ASN1_INTEGER_free(serial);
    ASN1_TIME* when = ASN1_TIME_set(nullptr, r.when);
    X509_REVOKED_set_revocationDate(entry, when);
    ASN1_TIME_free(when);
    X509_CRL_add0_revoked(crl, entry);
  }
  return crl;
}

// The DER of a signed CRL, which is freed.
inline velora::xbuffer crl_der(X509_CRL* crl) {
  unsigned char* der = nullptr;
  int n = i2d_X509_CRL(crl, &der);
  velora::xbuffer out;
  out.assign(der, static_cast<uint32_t>(n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_CRL_free(crl);
  return out;
}

// A CRL with the issuer's name, signed with `key`.
inline velora::xbuffer make_crl(const X509_NAME* issuer, EVP_PKEY* key, const std::vector<revoked_spec>& revoked,
                                bool with_next_update = true, long next_update_offset = 7 * 86400) {
  X509_CRL* crl = unsigned_crl(issuer, revoked, with_next_update, next_update_offset);
  X509_CRL_sign(crl, key, EVP_sha256());
  return crl_der(crl);
}

// A CRL signed with an SM2 key over SM3 and Z of the user ID `id`, as
// "openssl ... -sm3 -sigopt distid:<id>" signs.
inline velora::xbuffer make_sm2_crl(const X509_NAME* issuer, EVP_PKEY* key, const std::vector<revoked_spec>& revoked,
                                    const std::string& id) {
  X509_CRL* crl = unsigned_crl(issuer, revoked, true, 7 * 86400);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
  EVP_MD_CTX_set_pkey_ctx(md, pctx);
  if (EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key) != 1 || X509_CRL_sign_ctx(crl, md) <= 0) {
    X509_CRL_free(crl);
    crl = nullptr;
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  return crl ? crl_der(crl) : velora::xbuffer();
}

}  // namespace cert_maker
