// Build tool: the certificate manager's embedded CA certificates, test certificates of our own in
// place of the authority's. Writes into OUT: root/cert_1..4 (an SM2 root signed with SM3, an RSA
// root signed with SHA-1, two RSA roots signed with SHA-256) and ca/cert_1..8 (an SM2 CA and seven
// RSA CAs issued under them), each the Base64 text of the DER certificate, and ca2015.qrc, which
// names them ":/ca2015/root/cert_N" and ":/ca2015/ca/cert_N". Keys live only in memory.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using key_ptr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using cert_ptr = std::unique_ptr<X509, void (*)(X509*)>;

key_ptr new_key(bool sm2) {
  EVP_PKEY* k = sm2 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2") : EVP_RSA_gen(2048);
  return key_ptr(k, EVP_PKEY_free);
}

bool add_ext(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!e) return false;
  bool ok = X509_add_ext(x, e, -1) == 1;
  X509_EXTENSION_free(e);
  return ok;
}

// A CA certificate for `key` named `cn`, signed by `issuer_key` (self-signed without an issuer).
cert_ptr make_ca(const std::string& cn, long serial, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                 const EVP_MD* md) {
  cert_ptr x(X509_new(), X509_free);
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  ASN1_TIME_set_string(X509_getm_notBefore(x.get()), "150101000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(x.get()), "491231235959Z");
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("CN"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("TAVI Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(x.get(), key);
  X509* signer = issuer ? issuer : x.get();
  bool ok = add_ext(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
            add_ext(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
            add_ext(x.get(), signer, NID_subject_key_identifier, "hash") &&
            (!issuer || add_ext(x.get(), signer, NID_authority_key_identifier, "keyid:always"));
  if (!ok || X509_sign(x.get(), issuer_key ? issuer_key : key, md) <= 0) return cert_ptr(nullptr, X509_free);
  return x;
}

std::string base64_der(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::string out(static_cast<size_t>(4 * ((n + 2) / 3)) + 1, '\0');
  int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), der, n);
  OPENSSL_free(der);
  out.resize(static_cast<size_t>(m));
  return out + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ca2015_maker OUT\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path out = argv[1];
  fs::create_directories(out / "root");
  fs::create_directories(out / "ca");

  struct root_row {
    const char* cn;
    bool sm2;
    const EVP_MD* md;
  };
  const root_row roots[] = {{"TAVI Test SM2 Root CA", true, EVP_sm3()},
                            {"TAVI Test RSA Root CA 2005", false, EVP_sha1()},
                            {"TAVI Test RSA Root CA 2015", false, EVP_sha256()},
                            {"TAVI Test Public Root CA", false, EVP_sha256()}};
  std::vector<key_ptr> root_keys;
  std::vector<cert_ptr> root_certs;
  std::string qrc = "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n  <qresource prefix=\"/ca2015\">\n";
  for (size_t i = 0; i < 4; ++i) {
    root_keys.push_back(new_key(roots[i].sm2));
    if (!root_keys.back()) return 1;
    root_certs.push_back(make_ca(roots[i].cn, long(i + 1), root_keys.back().get(), nullptr, nullptr, roots[i].md));
    if (!root_certs.back()) return 1;
    const std::string name = "root/cert_" + std::to_string(i + 1);
    std::ofstream(out / name, std::ios::binary) << base64_der(root_certs.back().get());
    qrc += "    <file>" + name + "</file>\n";
  }
  // The SM2 CA under the SM2 root; seven RSA CAs spread over the RSA roots.
  const size_t issuers[8] = {0, 1, 1, 2, 2, 2, 3, 3};
  for (size_t j = 0; j < 8; ++j) {
    const bool sm2 = j == 0;
    const size_t r = issuers[j];
    key_ptr key = new_key(sm2);
    if (!key) return 1;
    const std::string cn = std::string(sm2 ? "TAVI Test SM2 CA " : "TAVI Test RSA CA ") + std::to_string(j + 1);
    cert_ptr ca = make_ca(cn, long(100 + j), key.get(), root_certs[r].get(), root_keys[r].get(),
                          sm2 ? EVP_sm3() : EVP_sha256());
    if (!ca) return 1;
    const std::string name = "ca/cert_" + std::to_string(j + 1);
    std::ofstream(out / name, std::ios::binary) << base64_der(ca.get());
    qrc += "    <file>" + name + "</file>\n";
  }
  qrc += "  </qresource>\n</RCC>\n";
  std::ofstream(out / "ca2015.qrc", std::ios::binary) << qrc;
  return 0;
}
