// Root's upload server against another user: nobody's flood of connections and slow requests, and
// nobody's requests in the name of another user's file, with real processes.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tavi_ua.h"
#include "tavi_user_act.h"
#include "ua_fixture.h"
#include "upload.h"

using namespace ua_test;

namespace {

int connect_server() {
  const std::string path = server_socket();
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// As nobody, until the mark argv[1]/end: 64 connections at a time, each sending a request a byte now
// and then (one with a request of the largest size) and never finishing it, each one the server
// closes made again at once. The mark argv[1]/flooding once the server has closed some.
WINPORT_TEST_CHILD(nobody_floods_server) {
  const std::string marks = argv[1];
  if (!winport_test::become_nobody()) return 20;
  ua_upload::request q;
  q.length = ua_upload::kChunkMax;
  const char* head = reinterpret_cast<const char*>(&q);
  struct slow {
    int fd = -1;
    size_t sent = 0;
  };
  std::vector<slow> conns(64);
  size_t closed = 0;
  bool told = false;
  while (!winport_test::read_regular_file(marks + "/end").size()) {
    for (auto& c : conns) {
      if (c.fd < 0) {
        c.fd = connect_server();
        c.sent = 0;
        continue;
      }
      pollfd pf{c.fd, POLLIN, 0};
      char byte;
      if (::poll(&pf, 1, 0) > 0 && ::recv(c.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
        ::close(c.fd);
        c.fd = -1;
        ++closed;
        continue;
      }
      if (c.sent < sizeof q + 1024 && ::send(c.fd, c.sent < sizeof q ? head + c.sent : "0", 1, MSG_NOSIGNAL) == 1)
        ++c.sent;
    }
    if (!told && closed >= 64) told = winport_test::write_new_file(marks + "/flooding", "x");
    ::poll(nullptr, 0, 5);
  }
  return told ? 0 : 21;
}

// As user argv[1]:argv[2] (0: root), argv[4] service records whose note is "<argv[3]>-<n>", then
// one post when argv[5] is "post". 0 when every call succeeded.
WINPORT_TEST_CHILD(reports_and_post) {
  const uid_t uid = static_cast<uid_t>(std::atol(argv[1]));
  if (uid != 0 && !winport_test::become_user(uid, static_cast<gid_t>(std::atol(argv[2])))) return 20;
  for (int i = 0, n = std::atoi(argv[4]); i < n; ++i)
    if (tvua_add_service_action(3, 20, "t", 0, (std::string(argv[3]) + "-" + std::to_string(i)).c_str()) != 0)
      return 1;
  return std::string(argv[5]) != "post" || ua_post_action() == 0 ? 0 : 2;
}

// As nobody: store requests in the name of the file argv[1..4] (device, inode, birth seconds and
// nanoseconds; another user's), each at argv[5] with the record "0,19,<argv[6]>". 0 when the server
// stored it as nobody's: it answers every request.
WINPORT_TEST_CHILD(nobody_sends_as_another) {
  if (!winport_test::become_nobody()) return 20;
  ua_upload::request q;
  q.dev = std::strtoull(argv[1], nullptr, 10);
  q.ino = std::strtoull(argv[2], nullptr, 10);
  q.birth_sec = std::strtoll(argv[3], nullptr, 10);
  q.birth_nsec = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  q.at = std::strtoull(argv[5], nullptr, 10);
  const std::string line = std::string("0,19,") + argv[6] + "\r\n";
  q.length = static_cast<uint32_t>(line.size());
  const int fd = connect_server();
  if (fd < 0) return 21;
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  ua_upload::answer a;
  if (::send(fd, &q, sizeof q, MSG_NOSIGNAL) != sizeof q ||
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()) ||
      ::recv(fd, &a, sizeof a, MSG_WAITALL) != sizeof a)
    return 22;
  ::close(fd);
  return a.status == 0 && a.records == 1 && a.to == q.at + line.size() ? 0 : 23;
}

class Server : public users_test {
 protected:
  std::vector<std::string> console(const std::string& tag, int n, const char* post = "post") {
    return with(as_console(), {tag, std::to_string(n), post});
  }
};

}  // namespace

// nobody keeps 64 connections going, each sending a request a byte now and then and never finishing
// it, and makes each the server closes again. The console user's and root's reports and posts go on
// in their normal time (well within one connection's idle time), every record stored once, and the
// server says once that nobody is at its bound rather than at every connection it closes.
TEST_F(Server, NobodysFloodOfConnectionsAndSlowRequestsCostOthersNothing) {
  upload_server server;
  ASSERT_TRUE(server.running());
  winport_test::marks_folder marks("ua-flood");
  ASSERT_FALSE(marks.path().empty());
  const pid_t flood = winport_test::spawn_child("nobody_floods_server", {marks.path()});
  ASSERT_TRUE(winport_test::wait_for_file(marks.path() + "/flooding"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A bound no fault-free run comes near: a server that waited for nobody's requests would take
    // its idle time (10 s) for each of them.
    EXPECT_EQ(0, winport_test::run_child("reports_and_post", console("console" + std::to_string(round), 20), {}, 9000));
    EXPECT_EQ(0, winport_test::run_child("reports_and_post", {"0", "0", "root" + std::to_string(round), "20", "post"},
                                         {}, 9000));
  }
  ASSERT_TRUE(winport_test::write_new_file(marks.path() + "/end", "x"));
  EXPECT_EQ(0, winport_test::wait_child(flood));
  EXPECT_EQ(120u, line_count(uploaded()));
  size_t told = 0;
  for (const std::string& line : split(read_file(upload_log()), "\n"))
    told += line.find("user " + std::to_string(winport_test::nobody_uid()) + " has 8 connections") != std::string::npos;
  EXPECT_GE(told, 1u);
  EXPECT_LE(told, 5u) << read_file(upload_log());
}

// nobody sends records in the name of the console user's record file, at its start and past its
// records: they are stored as nobody's, and the console user's own post still stores each of its
// records once.
TEST_F(Server, NobodysRecordsAreStoredAsNobodysOnly) {
  upload_server server;
  ASSERT_TRUE(server.running());
  const std::string own = own_copy(console_.name(), records());
  ASSERT_EQ(0, winport_test::run_child("reports_and_post", console("first", 2)));
  ASSERT_EQ(0, winport_test::run_child("reports_and_post", console("later", 3, "no")));
  struct statx sx {};
  ASSERT_EQ(0, ::statx(AT_FDCWD, own.c_str(), 0, STATX_INO | STATX_BTIME, &sx));
  const std::vector<std::string> id = {
      std::to_string((static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor), std::to_string(sx.stx_ino),
      std::to_string(sx.stx_btime.tv_sec), std::to_string(sx.stx_btime.tv_nsec)};
  for (const auto& [at, text] : {std::pair<std::string, std::string>{"0", "start"}, {"1000000", "past"}}) {
    std::vector<std::string> args = id;
    args.push_back(at);
    args.push_back(text);
    EXPECT_EQ(0, winport_test::run_child("nobody_sends_as_another", args)) << text;
  }
  ASSERT_EQ(0, winport_test::run_child("reports_and_post", console("last", 1)));
  std::map<std::string, int> seen;
  for (const auto& row : record_fields(uploaded())) ++seen[row.size() > 4 ? row[4] : row[2]];
  const std::map<std::string, int> expect = {{"first-0", 1}, {"first-1", 1}, {"later-0", 1}, {"later-1", 1},
                                             {"later-2", 1}, {"last-0", 1},  {"past", 1},    {"start", 1}};
  EXPECT_EQ(expect, seen);
  // The state counts nobody's records in nobody's name, the console user's file in its own.
  const std::string state = read_file(store_state());
  std::istringstream lines(state);
  std::map<std::string, std::string> to;
  for (std::string word, uid, dev, ino, sec, nsec, upto; lines >> word;)
    if (word == "source" && lines >> uid >> dev >> ino >> sec >> nsec >> upto) to[uid] = upto;
  struct stat st {};
  ASSERT_EQ(0, ::stat(own.c_str(), &st));
  EXPECT_EQ(std::to_string(st.st_size), to[std::to_string(console_.uid())]) << state;
  EXPECT_EQ(std::to_string(1000000 + 11), to[std::to_string(winport_test::nobody_uid())]) << state;
}

