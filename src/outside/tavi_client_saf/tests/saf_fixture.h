// Shared pieces of the SAF stand-in's tests: the configuration file, keys from the fixture set,
// an open application, and OpenSSL oracles over the fixture certificates.
#pragma once
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "saf_api.h"
#include "sig_oracle.h"
#include "vkey/store.h"
#include "vkey_fixture.h"
#include "winport/fs.h"
#include "winport/text.h"
#include "winport/testing.h"

namespace saf_test {

using bytes = std::vector<uint8_t>;

constexpr const char* kCfg = "reh_hwj_shzme.cli";
constexpr const char* kId = "1234567812345678";

inline const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
inline SAF_UINT ulen(const char* s) { return SAF_UINT(std::strlen(s)); }
inline bytes of(const std::string& s) { return bytes(s.begin(), s.end()); }
// A UTF-8 text (a file name) as the code page 936 bytes callers pass.
inline std::string acp(const std::string& utf8) { return winport::utf8_to_acp(utf8); }

inline std::string config_dir() { return winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/config"; }

inline std::string base64(const bytes& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), b.data(), int(b.size()));
  out.resize(size_t(n));
  return out;
}

// The SAF configuration as the installer writes it; roots and CAs name fixture certificates.
struct config_spec {
  std::vector<std::string> roots{"ca_norvale", "ca_public1", "ca_certora"};
  std::vector<std::string> cas;
  std::vector<std::string> libs{"libtavi_dal_vkey.so", "libother.so"};
  std::string crl;
};

inline void write_config(const config_spec& spec, const std::string& name = kCfg) {
  auto numbered = [](const char* count, const char* entry, const std::vector<std::string>& texts) {
    std::string out = "  <" + std::string(count) + ">" + std::to_string(texts.size()) + "</" + count + ">\r\n";
    for (size_t i = 0; i < texts.size(); ++i) {
      std::string e = entry + std::to_string(i + 1);
      out += "  <" + e + ">" + texts[i] + "</" + e + ">\r\n";
    }
    return out;
  };
  std::vector<std::string> roots, cas;
  for (const auto& r : spec.roots) roots.push_back(base64(vkey_fixture::read(r + ".der")));
  for (const auto& c : spec.cas) cas.push_back(base64(vkey_fixture::read(c + ".der")));
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<config>\r\n" +
                    numbered("deviceLibNum", "deviceLib", spec.libs) + numbered("rootCANum", "rootCA", roots) +
                    numbered("CANum", "CA", cas) + "  <crlFileName>" + spec.crl + "</crlFileName>\r\n" +
                    "  <tsp_endpoint>http://tsa.tavi.test/</tsp_endpoint>\r\n</config>\r\n";
  winport::make_dirs(config_dir());
  winport_test::write_file(config_dir() + "/" + name, xml);
}

// OpenSSL's own checks of signatures over the fixture certificates' keys.
using sig_oracle::cert_key;
inline bool openssl_verifies(const bytes& cert, const EVP_MD* md, const bytes& data, const bytes& sig) {
  return sig_oracle::verifies(cert, md, data, sig);
}

// A fixture's private key (PEM) or certificate (DER); the caller frees them.
inline EVP_PKEY* fixture_key(const std::string& name) {
  std::string pem = winport_test::read_file(vkey_fixture::dir() + "/" + name);
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return k;
}
inline X509* fixture_cert(const std::string& name) {
  bytes der = vkey_fixture::read(name);
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, long(der.size()));
}

// The output of a call by the size-query convention: the length first, then the bytes. The call's
// result goes to `rv` when given (the output is then empty on failure), else it must succeed.
template <class Call>
bytes fetch(Call call, SAF_UINT* rv = nullptr) {
  SAF_UINT n = 0;
  SAF_UINT r = call(nullptr, &n);
  bytes out;
  if (r == SAR_OK) {
    out.assign(n + 1, 0);  // never a null buffer, which would be another query
    r = call(out.data(), &n);
    out.resize(r == SAR_OK ? n : 0);
  }
  if (rv) *rv = r;
  else EXPECT_EQ(r, SAR_OK);
  return out;
}

// The key's call journal.
inline std::vector<vkey::journal_entry> journal_of(const std::string& id) {
  vkey::store s;
  return s.open(id) == vkey::ok ? s.read_journal() : std::vector<vkey::journal_entry>();
}

// A test with a configuration file, fixture keys made on demand and one open application.
class SafTest : public ::testing::Test {
 protected:
  void SetUp() override { write_config(config_spec()); }
  void TearDown() override {
    if (app_) SAF_Finalize(app_);
    app_ = nullptr;
    for (auto& k : vkey::list_keys())
      if (k.present) vkey::remove_key(k.id);
  }
  // A key from a fixture profile, created and inserted.
  void key(const std::string& profile, const std::string& id) { ASSERT_TRUE(vkey_fixture::make_key(profile, id)); }
  SAF_HANDLE open() {
    EXPECT_EQ(SAF_Initialize(&app_, kCfg), SAR_OK);
    return app_;
  }
  SAF_UINT login(const char* pin = vkey_fixture::kUserPin) {
    SAF_UINT remain = 0;
    return SAF_Login(app_, 1, u8("X"), 1, u8(pin), ulen(pin), &remain);
  }
  SAF_HANDLE app_ = nullptr;
};

}  // namespace saf_test
