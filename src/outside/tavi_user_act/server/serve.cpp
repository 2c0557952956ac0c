// Root's upload server: the users' posts send their records here, and it stores them in root's
// upload store as the records of the user it learned at accept.
//
// One thread serves every connection in turn: one read of at most kReadTurn bytes and at most one
// request per connection per turn, non-blocking, so a slow or silent peer holds no one up. Each user
// has at most kPerUser connections, each request at most kChunkMax bytes and kRecordsPerStore
// records, each connection kIdle to send its next request; the server keeps its own descriptor
// limit and nothing of a connection once it has gone. It opens no file of a user's and takes no lock
// a user can hold: the store's lock and the client list are root's alone. What a user makes root keep
// is bounded by that user's share (upload_store) and its room in the client list, both by its
// standing (root, the console's user, another user) as winport's one check gives it at each request,
// and what it makes root say by the log budget.
#include "serve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "ua_clients/client_list.h"
#include "upload.h"
#include "winport/fs.h"
#include "winport/log_budget.h"
#include "winport/session.h"
#include "winport/shared_file.h"

namespace ua_upload {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t kConnections = 256;
constexpr int kPerUser = 8;
constexpr auto kIdle = std::chrono::seconds(10);
constexpr size_t kReadTurn = 64 * 1024;
constexpr int kAcceptTurn = 64;
constexpr rlim_t kFiles = 1024;

// What root's log says about what a user does, per user and cause within the log budget
// (winport/log_budget.h), however often the user reconnects.
enum cause : int { kTooManyConnections, kServerFull, kShareUsed, kListFull, kCauses };
const char* const kCauseText[kCauses] = {"connections over its bound", "connections while the server was full",
                                         "refusals past its share of the upload store",
                                         "registrations past its room in the client list"};

struct connection {
  int fd = -1;
  uid_t uid = 0;
  pid_t pid = 0;
  request q;
  size_t head = 0;      // bytes of the header read
  std::string payload;  // of the request being read
  clock_type::time_point deadline;
  uint64_t records = 0;  // stored on this connection
};

class server {
 public:
  explicit server(const std::atomic<bool>& stop) : stop_(stop) {}
  ~server() {
    for (auto& c : conns_) ::close(c.fd);
    if (listen_fd_ >= 0) {
      // The name goes only while it is still this server's socket.
      struct stat st;
      if (::lstat(socket_.c_str(), &st) == 0 && st.st_ino == socket_ino_) ::unlink(socket_.c_str());
      ::close(listen_fd_);
    }
    if (spare_fd_ >= 0) ::close(spare_fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  int run() {
    if (::geteuid() != 0) {
      std::fprintf(stderr, "tavi_user_act_server: only root serves the upload store\n");
      return 1;
    }
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      lim.rlim_cur = lim.rlim_max = std::min(lim.rlim_max, kFiles);
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    // Root's runtime folder, where only root makes names (laid out by root's first use).
    runtime_ = winport::runtime_dir();
    struct stat st;
    if (runtime_ != winport::runtime_dir_of(winport::root()) || ::lstat(runtime_.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
      UA_LOG("tavi_user_act_server->no runtime folder of root's: %s\n", runtime_.c_str());
      return 1;
    }
    acts_ = winport::special_folder(CSIDL_COMMON_APPDATA) + "/Tuaa/acts";
    lock_fd_ = ::open((runtime_ + "/user_act.lk").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) return 0;  // another server serves
    if (!listen_on(runtime_ + "/user_act")) return 1;
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    UA_LOG("tavi_user_act_server->serving\n");
    while (!stop_ && ::lstat(runtime_.c_str(), &st) == 0) turn();
    return 0;
  }

 private:
  bool listen_on(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return false;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct stat st;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(listen_fd_, 128) != 0 || ::lstat(path.c_str(), &st) != 0) {
      UA_LOG("tavi_user_act_server->listen %s %d\n", path.c_str(), errno);
      return false;
    }
    socket_ = path;
    socket_ino_ = st.st_ino;
    return true;
  }

  void turn() {
    std::vector<pollfd> fds;
    fds.reserve(conns_.size() + 1);
    fds.push_back({listen_fd_, POLLIN, 0});
    auto wake = clock_type::now() + std::chrono::milliseconds(500);
    for (auto& c : conns_) {
      fds.push_back({c.fd, POLLIN, 0});
      wake = std::min(wake, c.deadline);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - clock_type::now()).count();
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0) + 1)) < 0 && errno != EINTR) return;
    // Connections that were there when the poll began, each one turn; then the new ones.
    size_t i = 1;
    const auto now = clock_type::now();
    for (auto it = conns_.begin(); it != conns_.end() && i < fds.size(); ++i) {
      // A connection's time for its next request runs however it sends it.
      bool keep = now < it->deadline;
      if (keep && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) keep = serve_one(*it);
      it = keep ? std::next(it) : drop(it);
    }
    if (fds[0].revents & POLLIN) accept_some();
    if (now >= next_sweep_) {
      said_.sweep();
      next_sweep_ = now + std::chrono::seconds(1);
    }
  }

  std::list<connection>::iterator drop(std::list<connection>::iterator it) {
    ::close(it->fd);
    if (--per_user_[it->uid] == 0) per_user_.erase(it->uid);
    return conns_.erase(it);
  }

  void accept_some() {
    for (int n = 0; n < kAcceptTurn; ++n) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
        // No descriptor left: the spare one takes the connection, which is closed, so the listener
        // does not stay ready while the others are served.
        ::close(spare_fd_);
        fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
        spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        return;
      }
      if (fd < 0) return;
      ucred cr{};
      socklen_t len = sizeof cr;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) {
        ::close(fd);  // a peer it cannot name is not served
        continue;
      }
      if (conns_.size() >= kConnections) {
        ::close(fd);
        if (said_.may(cr.uid, kCauseText[kServerFull]))
          UA_LOG("tavi_user_act_server->%zu connections: user %u's next one is closed\n", conns_.size(),
                 unsigned(cr.uid));
        continue;
      }
      const auto held = per_user_.find(cr.uid);
      if (held != per_user_.end() && held->second >= kPerUser) {
        ::close(fd);
        if (said_.may(cr.uid, kCauseText[kTooManyConnections]))
          UA_LOG("tavi_user_act_server->user %u has %d connections: more are closed\n", unsigned(cr.uid),
                 held->second);
        continue;
      }
      ++per_user_[cr.uid];
      connection c;
      c.fd = fd;
      c.uid = cr.uid;
      c.pid = cr.pid;
      c.deadline = clock_type::now() + kIdle;
      conns_.push_back(std::move(c));
    }
  }

  // One read and at most one request. False when the connection is to go.
  bool serve_one(connection& c) {
    char* into;
    size_t want;
    if (c.head < sizeof c.q) {
      into = reinterpret_cast<char*>(&c.q) + c.head;
      want = sizeof c.q - c.head;
    } else {
      const size_t had = c.payload.size();
      want = std::min<size_t>(c.q.length - had, kReadTurn);
      c.payload.resize(had + want);
      into = &c.payload[had];
    }
    ssize_t n;
    do n = ::recv(c.fd, into, want, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (c.head >= sizeof c.q) c.payload.resize(c.payload.size() - want + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    if (c.head < sizeof c.q) {
      c.head += static_cast<size_t>(n);
      if (c.head < sizeof c.q) return true;
      // A request no post sends ends the connection.
      if (c.q.magic != kRequestMagic || !well_sized(c.q)) return false;
      c.payload.reserve(c.q.length);
    }
    if (c.payload.size() < c.q.length) return true;
    return answer_request(c);
  }

  // Opens the store when it is not open, once in 10 s at most (a failure is logged each time).
  bool store_ready() {
    const auto now = clock_type::now();
    if (!store_ready_ && now >= next_open_) {
      store_ready_ = store_.open(winport::special_folder(CSIDL_COMMON_APPDATA) + "/Tuaa");
      next_open_ = now + std::chrono::seconds(10);
    }
    return store_ready_;
  }

  static bool well_sized(const request& q) {
    switch (q.op) {
      case kStore:
        return q.length <= kChunkMax;
      case kRegister:
        return q.length <= kRegisterMax;
      case kEnd:
      case kReset:
        return q.length == 0;
      default:
        return false;
    }
  }

  // The room in the client list of a user of standing `s`.
  static const ua_clients::room& room_of(winport::standing s) {
    return s == winport::standing::root      ? ua_clients::kRootRoom
           : s == winport::standing::console ? ua_clients::kConsoleRoom
                                             : ua_clients::kOtherRoom;
  }

  bool answer_request(connection& c) {
    answer a;
    file_id id;
    id.dev = c.q.dev;
    id.ino = c.q.ino;
    id.birth_sec = c.q.birth_sec;
    id.birth_nsec = c.q.birth_nsec;
    // What the user may do is judged now, from the machine's sessions as they are, whenever the
    // connection was opened: root and the console's user have shares of their own.
    const winport::standing standing = standing_.of(c.uid);
    const bool own_share = standing != winport::standing::other;
    if (c.q.op == kRegister) {
      a.status = register_entry(c, room_of(standing), a.to);
    } else if (!store_ready()) {
      a.status = EIO;
    } else if (c.q.op == kStore) {
      stored s;
      // Records written before their client was registered name it by its entry: registered now, as
      // the user's, within its room.
      machine_clients clients(acts_);
      const entry_ids ids = [&](const std::string& entry) {
        const int got = clients.id_of(entry, c.uid, room_of(standing));
        if (got < 0 && errno == EDQUOT) refuse_entry(c);
        return got;
      };
      a.status =
          store_.store(c.uid, own_share, id, c.q.at, c.payload.data(), c.payload.size(), kRecordsPerStore, s, ids);
      a.to = s.to;
      a.records = s.records;
      a.skipped = s.skipped;
      a.zero_bytes = s.zero_bytes;
      if (a.status == 0) c.records += s.records;
    } else if (c.q.op == kReset) {
      a.status = store_.reset(c.uid, id, c.q.at);
    } else {
      a.status = store_.note_call(c.uid, own_share, c.pid, c.records, id, c.q.at);
      if (a.status == 0) c.records = 0;
    }
    if (a.status == EDQUOT && said_.may(c.uid, kCauseText[kShareUsed]))
      UA_LOG("tavi_user_act_server->user %u is past its share of the upload store: refused\n", unsigned(c.uid));
    c.head = 0;
    std::string().swap(c.payload);
    c.deadline = clock_type::now() + kIdle;
    // A peer that does not read its answer loses it, and its connection.
    return ::send(c.fd, &a, sizeof a, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof a);
  }

  // The entry the connection sent, found or added in the machine's client list (root's) within the
  // user's room (ua_clients::client_list): 0 with its id, EINVAL (not an entry), EDQUOT (no room left
  // for the user's entries, or in the list) or EIO.
  int register_entry(const connection& c, const ua_clients::room& room, uint64_t& id) {
    if (!ua_clients::well_formed(c.payload.data(), c.payload.size())) return EINVAL;
    machine_clients clients(acts_);
    const int got = clients.id_of(c.payload, c.uid, room);
    if (got < 0) return errno == EDQUOT ? refuse_entry(c) : EIO;
    id = static_cast<uint64_t>(got);
    return 0;
  }

  int refuse_entry(const connection& c) {
    if (said_.may(c.uid, kCauseText[kListFull]))
      UA_LOG("tavi_user_act_server->user %u's client entry finds no room in the client list\n", unsigned(c.uid));
    return EDQUOT;
  }

  const std::atomic<bool>& stop_;
  std::string runtime_, socket_, acts_;
  ino_t socket_ino_ = 0;
  int listen_fd_ = -1, spare_fd_ = -1, lock_fd_ = -1;
  std::list<connection> conns_;
  std::map<uid_t, int> per_user_;
  winport::log_budget said_{[](const std::string& line) { UA_LOG("tavi_user_act_server->%s\n", line.c_str()); }};
  clock_type::time_point next_sweep_{};
  winport::standing_check standing_;
  upload_store store_;
  bool store_ready_ = false;
  clock_type::time_point next_open_{};
};

}  // namespace

int serve(const std::atomic<bool>& stop) { return server(stop).run(); }

}  // namespace ua_upload
