// What another user makes root write in its logs, end to end with real processes: root's services
// started as boot starts them (the object server and its reads, the device-watch, the adapter
// service, the upload server), the key served by its server, a user of the test's own at the
// console, and nobody, neither root nor the console user, refused by each of them for 12 s:
// connecting where it is not served or past its bounds, sending what no client sends, asking what
// it may not, through every socket it can reach (the services' own control sockets, the key's
// server and the device hub included). Root's logs gain a bounded number of lines, a log past its
// bound is set aside with its lines whole, and root's and the console user's own lines still appear.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "adapter/arg_codec.h"
#include "console_fixture.h"
#include "desktop_fixture.h"
#include "loopback_socket.h"
#include "velora/xnetwork.h"
#include "winport/device.h"
#include "winport/fs.h"
#include "winport/shared_file.h"
#include "winport/sync.h"

#include "../../src/outside/tavi_user_act/src/upload_link.h"
#include "../../src/platform/winport/src/sync/objd_wire.h"

using namespace console_fixture;
using namespace desktop_fixture;
namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = "OL1";
constexpr int kFloodSeconds = 12;

int unix_socket(const std::string& path, int type) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return -1;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Sends `bytes` (as a client would not) and waits a little for the server to close: whatever it
// answered is read and dropped.
void send_and_drop(int fd, const std::string& bytes) {
  if (fd < 0) return;
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  loopback::closed_by_peer(fd, 50);
  ::close(fd);
}

// One of nobody's ways at root's services, tried over and over until the end.
struct way {
  const char* what;
  std::function<void()> once;
};

// argv: marks folder, root's runtime folder, the adapter's port. As nobody, for kFloodSeconds:
// every way at once, each on a thread of its own. The tries of each in argv[1]/tries.
WINPORT_TEST_CHILD(nobody_refused_everywhere) {
  if (argc != 4 || !winport_test::become_nobody()) return 20;
  const std::string marks = argv[1], runtime = argv[2];
  const auto port = static_cast<uint16_t>(std::atoi(argv[3]));
  // This process's own connection to the object server, made before its bound is taken: its
  // handles are refused once it holds as many as it may.
  HANDLE first = OpenEventW(SYNCHRONIZE, FALSE, kChangeEvent);
  if (!first) return 21;
  // As many connections to the object server and its reads as nobody may hold, kept.
  std::vector<int> held;
  for (int i = 0; i < 130; ++i) {
    held.push_back(unix_socket(runtime + "/objects", SOCK_SEQPACKET));
    held.push_back(unix_socket(runtime + "/databases", SOCK_STREAM));
  }
  winport::detail::objd_request bad{};
  bad.magic = 0x0BADBAD0;
  const std::string objd_garbage(reinterpret_cast<const char*>(&bad), sizeof bad);
  ua_upload::request register_one;
  register_one.op = ua_upload::kRegister;
  long entry = 0;  // its registrations' entries, each new
  std::vector<std::string> service_sockets;
  if (DIR* d = ::opendir((runtime + "/svc").c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::strstr(e->d_name, ".sock")) service_sockets.push_back(runtime + "/svc/" + e->d_name);
    ::closedir(d);
  }
  std::vector<HANDLE> handles;
  const std::vector<way> ways = {
      {"adapter: connections", [&] { send_and_drop(loopback::connect_to(port), ""); }},
      {"object server: connections past the bound",
       [&] { send_and_drop(unix_socket(runtime + "/objects", SOCK_SEQPACKET), ""); }},
      {"object server: requests no client sends",
       [&] { send_and_drop(unix_socket(runtime + "/objects", SOCK_SEQPACKET), objd_garbage); }},
      {"object server: handles past the bound",
       [&] {
         if (HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, kChangeEvent)) handles.push_back(h);
       }},
      {"object server: reader connections past the bound",
       [&] { send_and_drop(unix_socket(runtime + "/databases", SOCK_STREAM), "not a request"); }},
      {"upload server: nine connections at once",
       [&] {
         int fds[9];
         for (int& fd : fds) fd = unix_socket(runtime + "/user_act", SOCK_STREAM);
         for (int fd : fds)
           if (fd >= 0) ::close(fd);
       }},
      {"upload server: requests no post sends",
       [&] { send_and_drop(unix_socket(runtime + "/user_act", SOCK_STREAM), std::string(48, 'x')); }},
      {"upload server: registrations past its room",
       [&] {
         const std::string e = "1:nobody" + std::to_string(entry++);
         ua_upload::request q = register_one;
         q.length = static_cast<uint32_t>(e.size());
         send_and_drop(unix_socket(runtime + "/user_act", SOCK_STREAM),
                       std::string(reinterpret_cast<const char*>(&q), sizeof q) + e);
       }},
      {"services' control sockets",
       [&] {
         for (const std::string& s : service_sockets)
           send_and_drop(unix_socket(s, SOCK_STREAM), std::string(24, '\x01'));
       }},
      {"the key's server",
       [&] {
         for (const auto& e : winport::hub_list()) {
           if (e.endpoint.compare(0, 5, "sock:") != 0) continue;
           const std::string dir = e.endpoint.substr(5, e.endpoint.rfind('/') - 5);
           send_and_drop(unix_socket(dir + "/hid", SOCK_SEQPACKET), std::string(65, '\x02'));
           send_and_drop(unix_socket(dir + "/key", SOCK_STREAM), std::string(16, '\x03'));
         }
       }},
      {"the device hub: entries of its own",
       [&] {
         winport::hub_entry e;
         e.id = e.serial = kKey;
         e.vid = 0x096E, e.pid = 0x0803;
         e.usb_path = winport::usb_interface_path(e.vid, e.pid, e.serial);
         e.hid_path = winport::hid_interface_path(e.vid, e.pid, e.serial);
         if (winport::hub_publish(e)) winport::hub_withdraw(e.name);
       }},
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kFloodSeconds);
  std::vector<long> tries(ways.size());
  std::vector<std::thread> threads;
  // Each way runs on a thread of its own, the only one that touches what it keeps.
  for (size_t i = 0; i < ways.size(); ++i)
    threads.emplace_back([&, i] {
      while (std::chrono::steady_clock::now() < end) {
        ways[i].once();
        ++tries[i];
      }
    });
  for (auto& t : threads) t.join();
  std::string told;
  for (size_t i = 0; i < ways.size(); ++i) told += std::string(ways[i].what) + ": " + std::to_string(tries[i]) + "\n";
  winport_test::write_file(marks + "/tries", told);
  for (HANDLE h : handles) CloseHandle(h);
  CloseHandle(first);
  for (int fd : held)
    if (fd >= 0) ::close(fd);
  return 0;
}

// argv: uid, gid, the adapter's port, an api_type. As that user: one request for a function the
// adapter service does not serve; 0 when it was answered.
WINPORT_TEST_CHILD(asks_unserved) {
  if (argc != 5 || !winport_test::become_user(uid_t(std::atoi(argv[1])), gid_t(std::atoi(argv[2])))) return 20;
  const int fd = loopback::connect_to(static_cast<uint16_t>(std::atoi(argv[3])));
  if (fd < 0) return 21;
  adapter::ArgList list{std::string("SAF_Unserved")};
  xbuffer body;
  if (!adapter::ArgCodec::Serialize(list, body)) return 22;
  std::string frame(9 + body.length(), '\0');
  protocol_simple().write(reinterpret_cast<uint8_t*>(&frame[0]), static_cast<uint16_t>(std::atoi(argv[4])),
                          body.data(), uint32_t(body.length()));
  char head[9];
  const bool answered = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size()) &&
                        ::recv(fd, head, sizeof head, MSG_WAITALL) == ssize_t(sizeof head);
  ::close(fd);
  return answered ? 0 : 23;
}

// Root's logs: every log of the machine root but those in the users' profiles (their own places).
std::vector<std::string> roots_logs() {
  std::vector<std::string> logs;
  const std::string users = winport::root() + "/Users/";
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(winport::root(), ec)) {
    const std::string path = e.path().string();
    if (e.is_regular_file() && e.path().extension() == ".log" && path.compare(0, users.size(), users) != 0)
      logs.push_back(path);
  }
  return logs;
}

// The lines of a log and the generations it set aside.
size_t lines_of(const std::string& log) {
  size_t n = 0;
  for (int g = 0; g <= winport::kLogGenerations; ++g) {
    const std::string text = winport_test::read_file(g ? log + "." + std::to_string(g) : log);
    for (char c : text) n += c == '\n';
  }
  return n;
}

// Whether every line of the file is whole: it ends with a line end.
bool ends_whole(const std::string& path) {
  const std::string text = winport_test::read_file(path);
  return !text.empty() && text.back() == '\n';
}

class OthersLogLines : public scenario {
 protected:
  OthersLogLines() : scenario(kKey) {}
  winport_test::marks_folder marks_{"othlog"};
};

TEST_F(OthersLogLines, EveryServiceNobodyReachesAddsABoundedNumberOfLines) {
  if (IsSkipped()) return;
  scenario_setup how;
  how.profile = "sm2";
  how.suite = false;
  how.services = {L"TAVIFrameworkV2", L"TaviApiAdapter", L"TaviUserAct"};
  ASSERT_NO_FATAL_FAILURE(start(how));
  ASSERT_FALSE(marks_.path().empty());
  const std::string log_folder = winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/log";
  const std::string adapter_log = log_folder + "/tavi_api_adapter_svc.log";
  const std::string objd_log = winport::root() + "/ProgramData/winport/objd.log";
  // Two of root's logs a little past their bound, as a day of lines would leave them.
  std::string full;
  while (full.size() < static_cast<size_t>(winport::kLogBound))
    full += "an earlier line " + std::string(84, '.') + "\n";
  for (const std::string& log : {adapter_log, objd_log}) winport_test::write_file(log, full);
  std::map<std::string, size_t> before;
  for (const std::string& log : roots_logs()) before[log] = lines_of(log);

  const uint16_t port = adapter_port_->port();
  EXPECT_EQ(0, winport_test::run_child("nobody_refused_everywhere",
                                       {marks_.path(), winport::runtime_dir(), std::to_string(port)}, {}, 120000));
  std::printf("nobody's tries in %d s:\n%s", kFloodSeconds,
              winport_test::read_regular_file(marks_.path() + "/tries").c_str());

  // The console user's request and root's, each for a function the service does not serve.
  EXPECT_EQ(0, winport_test::run_child("asks_unserved", {std::to_string(first_.uid), std::to_string(first_.gid),
                                                         std::to_string(port), "192"}));
  EXPECT_EQ(0, winport_test::run_child("asks_unserved", {"0", "0", std::to_string(port), "193"}));
  EXPECT_TRUE(winport_test::wait_for([&] {
    const std::string text = winport_test::read_file(adapter_log);
    return text.find("接口函数没有找到...... 192\n") != std::string::npos &&
           text.find("接口函数没有找到...... 193\n") != std::string::npos;
  })) << "the console user's and root's lines\n"
      << winport_test::read_file(adapter_log);

  size_t added = 0;
  std::string told;
  for (const std::string& log : roots_logs()) {
    // A log whose oldest lines went with its last generation counts none of them.
    const size_t now = lines_of(log), n = now > before[log] ? now - before[log] : 0;
    added += n;
    told += log.substr(winport::root().size()) + ": " + std::to_string(n) + " lines\n";
  }
  std::printf("lines added to root's logs:\n%s", told.c_str());
  EXPECT_LE(added, 48u) << told;

  // The two logs past their bound were set aside whole and begun anew with the newest lines.
  for (const std::string& log : {adapter_log, objd_log}) {
    SCOPED_TRACE(log);
    EXPECT_EQ(0u, winport_test::read_file(log + ".1").find("an earlier line "));
    EXPECT_TRUE(ends_whole(log + ".1"));
    EXPECT_TRUE(ends_whole(log));
    EXPECT_LT(fs::file_size(log), static_cast<uintmax_t>(winport::kLogBound));
  }
  const std::string nobody = "user " + std::to_string(winport_test::nobody_uid());
  EXPECT_NE(std::string::npos, winport_test::read_file(objd_log).find(nobody))
      << "the object server's refusals of nobody are not said";
}

}  // namespace
