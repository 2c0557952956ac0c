// Other users' reads of root's shared databases (the machine hive, the machine's certificate
// stores), served by a thread of the serving process on `<runtime>/databases` (see
// core/db_served.h). A read is a read transaction of the serving process's own connection, for the
// moment of one request at most: SQLite's WAL read, as of one whole commit whatever connection made
// it and however it checkpoints, and no older than any that returned before the request was read.
// The pages are read once per change and shared by every answer: while SQLite's index of the log
// keeps the header it had across the last read (every commit changes it), that read is current and
// no transaction is begun, so a user's requests cost root's writers and checkpoints nothing they
// would not cost anyway.
//
// Each connection has its turn: one request read, its answer sent as far as the socket takes it
// without waiting, the rest when the socket has room, and no further request read until then. So
// what one connection keeps here is one answer, whose pages are shared, and a user holds at most
// kMaxConnsPerUser connections; users other than root and the console's share kMaxOtherConns, a
// connection counted by its user's standing at each request (winport's one check): one opened at
// the console counts among the others' from its first request after its user left it, or ends
// when they have no room left.
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../core/database.h"
#include "../core/db_copy.h"
#include "../core/db_served.h"
#include "objd_server.h"
#include "winport/fs.h"

namespace winport {
namespace detail {
namespace {

constexpr int kMaxConnsPerUser = 128;  // of its processes, a connection for each database
constexpr int kMaxOtherConns = 512;  // users other than root and the console's, together
constexpr int kMaxConns = 1024;
constexpr size_t kVersionsKept = 64;  // versions whose changed pages are kept, for answers of those

// A database as this process reads it: its connection, the pages of the last read and the
// versions before them.
struct served_db {
  std::unique_ptr<database> file;
  const void* index = nullptr;  // SQLite's index of the log, as the connection maps it
  std::string header;           // the index's header the pages are of (empty: not known)
  std::shared_ptr<const std::string> pages;
  uint32_t page_size = 0;
  uint64_t version = 0;
  // The pages each of the latest versions changed from the one before.
  std::deque<std::pair<uint64_t, std::vector<uint32_t>>> steps;
};

struct reader {
  int fd = -1;
  uid_t uid = 0;
  bool other = false;  // counted among the users other than root and the console's
  db_read_request q{};
  size_t have = 0;  // bytes of the request read
  std::string head;                          // the answer's header, and the pages of a partial answer
  std::shared_ptr<const std::string> whole;  // the pages of a whole answer, after `head`
  size_t sent = 0;
  bool out = false;  // watched for room to send
  ~reader() {
    if (fd >= 0) ::close(fd);
  }
  bool answering() const { return sent < head.size() + (whole ? whole->size() : 0); }
};

void put_be32(char* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v & 0xFF);
}

class read_server {
 public:
  bool start();

 private:
  void run();
  void accept_one();
  void take_request(reader& r);
  void answer(reader& r);
  bool read_now(served_db& d, uint32_t number);
  void send_more(reader& r);
  void drop(int fd);
  void watch(reader& r);
  bool room_for(uid_t uid);
  void refused(uid_t uid);

  int listen_fd_ = -1;
  int epfd_ = -1;
  int spare_fd_ = -1;  // given up to accept and refuse a connection when no descriptor is left
  uint64_t number_ = 0;  // this serving process's, in every answer
  std::map<int, std::unique_ptr<reader>> readers_;
  std::map<uid_t, int> conns_;
  int others_ = 0;
  int all_ = 0;
  standing_check standing_;
  served_db dbs_[2];
};

bool read_server::start() {
  while (number_ == 0) (void)::getrandom(&number_, sizeof number_, 0);
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The socket listens before it takes its name, as the object server's does.
  const std::string path = served_reads_socket(), fresh = path + ".new";
  ::unlink(fresh.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (epfd_ < 0 || listen_fd_ < 0 || fresh.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, fresh.c_str(), fresh.size() + 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::chmod(fresh.c_str(), 0666) != 0 ||
      ::listen(listen_fd_, 128) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
    log_line("cannot serve database reads on %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd_;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  // A thread the system cannot make leaves the reads to the readers' own copies.
  pthread_t t;
  if (::pthread_create(&t, nullptr, [](void* self) -> void* {
        static_cast<read_server*>(self)->run();
        return nullptr;
      }, this) != 0) {
    log_line("cannot serve database reads: no thread");
    return false;
  }
  ::pthread_detach(t);
  return true;
}

void read_server::run() {
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(epfd_, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listen_fd_) {
        accept_one();
        continue;
      }
      auto it = readers_.find(fd);
      if (it == readers_.end()) continue;
      reader& r = *it->second;
      if (r.answering()) {
        send_more(r);
      } else if (events[i].events & EPOLLIN) {
        take_request(r);
      } else if (events[i].events & (EPOLLHUP | EPOLLERR)) {
        drop(fd);
      }
    }
  }
}

bool read_server::room_for(uid_t uid) {
  if (all_ >= kMaxConns) return false;
  if (uid == 0) return true;
  if (conns_[uid] >= kMaxConnsPerUser) return false;
  return standing_.of(uid) != standing::other || others_ < kMaxOtherConns;
}

// Said within the user's log budget, which the serving loop sweeps.
void read_server::refused(uid_t uid) {
  if (refusal_lines().may(uid, "refused database reader connections"))
    log_line("refused a database reader connection of user %u: it holds as many as it may", unsigned(uid));
}

void read_server::accept_one() {
  ucred cr{};
  const int fd = accept_peer(listen_fd_, spare_fd_, cr, [](int) {});
  if (fd < 0) return;
  if (!room_for(cr.uid)) {
    db_read_answer a{};
    a.magic = kDbAnswerMagic;
    a.status = kDbReadRefused;
    (void)!::send(fd, &a, sizeof a, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
    refused(cr.uid);
    return;
  }
  auto r = std::make_unique<reader>();
  r->fd = fd;
  r->uid = cr.uid;
  r->other = standing_.of(cr.uid) == standing::other;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return;  // closed with `r`
  ++conns_[cr.uid];
  ++all_;
  if (r->other) ++others_;
  readers_[fd] = std::move(r);
}

void read_server::drop(int fd) {
  auto it = readers_.find(fd);
  if (it == readers_.end()) return;
  const uid_t uid = it->second->uid;
  if (it->second->other) --others_;
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  readers_.erase(it);
  if (--conns_[uid] == 0) conns_.erase(uid);
  --all_;
}

// A connection is watched for its next request, or, while an answer is under way, for room to send.
void read_server::watch(reader& r) {
  if (r.out == r.answering()) return;
  r.out = r.answering();
  epoll_event ev{};
  ev.events = r.out ? EPOLLOUT : EPOLLIN | EPOLLRDHUP;
  ev.data.fd = r.fd;
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, r.fd, &ev);
}

void read_server::take_request(reader& r) {
  const ssize_t n = ::recv(r.fd, reinterpret_cast<char*>(&r.q) + r.have, sizeof r.q - r.have, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) return drop(r.fd);
  r.have += size_t(n);
  if (r.have < sizeof r.q) return;
  r.have = 0;
  if (r.q.magic != kDbReadMagic) return drop(r.fd);  // not a caller of ours
  // Counted by its user's standing now, whenever it was opened.
  const bool other = standing_.of(r.uid) == standing::other;
  if (other != r.other) {
    if (other && others_ >= kMaxOtherConns) {
      refused(r.uid);
      return drop(r.fd);
    }
    others_ += other ? 1 : -1;
    r.other = other;
  }
  answer(r);
  send_more(r);
}

// Reads the database as it is now, unless the pages of the last read still are: when SQLite's
// index of the log has the header it had before and after that read, no transaction has committed
// since. Otherwise a read transaction of the moment reads every page, and a version is added when
// any changed.
bool read_server::read_now(served_db& d, uint32_t number) {
  if (!d.file) {
    d.file.reset(new database(root() + "/" + served_database_path(number), true, false, 0));
    d.index = nullptr;
    d.header.clear();
    if (!d.file->writable()) {
      d.file.reset();  // tried again on the next request
      return false;
    }
    // A read maps SQLite's index of the log, whose header then tells the first read's point too.
    sqlite3_exec(d.file->file(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    d.index = index_page(d.file->file());
  }
  sqlite3* db = d.file->file();
  const std::string before = index_header(d.index);
  if (d.pages && !before.empty() && before == d.header) return true;
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(db, "main", &size, 0);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (!bytes) return false;
  auto read = std::make_shared<std::string>(reinterpret_cast<const char*>(bytes), size_t(size));
  sqlite3_free(bytes);
  const uint32_t page_size = page_size_of(*read);
  if (!page_size || read->size() % page_size || int64_t(read->size()) > kMaxCopy) return false;
  if (!d.index) d.index = index_page(db);
  const std::string after = index_header(d.index);
  d.header = !before.empty() && before == after ? before : std::string();
  std::vector<uint32_t> changed;
  const std::string* was = d.pages.get();
  const bool same_form = was && d.page_size == page_size;
  for (size_t at = 0; at < read->size(); at += page_size)
    if (!same_form || at + page_size > was->size() || std::memcmp(read->data() + at, was->data() + at, page_size))
      changed.push_back(uint32_t(at / page_size + 1));
  if (same_form && changed.empty() && was->size() == read->size()) return true;
  d.pages = std::move(read);
  d.page_size = page_size;
  d.steps.emplace_back(++d.version, std::move(changed));
  if (d.steps.size() > kVersionsKept) d.steps.pop_front();
  return true;
}

// The answer to `r`'s request: the pages that differ from the version it holds when that is one of
// the versions kept, else all of them.
void read_server::answer(reader& r) {
  db_read_answer a{};
  a.magic = kDbAnswerMagic;
  a.server = number_;
  const uint32_t number = r.q.database;
  served_db* d = served_database_path(number) && number <= sizeof dbs_ / sizeof *dbs_ ? &dbs_[number - 1] : nullptr;
  r.whole.reset();
  r.sent = 0;
  if (!d) {
    a.status = kDbReadUnknown;
  } else if (!read_now(*d, number)) {
    a.status = kDbReadUnavailable;
  } else {
    a.status = kDbReadOk;
    a.version = d->version;
    a.page_size = d->page_size;
    a.pages = uint32_t(d->pages->size() / d->page_size);
    // Whether every step after the reader's version is kept: then only their pages are sent.
    const bool known = r.q.server == number_ && r.q.version != 0 && r.q.version <= d->version &&
                       (r.q.version == d->version || d->steps.front().first <= r.q.version + 1);
    std::vector<bool> changed(known ? a.pages + 1 : 0);
    uint32_t count = 0;
    for (auto& [version, pages] : d->steps) {
      if (!known || version <= r.q.version) continue;
      for (uint32_t p : pages) {
        if (p > a.pages || changed[p]) continue;
        changed[p] = true;
        ++count;
      }
    }
    a.whole = !known || uint64_t(count) * (4 + d->page_size) >= d->pages->size();
    a.indexed = d->header.size() == sizeof a.index;
    if (a.indexed) std::memcpy(a.index, d->header.data(), sizeof a.index);
    a.sent = a.whole ? a.pages : count;
    r.head.assign(reinterpret_cast<const char*>(&a), sizeof a);
    if (a.whole) {
      r.whole = d->pages;
      return;
    }
    r.head.reserve(sizeof a + size_t(count) * (4 + d->page_size));
    for (uint32_t p = 1; p <= a.pages; ++p) {
      if (!changed[p]) continue;
      char number_be[4];
      put_be32(number_be, p);
      r.head.append(number_be, 4);
      r.head.append(*d->pages, size_t(p - 1) * d->page_size, d->page_size);
    }
    return;
  }
  r.head.assign(reinterpret_cast<const char*>(&a), sizeof a);
}

// Sends what the socket takes now; the rest once it has room. A reader that does not read holds up
// no one: this thread never waits for it.
void read_server::send_more(reader& r) {
  while (r.answering()) {
    iovec iov[2];
    int parts = 0;
    if (r.sent < r.head.size()) iov[parts++] = {const_cast<char*>(r.head.data()) + r.sent, r.head.size() - r.sent};
    if (r.whole) {
      const size_t from = r.sent > r.head.size() ? r.sent - r.head.size() : 0;
      iov[parts++] = {const_cast<char*>(r.whole->data()) + from, r.whole->size() - from};
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = size_t(parts);
    const ssize_t n = ::sendmsg(r.fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return drop(r.fd);
    r.sent += size_t(n);
  }
  if (!r.answering()) {
    r.head.clear();
    r.head.shrink_to_fit();
    r.whole.reset();
  }
  watch(r);
}

}  // namespace

bool serve_database_reads() {
  static read_server* s = new read_server;  // lives until the process ends
  return s->start();
}

}  // namespace detail
}  // namespace winport
