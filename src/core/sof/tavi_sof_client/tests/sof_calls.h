// Helpers of the tests of messages, envelopes, the device and the single-request services: the
// size query then the fetch of a function whose last two arguments are its output and length,
// files under the machine root, and OpenSSL objects of the fixtures.
#pragma once
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "sof_fixture.h"

namespace sof_test {

// `fn` with `head` and a null buffer to learn the length, then with a buffer of that length.
// The bytes on success; the failing call's result in *rv.
inline bytes fetch(Runner& sof, const std::string& fn, std::vector<sof_runner::Arg> head, uint32_t* rv = nullptr) {
  std::vector<sof_runner::Arg> q = head;
  q.push_back(Null());
  q.push_back(Len(0));
  Reply r = sof.call(fn, q);
  if (r.rv == 0) {
    const uint32_t n = r.value(0);
    head.push_back(Out(n ? n : 1));
    head.push_back(Len(n));
    r = sof.call(fn, head);
  }
  if (rv) *rv = r.rv;
  return r.rv == 0 ? r.out(0) : bytes();
}

// A file under the machine root's temporary folder, written with `content` (native path, which
// is also its narrow name: the tests use ASCII names).
inline std::string temp_file(const std::string& name, const bytes& content) {
  const std::string path = winport_test::test_root() + "/" + name;
  winport_test::write_file(path, std::string(content.begin(), content.end()));
  return path;
}
inline bytes file_bytes(const std::string& path) {
  std::string s = winport_test::read_file(path);
  return bytes(s.begin(), s.end());
}

// OpenSSL objects owned by the test.
struct OsslFree {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
template <class T>
using owned = std::unique_ptr<T, OsslFree>;

inline owned<BIO> mem_bio(const bytes& b) { return owned<BIO>(BIO_new_mem_buf(b.data(), int(b.size()))); }
inline owned<BIO> out_bio() { return owned<BIO>(BIO_new(BIO_s_mem())); }
inline bytes bio_bytes(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return bytes(p, p + n);
}
inline owned<X509> x509_of(const bytes& der) {
  const unsigned char* p = der.data();
  return owned<X509>(d2i_X509(nullptr, &p, long(der.size())));
}
inline owned<EVP_PKEY> key_of(const std::string& pem_fixture) {
  return owned<EVP_PKEY>(PEM_read_bio_PrivateKey(mem_bio(vkey_fixture::read(pem_fixture)).get(), nullptr, nullptr, nullptr));
}
inline owned<CMS_ContentInfo> cms_of(const bytes& der) { return owned<CMS_ContentInfo>(d2i_CMS_bio(mem_bio(der).get(), nullptr)); }
// The DER of a CMS structure; empty when there is none.
inline bytes cms_der(CMS_ContentInfo* cms) {
  owned<BIO> out = out_bio();
  return cms && i2d_CMS_bio(out.get(), cms) == 1 ? bio_bytes(out.get()) : bytes();
}

// A message made by OpenSSL with the fixture signer of T_RSA_2048_CONTAINER, with authenticated
// attributes (as `openssl cms -sign` makes them) unless `attributes` is false; detached when
// `detached`.
inline bytes openssl_message(const bytes& content, bool detached, bool attributes = true) {
  owned<X509> cert = x509_of(fixture("rsa2048_sig"));
  owned<EVP_PKEY> key = key_of("rsa2048_sig.key.pem");
  owned<CMS_ContentInfo> cms(CMS_sign(cert.get(), key.get(), nullptr, mem_bio(content).get(),
                                      CMS_BINARY | (detached ? CMS_DETACHED : 0) | (attributes ? 0 : CMS_NOATTR)));
  return cms_der(cms.get());
}

// The installed time-stamp authority's certificate, DER.
inline bytes tsa_cert() {
  const std::string pem = winport_test::read_file(config_dir() + "/tavi_tsa.crt");
  owned<X509> x(PEM_read_bio_X509(mem_bio(bytes(pem.begin(), pem.end())).get(), nullptr, nullptr, nullptr));
  unsigned char* p = nullptr;
  const int n = x ? i2d_X509(x.get(), &p) : 0;
  bytes der(p, p + (n > 0 ? n : 0));
  OPENSSL_free(p);
  return der;
}

}  // namespace sof_test
