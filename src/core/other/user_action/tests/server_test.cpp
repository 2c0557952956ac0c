// Root's upload server against another user: nobody's flood of connections and slow requests, and
// nobody's requests in the name of another user's file, with real processes.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <chrono>
#include <cstring>
#include <iostream>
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
  EXPECT_EQ(60u, line_count(uploaded()));
  EXPECT_EQ(60u, line_count(uploaded_of(console_.uid())));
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
  // Each user's records in its own part of the store.
  std::map<std::string, int> seen;
  for (const uid_t uid : {console_.uid(), winport_test::nobody_uid()})
    for (const auto& row : record_fields(uploaded_of(uid)))
      ++seen[(uid == console_.uid() ? "" : "nobody ") + (row.size() > 4 ? row[4] : row[2])];
  const std::map<std::string, int> expect = {{"first-0", 1}, {"first-1", 1}, {"later-0", 1},       {"later-1", 1},
                                             {"later-2", 1}, {"last-0", 1},  {"nobody past", 1}, {"nobody start", 1}};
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


namespace {

// As nobody: store requests of 512 KiB of record lines each, in the name of a file of its own, one
// after the other until one is not stored (at most argv[1] MiB), then requests of one line until one
// is not stored. 0 when both were refused as past its share (EDQUOT) after at least its share less a
// request of each size; 1 when a request failed otherwise (the store full); 2 when none was refused.
WINPORT_TEST_CHILD(nobody_fills_store) {
  if (!winport_test::become_nobody()) return 20;
  const int fd = connect_server();
  if (fd < 0) return 21;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const std::string line = "0,19,2026-01-01 10:20:30,0,null," + std::string(29, 'f') + "\r\n";
  std::string chunk;
  while (chunk.size() + line.size() <= ua_upload::kChunkMax) chunk += line;
  ua_upload::request q;
  q.ino = 77;
  const uint64_t most = std::strtoull(argv[1], nullptr, 10) << 20;
  for (const std::string* bytes : {static_cast<const std::string*>(&chunk), &line}) {
    q.length = static_cast<uint32_t>(bytes->size());
    for (;; q.at += bytes->size()) {
      if (q.at >= most) return 2;
      ua_upload::answer a;
      if (::send(fd, &q, sizeof q, MSG_NOSIGNAL) != sizeof q ||
          ::send(fd, bytes->data(), bytes->size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes->size()) ||
          ::recv(fd, &a, sizeof a, MSG_WAITALL) != sizeof a)
        return 22;
      if (a.status == EDQUOT) break;
      if (a.status != 0) return 1;
    }
    if (q.at + bytes->size() < ua_upload::kUserShare.bytes) return 3;
  }
  return 0;
}

// nobody fills the store to its share and past it, on the file system the store has: it is refused
// and told so; its own post is refused as well, its records waiting in its file; the console user's
// and root's reports and posts are uploaded. 0 when all went so, else the step that did not.
int fill_and_post(uid_t console_uid, const std::vector<std::string>& as_console,
                  const std::vector<std::string>& as_nobody) {
  if (winport_test::run_child("nobody_fills_store", {"48"}, {}, 120000) != 0) return 1;
  // nobody's own records wait in its own file.
  auto nobody = as_nobody;
  nobody.insert(nobody.end(), {"nobody", "3", "post"});
  if (winport_test::run_child("reports_and_post", nobody, {}, 60000) != 2) return 2;
  if (record_fields(own_copy(winport::user_name_of(winport_test::nobody_uid()), records())).size() != 3) return 3;
  auto console = as_console;
  console.insert(console.end(), {"console", "20", "post"});
  if (winport_test::run_child("reports_and_post", console, {}, 60000) != 0) return 4;
  if (winport_test::run_child("reports_and_post", {"0", "0", "root", "20", "post"}, {}, 60000) != 0) return 5;
  if (line_count(uploaded()) != 20 || line_count(uploaded_of(console_uid)) != 20) return 6;
  const std::string told = "user " + std::to_string(winport_test::nobody_uid()) + " is past its share";
  if (read_file(upload_log()).find(told) == std::string::npos) return 7;
  return 0;
}

// argv: the console user's uid and gid. In a mount namespace of its own, a small file system (24
// MiB) as the upload store and root's upload server on it: fill_and_post's result.
WINPORT_TEST_CHILD(fill_small_store) {
  const std::string store = common() + "/Tuaa/uploaded";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tavi-ua-store", store.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=24m,mode=0700") != 0)
    return 40;
  upload_server server;
  if (!server.running()) return 41;
  const uid_t uid = static_cast<uid_t>(std::atol(argv[1]));
  return fill_and_post(uid, {argv[1], argv[2]},
                       {std::to_string(winport_test::nobody_uid()), std::to_string(nobody_gid())});
}

}  // namespace

// nobody fills the upload store through the server, on the machine's file system and on a small one
// of the store's own: it is refused at its share, and the console user's and root's records are
// uploaded as ever.
TEST_F(Server, NobodyFillingTheStoreIsRefusedAtItsShare) {
  {
    SCOPED_TRACE("on the machine's file system");
    upload_server server;
    ASSERT_TRUE(server.running());
    EXPECT_EQ(0, fill_and_post(console_.uid(), as_console(), as_nobody()));
  }
  SCOPED_TRACE("on a file system of 24 MiB");
  fresh_layout();
  std::remove(nobody_copy(records()).c_str());
  EXPECT_EQ(0, winport_test::run_child("fill_small_store", as_console(), {}, 240000));
}

namespace {

// As nobody, for argv[1] seconds: nine connections to the server at once, all closed again, over and
// over. The number of cycles.
WINPORT_TEST_CHILD(nobody_cycles_connections) {
  if (!winport_test::become_nobody()) return 20;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[1]));
  long cycles = 0;
  while (std::chrono::steady_clock::now() < end) {
    int fds[9];
    for (int& fd : fds) fd = connect_server();
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    ++cycles;
  }
  std::cout << cycles << " cycles of nine connections\n";
  return 0;
}

}  // namespace

// nobody opens nine connections and closes them, over and over for 20 s: root's log gains a few
// lines about it, however often it came back.
TEST_F(Server, NobodysConnectionCyclesAddABoundedNumberOfLogLines) {
  upload_server server;
  ASSERT_TRUE(server.running());
  const size_t before = line_count(upload_log());
  EXPECT_EQ(0, winport_test::run_child("nobody_cycles_connections", {"20"}, {}, 120000));
  // The server has taken what it was sent once it answers a post.
  EXPECT_EQ(0, winport_test::run_child("reports_and_post", console("after", 1)));
  const size_t added = line_count(upload_log()) - before;
  EXPECT_LE(added, 8u) << read_file(upload_log()).substr(0, 4000);
}

namespace {

// One request on the blocking connection `fd` and its answer's status (-1: no answer).
int ask(int fd, const ua_upload::request& q, const std::string& payload) {
  ua_upload::answer a;
  if (::send(fd, &q, sizeof q, MSG_NOSIGNAL) != sizeof q ||
      ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(payload.size()) ||
      ::recv(fd, &a, sizeof a, MSG_WAITALL) != sizeof a)
    return -1;
  return a.status;
}

int blocking_connection() {
  const int fd = connect_server();
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Record lines of 64 bytes, as many as `bytes` holds.
std::string record_lines(size_t bytes) {
  const std::string line = "0,19,2026-01-01 10:20:30,0,null," + std::string(30, 'r') + "\r\n";
  std::string out;
  while (out.size() + line.size() <= bytes) out += line;
  return out;
}

// As user argv[1]:argv[2], at the console, on one connection to root's upload server kept open:
// registers 12 client entries (past another user's 8) and stores 5 MiB of records (past another
// user's 4 MiB share); writes the mark argv[3]/done and, once the mark argv[3]/passed is there (the
// console has passed to another user), asks on the same connection for one entry and one record
// more. 0 when both were refused as past another user's bounds; 10 + 1 (the entry was added) + 2 (the
// record was stored) when not; 1-3 a step before that failed.
WINPORT_TEST_CHILD(console_connection_kept) {
  const std::string marks = argv[3];
  if (!winport_test::become_user(static_cast<uid_t>(std::atol(argv[1])), static_cast<gid_t>(std::atol(argv[2]))))
    return 20;
  const int fd = blocking_connection();
  if (fd < 0) return 21;
  ua_upload::request q;
  q.op = ua_upload::kRegister;
  for (int n = 0; n < 12; ++n) {
    const std::string entry = std::to_string(n) + ":held-" + std::to_string(n);
    q.length = static_cast<uint32_t>(entry.size());
    if (ask(fd, q, entry) != 0) return 1;
  }
  const std::string chunk = record_lines(ua_upload::kChunkMax);
  q.op = ua_upload::kStore;
  q.ino = 93;
  q.length = static_cast<uint32_t>(chunk.size());
  for (; q.at < (5u << 20); q.at += chunk.size())
    if (ask(fd, q, chunk) != 0) return 2;
  if (!winport_test::write_new_file(marks + "/done", "x") || !winport_test::wait_for_file(marks + "/passed", 60000))
    return 3;
  q.op = ua_upload::kRegister;
  const std::string entry = "12:held-12";
  q.length = static_cast<uint32_t>(entry.size());
  const int registered = ask(fd, q, entry);
  const std::string line = record_lines(64);
  q.op = ua_upload::kStore;
  q.length = static_cast<uint32_t>(line.size());
  const int stored = ask(fd, q, line);
  ::close(fd);
  if (registered == EDQUOT && stored == EDQUOT) return 0;
  return 10 + (registered == 0 ? 1 : 0) + (stored == 0 ? 2 : 0);
}

}  // namespace

// A connection the console user's program opened while it was at the console, kept open after the
// console passed to another user (a program started apart from its logon outlives its logoff): at
// its first request after the pass it has another user's bounds, in the client list and in the
// upload store, as a new connection of that user would.
TEST_F(Server, AConnectionOpenedAtTheConsoleGetsAnotherUsersBoundsOnceTheConsolePasses) {
  upload_server server;
  ASSERT_TRUE(server.running());
  winport_test::marks_folder marks("ua-kept-connection");
  ASSERT_FALSE(marks.path().empty());
  const pid_t program = winport_test::spawn_child(
      "console_connection_kept", {std::to_string(console_.uid()), std::to_string(console_.gid()), marks.path()});
  ASSERT_TRUE(winport_test::wait_for_file(marks.path() + "/done", 120000));
  // The console passes: its user's logon ends, and nobody's is marked as the console.
  ASSERT_TRUE(pass_console_to(winport_test::nobody_uid()));
  ASSERT_TRUE(winport_test::write_new_file(marks.path() + "/passed", "x"));
  EXPECT_EQ(0, winport_test::wait_child(program, 60000))
      << "10 + 1: an entry was added, + 2: a record was stored past another user's bounds";
  // What it added at the console is noted as its own.
  size_t noted = 0;
  for (const std::string& line : split(read_file(acts() + "/clients.users"), "\n"))
    noted += line.compare(0, std::to_string(console_.uid()).size() + 1, std::to_string(console_.uid()) + " ") == 0;
  EXPECT_EQ(12u, noted);
}

namespace {

// As the user argv[1] (any uid, an account or not), on one connection to root's upload server:
// records of argv[2] KiB from a file of its own (inode argv[3]), then the post's note. 0 when every
// request was taken; else the step that was not (1 a store, 2 the note).
WINPORT_TEST_CHILD(user_stores_kib) {
  const uid_t uid = static_cast<uid_t>(std::atol(argv[1]));
  if (!winport_test::become_user(uid, uid)) return 20;
  const int fd = blocking_connection();
  if (fd < 0) return 21;
  const std::string chunk = record_lines(256 * 1024);
  ua_upload::request q;
  q.ino = std::strtoull(argv[3], nullptr, 10);
  q.length = static_cast<uint32_t>(chunk.size());
  const uint64_t most = std::strtoull(argv[2], nullptr, 10) << 10;
  for (; q.at + chunk.size() <= most; q.at += chunk.size())
    if (ask(fd, q, chunk) != 0) return 1;
  q.op = ua_upload::kEnd;
  q.at = 0;
  q.length = 0;
  return ask(fd, q, std::string()) == 0 ? 0 : 2;
}

// A day passes for every user of the store: each time its state holds (when a user's day began, when
// the day it handed on began, when the others' day began) is made a day earlier.
void a_day_passes() {
  std::istringstream lines(read_file(store_state()));
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    const auto earlier = [&](size_t at) {
      if (at < words.size() && words[at] != "0") words[at] = std::to_string(std::atoll(words[at].c_str()) - 86400);
    };
    if (!words.empty() && words[0] == "user") earlier(3), earlier(6);
    if (!words.empty() && words[0] == "others") earlier(1);
    for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
    out += "\n";
  }
  write_file(store_state(), out);
}

// What the store keeps of the users `uids`: the bytes of every file in their parts.
uint64_t kept_of(const std::vector<uid_t>& uids) {
  uint64_t bytes = 0;
  std::error_code ec;
  for (const uid_t uid : uids)
    for (const auto& e : std::filesystem::directory_iterator(common() + "/Tuaa/uploaded/" + std::to_string(uid), ec))
      bytes += e.is_regular_file(ec) ? e.file_size(ec) : 0;
  return bytes;
}

}  // namespace

// Twelve users, none root nor at the console, store through root's upload server over six days, four
// a day, each well within its share (3.5 MiB): the store never keeps more of them than it states, 48
// MiB of records and the notes of three of their days, however many users came, and once two days
// have passed without them nothing of theirs is kept, whether or not they store again.
TEST_F(Server, TwelveUsersOverSixDaysLeaveTheStoreWithinItsBound) {
  upload_server server;
  ASSERT_TRUE(server.running());
  // The notes' lines are at most 29 bytes ("<pid> <records>").
  const uint64_t bound = 3 * ua_upload::kOthersShare.bytes + 3 * ua_upload::kOthersShare.notes * 29;
  std::vector<uid_t> users;
  for (uid_t u = 0; u < 12; ++u) users.push_back(3100001 + u);
  uint64_t most = 0;
  for (int day = 0; day < 6; ++day) {
    for (int k = 0; k < 4; ++k) {
      const uid_t uid = users[static_cast<size_t>(day * 4 + k) % users.size()];
      ASSERT_EQ(0, winport_test::run_child("user_stores_kib", {std::to_string(uid), "3584", std::to_string(day + 1)},
                                           {}, 120000))
          << "user " << uid << " on day " << day;
    }
    const uint64_t kept = kept_of(users);
    most = std::max(most, kept);
    EXPECT_LE(kept, bound) << "day " << day << ": the store keeps " << kept << " bytes of the twelve";
    a_day_passes();
  }
  std::cout << "the most the store kept of the twelve users: " << most << " bytes (bound " << bound << ")\n";
  // Two days without them: root's next store lets go of all they left.
  a_day_passes();
  EXPECT_EQ(0, winport_test::run_child("reports_and_post", {"0", "0", "root", "1", "post"}));
  EXPECT_EQ(0u, kept_of(users));
  for (const uid_t uid : users)
    EXPECT_FALSE(std::filesystem::exists(common() + "/Tuaa/uploaded/" + std::to_string(uid))) << uid;
}
