// The 64-bit SAF road end to end: programs linked against the proxy library of the "64-bit" folder
// call the adapter service, which the installer stand-in registered and the service manager runs,
// and which serves them from the SAF stand-in over a simulated key.
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "adapter/arg_codec.h"
#include "installer/installer.h"
#include "loopback_socket.h"
#include "saf_context.h"
#include "service_stop.h"
#include "sig_oracle.h"
#include "velora/xnetwork.h"
#include "vkey_fixture.h"
#include "winport/fs.h"
#include "winport/service.h"
#include "winport/session.h"
#include "winport/testing.h"

namespace {

using adapter::ArgCodec;
using adapter::ArgList;
using bytes = std::vector<uint8_t>;

constexpr const wchar_t* kService = L"TaviApiAdapter";
constexpr const char* kPin = "12345678";

using loopback::closed_by_peer;
using loopback::connect_to;
using loopback::reserved_port;

bool read_exactly(int fd, void* buf, size_t n) {
  for (size_t got = 0; got < n;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    ssize_t r = ::recv(fd, static_cast<char*>(buf) + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

std::string frame(uint16_t type, const std::string& body) {
  std::string out(9 + body.size(), '\0');
  protocol_simple().write(reinterpret_cast<uint8_t*>(&out[0]), type, body.data(), uint32_t(body.size()));
  return out;
}

std::string body_of(const ArgList& list) {
  xbuffer b;
  ArgCodec::Serialize(list, b);
  return std::string(reinterpret_cast<const char*>(b.data()), b.length());
}

// Sends the bytes and reads one reply frame: its body.
bool exchange(int fd, const std::string& bytes, std::string& reply) {
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) return false;
  uint8_t h[9];
  uint16_t type = 0;
  uint32_t n = 0;
  if (!read_exactly(fd, h, 9) || !protocol_simple().parse_header(h, &type, &n) || type != 100) return false;
  reply.assign(n, '\0');
  return n == 0 || read_exactly(fd, &reply[0], n);
}

ArgList decoded(const std::string& body) {
  ArgList l;
  ArgCodec::Deserialize(reinterpret_cast<const uint8_t*>(body.data()), body.size(), l);
  return l;
}

adapter::ArgValue P(const std::string& s) {
  ArgList l;
  ArgCodec::AppendPtrLength(s.data(), int32_t(s.size()), l);
  return l[0];
}

passwd* nobody() { return ::getpwnam("nobody"); }

// Runs the 64-bit client program with `args` in a child process (as the user nobody when asked):
// its pid, and the pipe of its standard output in *out.
// `other_uid` runs it as that uid instead.
pid_t spawn_client(const std::vector<std::string>& args, int* out, bool as_nobody = false, uid_t other_uid = 0) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::close(p[0]);
    ::close(p[1]);
    if (as_nobody && !winport_test::become_nobody()) ::_exit(126);
    if (other_uid != 0 && !winport_test::become_user(other_uid, other_uid)) ::_exit(126);
    std::vector<std::string> a{winport_test::build_bin_dir() + "/saf_road_client"};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& x : a) argv.push_back(&x[0]);
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  *out = p[0];
  return pid;
}

// A spawned client's output, once it has ended, and its exit code (-1 when it did not exit).
int finish_client(pid_t pid, int out, std::string* text = nullptr) {
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(out);
  if (text) *text = got;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs the client with `args` to its end: its exit code and standard output.
int run_client(const std::vector<std::string>& args, std::string* out = nullptr, bool as_nobody = false,
               uid_t other_uid = 0) {
  int fd = -1;
  const pid_t pid = spawn_client(args, &fd, as_nobody, other_uid);
  return pid < 0 ? -1 : finish_client(pid, fd, out);
}

// A child process running `body(out)` as nobody, `out` the write end of a pipe the test reads
// with take(); killed, if it still runs, at the end of the scope.
class NobodyChild {
 public:
  template <class F>
  explicit NobodyChild(F body) {
    int p[2];
    if (::pipe(p) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      if (!winport_test::become_nobody()) ::_exit(126);
      ::_exit(body(p[1]));
    }
    ::close(p[1]);
    from_ = p[0];
  }
  ~NobodyChild() {
    end();
    if (from_ >= 0) ::close(from_);
  }
  NobodyChild(const NobodyChild&) = delete;
  NobodyChild& operator=(const NobodyChild&) = delete;

  // The next `n` bytes the child wrote; false when it ended before.
  bool take(void* to, size_t n) {
    for (size_t got = 0; got < n;) {
      const ssize_t r = from_ < 0 ? -1 : ::read(from_, static_cast<char*>(to) + got, n - got);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  }
  // Kills the child and waits for it.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Its exit code once it has ended by itself; -1 when it did not exit.
  int exit_code() {
    int status = 0;
    const bool ended = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int from_ = -1;
};

SERVICE_STATUS status_of() {
  SERVICE_STATUS s{};
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE svc = OpenServiceW(scm, kService, SERVICE_QUERY_STATUS);
  QueryServiceStatus(svc, &s);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return s;
}

bool state_is(DWORD state) {
  return winport_test::wait_for([&] { return status_of().dwCurrentState == state; }, 30000);
}

// The command-line tool of the service manager: its exit code.
int sc(const std::string& verb) {
  const std::string line = winport_test::build_bin_dir() + "/winport-sc " + verb + " TaviApiAdapter >/dev/null 2>&1";
  int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Root's session agent logging `user` on in `session`, at the console unless told otherwise, until
// the agent is ended.
pid_t log_on(const char* user, DWORD session = 1, bool console = true) {
  const std::string exe = winport_test::build_bin_dir() + "/explorer", id = std::to_string(session);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::setenv("WINPORT_SESSION", id.c_str(), 1);
    if (console)
      ::execl(exe.c_str(), "explorer", "--console", "--user", user, static_cast<char*>(nullptr));
    else
      ::execl(exe.c_str(), "explorer", "--user", user, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct passwd* pw = ::getpwnam(user);
  const uid_t uid = pw ? pw->pw_uid : 0;
  winport_test::wait_for([&] { return winport_test::agent_logged_on(pid, session, uid); }, 30000);
  return pid;
}

// Ends a session agent and collects it.
void log_off(pid_t& agent) {
  if (agent <= 0) return;
  ::kill(agent, SIGTERM);
  winport_test::wait_child(agent, 10000);
  agent = -1;
}

// The suite installed on the test's root (the service registered, not started), an SM2 key in,
// the service's and the proxy's settings on a free port. The root is open to every user, and
// nobody is logged on at the console: the key is that user's and root's.
class SafRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service manager's installation needs an administrator";
    if (nobody()) agent_ = log_on("nobody");
    ::chmod(winport_test::test_root().c_str(), 0755);
    ::setenv("WINPORT_HIDRAW", "0", 1);
    tavi::installer::options opt;
    for (const char* ca : {"ca_norvale", "ca_public1", "ca_certora"}) {
      const bytes der = vkey_fixture::read(std::string(ca) + ".der");
      opt.saf_root_cas.emplace_back(der.begin(), der.end());
    }
    tavi::installer::context ctx{opt};
    ASSERT_TRUE(tavi::installer::install_all(ctx)) << ctx.error();
    ASSERT_TRUE(vkey_fixture::make_key("sm2", "K1"));
    port = reserved_.port();
    ASSERT_NE(0, port);
    const std::string config = winport_test::test_root() + "/ProgramData/TAVI/config/";
    winport_test::write_file(config + "tavi_api_adapter_svc.ini",
                             "[main]\nlog_level=2\nport=" + std::to_string(port) + "\n");
    write_proxy_settings(port);
  }
  void TearDown() override {
    if (::geteuid() != 0) return;
    sc("stop");
    state_is(SERVICE_STOPPED);
    log_off(agent_);
  }
  // `user` logged on at the console in place of nobody: its uid.
  uid_t log_on_console(const char* user) {
    log_off(agent_);
    agent_ = log_on(user);
    return ::getpwnam(user)->pw_uid;
  }
  static void write_proxy_settings(uint16_t p) {
    winport_test::write_file(winport_test::test_root() + "/ProgramData/TAVI/config/tavi_api_adapter.ini",
                             "[main]\nlog_level=2\nport=" + std::to_string(p) + "\nrequest_timeout_ms=60000\n");
  }
  void start() {
    ASSERT_EQ(0, sc("start"));
    ASSERT_TRUE(state_is(SERVICE_RUNNING)) << logs();
    ASSERT_TRUE(winport_test::wait_for([&] {
      int fd = connect_to(port);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }));
  }
  // Everything the machine root's logs hold.
  std::string logs() const {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(winport_test::test_root()))
      if (e.path().extension() == ".log") all += winport_test::read_file(e.path().string());
    return all;
  }
  reserved_port reserved_;  // the service's, for the whole test
  uint16_t port = 0;
  pid_t agent_ = -1;
};

// OpenSSL's own check of an SM2 signature with SM3 and the standard user ID.
bool openssl_verifies(const bytes& cert, const std::string& data, const bytes& sig) {
  const unsigned char* p = cert.data();
  X509* x = d2i_X509(nullptr, &p, long(cert.size()));
  EVP_PKEY* k = x ? X509_get_pubkey(x) : nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = k ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
  bool ok = false;
  if (pctx && EVP_PKEY_is_a(k, "SM2")) {
    EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
    EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sm3(), nullptr, k) == 1 &&
         EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const uint8_t*>(data.data()), data.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_free(k);
  X509_free(x);
  return ok;
}

bytes file_bytes(const std::string& path) {
  const std::string s = winport_test::read_file(path);
  return bytes(s.begin(), s.end());
}

TEST_F(SafRoad, A64BitProgramSignsWithSm2AndOpenSslAgrees) {
  start();
  const std::string tmp = winport_test::test_root() + "/Temp/";
  const std::string data = "payload signed on the 64-bit road";
  std::string out;
  ASSERT_EQ(0, run_client({"sign-sm2", "SM2_CONTAINER", kPin, data, tmp + "sig.der", tmp + "cert.der"}, &out)) << out;
  const bytes sig = file_bytes(tmp + "sig.der"), cert = file_bytes(tmp + "cert.der");
  EXPECT_EQ(cert, vkey_fixture::read("sm2_sig.der"));
  EXPECT_TRUE(openssl_verifies(cert, data, sig));
  EXPECT_FALSE(openssl_verifies(cert, data + ".", sig));
  // The PIN went over the road and into no log (the user ID holds it twice, so look past that).
  std::string all = logs();
  for (size_t at; (at = all.find("1234567812345678")) != std::string::npos;) all.erase(at, 16);
  EXPECT_EQ(std::string::npos, all.find(kPin));
}

// The key belongs to the console: its user (here "daemon", not root) signs through the service end
// to end; nobody's connection is refused at accept, before a byte of it is read, so its PIN tries
// never reach the key.
TEST_F(SafRoad, TheKeyBelongsToTheConsoleUser) {
  if (!nobody() || !::getpwnam("daemon")) GTEST_SKIP() << "no nobody or daemon account";
  const uid_t console_uid = log_on_console("daemon"), nobody_uid = nobody()->pw_uid;
  uint32_t holder = 0;
  ASSERT_TRUE(winport::session_uid(1, holder));
  ASSERT_EQ(console_uid, holder);
  start();
  // A folder the console user writes its files in (root's Temp is root's alone).
  winport_test::marks_folder files{"safcon"};
  const std::string tmp = files.path() + "/";
  const std::string data = "signed by the console user";
  std::string out;
  ASSERT_EQ(0, run_client({"sign-sm2", "SM2_CONTAINER", kPin, data, tmp + "console-sig.der", tmp + "console-cert.der"},
                          &out, false, console_uid))
      << out;
  EXPECT_TRUE(openssl_verifies(file_bytes(tmp + "console-cert.der"), data, file_bytes(tmp + "console-sig.der")));

  // A raw connection of nobody: closed by the service, though it never sent a byte.
  NobodyChild raw([&](int to) {
    const int fd = connect_to(port);
    const char seen = fd >= 0 && closed_by_peer(fd) ? 'c' : 'o';
    return ::write(to, &seen, 1) == 1 ? 0 : 21;
  });
  char seen = 0;
  ASSERT_TRUE(raw.take(&seen, 1));
  EXPECT_EQ('c', seen);
  // Ten wrong PINs through the proxy: every call is the proxy's failure, and the key's counter stays.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(1, run_client({"key-use", "SM2_CONTAINER", "00000000", "keep"}, &out, true));
    EXPECT_EQ("init=FFFFFFFF\n", out);
  }
  ASSERT_EQ(0, run_client({"key-use", "SM2_CONTAINER", "-", "keep"}, &out));
  EXPECT_NE(std::string::npos, out.find("tries=10")) << out;
  const std::string all = logs();
  EXPECT_NE(std::string::npos, all.find("uid " + std::to_string(nobody_uid) +
                                        ": not the user of console session 1, connection refused"));
}

TEST_F(SafRoad, WireGoldensAgainstTheRunningService) {
  start();
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  std::string reply;
  ASSERT_TRUE(exchange(fd, frame(100, body_of({std::string("SAF_Initialize"), P("reh_hwj_shzme.cli")})), reply));
  const ArgList init = decoded(reply);
  ASSERT_GE(init.size(), 4u);
  ASSERT_EQ(0, std::get<int32_t>(init[2]));
  const uint32_t h = std::get<adapter::ULong32>(init[1]).value;
  ASSERT_NE(0u, h);

  // The retry count of the key's container: the request and the reply byte for byte.
  std::string request("\x00\x05\x14\x00\x00\x00SAF_GetPinRetryCount\x09\x00\x04\x00\x00\x00HHHH"
                      "\x14\x02\x0D\x00\x00\x00SM2_CONTAINER\x07\x00\x04\x00\x00\x00\x0D\x00\x00\x00"
                      "\x07\x00\x04\x00\x00\x00\x01\x00\x00\x00\x07\x00\x04\x00\x00\x00\x00\x00\x00\x00",
                      85);
  std::memcpy(&request[32], &h, 4);
  const std::string want("\x00\x02\x14\x00\x00\x00SAF_GetPinRetryCount\x07\x00\x04\x00\x00\x00\x0A\x00\x00\x00"
                         "\x06\x00\x04\x00\x00\x00\x00\x00\x00\x00",
                         46);
  ASSERT_TRUE(exchange(fd, frame(161, request), reply));
  EXPECT_EQ(want, reply);
  // A body with no element: the version text.
  ASSERT_TRUE(exchange(fd, frame(161, std::string("\x01\x00\x00\x00\x00\x00", 6)), reply));
  EXPECT_EQ("TAVI VERSION 1.0.2", reply);
  // 171 is not served: element 0 alone.
  ASSERT_TRUE(exchange(fd, frame(171, body_of({std::string("SAF_Ext_TspVerifyFileStamp")})), reply));
  EXPECT_EQ(std::string("\x00\x00\x1A\x00\x00\x00SAF_Ext_TspVerifyFileStamp", 32), reply);
  // A header without a body gets no answer; the next request is answered.
  ASSERT_TRUE(exchange(fd, frame(102, "") + frame(102, body_of({std::string("SAF_GetVersion")})), reply));
  EXPECT_EQ(std::string("\x00\x02\x0E\x00\x00\x00SAF_GetVersion\x07\x00\x04\x00\x00\x00\x01\x00\x00\x01"
                        "\x06\x00\x04\x00\x00\x00\x00\x00\x00\x00",
                        40),
            reply);
  ASSERT_TRUE(exchange(fd, frame(101, body_of({std::string("SAF_Finalize"), adapter::ULong32{h}})), reply));
  EXPECT_EQ(0, std::get<int32_t>(decoded(reply)[1]));
  ::close(fd);
}

TEST_F(SafRoad, SafetyOfTheService) {
  start();
  // (a) Loopback only.
  EXPECT_EQ(-1, connect_to(port, "127.0.0.2"));

  // (d) A header announcing one byte over the limit closes the connection unread.
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(9, ::send(fd, frame(102, "").substr(0, 5).append("\x01\x00\x00\x04", 4).data(), 9, MSG_NOSIGNAL));
  EXPECT_TRUE(closed_by_peer(fd));
  ::close(fd);

  // (e) A length item beyond its bytes gets element 0 alone; the connection goes on.
  fd = connect_to(port);
  ASSERT_GE(fd, 0);
  std::string reply;
  const ArgList bad = {std::string("SAF_VerifyCertificate"), adapter::ULong32{1}, P("0123"), uint32_t(5)};
  ASSERT_TRUE(exchange(fd, frame(110, body_of(bad)), reply));
  EXPECT_EQ(std::string("\x00\x00\x15\x00\x00\x00SAF_VerifyCertificate", 27), reply);
  ASSERT_TRUE(exchange(fd, frame(102, body_of({std::string("SAF_GetVersion")})), reply));
  EXPECT_EQ(3u, decoded(reply).size());
  ::close(fd);
}

TEST_F(SafRoad, AForeignListenerGetsNothing) {
  passwd* pw = nobody();
  if (!pw) GTEST_SKIP() << "no nobody account";
  const reserved_port foreign_port;
  const uint16_t foreign = foreign_port.port();
  ASSERT_NE(0, foreign);
  NobodyChild listener([&](int out) {
    unsigned short bound = 0;
    const int s = loopback::bind_socket(SOCK_STREAM, bound, "127.0.0.1", foreign);
    if (s < 0 || ::listen(s, 1) != 0) return 2;
    (void)!::write(out, "r", 1);
    int c = ::accept(s, nullptr, nullptr);
    size_t got = 0;
    char buf[256];
    for (ssize_t n; c >= 0 && (n = ::recv(c, buf, sizeof buf, 0)) > 0;) got += size_t(n);
    (void)!::write(out, &got, sizeof got);
    return 0;
  });
  char r;
  ASSERT_TRUE(listener.take(&r, 1));
  write_proxy_settings(foreign);
  std::string out;
  EXPECT_EQ(1, run_client({"version"}, &out));
  EXPECT_NE(std::string::npos, out.find("rv=FFFFFFFF")) << out;
  size_t got = 99;
  ASSERT_TRUE(listener.take(&got, sizeof got));
  EXPECT_EQ(0u, got);
  EXPECT_EQ(0, listener.exit_code());
}

TEST_F(SafRoad, FileRequestsRunWithThePeersFileRights) {
  passwd* pw = nobody();
  if (!pw) GTEST_SKIP() << "no nobody account";
  // The key belongs to the user at the console, here nobody.
  const std::string key_dir = winport_test::test_root() + "/vkey/keys/K1";
  for (const auto& e : std::filesystem::recursive_directory_iterator(key_dir))
    ASSERT_EQ(0, ::chown(e.path().c_str(), pw->pw_uid, pw->pw_gid));
  ASSERT_EQ(0, ::chown(key_dir.c_str(), pw->pw_uid, pw->pw_gid));
  start();
  const std::string tmp = winport_test::test_root() + "/Temp/";
  std::string out;
  // Signing needs the key logged in; the login holds for every process while the key is in.
  ASSERT_EQ(0, run_client({"sign-sm2", "SM2_CONTAINER", kPin, "login", tmp + "s", tmp + "c"}, &out)) << out;
  const std::string mine = tmp + "nobody-file.txt", roots = tmp + "root-only.txt";
  winport_test::write_file(mine, "a file nobody may read");
  winport_test::write_file(roots, "a file for root alone");
  ASSERT_EQ(0, ::chown(mine.c_str(), pw->pw_uid, pw->pw_gid));
  ASSERT_EQ(0, ::chmod(mine.c_str(), 0600));
  ASSERT_EQ(0, ::chmod(roots.c_str(), 0600));

  // nobody logs in itself: root's login is root's.
  ASSERT_EQ(0, run_client({"sign-file", "SM2_CONTAINER", roots, kPin}, &out, true)) << out;
  EXPECT_NE(std::string::npos, out.find("rv=02000003")) << out;
  ASSERT_EQ(0, run_client({"sign-file", "SM2_CONTAINER", mine, kPin}, &out, true)) << out;
  EXPECT_NE(std::string::npos, out.find("rv=00000000")) << out;
  // Root's own request reads the root-only file.
  ASSERT_EQ(0, run_client({"sign-file", "SM2_CONTAINER", roots}, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("rv=00000000")) << out;
}

// Clients run at once, one with each of `runs`: each must end with 0 and print `report`.
void expect_together(const std::vector<std::vector<std::string>>& runs, const std::string& report) {
  std::vector<pid_t> clients;
  std::vector<int> outs;
  for (const auto& args : runs) {
    int out = -1;
    clients.push_back(spawn_client(args, &out));
    ASSERT_GT(clients.back(), 0);
    outs.push_back(out);
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    std::string out;
    EXPECT_EQ(0, finish_client(clients[i], outs[i], &out)) << out;
    EXPECT_NE(std::string::npos, out.find(report)) << out;
  }
}

TEST_F(SafRoad, ConcurrentClientsEachGetTheirOwnReplies) {
  start();
  expect_together(std::vector<std::vector<std::string>>(8, {"mixed", "200", "2", kPin}), "ok 400 failed 0");
}

// A request frame of `list` with its api_type.
std::string request(uint16_t type, const ArgList& list) { return frame(type, body_of(list)); }

// rv, the last item of a reply; 0xFFFFFFFF when there is none.
uint32_t rv_of(const std::string& reply) {
  const ArgList l = decoded(reply);
  return !l.empty() && std::holds_alternative<int32_t>(l.back()) ? uint32_t(std::get<int32_t>(l.back())) : 0xFFFFFFFFu;
}

// SAF_Initialize on a raw connection: rv, and the handle in *h.
uint32_t initialize(int fd, uint32_t* h = nullptr) {
  std::string reply;
  if (!exchange(fd, request(100, {std::string("SAF_Initialize"), P("reh_hwj_shzme.cli")}), reply)) return 0xFFFFFFFFu;
  const ArgList l = decoded(reply);
  if (l.size() < 3 || !std::holds_alternative<int32_t>(l[2])) return 0xFFFFFFFFu;
  if (h) *h = std::get<adapter::ULong32>(l[1]).value;
  return uint32_t(std::get<int32_t>(l[2]));
}

// The request for the retry count of the key's container under the application context `h`.
std::string retry_count(uint32_t h) {
  return request(161, {std::string("SAF_GetPinRetryCount"), adapter::ULong32{h}, P("SM2_CONTAINER"), uint32_t(13),
                       uint32_t(1), uint32_t(0)});
}

// How many times `text` holds `part`.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// nobody's connection with an application context, in a child: it reports SAF_Initialize's rv
// (opened), then runs `then(fd, h, out, next)`, where next() waits for the test's next go and gives
// its byte (0 once the test has finished); then's result is the child's exit code.
class NobodyContext {
 public:
  template <class F>
  NobodyContext(uint16_t port, F then)
      : go_(open_pipe()), child_([this, port, then](int out) {
          ::close(go_[1]);
          const int fd = connect_to(port);
          uint32_t h = 0;
          const uint32_t opened = fd >= 0 ? initialize(fd, &h) : 0xFFFFFFFFu;
          if (::write(out, &opened, sizeof opened) != sizeof opened) return 1;
          const int from = go_[0];
          return then(fd, h, out, [from] {
            char c = 0;
            return ::read(from, &c, 1) == 1 ? c : char(0);
          });
        }) {
    ::close(go_[0]);
  }
  ~NobodyContext() {
    if (go_[1] >= 0) ::close(go_[1]);
  }
  NobodyContext(const NobodyContext&) = delete;
  NobodyContext& operator=(const NobodyContext&) = delete;

  bool opened(uint32_t& rv) { return child_.take(&rv, sizeof rv); }
  bool go(char c) { return ::write(go_[1], &c, 1) == 1; }
  bool take(void* to, size_t n) { return child_.take(to, n); }
  // No more goes: the child's exit code once it has ended.
  int finish() {
    ::close(go_[1]);
    go_[1] = -1;
    return child_.exit_code();
  }

 private:
  // Close-on-exec: a program the test starts meanwhile (a session agent) must not keep the child
  // waiting for a go that never ends.
  static std::array<int, 2> open_pipe() {
    std::array<int, 2> p{-1, -1};
    if (::pipe2(p.data(), O_CLOEXEC) != 0) p = {-1, -1};
    return p;
  }
  std::array<int, 2> go_;
  NobodyChild child_;
};

TEST_F(SafRoad, ALoginThroughTheServiceIsItsUsersAlone) {
  if (!nobody()) GTEST_SKIP() << "no nobody account";
  start();
  std::string out;
  ASSERT_EQ(0, run_client({"key-use", "SM2_CONTAINER", kPin, "keep"}, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("login=00000000 islogin=00000000 sign=00000000 tries=10")) << out;
  // nobody can neither see, use nor end root's login.
  ASSERT_EQ(0, run_client({"key-use", "SM2_CONTAINER", "-", "logout"}, &out, true)) << out;
  EXPECT_NE(std::string::npos, out.find("islogin=02000403 sign=02000403 tries=10 logout=02000403")) << out;
  ASSERT_EQ(0, run_client({"key-use", "SM2_CONTAINER", "-", "keep"}, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("islogin=00000000 sign=00000000 tries=10")) << out;
  // Its wrong PIN counts on the key as any wrong PIN does.
  ASSERT_EQ(0, run_client({"key-use", "SM2_CONTAINER", "87654321", "keep"}, &out, true)) << out;
  EXPECT_NE(std::string::npos, out.find("login=02000401 islogin=02000403 sign=02000403 tries=9")) << out;
  // With the PIN it is its own login.
  ASSERT_EQ(0, run_client({"key-use", "SM2_CONTAINER", kPin, "keep"}, &out, true)) << out;
  EXPECT_NE(std::string::npos, out.find("login=00000000 islogin=00000000 sign=00000000 tries=10")) << out;
}

// The proxy's settings are root's. nobody's program writes its default log level back on its first
// run (it stays in that program: no file of nobody's holds a copy); root then moves the service to
// another port, and nobody's next program reaches it there.
TEST_F(SafRoad, AUsersNextProgramReachesThePortRootSetLater) {
  if (!nobody()) GTEST_SKIP() << "no nobody account";
  const std::string config = winport_test::test_root() + "/ProgramData/TAVI/config/";
  const std::string own = winport_test::test_root() + "/Users/" + nobody()->pw_name +
                          "/AppData/Local/VirtualStore/ProgramData/TAVI/config/tavi_api_adapter.ini";
  winport_test::write_file(config + "tavi_api_adapter.ini", "[main]\nport=" + std::to_string(port) + "\n");
  start();
  std::string out;
  ASSERT_EQ(0, run_client({"version"}, &out, true)) << out;
  EXPECT_EQ(std::string::npos, winport_test::read_file(own).find("log_level")) << winport_test::read_file(own);
  EXPECT_EQ("[main]\nport=" + std::to_string(port) + "\n", winport_test::read_file(config + "tavi_api_adapter.ini"));

  ASSERT_EQ(0, sc("stop"));
  ASSERT_TRUE(state_is(SERVICE_STOPPED));
  const reserved_port moved;
  port = moved.port();
  ASSERT_NE(0, port);
  winport_test::write_file(config + "tavi_api_adapter_svc.ini", "[main]\nport=" + std::to_string(port) + "\n");
  winport_test::write_file(config + "tavi_api_adapter.ini", "[main]\nport=" + std::to_string(port) + "\n");
  start();
  EXPECT_EQ(0, run_client({"version"}, &out, true)) << out;
  EXPECT_EQ(0, run_client({"version"}, &out)) << out;
}

// The key follows the console. When it passes, the open connections of the user who lost it are
// closed, idle or not, with the reason in the service's log (what they held ends with them), and
// the new console user is served; root's connection and context stay throughout. What another
// user does to its own session (its agent, its environment file) closes nobody's connection.
TEST_F(SafRoad, TheConnectionsOfAUserWhoLosesTheConsoleAreClosed) {
  if (!nobody() || !::getpwnam("daemon")) GTEST_SKIP() << "no nobody or daemon account";
  const uid_t a = nobody()->pw_uid, b = ::getpwnam("daemon")->pw_uid;
  const gid_t b_group = ::getpwnam("daemon")->pw_gid;
  start();
  const int root_fd = connect_to(port);
  ASSERT_GE(root_fd, 0);
  uint32_t root_app = 0;
  ASSERT_EQ(0u, initialize(root_fd, &root_app));
  const std::string others_env = winport::runtime_dir() + "/sessions/2.env";
  pid_t other = -1;  // daemon's agent, in session 2
  const std::vector<std::string> passed = {"not the user of console session 2", "no console session is logged on"};
  const std::vector<std::string> none = {"no console session is logged on"};
  struct Case {
    const char* change;
    std::function<void()> make;
    bool nobody_served, daemon_served;
    std::vector<std::string> reasons;  // one of them closes nobody's connection
  } cases[] = {
      {"daemon logs on at the console in session 2", [&] { other = log_on("daemon", 2); }, false, true, passed},
      {"daemon logs on in session 2, not at the console", [&] { other = log_on("daemon", 2, false); }, true, false, {}},
      {"daemon, logged on in session 2, rewrites its environment file and kills its own agent",
       [&] {
         other = log_on("daemon", 2, false);
         const pid_t as_daemon = ::fork();
         if (as_daemon == 0) {
           if (!winport_test::become_user(b, b_group)) ::_exit(1);
           const int fd = ::open(others_env.c_str(), O_WRONLY | O_APPEND);
           const bool written = fd >= 0 && ::write(fd, "X=1", 4) == 4 && ::fchmod(fd, 0644) == 0;
           ::_exit(written && ::kill(other, SIGKILL) == 0 ? 0 : 2);
         }
         EXPECT_EQ(0, winport_test::wait_child(as_daemon));
         log_off(other);
       },
       true, false, {}},
      {"nobody's agent ends", [&] { log_off(agent_); }, false, false, none},
      {"nobody's agent is killed and not yet collected", [&] { ::kill(agent_, SIGKILL); }, false, false, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    log_off(other);
    log_off(agent_);
    agent_ = log_on("nobody");
    // nobody's connection, with an application context, makes a request at each go; at 'c' it
    // waits for the close first, and its request must fail.
    NobodyContext client(port, [&](int fd, uint32_t h, int out, const std::function<char()>& next) {
      for (char go; (go = next()) != 0;) {
        std::string reply;
        uint32_t seen = 0xFFFFFFFFu;
        if (go == 'c')
          seen = closed_by_peer(fd) && !exchange(fd, retry_count(h), reply) ? 0 : 1;
        else if (exchange(fd, retry_count(h), reply))
          seen = rv_of(reply);
        if (::write(out, &seen, sizeof seen) != sizeof seen) return 1;
      }
      return 0;
    });
    uint32_t opened = 1;
    ASSERT_TRUE(client.opened(opened));
    ASSERT_EQ(0u, opened);
    const auto closed = [&] {
      size_t n = 0;
      for (const std::string& why : c.reasons)
        n += count_of(logs(), "uid " + std::to_string(a) + ": " + why + ", connection closed");
      return n;
    };
    const size_t closed_before = closed();

    c.make();
    uint32_t seen = 1;
    EXPECT_TRUE(client.go(c.nobody_served ? 's' : 'c'));
    ASSERT_TRUE(client.take(&seen, sizeof seen));
    EXPECT_EQ(0u, seen);
    std::string out;
    EXPECT_EQ(c.daemon_served ? 0 : 1, run_client({"version"}, &out, false, b)) << out;
    std::string reply;
    ASSERT_TRUE(exchange(root_fd, retry_count(root_app), reply));
    EXPECT_EQ(0u, rv_of(reply));
    // daemon's connection has made the service take the change for certain: a connection it
    // keeps is still served.
    if (c.nobody_served) {
      EXPECT_TRUE(client.go('s'));
      ASSERT_TRUE(client.take(&seen, sizeof seen));
      EXPECT_EQ(0u, seen);
    }
    EXPECT_EQ(0, client.finish());
    EXPECT_EQ(closed_before + (c.nobody_served ? 0 : 1), closed()) << logs();
  }
  log_off(other);
  ::close(root_fd);
}

// A login through the service lasts while its user holds the console: once the console has passed,
// that user logs in again. Root's login stays.
TEST_F(SafRoad, ALoginEndsWhenItsUserLosesTheConsole) {
  if (!nobody() || !::getpwnam("daemon")) GTEST_SKIP() << "no nobody or daemon account";
  const uid_t b = ::getpwnam("daemon")->pw_uid;
  start();
  std::string out;
  ASSERT_EQ(0, run_client({"key-use", "SM2_CONTAINER", kPin, "keep"}, &out)) << out;
  ASSERT_EQ(0, run_client({"key-use", "SM2_CONTAINER", kPin, "keep"}, &out, true)) << out;
  EXPECT_NE(std::string::npos, out.find("login=00000000 islogin=00000000 sign=00000000")) << out;
  // daemon takes the console and is served, then nobody takes it back.
  pid_t other = log_on("daemon", 2);
  EXPECT_EQ(0, run_client({"version"}, &out, false, b)) << out;
  log_off(other);
  log_off(agent_);
  agent_ = log_on("nobody");
  ASSERT_EQ(0, run_client({"key-use", "SM2_CONTAINER", "-", "keep"}, &out, true)) << out;
  EXPECT_NE(std::string::npos, out.find("islogin=02000403 sign=02000403 tries=10")) << out;
  ASSERT_EQ(0, run_client({"key-use", "SM2_CONTAINER", "-", "keep"}, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("islogin=00000000 sign=00000000 tries=10")) << out;
}

// A key put in while a connection is open is found by that connection's first use of it, a file
// request with the peer's file rights: the key is the service's to reach, the file the peer's.
TEST_F(SafRoad, AFileRequestMayBeTheFirstUseOfANewKey) {
  passwd* pw = nobody();
  if (!pw) GTEST_SKIP() << "no nobody account";
  start();
  const std::string file = winport_test::test_root() + "/Temp/scan-input.txt";
  const std::string content = "a file nobody signs with the scan container";
  winport_test::write_file(file, content);
  ASSERT_EQ(0, ::chown(file.c_str(), pw->pw_uid, pw->pw_gid));
  ASSERT_EQ(0, ::chmod(file.c_str(), 0600));
  NobodyContext client(port, [&](int fd, uint32_t h, int out, const std::function<char()>& next) {
    std::string reply;
    const ArgList sign = {std::string("SAF_RsaSignFile"), adapter::ULong32{h}, P("T_SCAN_CONTAINER"), uint32_t(16),
                          uint32_t(4), P(file), P(std::string(512, '\0')), uint32_t(512)};
    if (!next() || !exchange(fd, request(133, sign), reply)) return 1;
    const ArgList items = decoded(reply);
    const uint32_t rv = rv_of(reply);
    const uint8_t* sig = items.size() == 4 ? ArgCodec::GetPtrLengthData(items[1]) : nullptr;
    const uint32_t n = sig ? uint32_t(adapter::ptr_length_size(items[1])) : 0;
    (void)!::write(out, &rv, sizeof rv);
    (void)!::write(out, &n, sizeof n);
    if (n) (void)!::write(out, sig, n);
    return 0;
  });
  uint32_t opened = 1;
  const bool connected = client.opened(opened);
  // Another key goes in, one root alone may open: the connection's first use of it is the file request.
  const bool swapped = vkey_fixture::remove("K1") && vkey_fixture::make_key("road", "K2");
  EXPECT_TRUE(client.go('g'));
  ASSERT_TRUE(connected);
  ASSERT_EQ(0u, opened);
  ASSERT_TRUE(swapped);
  uint32_t rv = 1, n = 0;
  ASSERT_TRUE(client.take(&rv, sizeof rv));
  ASSERT_TRUE(client.take(&n, sizeof n));
  bytes sig(n);
  ASSERT_TRUE(n == 0 || client.take(sig.data(), n));
  EXPECT_EQ(0, client.finish());
  EXPECT_EQ(0u, rv);
  EXPECT_TRUE(sig_oracle::verifies(vkey_fixture::read("rsa_by_sm2ca_sig.der"), EVP_sha256(),
                                   bytes(content.begin(), content.end()), sig));
}

TEST_F(SafRoad, HandlesBelongToTheirConnectionAndEndWithIt) {
  if (!nobody()) GTEST_SKIP() << "no nobody account";
  start();
  int mine = connect_to(port), other = connect_to(port);
  ASSERT_GE(mine, 0);
  ASSERT_GE(other, 0);
  uint32_t h = 0;
  ASSERT_EQ(0u, initialize(mine, &h));
  std::string reply;
  const std::string retry = retry_count(h);
  ASSERT_TRUE(exchange(other, retry, reply));
  EXPECT_EQ(0x02000011u, rv_of(reply));
  ASSERT_TRUE(exchange(other, request(101, {std::string("SAF_Finalize"), adapter::ULong32{h}}), reply));
  EXPECT_EQ(0x02000011u, rv_of(reply));
  ASSERT_TRUE(exchange(mine, retry, reply));
  EXPECT_EQ(0u, rv_of(reply));

  // nobody fills its bound of contexts and is killed: they are released, and root was never
  // refused meanwhile.
  NobodyChild holder([&](int out) {
    int fd = connect_to(port);
    uint32_t rv = 0;
    int opened = 0;
    while ((rv = initialize(fd)) == 0) ++opened;
    (void)!::write(out, &opened, sizeof opened);
    (void)!::write(out, &rv, sizeof rv);
    for (;;) ::pause();
    return 0;
  });
  int opened = 0;
  uint32_t rv = 0;
  ASSERT_TRUE(holder.take(&opened, sizeof opened));
  ASSERT_TRUE(holder.take(&rv, sizeof rv));
  EXPECT_EQ(1024, opened);
  EXPECT_EQ(0x02000100u, rv);
  EXPECT_EQ(0u, initialize(other));
  holder.end();
  NobodyChild again([&](int) {
    return winport_test::wait_for([&] {
      int fd = connect_to(port);
      const bool ok = fd >= 0 && initialize(fd) == 0;
      if (fd >= 0) ::close(fd);
      return ok;
    }, 60000) ? 0 : 1;
  });
  EXPECT_EQ(0, again.exit_code());
  ::close(mine);
  ::close(other);
}

TEST_F(SafRoad, AClientThatNeverReadsHoldsUpNoOtherClient) {
  if (!nobody()) GTEST_SKIP() << "no nobody account";
  start();
  // Two connections ask for 48 MiB each and never read a byte of it.
  NobodyChild stalled([&](int out) {
    int fds[2];
    for (int& fd : fds) {
      fd = connect_to(port);
      const std::string r = request(126, {std::string("SAF_GenRandom"), uint32_t(48u << 20)});
      if (fd < 0 || ::send(fd, r.data(), r.size(), MSG_NOSIGNAL) != ssize_t(r.size())) return 1;
    }
    (void)!::write(out, "r", 1);
    for (;;) ::pause();
    return 0;
  });
  char r;
  ASSERT_TRUE(stalled.take(&r, 1));
  // Every other client is answered within its own wait (20 s here).
  winport_test::write_file(winport_test::test_root() + "/ProgramData/TAVI/config/tavi_api_adapter.ini",
                           "[main]\nlog_level=2\nport=" + std::to_string(port) + "\nrequest_timeout_ms=20000\n");
  std::string out;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(0, run_client({"mixed", "25", "2", kPin}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("ok 50 failed 0")) << out;
  }
}

// The resident memory of a process, in KiB.
long resident_kib(pid_t pid) {
  const std::string status = winport_test::read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

pid_t service_pid() {
  SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE svc = OpenServiceW(scm, kService, SERVICE_QUERY_STATUS);
  QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s), sizeof s, &needed);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return pid_t(s.dwProcessId);
}

// SAF_Hash of `data` on a raw connection: rv.
uint32_t hash_on(int fd, const std::string& data) {
  std::string reply;
  if (!exchange(fd, request(127, {std::string("SAF_Hash"), uint32_t(1), P(data), uint32_t(data.size()), P(""),
                                  uint32_t(0), P(""), uint32_t(0), P("0123456789abcdef0123456789abcdef"), uint32_t(32)}),
                reply))
    return 0xFFFFFFFFu;
  return rv_of(reply);
}

TEST_F(SafRoad, LargeCallsLeaveNoLargeBuffersBehind) {
  start();
  const pid_t service = service_pid();
  ASSERT_GT(service, 0);
  const std::string data(32u << 20, 'x');
  // One large call first, so the I/O threads' own memory is counted in the idle level.
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0u, hash_on(fd, data));
  ::close(fd);
  const long idle = resident_kib(service);
  ASSERT_GT(idle, 0);
  // Twelve connections each hash 32 MiB once and stay open.
  std::vector<int> fds;
  for (int i = 0; i < 12; ++i) {
    fd = connect_to(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0u, hash_on(fd, data));
    fds.push_back(fd);
  }
  // Held, their buffers alone would be well over 384 MiB.
  EXPECT_LT(resident_kib(service) - idle, 96 * 1024);
  for (int f : fds) ::close(f);
}

TEST_F(SafRoad, OneUsersIdleConnectionsShutOutNoOtherUser) {
  if (!nobody()) GTEST_SKIP() << "no nobody account";
  start();
  NobodyChild holder([&](int out) {
    rlimit l{};
    ::getrlimit(RLIMIT_NOFILE, &l);
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
    int opened = 0;
    for (int i = 0; i < 2000; ++i)
      if (connect_to(port) >= 0) ++opened;
    (void)!::write(out, &opened, sizeof opened);
    for (;;) ::pause();
    return 0;
  });
  int opened = 0;
  ASSERT_TRUE(holder.take(&opened, sizeof opened));
  EXPECT_EQ(2000, opened);
  std::string out;
  EXPECT_EQ(0, run_client({"mixed", "25", "2", kPin}, &out)) << out << logs();
  EXPECT_NE(std::string::npos, out.find("ok 50 failed 0")) << out;
}

// The lines of a log written through velora's logger: one header each.
size_t log_entries(const std::string& text) {
  size_t n = 0;
  for (const char* level : {"[VEB][", "[IFO][", "[WAR][", "[ERR][", "[FAT]["}) n += count_of(text, level);
  return n;
}

// nobody, neither root nor the console user, connects to the service again and again for 12 s and
// is refused each time: root's log gains a few lines about it, however often it came back (each
// refusal was a line: 20,000 in 10 s). The console user's and root's own lines still appear.
TEST_F(SafRoad, NobodysRefusedConnectionsAddABoundedNumberOfLogLines) {
  if (!nobody() || !::getpwnam("daemon")) GTEST_SKIP() << "no nobody or daemon account";
  const passwd daemon = *::getpwnam("daemon");
  log_on_console("daemon");
  start();
  const std::string log = winport_test::test_root() + "/ProgramData/TAVI/log/tavi_api_adapter_svc.log";
  const size_t before = log_entries(winport_test::read_file(log));
  NobodyChild flood([&](int out) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    long refused = 0;
    while (std::chrono::steady_clock::now() < end) {
      const int fd = connect_to(port);
      if (fd < 0) continue;
      refused += closed_by_peer(fd);
      ::close(fd);
    }
    return ::write(out, &refused, sizeof refused) == sizeof refused ? 0 : 21;
  });
  long refused = 0;
  ASSERT_TRUE(flood.take(&refused, sizeof refused));
  EXPECT_EQ(0, flood.exit_code());
  std::printf("nobody's connections refused in 12 s: %ld\n", refused);
  EXPECT_GT(refused, 100);

  // The console user's request for a function the service does not serve, then root's: each is said.
  const auto unserved = [&](uint16_t type) {
    const int fd = connect_to(port);
    std::string reply;
    const bool answered = fd >= 0 && exchange(fd, request(type, {std::string("SAF_Unserved")}), reply);
    if (fd >= 0) ::close(fd);
    return answered;
  };
  const pid_t console = ::fork();
  if (console == 0) ::_exit(winport_test::become_user(daemon.pw_uid, daemon.pw_gid) && unserved(192) ? 0 : 1);
  EXPECT_EQ(0, winport_test::wait_child(console));
  EXPECT_TRUE(unserved(193));
  const std::string text = winport_test::read_file(log);
  EXPECT_NE(std::string::npos, text.find("接口函数没有找到...... 192\n")) << "the console user's line";
  EXPECT_NE(std::string::npos, text.find("接口函数没有找到...... 193\n")) << "root's line";
  const size_t added = log_entries(text) - before;
  EXPECT_LE(added, 12u) << text.substr(0, 6000);
}

TEST_F(SafRoad, TwoKeysSignAtOnceEachWithItsOwnKey) {
  // A key with an RSA and an SM2 container in place of the SM2 one.
  ASSERT_TRUE(vkey_fixture::remove("K1"));
  ASSERT_TRUE(vkey_fixture::make_key("dual", "K2"));
  start();
  std::vector<std::vector<std::string>> runs;
  for (const char* container : {"RSA_2048_CONTAINER", "SM2_CONTAINER", "RSA_2048_CONTAINER", "SM2_CONTAINER"})
    runs.push_back({"sign-with", container, "100", kPin});
  expect_together(runs, "ok 200 failed 0");
}

TEST_F(SafRoad, TheServiceManagerStartsPausesContinuesAndStopsIt) {
  start();
  std::string out;
  ASSERT_EQ(0, run_client({"version"}, &out)) << out;
  int before = connect_to(port);
  ASSERT_GE(before, 0);

  ASSERT_EQ(0, sc("pause"));
  ASSERT_TRUE(state_is(SERVICE_PAUSED));
  EXPECT_TRUE(closed_by_peer(before));
  ::close(before);
  EXPECT_EQ(-1, connect_to(port));

  ASSERT_EQ(0, sc("continue"));
  ASSERT_TRUE(state_is(SERVICE_RUNNING));
  ASSERT_TRUE(winport_test::wait_for([&] { return run_client({"version"}) == 0; }));

  ASSERT_EQ(0, sc("stop"));
  ASSERT_TRUE(state_is(SERVICE_STOPPED));
  EXPECT_EQ(DWORD(NO_ERROR), status_of().dwWin32ExitCode);
  EXPECT_EQ(-1, connect_to(port));
}

TEST_F(SafRoad, APortInUseStopsTheServiceWithItsOwnExitCode) {
  unsigned short bound = 0;
  const int holder = loopback::bind_socket(SOCK_STREAM, bound, "127.0.0.1", port);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(0, ::listen(holder, 1));
  ASSERT_EQ(0, sc("start"));
  ASSERT_TRUE(state_is(SERVICE_STOPPED));
  const SERVICE_STATUS s = status_of();
  EXPECT_EQ(1066u, s.dwWin32ExitCode);  // ERROR_SERVICE_SPECIFIC_ERROR
  EXPECT_EQ(1u, s.dwServiceSpecificExitCode);
  ::close(holder);
}

// The console user's file request names a FIFO nobody made and never writes to: the call waits in
// the library for good. The stop still ends within the wait hint the service gave, saying in its
// log what it waited for, and the process ends with the call.
TEST_F(SafRoad, AStopEndsWithinItsWaitHintWhileACallWaitsOnAnotherUsersFifo) {
  if (!nobody() || !::getpwnam("daemon")) GTEST_SKIP() << "no nobody or daemon account";
  const uid_t console_uid = log_on_console("daemon");
  start();
  // A folder every user writes in (root's Temp is root's alone).
  winport_test::marks_folder shared{"saffifo"};
  const std::string fifo = shared.path() + "/offered-to-sign";
  NobodyChild planter([&](int) { return ::mkfifo(fifo.c_str(), 0644) == 0 ? 0 : 1; });
  ASSERT_EQ(0, planter.exit_code());
  const pid_t service = service_pid();
  const std::set<pid_t> before = winport_test::threads_of(service);
  int out = -1;
  const pid_t client = spawn_client({"sign-file", "SM2_CONTAINER", fifo, kPin}, &out, false, console_uid);
  ASSERT_GT(client, 0);
  // The connection's own thread waits in open() for a writer that never comes.
  EXPECT_NE(0, winport_test::wait_for_blocked_thread(service, before, {SYS_openat}, 30000));

  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE svc = OpenServiceW(scm, kService, SERVICE_STOP | SERVICE_QUERY_STATUS);
  const service_stop::outcome stop = service_stop::stop(svc);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  EXPECT_TRUE(stop.controlled) << stop.error;
  EXPECT_TRUE(stop.stopped);
  EXPECT_GT(stop.wait_hint, 0u);
  EXPECT_LE(stop.took.count(), long(stop.wait_hint));
  EXPECT_TRUE(winport_test::wait_for([&] { return ::kill(service, 0) != 0; }, 10000));
  EXPECT_NE(std::string::npos, logs().find("1 connection still in a library call")) << logs();

  // A writer that closes at once ends the wait, wherever it still is.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (writer >= 0) ::close(writer);
  finish_client(client, out);
}

}  // namespace
