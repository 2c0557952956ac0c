// Shared by the SOF library's tests: an installed machine whose SAF configuration trusts the
// fixture CAs, the key "SOFROAD" made from the "road" profile (containers T_RSA_1024_CONTAINER,
// T_RSA_2048_CONTAINER, T_SM2_CONTAINER and the scan container T_SCAN_CONTAINER), and runners of
// tavi_sof_runner on either road.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "fixture_crl.h"
#include "installer/installer.h"
#include "loopback_socket.h"
#include "sig_oracle.h"
#include "sof_runner.h"
#include "vkey/store.h"
#include "vkey_fixture.h"
#include "winport/fs.h"
#include "winport/testing.h"

namespace sof_test {

using bytes = std::vector<uint8_t>;
using sof_runner::Bin;
using sof_runner::Len;
using sof_runner::Null;
using sof_runner::Out;
using sof_runner::Reply;
using sof_runner::Road;
using sof_runner::Runner;
using sof_runner::S;
using sof_runner::U;
using sof_runner::X;

constexpr const char* kKeyId = "SOFROAD";
constexpr const char* kRsa1024 = "T_RSA_1024_CONTAINER";
constexpr const char* kRsa2048 = "T_RSA_2048_CONTAINER";
constexpr const char* kSm2 = "T_SM2_CONTAINER";
constexpr const char* kScan = "T_SCAN_CONTAINER";
constexpr const char* kCrlName = "sof_test.crl";
constexpr uint32_t kNotLoggedIn = 0x0B000201;

inline std::string data_dir() { return winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI"; }
inline std::string config_dir() { return data_dir() + "/config"; }
inline std::string log_path() { return data_dir() + "/tavi_sof_client.log"; }
inline bytes fixture(const std::string& name) { return vkey_fixture::read(name + ".der"); }
inline bytes of(const std::string& s) { return bytes(s.begin(), s.end()); }

// The suite laid out once per test program: roots ca_norvale, ca_public1 and ca_certora, and a
// revocation list of ca_public1 naming rsa2048_enc.
inline void install_machine() {
  static bool done = false;
  if (done) return;
  tavi::installer::options opt;
  for (const char* ca : {"ca_norvale", "ca_public1", "ca_certora"}) {
    bytes der = fixture(ca);
    opt.saf_root_cas.emplace_back(der.begin(), der.end());
  }
  opt.saf_crl_file_name = kCrlName;
  tavi::installer::context ctx(opt);
  ASSERT_TRUE(tavi::installer::install_all(ctx)) << ctx.error();
  bytes crl = fixture_crl::make_crl("ca_public1", {"rsa2048_enc"});
  ASSERT_FALSE(crl.empty());
  winport_test::write_file(config_dir() + "/" + kCrlName, std::string(crl.begin(), crl.end()));
  done = true;
}

// The road key, made once and inserted afresh (a new insertion is logged out).
inline void insert_fresh_key() {
  static bool made = false;
  if (made) {
    vkey_fixture::remove(kKeyId);
  } else {
    ASSERT_TRUE(vkey_fixture::create_key("road", kKeyId));
    made = true;
  }
  ASSERT_TRUE(vkey_fixture::insert(kKeyId));
}

inline std::vector<vkey::journal_entry> journal(const std::string& op) {
  vkey::store s;
  std::vector<vkey::journal_entry> out;
  if (s.open(kKeyId) != vkey::ok) return out;
  for (auto& e : s.read_journal())
    if (e.face == "saf" && e.op == op) out.push_back(e);
  return out;
}

// The adapter service of the proxied road: registered by the installer, started once per test
// program through the service manager on a free loopback port (the proxy's settings name it), and
// stopped when the program ends.
class AdapterService : public ::testing::Environment {
 public:
  static void ensure_running() {
    static AdapterService* running = nullptr;
    if (running) return;
    loopback::reserved_port reserved;
    const uint16_t port = reserved.port();
    ASSERT_NE(port, 0);
    for (const char* ini : {"tavi_api_adapter_svc.ini", "tavi_api_adapter.ini"})
      winport_test::write_file(config_dir() + "/" + ini, "[main]\nlog_level=2\nport=" + std::to_string(port) + "\n");
    ASSERT_EQ(sc("start"), 0);
    ASSERT_TRUE(winport_test::wait_for([&] { return accepts(port); }, 30000));
    running = new AdapterService(std::move(reserved));
    ::testing::AddGlobalTestEnvironment(running);  // owned by the test framework
  }
  void TearDown() override { sc("stop"); }

 private:
  explicit AdapterService(loopback::reserved_port port) : port_(std::move(port)) {}

  static int sc(const std::string& verb) {
    const std::string line = winport_test::build_bin_dir() + "/winport-sc " + verb + " TaviApiAdapter >/dev/null 2>&1";
    int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static bool accepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  loopback::reserved_port port_;  // the service's while the program runs
};

// A test on the installed machine with a freshly inserted road key.
class SofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_machine();
    insert_fresh_key();
  }
};

// The same, run on each road.
class SofRoadTest : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    install_machine();
    insert_fresh_key();
    if (road() == Road::proxied) AdapterService::ensure_running();
  }
  Road road() const { return GetParam(); }
  // A runner on this test's road with the application open.
  void open(Runner& sof) { ASSERT_EQ(sof.call("SOF_Initialize").rv, 0u); }
  void login(Runner& sof, const char* container = kSm2) {
    ASSERT_EQ(sof.call("SOF_Login", {S(container), S(vkey_fixture::kUserPin)}).rv, 0u);
  }
};

inline std::string road_label(const ::testing::TestParamInfo<Road>& info) { return sof_runner::road_name(info.param); }

// The subject common name of a fixture certificate (UTF-8).
inline std::string common_name_utf8(const std::string& cert) {
  bytes der = fixture(cert);
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  char cn[256] = {};
  if (x) X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  X509_free(x);
  return cn;
}

// OpenSSL's digest of data.
inline bytes digest(const EVP_MD* md, const bytes& data) {
  bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

// A signature by SOF_SignData: query, then into a buffer of the queried size.
inline bytes sign(Runner& sof, const char* container, const bytes& data, uint32_t* rv = nullptr) {
  Reply q = sof.call("SOF_SignData", {S(container), X(data), U(data.size()), Null(), Len(0)});
  Reply r = q.rv ? q : sof.call("SOF_SignData", {S(container), X(data), U(data.size()), Out(q.value(0)), Len(q.value(0))});
  if (rv) *rv = r.rv;
  return r.rv == 0 ? r.out(0) : bytes();
}

}  // namespace sof_test
