// Gates of objects other users may open. A process of the owner that holds such an object
// accepts on its gate in one thread and serves each connection in a thread of its own, so a wait
// of one caller never holds another, and nothing another user does reaches the owner's locks or
// files. Connections are bounded per user and in all.
#include "gate.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "winport/error.h"
#include "winport/sync.h"

namespace winport {
namespace detail {
namespace {

constexpr uint32_t kReqMagic = 0x57475251u;  // "QRGW"
constexpr uint32_t kRepMagic = 0x57475250u;  // "PRGW"
constexpr int kMaxConns = 64;
constexpr int kMaxConnsPerUser = 16;
constexpr int kAnswerMs = 10000;  // bound on an answer that involves no wait

struct wire_request {
  uint32_t magic, op, arg, pad;
};
struct wire_answer {
  uint32_t magic, value, error;
  int32_t extra;
};

bool fill_address(const std::string& path, sockaddr_un& sa) {
  sa = sockaddr_un{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether the peer of a served connection has hung up.
bool hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void answer(int fd, const gate_result& r) {
  wire_answer a{kRepMagic, r.value, r.error, r.extra};
  (void)!::send(fd, &a, sizeof a, MSG_NOSIGNAL | MSG_DONTWAIT);  // a caller that does not read loses it
}

struct server {
  std::mutex m;
  int epfd = -1;
  std::map<int, std::weak_ptr<shared_object>> listeners;
  std::map<uid_t, int> per_user;
  int total = 0;
};
server& srv() {
  static auto* s = new server;
  return *s;
}

void serve_connection(std::shared_ptr<shared_object> o, int fd, uid_t uid) {
  std::shared_ptr<kobject> k;
  wire_request q;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, k ? -1 : kAnswerMs) <= 0) break;
    ssize_t n = ::recv(fd, &q, sizeof q, 0);
    if (n != static_cast<ssize_t>(sizeof q) || q.magic != kReqMagic) break;
    gate_result r;
    if (!k) {
      // The first request names the kind the caller expects.
      if (q.op != kGateHello) break;
      if (q.arg != o->header()->kind || q.arg == static_cast<uint32_t>(obj_kind::mapping)) {
        // A mapping's memory is its backing: not handed to other users.
        answer(fd, {FALSE, q.arg == o->header()->kind ? DWORD(ERROR_ACCESS_DENIED) : DWORD(ERROR_INVALID_HANDLE), 0});
        break;
      }
      k = gate_object_for(o);
      r.value = TRUE;
    } else if (q.op == kGateWait) {
      r.value = gate_wait(*k, q.arg, [fd] { return hung_up(fd); });
      if (r.value == WAIT_FAILED && hung_up(fd)) break;  // gone: a mutex it held is abandoned with this thread
      if (r.value == WAIT_FAILED) r.error = GetLastError();
    } else {
      r = gate_operate(*k, q.op, q.arg);
    }
    answer(fd, r);
  }
  ::close(fd);
  k.reset();
  o.reset();
  auto& s = srv();
  std::lock_guard<std::mutex> g(s.m);
  --s.total;
  if (--s.per_user[uid] == 0) s.per_user.erase(uid);
}

void accept_loop() {
  auto& s = srv();
  epoll_event ev[16];
  for (;;) {
    int n = ::epoll_wait(s.epfd, ev, 16, -1);
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<shared_object> o;  // let go after the lock: its last release closes its gate
      std::unique_lock<std::mutex> g(s.m);
      auto it = s.listeners.find(ev[i].data.fd);
      if (it == s.listeners.end()) continue;
      o = it->second.lock();
      int cfd = ::accept4(it->first, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) continue;
      ucred cr{};
      socklen_t len = sizeof cr;
      // The owner's own processes use the backing; they only look whether someone listens.
      if (!o || ::getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || cr.uid == ::geteuid() ||
          s.total >= kMaxConns || (s.per_user.count(cr.uid) && s.per_user[cr.uid] >= kMaxConnsPerUser)) {
        ::close(cfd);
        continue;
      }
      ++s.total;
      ++s.per_user[cr.uid];
      g.unlock();
      std::thread(serve_connection, std::move(o), cfd, cr.uid).detach();
    }
  }
}

// Connections of the threads of this process, closed when each thread ends.
struct thread_conns {
  std::vector<std::weak_ptr<remote_object>> objects;
  ~thread_conns() {
    pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    for (auto& w : objects)
      if (auto o = w.lock()) o->thread_ended(tid);
  }
};
thread_local thread_conns tl_conns;

}  // namespace

int gate_bind(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + "." + std::to_string(::getpid());
  sockaddr_un sa;
  if (!fill_address(tmp, sa)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  ::unlink(tmp.c_str());
  // Bound under a name of its own, opened to every user, then linked in: another user's entry at
  // the name is never replaced (link fails on it).
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::chmod(tmp.c_str(), 0666) != 0 ||
      ::listen(fd, 64) != 0 || ::link(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    ::close(fd);
    errno = e;
    return -1;
  }
  ::unlink(tmp.c_str());
  return fd;
}

bool gate_alive(const std::string& path) {
  sockaddr_un sa;
  if (!fill_address(path, sa)) return false;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // A full backlog (EAGAIN) is a live listener too.
  bool alive = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || errno == EAGAIN;
  ::close(fd);
  return alive;
}

void gate_serve(const std::shared_ptr<shared_object>& o, int fd) {
  auto& s = srv();
  std::lock_guard<std::mutex> g(s.m);
  if (s.epfd < 0) {
    s.epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (s.epfd < 0) return;
    std::thread(accept_loop).detach();
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(s.epfd, EPOLL_CTL_ADD, fd, &ev) == 0) s.listeners[fd] = o;
}

void gate_close(int fd) {
  auto& s = srv();
  std::lock_guard<std::mutex> g(s.m);
  if (s.epfd >= 0) ::epoll_ctl(s.epfd, EPOLL_CTL_DEL, fd, nullptr);
  s.listeners.erase(fd);
  ::close(fd);
}

remote_object::~remote_object() {
  for (auto& c : conns_) ::close(c.second);
}

void remote_object::thread_ended(pid_t tid) {
  std::lock_guard<std::mutex> g(m_);
  auto it = conns_.find(tid);
  if (it == conns_.end()) return;
  ::close(it->second);
  conns_.erase(it);
}

DWORD remote_object::connect_thread() {
  pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  {
    std::lock_guard<std::mutex> g(m_);
    if (conns_.count(tid)) return 0;
  }
  sockaddr_un sa;
  if (!fill_address(path_, sa)) return ERROR_FILENAME_EXCED_RANGE;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return win_error_from_errno(errno);
  ucred cr{};
  socklen_t len = sizeof cr;
  // The listener must be a process of the user who made the object.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || cr.uid != owner_) {
    ::close(fd);
    return ERROR_FILE_NOT_FOUND;
  }
  {
    std::lock_guard<std::mutex> g(m_);
    conns_[tid] = fd;
  }
  gate_result r;
  if (!exchange(kGateHello, static_cast<uint32_t>(kind_), kAnswerMs, r) || !r.value) {
    thread_ended(tid);
    return r.error ? r.error : DWORD(ERROR_FILE_NOT_FOUND);
  }
  auto& mine = tl_conns.objects;
  mine.erase(std::remove_if(mine.begin(), mine.end(), [](const auto& w) { return w.expired(); }), mine.end());
  mine.push_back(weak_from_this());
  return 0;
}

bool remote_object::exchange(uint32_t op, uint32_t arg, int timeout_ms, gate_result& out) {
  int fd;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = conns_.find(static_cast<pid_t>(::syscall(SYS_gettid)));
    if (it == conns_.end()) return false;
    fd = it->second;
  }
  wire_request q{kReqMagic, op, arg, 0};
  if (::send(fd, &q, sizeof q, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof q)) return false;
  pollfd p{fd, POLLIN, 0};
  int rc;
  do rc = ::poll(&p, 1, timeout_ms);
  while (rc < 0 && errno == EINTR);
  wire_answer a{};
  if (rc <= 0 || ::recv(fd, &a, sizeof a, 0) != static_cast<ssize_t>(sizeof a) || a.magic != kRepMagic) return false;
  out = gate_result{a.value, a.error, a.extra};
  return true;
}

DWORD remote_object::wait(DWORD ms) {
  gate_result r;
  if (DWORD e = connect_thread()) {
    SetLastError(e);
    return WAIT_FAILED;
  }
  // The server answers by the deadline; the margin covers its last slice.
  int bound = ms == INFINITE || ms > 0x7FFFFFFFu - 2 * kAnswerMs ? -1 : static_cast<int>(ms) + kAnswerMs;
  if (!exchange(kGateWait, ms, bound, r)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (r.value == WAIT_FAILED) SetLastError(r.error);
  return r.value;
}

BOOL remote_object::call(uint32_t op, uint32_t arg, int32_t* extra) {
  gate_result r;
  if (DWORD e = connect_thread()) {
    SetLastError(e);
    return FALSE;
  }
  if (!exchange(op, arg, kAnswerMs, r)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!r.value) {
    SetLastError(r.error);
    return FALSE;
  }
  if (extra) *extra = r.extra;
  return TRUE;
}

}  // namespace detail
}  // namespace winport
