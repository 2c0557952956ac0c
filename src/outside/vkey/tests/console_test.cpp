// The key at the console: root inserts a key, and root and the console session's user reach it
// (the user through the key's server, as it cannot open the store), no one else; the key follows
// the console as it passes or its agent ends, and its server stays served whatever one user does.
// Real processes: root's session agent logs users on; the users' programs are children of this
// test that become those users.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vkey/core.h"
#include "vkey/dal.h"
#include "vkey/saf.h"
#include "vkey/store.h"
#include "vkey/wire.h"
#include "vkey_fixture.h"
#include "vkey_store_hold.h"
#include "vkey_wire_client.h"
#include "winport/device.h"
#include "winport/testing.h"

namespace {

using vkey::bytes;

// Console users with no account, and the sessions root logs them on to.
constexpr uid_t kFirst = 64301, kSecond = 64302;
constexpr uint32_t kFirstSession = 2, kSecondSession = 3;
constexpr const char* kKey = "CK1";

const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

using vkey_fixture::become;
using vkey_fixture::mark;
using vkey_fixture::marked;

using vkey_wire_client::entry_of;
using vkey_wire_client::generation_of;

// One APDU over interrupt reports of one read-write handle; the reply (empty when the device is gone).
bytes apdu(HANDLE h, const bytes& command) {
  for (auto& r : vkey::split_reply(command)) {
    DWORD done = 0;
    if (!WriteFile(h, r.data(), 65, &done, nullptr)) return {};
  }
  bytes out;
  for (int i = 0; i < 1000; ++i) {
    vkey::report r{};
    DWORD done = 0;
    if (!ReadFile(h, r.data(), 65, &done, nullptr)) return {};
    size_t total = size_t(r[1]) << 8 | r[2], chunk = r[6];
    if (total == 0) continue;
    out.insert(out.end(), r.begin() + 7, r.begin() + 7 + chunk);
    if (out.size() >= total) break;
  }
  return out;
}

HANDLE open_hid(const std::string& id) {
  return CreateFileA(entry_of(id).hid_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

const bytes kProbe{0x80, 0xFC, 0x02, 0x00, 0x04}, kProbeReply{0x00, 0x74, 0x00, 0x00, 0x90, 0x00};

// A raw connection to the key's operations, and one request and answer on it.
int connect_ops(const std::string& id) { return vkey_wire_client::connect(id); }
using vkey_wire_client::answer_of;
bytes check_request() { return vkey_wire_client::request<vkey::wire::op_check_present>(); }

// The sockets a process holds: the server's listeners and its connections. (SQLite keeps the
// store's descriptor of a closed binding for its next one while another holds a lock on the file.)
size_t sockets_of(pid_t pid) {
  size_t n = 0;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd/";
  if (DIR* d = ::opendir(fd_dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char target[64] = {};
      n += ::readlink((fd_dir + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
           std::strncmp(target, "socket:", 7) == 0;
    }
    ::closedir(d);
  }
  return n;
}

// argv: uid[, marks folder]. As the user: the key through its server (a wrong PIN: the tries left
// are the exit code), or with a marks folder the login and an SM2 signature of the digest 5A..5A
// as the mark "sig"; and the key's HID interface answers the probe.
WINPORT_TEST_CHILD(console_user_reaches) {
  if (!become(uid_t(std::atoi(argv[1])))) return 100;
  const std::string id = kKey;
  vkey::key k;
  if (k.bind(id, generation_of(id)) != vkey::k_ok) return 101;
  if (!k.remote()) return 102;
  HANDLE h = open_hid(id);
  if (h == INVALID_HANDLE_VALUE) return 103;
  if (apdu(h, kProbe) != kProbeReply) return 104;
  CloseHandle(h);
  if (argc < 3) return k.login(vkey::pin_user, u8("00000000"), 8);
  if (k.login(vkey::pin_user, u8(vkey_fixture::kUserPin), 8) != vkey::k_ok) return 105;
  vkey::container_row row;
  vkey::keypair_info pair;
  if (vkey::saf_container_pair(k, "SM2_CONTAINER", vkey::usage_signature, row, pair) != vkey::k_ok) return 106;
  bytes digest(32, 0x5A), sig;
  if (vkey::saf_sign(k, row, vkey::usage_signature, digest, sig) != vkey::k_ok) return 107;
  return mark(argv[2], "sig", std::string(sig.begin(), sig.end())) ? 0 : 108;
}

// argv: uid. As a user who is not at the console: nothing of the key opens.
WINPORT_TEST_CHILD(refused_everywhere) {
  if (!become(uid_t(std::atoi(argv[1])))) return 100;
  const std::string id = kKey;
  const std::string store = vkey::keys_dir() + "/" + id + "/key.db";
  if (::open(store.c_str(), O_RDONLY | O_CLOEXEC) >= 0 || errno != EACCES) return 1;
  const winport::hub_entry e = entry_of(id);
  if (e.name.empty()) return 2;
  for (const char* name : {"hid", vkey::wire::socket_name}) {
    SetLastError(0);
    if (winport::hub_key_connect(e, name, std::strcmp(name, "hid") == 0 ? SOCK_SEQPACKET : SOCK_STREAM) >= 0) return 3;
    if (GetLastError() != ERROR_ACCESS_DENIED) return 4;
    // Nor straight at the socket: the folder does not let this user through.
    const std::string path = winport::hub_dir() + "/" + id + ".key/" + name;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno != EACCES) return 5;
    ::close(fd);
  }
  vkey::key k;
  if (k.bind(id, e.generation) != vkey::k_no_key) return 6;
  vkey::key_info info;
  if (vkey::load_key(id, info) == vkey::ok) return 7;
  if (open_hid(id) != INVALID_HANDLE_VALUE) return 8;
  return 0;
}

// argv: uid, marks folder. Holds a binding and a HID handle, marks "held", and once root marks
// "passed" finds both cut and the key out of its reach.
WINPORT_TEST_CHILD(holder_is_cut) {
  if (!become(uid_t(std::atoi(argv[1])))) return 100;
  const std::string id = kKey, marks = argv[2];
  vkey::key k;
  if (k.bind(id, generation_of(id)) != vkey::k_ok) return 101;
  HANDLE h = open_hid(id);
  if (h == INVALID_HANDLE_VALUE || apdu(h, kProbe) != kProbeReply) return 102;
  if (!mark(marks, "held") || !marked(marks, "passed")) return 103;
  vkey::pin_state ps;
  if (k.pin_info(vkey::pin_user, ps) != vkey::k_no_key) return 1;
  if (k.check_present() != vkey::k_no_key || k.state().present) return 2;
  uint8_t r[65] = {};
  if (HidD_GetFeature(h, r, sizeof r) || GetLastError() != ERROR_DEVICE_NOT_CONNECTED) return 3;
  CloseHandle(h);
  vkey::key again;
  if (again.bind(id, generation_of(id)) != vkey::k_no_key) return 4;
  if (open_hid(id) != INVALID_HANDLE_VALUE) return 5;
  return 0;
}

class KeyConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = vkey_fixture::console_unfit(); !why.empty()) GTEST_SKIP() << why;
    ::setenv("WINPORT_HIDRAW", "0", 1);
    ASSERT_FALSE(marks_.path().empty());
    ASSERT_TRUE(vkey_fixture::make_key("dual", kKey));
    vkey::key_info info;
    ASSERT_EQ(vkey::load_key(kKey, info), vkey::ok);
    server_ = info.daemon_pid;
  }
  void TearDown() override {
    vkey_fixture::remove(kKey);
    vkey::delete_key(kKey);
  }
  int as(const char* child, uid_t uid, uint32_t session, const std::vector<std::string>& more = {}) {
    return vkey_fixture::run_as(child, uid, session, more);
  }
  vkey::pin_state user_pin() {
    vkey::key k;
    vkey::pin_state ps;
    EXPECT_EQ(k.bind(kKey, 0), vkey::k_ok);
    EXPECT_FALSE(k.remote());
    EXPECT_EQ(k.pin_info(vkey::pin_user, ps), vkey::k_ok);
    return ps;
  }
  winport_test::marks_folder marks_{"vkey-console"};
  pid_t server_ = 0;
};

TEST_F(KeyConsole, TheConsoleUserReachesTheKeyAndNoOtherUserDoes) {
  // Before anyone is at the console, the key is root's alone.
  EXPECT_EQ(vkey_fixture::key_folder_user(kKey), -1);
  EXPECT_EQ(0, as("refused_everywhere", kFirst, kFirstSession));

  auto first = vkey_fixture::log_on(kFirstSession, kFirst, kKey);
  ASSERT_TRUE(first);
  // A wrong PIN is counted on the key: root reads the same counter.
  EXPECT_EQ(9, as("console_user_reaches", kFirst, kFirstSession));
  EXPECT_EQ(user_pin().remaining, 9);
  // The login and a signature made in the server, checked with the certificate's key.
  ASSERT_EQ(0, as("console_user_reaches", kFirst, kFirstSession, {marks_.path()}));
  EXPECT_EQ(user_pin().remaining, 10);
  const std::string sig = winport_test::read_regular_file(marks_.path() + "/sig");
  const bytes der = vkey_fixture::read("sm2_sig.der");
  const unsigned char* p = der.data();
  std::unique_ptr<X509, void (*)(X509*)> cert(d2i_X509(nullptr, &p, long(der.size())), X509_free);
  ASSERT_TRUE(cert);
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(X509_get0_pubkey(cert.get()), nullptr),
                                                             EVP_PKEY_CTX_free);
  const bytes digest(32, 0x5A);
  ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), digest.data(),
                            digest.size()),
            1);

  // Another user, while the console user is served: nothing of the key, on any face.
  EXPECT_EQ(0, as("refused_everywhere", winport_test::nobody_uid(), 1));
  // The store stays root's alone.
  struct stat st;
  ASSERT_EQ(::stat((vkey::keys_dir() + "/" + kKey).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((vkey::keys_dir() + "/" + kKey + "/key.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::getxattr((vkey::keys_dir() + "/" + kKey).c_str(), "system.posix_acl_access", nullptr, 0), -1);
}

TEST_F(KeyConsole, TheKeyFollowsTheConsoleAndCutsWhoLeftIt) {
  auto first = vkey_fixture::log_on(kFirstSession, kFirst, kKey);
  ASSERT_TRUE(first);
  {
    // Another logon marked as the console: the first user's binding and HID handle are cut.
    winport_test::marks_folder marks("vkey-pass");
    int held = -1;
    auto second =
        vkey_fixture::pass_console(*first, "holder_is_cut", kSecondSession, kSecond, kKey, marks.path(), held);
    ASSERT_TRUE(second);
    EXPECT_EQ(0, held);
    EXPECT_EQ(0, as("refused_everywhere", kFirst, kFirstSession));
    EXPECT_EQ(9, as("console_user_reaches", kSecond, kSecondSession));

    // The console's agent ends without unregistering (a logoff): its user is cut the same way.
    winport_test::marks_folder gone("vkey-logoff");
    const pid_t holder = vkey_fixture::spawn_as("holder_is_cut", kSecond, kSecondSession, {gone.path()});
    ASSERT_TRUE(marked(gone.path(), "held"));
    second->end();
    ASSERT_TRUE(vkey_fixture::key_follows(kKey, -1));
    ASSERT_TRUE(mark(gone.path(), "passed"));
    EXPECT_EQ(0, winport_test::wait_child(holder));
    EXPECT_EQ(0, as("refused_everywhere", kSecond, kSecondSession));
    // The first user's session is still registered, but not as the console.
    EXPECT_EQ(0, as("refused_everywhere", kFirst, kFirstSession));
  }
  // What the key enforces held for both: one wrong PIN each, counted on the key.
  EXPECT_EQ(user_pin().remaining, 9);
}

// argv: uid, marks folder. As the console user: one connection stops in the middle of a
// request and another sends requests without reading the answers until the socket is full; marks
// "pestering", then once root marks "more" opens further connections up to twice what one user
// may hold, asks each for an answer and marks how many were served ("served") before it waits to
// be killed.
WINPORT_TEST_CHILD(pest) {
  if (!become(uid_t(std::atoi(argv[1])))) return 100;
  const std::string id = kKey, marks = argv[2];
  const int halfway = connect_ops(id), flood = connect_ops(id);
  if (halfway < 0 || flood < 0) return 101;
  const bytes one = check_request();
  if (::send(halfway, one.data(), 5, MSG_NOSIGNAL) != 5) return 102;  // the length and half the body
  const bytes bind = vkey_wire_client::request<vkey::wire::op_bind>(id, generation_of(id));
  if (::send(flood, bind.data(), bind.size(), MSG_NOSIGNAL) != ssize_t(bind.size())) return 103;
  while (::send(flood, one.data(), one.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(one.size())) {
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK) return 104;
  if (!mark(marks, "pestering") || !marked(marks, "more")) return 105;
  std::vector<int> more;
  for (size_t i = 0; i < 2 * vkey::wire::max_connections_per_user; ++i) more.push_back(connect_ops(id));
  int served = 0;
  for (int fd : more) {
    if (fd < 0 || ::send(fd, one.data(), one.size(), MSG_NOSIGNAL) != ssize_t(one.size())) continue;
    served += answer_of(fd) == vkey::k_no_session;
  }
  if (!mark(marks, "served", std::to_string(served))) return 106;
  ::pause();
  return 0;
}

// argv: uid. As the user: one call through the key's server.
WINPORT_TEST_CHILD(console_call) {
  if (!become(uid_t(std::atoi(argv[1])))) return 100;
  vkey::key k;
  vkey::pin_state ps;
  if (k.bind(kKey, generation_of(kKey)) != vkey::k_ok || !k.remote()) return 101;
  return k.pin_info(vkey::pin_user, ps) == vkey::k_ok && ps.set ? 0 : 102;
}

// argv: uid, marks folder. As the user: bound, marks "bound", then logs in and waits for the
// answer until it is killed.
WINPORT_TEST_CHILD(killed_mid_call) {
  if (!become(uid_t(std::atoi(argv[1])))) return 100;
  vkey::key k;
  if (k.bind(kKey, generation_of(kKey)) != vkey::k_ok || !mark(argv[2], "bound")) return 101;
  k.login(vkey::pin_user, u8(vkey_fixture::kUserPin), 8);
  return 102;
}

TEST_F(KeyConsole, TheServerStaysServedWhateverOneUserDoes) {
  auto first = vkey_fixture::log_on(kFirstSession, kFirst, kKey);
  ASSERT_TRUE(first);
  const size_t threads = winport_test::threads_of(server_).size(), sockets = sockets_of(server_);

  // One connection stops halfway through a request, another floods: another call is served.
  const pid_t pest = vkey_fixture::spawn_as("pest", kFirst, kFirstSession, {marks_.path()});
  ASSERT_TRUE(marked(marks_.path(), "pestering"));
  EXPECT_EQ(0, as("console_call", kFirst, kFirstSession));
  HANDLE h = open_hid(kKey);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(apdu(h, kProbe), kProbeReply);
  CloseHandle(h);
  // Connections past what one user may hold are closed at once; the server's threads stay bounded.
  ASSERT_TRUE(mark(marks_.path(), "more"));
  ASSERT_TRUE(marked(marks_.path(), "served"));
  EXPECT_EQ(winport_test::read_regular_file(marks_.path() + "/served"),
            std::to_string(vkey::wire::max_connections_per_user - 2));
  EXPECT_LE(winport_test::threads_of(server_).size(), threads + vkey::wire::max_connections_per_user);
  // Its end frees all it held.
  ::kill(pest, SIGKILL);
  EXPECT_EQ(128 + SIGKILL, winport_test::wait_child(pest));
  EXPECT_TRUE(winport_test::wait_for([&] { return winport_test::threads_of(server_).size() == threads; }));
  EXPECT_TRUE(winport_test::wait_for([&] { return sockets_of(server_) == sockets; }));

  // A caller killed while its call waits in the server (root holds the store's write lock): the
  // call ends, and the next caller has its turn.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((vkey::keys_dir() + "/" + kKey + "/key.db").c_str(), &db, SQLITE_OPEN_READWRITE,
                              nullptr),
              SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> hold(db, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    winport_test::marks_folder marks("vkey-killed");
    const pid_t caller = vkey_fixture::spawn_as("killed_mid_call", kFirst, kFirstSession, {marks.path()});
    ASSERT_TRUE(marked(marks.path(), "bound"));
    ASSERT_TRUE(winport_test::wait_for_blocked(caller, {SYS_recvfrom}));
    ASSERT_EQ(winport_test::threads_of(server_).size(), threads + 1);
    ::kill(caller, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, winport_test::wait_child(caller));
    ASSERT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  EXPECT_EQ(0, as("console_call", kFirst, kFirstSession));
  EXPECT_TRUE(winport_test::wait_for([&] { return winport_test::threads_of(server_).size() == threads; }));
  EXPECT_TRUE(winport_test::wait_for([&] { return sockets_of(server_) == sockets; }));
}

// argv: uid. As the console user: a call of the device library meets root's scripted removal,
// which the server carries out; the call goes on and finds the key gone.
WINPORT_TEST_CHILD(call_removes_the_key) {
  if (!become(uid_t(std::atoi(argv[1])))) return 100;
  vkey::key k;
  if (k.bind(kKey, generation_of(kKey)) != vkey::k_ok || !k.remote()) return 101;
  if (k.take_call_fault("dal", "TAVI_DAL_Login").action != vkey::call_fault::remove) return 1;
  vkey::pin_state ps;
  return k.pin_info(vkey::pin_user, ps) == vkey::k_no_key ? 0 : 2;
}

TEST_F(KeyConsole, AScriptedRemovalMetThroughTheServerRemovesTheKey) {
  auto first = vkey_fixture::log_on(kFirstSession, kFirst, kKey);
  ASSERT_TRUE(first);
  ASSERT_TRUE(vkey_fixture::add_fault(kKey, {"--face", "dal", "--op", "TAVI_DAL_Login", "--action", "remove"}));
  EXPECT_EQ(0, as("call_removes_the_key", kFirst, kFirstSession));
  vkey::key_info info;
  ASSERT_EQ(vkey::load_key(kKey, info), vkey::ok);
  EXPECT_FALSE(info.present);
  // The hub entry and the server follow from the server's main loop, after the caller's answer.
  EXPECT_TRUE(winport_test::wait_for([&] { return entry_of(kKey).name.empty(); }));
  EXPECT_TRUE(winport_test::wait_for([&] { return !vkey::daemon_alive(server_); }));
}

using vkey_store_hold::pairs_on;

// argv: uid, marks folder, n. As the console user: n connections to the key's server, bound, the
// user logged in on the first; marks "bound"; once root marks "locked" sends an RSA-2048 generation
// on each at once and marks "sent"; then reads the n answers and marks how many were made and how
// many connections ended unanswered ("answers": "<made> <cut>").
WINPORT_TEST_CHILD(queued_then_left) {
  if (!become(uid_t(std::atoi(argv[1])))) return 100;
  const std::string marks = argv[2];
  const int n = std::atoi(argv[3]);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    fds.push_back(connect_ops(kKey));
    if (fds.back() < 0 ||
        !vkey_wire_client::send(fds.back(), vkey_wire_client::request<vkey::wire::op_bind>(std::string(kKey),
                                                                                        generation_of(kKey))) ||
        answer_of(fds.back()) != vkey::k_ok)
      return 101;
  }
  const auto login = vkey_wire_client::request<vkey::wire::op_login>(
      int32_t(vkey::pin_user), vkey::wire::secret(u8(vkey_fixture::kUserPin), 8));
  if (!vkey_wire_client::send(fds[0], login) || answer_of(fds[0]) != vkey::k_ok) return 102;
  if (!mark(marks, "bound") || !marked(marks, "locked")) return 103;
  const auto generate = vkey_wire_client::request<vkey::wire::op_dal_generate_rsa>(int32_t(2048));
  for (int fd : fds)
    if (!vkey_wire_client::send(fd, generate)) return 104;
  if (!mark(marks, "sent")) return 105;
  int made = 0, cut = 0;
  for (int fd : fds) {
    const int r = answer_of(fd);
    made += r == vkey::k_ok, cut += r == 1;
  }
  return mark(marks, "answers", std::to_string(made) + " " + std::to_string(cut)) ? 0 : 106;
}

// The user's requests still waiting when it leaves the console are dropped with its connections
// at once, and the one running then changes nothing of the key; the server's own following of the
// console waits for none of them. Root holds the store for writing meanwhile, so that the running
// request is held where it would write.
TEST_F(KeyConsole, WhatAUserSentEndsWhenItLeavesTheConsole) {
  auto first = vkey_fixture::log_on(kFirstSession, kFirst, kKey);
  ASSERT_TRUE(first);
  constexpr int kRequests = 6;
  const size_t threads = winport_test::threads_of(server_).size();
  const int64_t pairs = pairs_on(kKey);
  ASSERT_GE(pairs, 0);
  const pid_t sender =
      vkey_fixture::spawn_as("queued_then_left", kFirst, kFirstSession, {marks_.path(), std::to_string(kRequests)});
  ASSERT_TRUE(marked(marks_.path(), "bound"));
  {
    vkey_store_hold::held hold(kKey);
    ASSERT_TRUE(hold.ok());
    ASSERT_TRUE(mark(marks_.path(), "locked"));
    ASSERT_TRUE(marked(marks_.path(), "sent"));
    first->end();
    ASSERT_TRUE(vkey_fixture::key_follows(kKey, -1));
    ASSERT_TRUE(marked(marks_.path(), "answers"));
    EXPECT_EQ(winport_test::read_regular_file(marks_.path() + "/answers"), "0 " + std::to_string(kRequests));
    // Out of the line at once: at most the request that was running stays, held at its write.
    EXPECT_TRUE(winport_test::wait_for([&] { return winport_test::threads_of(server_).size() <= threads + 1; }))
        << winport_test::threads_of(server_).size() - threads << " connections of the user who left are still served";
  }
  EXPECT_EQ(0, winport_test::wait_child(sender));
  EXPECT_TRUE(winport_test::wait_for([&] { return winport_test::threads_of(server_).size() == threads; }, 60000));
  EXPECT_EQ(pairs_on(kKey), pairs) << "pairs were made for the user after it left the console";
  EXPECT_TRUE(winport_test::wait_for([&] { return !user_pin().logged_in; }));
}

// argv: uid, marks folder. As the console user: signs with the SM2 container and the RSA pair
// without the PIN (refused: the tries and results go to the mark "before"), then with it.
WINPORT_TEST_CHILD(signs_at_console) {
  if (!become(uid_t(std::atoi(argv[1])))) return 100;
  vkey::key k;
  if (k.bind(kKey, generation_of(kKey)) != vkey::k_ok || !k.remote()) return 101;
  vkey::container_row row;
  vkey::keypair_info pair;
  if (vkey::saf_container_pair(k, "SM2_CONTAINER", vkey::usage_signature, row, pair) != vkey::k_ok) return 102;
  vkey::container_row rsa_row;
  vkey::keypair_info rsa;
  if (vkey::saf_container_pair(k, "RSA_2048_CONTAINER", vkey::usage_signature, rsa_row, rsa) != vkey::k_ok) return 102;
  const auto sign = [&] {
    bytes sig, raw;
    const int sm2 = vkey::saf_sign(k, row, vkey::usage_signature, bytes(32, 0x5A), sig);
    bytes input(size_t(rsa.bits) / 8, 0x01);
    input[0] = 0;
    return std::to_string(sm2) + " " + std::to_string(vkey::dal_rsa_raw(k, rsa.priv_id, input.data(), input.size(), raw));
  };
  if (!mark(argv[2], "before", sign())) return 103;
  if (k.login(vkey::pin_user, u8(vkey_fixture::kUserPin), 8) != vkey::k_ok) return 104;
  return mark(argv[2], "after", sign()) ? 0 : 105;
}

// A login is its user's: the console user's login never counts for another user, and ends when
// the console passes to another user (a logon, the console passing, a logoff), so the new console
// user is asked for the PIN on every road. Root's own login stays root's: it outlives a pass, and
// counts for the console user it was made under alone (root's services act for that user).
TEST_F(KeyConsole, ALoginIsItsUsersAndEndsWhenTheConsolePasses) {
  const std::string not_logged_in = std::to_string(vkey::k_not_logged_in) + " " + std::to_string(vkey::k_not_logged_in);
  const auto logged_in = [&] { return user_pin().logged_in; };
  const auto root_logs_in = [] {
    vkey::key k;
    return k.bind(kKey, generation_of(kKey)) == vkey::k_ok &&
           k.login(vkey::pin_user, u8(vkey_fixture::kUserPin), 8) == vkey::k_ok;
  };
  // What `uid` at the console signs without the PIN and with it.
  const auto signs = [&](uid_t uid, uint32_t session) {
    winport_test::marks_folder marks("vkey-login");
    EXPECT_EQ(0, as("signs_at_console", uid, session, {marks.path()}));
    return winport_test::read_regular_file(marks.path() + "/before") + ", " +
           winport_test::read_regular_file(marks.path() + "/after");
  };
  // Root logs in before anyone is at the console: that login is no user's.
  ASSERT_TRUE(root_logs_in());
  auto first = vkey_fixture::log_on(kFirstSession, kFirst, kKey);
  ASSERT_TRUE(first);
  EXPECT_TRUE(logged_in()) << "root's own login ended when a user logged on";
  EXPECT_EQ(signs(kFirst, kFirstSession), not_logged_in + ", 0 0") << "the console user signed with root's login";

  // The first user's login ends as the console passes to another user.
  ASSERT_TRUE(logged_in());
  auto second = vkey_fixture::log_on(kSecondSession, kSecond, kKey);
  ASSERT_TRUE(second);
  EXPECT_FALSE(logged_in()) << "the first user's login outlived its time at the console";
  EXPECT_EQ(signs(kSecond, kSecondSession), not_logged_in + ", 0 0")
      << "the second user signed with the first user's login";

  // A logoff: the login of the user who left ends with it.
  ASSERT_TRUE(logged_in());
  second->end();
  ASSERT_TRUE(vkey_fixture::key_follows(kKey, -1));
  EXPECT_TRUE(winport_test::wait_for([&] { return !logged_in(); })) << "the login outlived its user's logoff";

  // Root logs in for the console user: that user signs with it; after a pass it is root's alone.
  auto again = vkey_fixture::log_on(4, kSecond, kKey);
  ASSERT_TRUE(again);
  ASSERT_TRUE(root_logs_in());
  EXPECT_EQ(signs(kSecond, 4), "0 0, 0 0") << "the console user could not use the login root made for it";
  ASSERT_TRUE(root_logs_in());
  auto back = vkey_fixture::log_on(5, kFirst, kKey);
  ASSERT_TRUE(back);
  EXPECT_TRUE(logged_in()) << "root's login ended when the console passed";
  EXPECT_EQ(signs(kFirst, 5), not_logged_in + ", 0 0") << "the next console user signed with root's login";
}

// The key's operations on both roads: the same answers in place (root) and through the server
// (the console user). Each row writes its result and outputs with the server's own encoding.
using row = std::function<void(vkey::key&, vkey::wire::writer&)>;

template <class... T>
void answer_with(vkey::wire::writer& w, int r, const T&... out) {
  vkey::wire::put(w, int32_t(r));
  (vkey::wire::put(w, out), ...);
}

const std::vector<row>& rows() {
  static const std::vector<row> all = {
      [](vkey::key& k, auto& w) { answer_with(w, k.check_present()); },
      [](vkey::key& k, auto& w) {
        vkey::key_info i;
        int r = k.info(i);
        answer_with(w, r, i.id, i.serial, i.vid, i.pid, i.device_type, i.present, i.insert_gen);
      },
      [](vkey::key& k, auto& w) {
        vkey::pin_state ps;
        int r = k.pin_info(vkey::pin_user, ps);
        answer_with(w, r, ps);
      },
      [](vkey::key& k, auto& w) {
        vkey::behaviour b;
        int r = k.get_behaviour(b);
        answer_with(w, r, b);
      },
      [](vkey::key& k, auto& w) {
        bytes v;
        int r = k.read_label("LAB_USERCERT_SIG", 7, v);
        answer_with(w, r, v);
      },
      [](vkey::key& k, auto& w) {
        bytes v;
        int r = k.read_label("NO_SUCH_LABEL", 7, v);
        answer_with(w, r, v);
      },
      [](vkey::key& k, auto& w) {
        uint8_t g[64] = {};
        int r = k.read_global(0, 64, g);
        answer_with(w, r, g);
        answer_with(w, k.read_global(60, 8, g));
      },
      [](vkey::key& k, auto& w) {
        uint8_t f[24] = {};
        int r = k.read_file(1, 65514, 0, 24, f);
        answer_with(w, r, f);
        answer_with(w, k.read_file(1, 65514, 1020, 8, f), k.read_file(1, 4242, 0, 1, f));
      },
      [](vkey::key& k, auto& w) {
        uint8_t f[8] = {};
        answer_with(w, k.read_dal_file(3, 0, 0, 8, f), f);
      },
      [](vkey::key& k, auto& w) {
        vkey::keypair_info p;
        int r = k.pair_of_label("LAB_USERCERT_SIG", 4, p);
        answer_with(w, r, p);
      },
      [](vkey::key& k, auto& w) {
        std::vector<vkey::saf_cert_entry> c;
        int r = vkey::saf_certificates(k, c);
        answer_with(w, r, c);
      },
      [](vkey::key& k, auto& w) {
        std::vector<vkey::saf_container_entry> c;
        int r = vkey::saf_container_list(k, c);
        answer_with(w, r, c);
      },
      [](vkey::key& k, auto& w) {
        vkey::container_row row;
        vkey::keypair_info pair;
        int r = vkey::saf_container_pair(k, "SM2_CONTAINER_X", vkey::usage_exchange, row, pair);
        answer_with(w, r, row, pair);
        answer_with(w, vkey::saf_find_container(k, "NONE", row));
      },
      [](vkey::key& k, auto& w) {
        vkey::device_info d;
        int r = vkey::saf_device_info(k, d);
        answer_with(w, r, d);
      },
      [](vkey::key& k, auto& w) {
        vkey::keypair_info p;
        bytes n;
        int bits = 0;
        k.pair_of_label("LAB_USERCERT_SIG", 4, p);
        int r = vkey::dal_modulus(k, p.pub_id, n, bits);
        answer_with(w, r, n, bits);
      },
      // Private-key operations before the login: refused alike.
      [](vkey::key& k, auto& w) {
        vkey::container_row row;
        vkey::keypair_info pair;
        vkey::saf_container_pair(k, "SM2_CONTAINER", vkey::usage_signature, row, pair);
        bytes sig, plain, raw;
        answer_with(w, vkey::saf_sign(k, row, vkey::usage_signature, bytes(32, 1), sig), sig);
        answer_with(w, vkey::saf_decrypt(k, row, vkey::usage_exchange, bytes(16, 1), plain), plain);
        answer_with(w, vkey::dal_rsa_raw(k, pair.priv_id, bytes(256, 1).data(), 256, raw), raw);
        answer_with(w, k.pkcs7_sign("LAB_USERCERT_SIG", 4, vkey_fixture::read("rsa2048_sig.der"), bytes{1}, sig), sig);
      },
      // What only the store's owner does.
      [](vkey::key& k, auto& w) {
        if (!k.remote()) return answer_with(w, vkey::k_unsupported, vkey::k_unsupported, vkey::k_unsupported);
        answer_with(w, k.set_pin(vkey::pin_user, u8("11111111"), 8, 10), k.set_pin_counters(vkey::pin_user, 10, 10),
                k.set_behaviour(vkey::behaviour()));
      },
  };
  return all;
}

std::string answers(vkey::key& k) {
  vkey::wire::writer w;
  for (const auto& r : rows()) r(k, w);
  return std::string(w.out.begin(), w.out.end());
}

// argv: uid, marks folder. As the user: the rows' answers through the server, as "answers".
WINPORT_TEST_CHILD(server_answers) {
  if (!become(uid_t(std::atoi(argv[1])))) return 100;
  vkey::key k;
  if (k.bind(kKey, generation_of(kKey)) != vkey::k_ok || !k.remote()) return 101;
  return mark(argv[2], "answers", answers(k)) ? 0 : 102;
}

TEST_F(KeyConsole, TheServerAnswersAsTheKeyDoesInPlace) {
  auto first = vkey_fixture::log_on(kFirstSession, kFirst, kKey);
  ASSERT_TRUE(first);
  ASSERT_EQ(0, as("server_answers", kFirst, kFirstSession, {marks_.path()}));
  vkey::key k;
  ASSERT_EQ(k.bind(kKey, generation_of(kKey)), vkey::k_ok);
  ASSERT_FALSE(k.remote());
  EXPECT_EQ(winport_test::read_regular_file(marks_.path() + "/answers"), answers(k));
}

}  // namespace
