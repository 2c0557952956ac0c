// The socket transport of the window bus. Every process that owns windows listens on
// <session dir>/win/p<pid>.sock (SOCK_SEQPACKET, owner-only); a listener thread checks each peer's
// user (SO_PEERCRED) and queues the requests on the owning threads. Senders keep one connection
// per target process and thread.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bus.h"
#include "wire.h"
#include "winport/fs.h"
#include "winport/timing.h"

namespace winport {
namespace wbus {
namespace {

constexpr int kLivenessMs = 200;  // how often a waiting sender checks the owner is alive

struct listener_state {
  std::mutex m;
  bool started = false;
  std::string path;
  bool atexit_done = false;
};

listener_state*& ls_ptr() {
  static listener_state* s = new listener_state;
  return s;
}

listener_state& ls() { return *ls_ptr(); }

bool sender_allowed(uid_t uid) { return uid == ::geteuid() || uid == 0; }

void handle_request(const std::shared_ptr<server_conn>& c, const char* buf, ssize_t n) {
  wire_request r;
  if (n < 0 || decode_request(buf, size_t(n), r) != 0) return c->reply(ERROR_INVALID_PARAMETER, 0);
  if (!sender_allowed(c->uid)) return c->reply(ERROR_ACCESS_DENIED, 0);
  MSG m{hw(r.target), r.msg, static_cast<WPARAM>(r.wparam), static_cast<LPARAM>(r.lparam), GetTickCount(), {0, 0}};
  std::shared_ptr<payload> data;
  if (r.data_len) {
    if (r.kind != kPost) return c->reply(ERROR_INVALID_PARAMETER, 0);
    data = std::make_shared<payload>();
    data->size = r.data_len;
    data->words.resize((r.data_len + 7) / 8);
    std::memcpy(data->words.data(), buf + sizeof r, r.data_len);
  }
  switch (r.kind) {
    case kPost: {
      // Answer first: the owner may handle the message and end the process at once.
      DWORD err = postable(r.target);
      c->reply(err, 0);
      if (!err) deliver_local(r.target, false, m, std::move(data), nullptr, nullptr);
      return;
    }
    case kSend:
      if (DWORD err = deliver_local(r.target, true, m, nullptr, c, nullptr)) c->reply(err, 0);
      return;  // the owning thread answers
    case kPostThread: {
      auto q = r.target <= 0xFFFFFFFFu ? queue_of_thread(static_cast<DWORD>(r.target), true) : nullptr;
      if (!q) return c->reply(ERROR_INVALID_THREAD_ID, 0);
      DWORD err = postable(q);
      c->reply(err, 0);
      queued item;
      item.msg = m;
      item.msg.hwnd = nullptr;
      if (!err) enqueue_posted(q, std::move(item), &err);
      return;
    }
    default:
      return c->reply(ERROR_INVALID_PARAMETER, 0);
  }
}

void listen_loop(int lfd) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return;
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::unordered_map<int, std::shared_ptr<server_conn>> conns;
  std::vector<char> buf(sizeof(wire_request) + max_message_data);
  struct epoll_event evs[32];
  for (;;) {
    int n = ::epoll_wait(ep, evs, 32, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == lfd) {
        int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) continue;
        struct ucred cr {};
        socklen_t len = sizeof cr;
        if (::getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) {
          ::close(cfd);
          continue;
        }
        auto c = std::make_shared<server_conn>();
        c->fd = cfd;
        c->uid = cr.uid;
        struct epoll_event cev {};
        cev.events = EPOLLIN;
        cev.data.fd = cfd;
        if (::epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &cev) != 0) continue;  // c closes it
        conns[cfd] = std::move(c);
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      ssize_t got = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        conns.erase(it);  // the descriptor closes with the last pending reply
        continue;
      }
      if (size_t(got) > buf.size()) {
        it->second->reply(ERROR_INVALID_PARAMETER, 0);
        continue;
      }
      handle_request(it->second, buf.data(), got);
    }
  }
}

void cleanup_at_exit() {
  auto& s = ps();
  std::vector<uint64_t> mine;
  {
    std::unique_lock<std::mutex> g(s.m, std::try_to_lock);
    if (g.owns_lock())
      for (auto& w : s.windows) mine.push_back(w.first);
  }
  for (uint64_t h : mine) remove_entry(h);
  auto& l = ls();
  if (l.started && !l.path.empty()) ::unlink(l.path.c_str());
}

// ---- Sender side ----

struct client_conn {
  int fd = -1;
  uint64_t start_ticks = 0;
};

struct client_cache {
  std::unordered_map<uint64_t, client_conn> conns;
  ~client_cache() {
    for (auto& c : conns) ::close(c.second.fd);
  }
  void drop(uint64_t key) {
    auto it = conns.find(key);
    if (it == conns.end()) return;
    ::close(it->second.fd);
    conns.erase(it);
  }
};
thread_local client_cache tl_clients;

DWORD connect_to(uint32_t session, uint32_t pid, client_conn& out) {
  std::string path = socket_path(session, pid);
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  if (path.empty()) return ERROR_INVALID_WINDOW_HANDLE;  // the session's folder cannot be trusted
  if (path.size() >= sizeof sa.sun_path) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return win_error_from_errno(errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EACCES || e == EPERM) return ERROR_ACCESS_DENIED;
    return ERROR_INVALID_WINDOW_HANDLE;
  }
  // The listener must be the process the HWND names (the folder is shared by every user).
  struct ucred cr {};
  socklen_t len = sizeof cr;
  uint64_t start = process_start_ticks(pid);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || uint32_t(cr.pid) != pid || start == 0) {
    ::close(fd);
    return ERROR_INVALID_WINDOW_HANDLE;
  }
  out.fd = fd;
  out.start_ticks = start;
  return 0;
}

}  // namespace

server_conn::~server_conn() {
  if (fd >= 0) ::close(fd);
}

void server_conn::reply(DWORD status, LRESULT result) {
  wire_reply r{kRepMagic, status, static_cast<int64_t>(result)};
  (void)!::send(fd, &r, sizeof r, MSG_NOSIGNAL);
}

bool ensure_listener() {
  auto& l = ls();
  std::lock_guard<std::mutex> g(l.m);
  if (l.started) return true;
  uint32_t session = current_session_id();
  if (session > kMaxSession) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  std::string path = socket_path(session, static_cast<uint32_t>(::getpid()));
  if (path.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  ::unlink(path.c_str());  // left by a dead process that had our pid
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, 128) != 0) {
    set_last_error_from_errno(errno);
    ::close(fd);
    return false;
  }
  std::thread(listen_loop, fd).detach();
  l.path = path;
  l.started = true;
  if (!l.atexit_done) {
    std::atexit(cleanup_at_exit);
    l.atexit_done = true;
  }
  return true;
}

void listener_after_fork() {
  // The listener thread stayed in the parent; the child starts its own when it needs one. Its
  // lock may have been held by a thread that did not survive the fork.
  bool registered = ls().atexit_done;
  ls_ptr() = new listener_state;
  ls().atexit_done = registered;
  for (auto& c : tl_clients.conns) ::close(c.second.fd);
  tl_clients.conns.clear();
}

DWORD remote_call(uint32_t session, uint32_t pid, uint16_t kind, uint64_t target, UINT msg, WPARAM wparam,
                  LPARAM lparam, const void* data, size_t size, DWORD timeout_ms, bool block, LRESULT* result) {
  if (size > max_message_data) return ERROR_INVALID_PARAMETER;
  uint64_t key = (uint64_t(session) << 32) | pid;
  wire_request r{kReqMagic, 1, kind, target, msg, uint32_t(size), uint64_t(wparam), int64_t(lparam)};
  struct iovec iov[2] = {{&r, sizeof r}, {const_cast<void*>(data), size}};
  struct msghdr mh {};
  mh.msg_iov = iov;
  mh.msg_iovlen = size ? 2 : 1;

  client_conn c;
  for (int attempt = 0;; ++attempt) {
    auto it = tl_clients.conns.find(key);
    bool fresh = it == tl_clients.conns.end();
    if (fresh) {
      client_conn nc;
      if (DWORD err = connect_to(session, pid, nc)) return err;
      it = tl_clients.conns.emplace(key, nc).first;
    }
    c = it->second;
    if (::sendmsg(c.fd, &mh, MSG_NOSIGNAL) == ssize_t(sizeof r + size)) break;
    int e = errno;
    tl_clients.drop(key);
    if (!fresh && attempt == 0) continue;  // a cached connection to a process that has gone
    return e == EMSGSIZE ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE;
  }

  auto q = block ? nullptr : my_queue();
  auto start = std::chrono::steady_clock::now();
  auto checked = start;
  for (;;) {
    if (q) {
      q->drain();
      serve_sent(q);
    }
    int wait = kLivenessMs;
    if (timeout_ms != INFINITE) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      long long left = static_cast<long long>(timeout_ms) - spent.count();
      if (left <= 0) {
        tl_clients.drop(key);  // a late answer must not meet the next request
        if (q) rearm(q);
        return ERROR_TIMEOUT;
      }
      if (left < wait) wait = static_cast<int>(left);
    }
    struct pollfd pf[2] = {{c.fd, POLLIN, 0}, {q ? q->efd : -1, POLLIN, 0}};
    int pr = ::poll(pf, q ? 2 : 1, wait);
    if (pr < 0 && errno != EINTR) {
      tl_clients.drop(key);
      return win_error_from_errno(errno);
    }
    if (pr > 0 && pf[0].revents) {
      char raw[sizeof(wire_reply) + 1];
      wire_reply rep;
      ssize_t n = ::recv(c.fd, raw, sizeof raw, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (q) rearm(q);
      if (n < 0 || !decode_reply(raw, size_t(n), rep)) {
        tl_clients.drop(key);  // the owner ended before answering
        return ERROR_INVALID_WINDOW_HANDLE;
      }
      if (result) *result = static_cast<LRESULT>(rep.result);
      return rep.status;
    }
    auto now = std::chrono::steady_clock::now();
    if (now - checked >= std::chrono::milliseconds(kLivenessMs)) {
      checked = now;
      if (process_start_ticks(pid) != c.start_ticks) {
        tl_clients.drop(key);  // the owner is gone although the connection stayed open
        if (q) rearm(q);
        return ERROR_INVALID_WINDOW_HANDLE;
      }
    }
  }
}

}  // namespace wbus
}  // namespace winport
