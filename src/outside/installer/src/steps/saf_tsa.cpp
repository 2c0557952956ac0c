// The SAF library's simulated time-stamp authority: its RSA-2048 key and self-signed certificate
// (extended key usage timeStamping, critical) beside the SAF configuration. Each installation makes
// its own unless the options give them; an installation that finds a pair of its own keeps it.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "installer/installer.h"

namespace tavi {
namespace installer {

namespace {

struct bio_text {
  BIO* b = BIO_new(BIO_s_mem());
  ~bio_text() { BIO_free(b); }
  std::string str() const {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    return n > 0 ? std::string(p, size_t(n)) : std::string();
  }
};

bool add_ext(X509* x, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  bool ok = e && X509_add_ext(x, e, -1) == 1;
  X509_EXTENSION_free(e);
  return ok;
}

// A fresh authority: the key as unencrypted PKCS#8 PEM and the certificate as PEM.
bool make_authority(std::string& key_pem, std::string& cert_pem) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<X509, void (*)(X509*)> x(X509_new(), X509_free);
  unsigned char serial[8];
  if (!key || !x || RAND_bytes(serial, sizeof serial) != 1) return false;
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) && X509_set_version(x.get(), 2) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), -86400L) && X509_gmtime_adj(X509_getm_notAfter(x.get()), 10L * 365 * 86400L);
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(x.get());
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("TAVI"), -1, -1, 0) &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>("TAVI Simulated Time-Stamp Authority"), -1, -1,
                                  0) &&
       X509_set_issuer_name(x.get(), name) == 1 && X509_set_pubkey(x.get(), key.get()) == 1 &&
       add_ext(x.get(), NID_key_usage, "critical,digitalSignature,nonRepudiation") &&
       add_ext(x.get(), NID_ext_key_usage, "critical,timeStamping") &&
       add_ext(x.get(), NID_subject_key_identifier, "hash") && X509_sign(x.get(), key.get(), EVP_sha256()) > 0;
  bio_text k, c;
  ok = ok && PEM_write_bio_PrivateKey(k.b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
       PEM_write_bio_X509(c.b, x.get()) == 1;
  key_pem = k.str(), cert_pem = c.str();
  return ok;
}

// A regular file of the installing user that no one else may change. The folder is writable by all:
// a pair another user put there first would make that user the authority, and a link would have the
// processes that stamp (the adapter service among them) sign with whatever key it points at.
bool own_file(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && !(st.st_mode & 022);
}

}  // namespace

bool install_saf_tsa(context& ctx) {
  const std::string key_file = ctx.paths().data + "/config/tavi_tsa.key";
  const std::string cert_file = ctx.paths().data + "/config/tavi_tsa.crt";
  std::string key = ctx.opt().saf_tsa_key_pem, cert = ctx.opt().saf_tsa_cert_pem;
  if (key.empty() != cert.empty()) return ctx.fail("the time-stamp authority needs both its key and its certificate");
  if (key.empty()) {
    // The private key is root's alone, also when an earlier installation left it readable.
    if (own_file(key_file) && own_file(cert_file))
      return ::chmod(key_file.c_str(), 0600) == 0 || ctx.fail("cannot restrict " + key_file);
    if (!make_authority(key, cert)) return ctx.fail("cannot make the time-stamp authority");
  }
  // The private key is readable by root alone (the adapter service stamps for the users'
  // programs); the certificate by all.
  return ctx.file(key_file, key, 0600) && ctx.file(cert_file, cert, 0644);
}

}  // namespace installer
}  // namespace tavi
