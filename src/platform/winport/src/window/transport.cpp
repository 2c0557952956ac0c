// The socket transport of the window bus. Every process that owns windows listens on p<pid>.sock
// in its user's window folder (win_dir), and every thread that owns windows on p<pid>.t<tid>.sock
// (SOCK_SEQPACKET, owner-only). A thread reads its own socket in its message calls, so a message
// for its window reaches it directly; a post there is not answered (the sender checked the owner's
// user and that the window is listed). The process's listener serves thread messages, windows of
// threads without a socket, and what does not fit in a busy thread's socket (after taking in what
// waits there, so each sender's order holds). A post that reaches a thread's socket while the
// thread's queue is full waits on its connection until there is room; a connection holding
// kHeldPerConn posts is not read until they are queued, so its sender's next posts find the socket
// full and the listener refuses them (ERROR_NOT_ENOUGH_QUOTA) while posts wait; a sender that was
// refused posts to that thread through the listener until a post is taken. Each peer's user is
// checked (SO_PEERCRED) when it connects. Senders keep one connection per target socket and
// sending thread.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_set>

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

constexpr size_t kRequestRoom = sizeof(wire_request) + max_message_data;
constexpr size_t kHeldPerConn = 128;  // posts held on one connection before it is no longer read

// Adds a descriptor to an epoll set (level-triggered reads).
bool watch(int ep, int fd) {
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  return ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void take_events_locked(const std::shared_ptr<thread_queue>& q, const struct epoll_event* evs, int n, int skip);

// Queues the posts held on a thread's connections while its queue has room; a connection that has
// handed all over is read again, or forgotten once its sender has gone. Under q->io. Returns
// whether any was queued.
bool refill(const std::shared_ptr<thread_queue>& q, const thread_queue* quiet) {
  bool moved = false;
  for (auto it = q->conns.begin(); q->held > 0 && it != q->conns.end();) {
    server_conn& c = *it->second;
    for (; !c.held.empty(); c.held.pop_front(), --q->held) {
      const queued& h = c.held.front();
      DWORD err = deliver_local(hv(h.msg.hwnd), false, h.msg, h.data, nullptr, nullptr, quiet);
      if (err == ERROR_NOT_ENOUGH_QUOTA) return moved;
      moved = moved || !err;  // one for a window that has gone since is dropped
    }
    if (c.ended || (c.paused && !watch(q->epfd, c.fd))) {
      it = q->conns.erase(it);
      continue;
    }
    c.paused = false;
    ++it;
  }
  return moved;
}

// A window's message that reached the listener rather than the window's thread: what waits for
// that thread (held posts, then its socket) is older and is queued first. The caller keeps q->io
// until its own message is queued, so the thread reads nothing newer meanwhile.
void take_in_locked(const std::shared_ptr<thread_queue>& q) {
  if (q->lfd < 0 || q->epfd < 0) return;
  refill(q, nullptr);
  struct epoll_event evs[64];
  int n = ::epoll_wait(q->epfd, evs, 64, 0);
  if (n > 0) take_events_locked(q, evs, n, -1);
}

// One request from a connection: answered at once, or queued with the connection for the answer.
// Requests for the queue `quiet` (the reading thread's own) do not wake it; `reader` is the queue
// whose socket is being read (under its io), if any.
void handle_request(const std::shared_ptr<server_conn>& c, const char* buf, size_t n, bool truncated,
                    const thread_queue* quiet, thread_queue* reader) {
  wire_request r;
  if (truncated || decode_request(buf, n, r) != 0) return c->reply(ERROR_INVALID_PARAMETER, 0);
  if (!c->allowed) return c->reply(ERROR_ACCESS_DENIED, 0);
  MSG m{hw(r.target), r.msg, static_cast<WPARAM>(r.wparam), static_cast<LPARAM>(r.lparam), GetTickCount(), {0, 0}};
  if (r.kind == kPostQuiet) {
    if (!reader) return c->reply(ERROR_INVALID_PARAMETER, 0);  // only a thread's socket takes these
    // The sender was told the post went. One for a window that has gone is dropped, as a post to
    // a window destroyed before its message is read; one the queue has no room for waits on the
    // connection, behind the ones waiting there.
    auto data = make_payload(buf + sizeof r, r.data_len);
    if (c->held.empty() && deliver_local(r.target, false, m, data, nullptr, nullptr, quiet) != ERROR_NOT_ENOUGH_QUOTA)
      return;
    queued item;
    item.msg = m;
    item.data = std::move(data);
    c->held.push_back(std::move(item));
    ++reader->held;
    return;
  }
  std::shared_ptr<payload> data;
  if (r.data_len) {
    if (r.kind != kPost) return c->reply(ERROR_INVALID_PARAMETER, 0);
    data = make_payload(buf + sizeof r, r.data_len);
  }
  std::shared_ptr<thread_queue> owner;
  std::unique_lock<std::mutex> order;
  if (!reader && (r.kind == kPost || r.kind == kSend)) {
    auto w = local_window(r.target);
    owner = w ? w->queue.lock() : nullptr;
    if (owner) {
      order = std::unique_lock<std::mutex>(owner->io);
      take_in_locked(owner);
    }
  }
  switch (r.kind) {
    case kPost: {
      // Answer first: the owner may handle the message and end the process at once. While older
      // posts of the thread's socket still wait for room, the queue is full for this one too.
      DWORD err = postable(r.target);
      if (!err && owner && owner->held > 0) err = ERROR_NOT_ENOUGH_QUOTA;
      c->reply(err, 0);
      if (!err) deliver_local(r.target, false, m, std::move(data), nullptr, nullptr, quiet);
      return;
    }
    case kSend:
      if (DWORD err = deliver_local(r.target, true, m, nullptr, c, nullptr, quiet)) c->reply(err, 0);
      return;  // the owning thread answers
    case kPostThread: {
      auto q = r.target <= 0xFFFFFFFFu ? queue_of_thread(static_cast<DWORD>(r.target), true) : nullptr;
      if (!q) return c->reply(ERROR_INVALID_THREAD_ID, 0);
      DWORD err = postable(q);
      c->reply(err, 0);
      queued item;
      item.msg = m;
      item.msg.hwnd = nullptr;
      if (!err) enqueue_posted(q, std::move(item), &err, quiet);
      return;
    }
    default:
      return c->reply(ERROR_INVALID_PARAMETER, 0);
  }
}

// Whether a peer of user `uid` may message this process's windows and threads.
bool peer_allowed(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// A connection from a listening socket with its peer's user; null when there is none waiting.
std::shared_ptr<server_conn> accept_conn(int lfd) {
  for (;;) {
    int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) return nullptr;
    struct ucred cr {};
    socklen_t len = sizeof cr;
    if (::getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) {
      ::close(cfd);
      continue;
    }
    auto c = std::make_shared<server_conn>();
    c->fd = cfd;
    c->uid = cr.uid;
    c->allowed = peer_allowed(cr.uid);
    return c;
  }
}

// Reads the requests waiting on a connection; false once the sender has gone. A connection of a
// thread's socket that holds its most posts is taken out of the thread's epoll until refill.
bool read_requests(const std::shared_ptr<server_conn>& c, const thread_queue* quiet, thread_queue* reader) {
  constexpr unsigned kBatch = 8;
  thread_local std::vector<char> room(kBatch * kRequestRoom);
  struct mmsghdr msgs[kBatch];
  struct iovec iov[kBatch];
  for (;;) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {room.data() + i * kRequestRoom, kRequestRoom};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got = ::recvmmsg(c->fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    for (int i = 0; i < got; ++i) {
      if (msgs[i].msg_len == 0) return false;  // the sender closed
      handle_request(c, room.data() + size_t(i) * kRequestRoom, msgs[i].msg_len,
                     (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0, quiet, reader);
    }
    if (reader && c->held.size() >= kHeldPerConn) {
      ::epoll_ctl(reader->epfd, EPOLL_CTL_DEL, c->fd, nullptr);
      c->paused = true;
      return true;
    }
    if (got < int(kBatch)) return true;
  }
}

void forget_conn(thread_queue& q, int fd) {
  ::epoll_ctl(q.epfd, EPOLL_CTL_DEL, fd, nullptr);
  auto it = q.conns.find(fd);
  if (it == q.conns.end()) return;
  if (!it->second->held.empty()) {
    it->second->ended = it->second->paused = true;  // its posts are still queued
    return;
  }
  q.conns.erase(it);  // the descriptor closes with the last pending reply
}

void listen_loop(int lfd) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return;
  watch(ep, lfd);
  std::unordered_map<int, std::shared_ptr<server_conn>> conns;
  std::vector<char> buf(kRequestRoom);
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
        auto c = accept_conn(lfd);
        if (!c || !watch(ep, c->fd)) continue;  // c closes it
        conns[c->fd] = std::move(c);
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
      handle_request(it->second, buf.data(), std::min(size_t(got), buf.size()), size_t(got) > buf.size(), nullptr,
                     nullptr);
    }
  }
}

void cleanup_at_exit() {
  auto& s = ps();
  std::vector<uint64_t> mine;
  std::vector<std::shared_ptr<thread_queue>> queues;
  {
    std::unique_lock<std::mutex> g(s.m, std::try_to_lock);
    if (g.owns_lock()) {
      for (auto& w : s.windows) mine.push_back(w.first);
      for (auto& q : s.queues) queues.push_back(q.second);
    }
  }
  for (auto& q : queues) cut_thread_conns(q, false);  // before the entries go: see remove_window
  for (uint64_t h : mine) remove_entry(h);
  auto& l = ls();
  if (l.started && !l.path.empty()) ::unlink(l.path.c_str());
  std::unique_lock<std::mutex> g(s.m, std::try_to_lock);
  if (g.owns_lock())
    for (auto& q : s.queues)
      if (!q.second->lpath.empty()) ::unlink(q.second->lpath.c_str());
}

// ---- Sender side ----

struct client_conn {
  int fd = -1;
  uint64_t start_ticks = 0;
  bool allowed = true;  // the owner takes messages from us: our user is its user, or we are root
  bool watched = false;  // in the calling thread's queue's epoll, where its answers are awaited
  // Windows found there since the connection was made; a window that goes shuts its thread's
  // connections (cut_thread_conns), so the next post to any of them connects again and looks.
  std::array<uint64_t, 4> seen{};
  unsigned next_seen = 0;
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
thread_local std::vector<int> tl_awaited;  // connections whose answers this thread's calls await
// Threads (by connection key) whose full queues refused this thread's last post to them: its posts
// to them go through the listener, answered, until one is taken.
thread_local std::unordered_set<uint64_t> tl_full;

// An event on one of this thread's own connections outside the call that awaits it: an outer call's
// answer (not watched until that call looks again), or the end of an idle connection.
void client_event(int epfd, int fd) {
  for (auto& c : tl_clients.conns) {
    if (c.second.fd != fd) continue;
    if (std::find(tl_awaited.begin(), tl_awaited.end(), fd) != tl_awaited.end()) {
      ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
      c.second.watched = false;
    } else {
      tl_clients.drop(c.first);
    }
    return;
  }
  ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
}

// What a sender keeps of a window of another process: the thread that owns it (a window never
// changes threads) and its registry file, there while the window is.
struct window_route {
  uint32_t tid = 0;
  std::string listing;
};

// The route of a window; tid 0 when it is not listed.
const window_route& route_of(uint64_t hwnd) {
  thread_local std::unordered_map<uint64_t, window_route> known;
  static const window_route none;
  auto it = known.find(hwnd);
  if (it != known.end()) return it->second;
  entry e;
  if (!read_entry(hwnd, e)) return none;
  if (known.size() >= 256) known.clear();
  return known.emplace(hwnd, window_route{e.tid, entry_path(hwnd)}).first->second;
}

// Connects to the socket at `path` of process `pid`; with `nonblocking`, a socket whose queue of
// waiting connections is full fails at once rather than holding the caller.
DWORD connect_path(const std::string& path, uint32_t pid, bool nonblocking, client_conn& out) {
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  if (path.empty()) return ERROR_INVALID_WINDOW_HANDLE;  // the session's folder cannot be trusted
  if (path.size() >= sizeof sa.sun_path) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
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
  uid_t me = ::geteuid();
  out.allowed = me == cr.uid || me == 0;
  return 0;
}

// Connects to a process's socket (tid 0) or one of its threads'. ERROR_FILE_NOT_FOUND when a
// thread's socket cannot be used: whatever is (or is not) at its name, or a thread that has not
// taken in the connections waiting for it, the listener decides.
DWORD connect_to(uint32_t session, uint32_t pid, uint32_t tid, client_conn& out) {
  if (!tid) return connect_path(socket_path(session, pid), pid, false, out);
  return connect_path(thread_socket_path(session, pid, tid), pid, true, out) ? ERROR_FILE_NOT_FOUND : 0;
}

uint64_t conn_key(uint32_t session, uint32_t pid, uint32_t tid) {
  return (uint64_t(session & kMaxSession) << 54) | (uint64_t(pid & 0x3FFFFF) << 32) | tid;
}

}  // namespace

server_conn::~server_conn() {
  if (fd >= 0) ::close(fd);
}

void server_conn::reply(DWORD status, LRESULT result) {
  wire_reply r{kRepMagic, status, static_cast<int64_t>(result)};
  (void)!::send(fd, &r, sizeof r, MSG_NOSIGNAL);
}

void handle_datagram(int reply_fd, uid_t peer, const char* buf, size_t n, const std::shared_ptr<thread_queue>& reader) {
  auto c = std::make_shared<server_conn>();
  c->fd = reply_fd;
  c->uid = peer;
  c->allowed = peer_allowed(peer);
  const size_t kept = std::min(n, kRequestRoom);
  if (!reader) return handle_request(c, buf, kept, n > kept, nullptr, nullptr);
  std::lock_guard<std::mutex> g(reader->io);
  handle_request(c, buf, kept, n > kept, reader->tid == current_tid() ? reader.get() : nullptr, reader.get());
  reader->held -= c->held.size();  // the connection ends here, as when the thread's socket closes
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
  tl_full.clear();
}


bool ensure_thread_socket(const std::shared_ptr<thread_queue>& q) {
  std::lock_guard<std::mutex> g(q->io);
  if (q->lfd >= 0) return true;
  if (q->epfd < 0) return false;
  std::string path = thread_socket_path(current_session_id(), self_pid(), q->tid);
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  ::unlink(path.c_str());  // left by a dead thread that had our ids
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, 128) != 0 || !watch(q->epfd, fd)) {
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  q->lfd = fd;
  q->lpath = path;
  return true;
}

void cut_thread_conns(const std::shared_ptr<thread_queue>& q, bool wait_for_io) {
  std::unique_lock<std::mutex> g(q->io, std::defer_lock);
  if (wait_for_io)
    g.lock();
  else if (!g.try_lock())
    return;
  if (q->lfd < 0) return;
  while (auto c = accept_conn(q->lfd)) {  // what is queued on them is read at the next pump
    if (!watch(q->epfd, c->fd)) continue;  // c closes it
    q->conns[c->fd] = c;
  }
  for (auto& c : q->conns) ::shutdown(c.first, SHUT_RD);
}

void close_thread_socket(thread_queue& q) {
  std::lock_guard<std::mutex> g(q.io);
  if (q.lfd < 0) return;
  ::unlink(q.lpath.c_str());
  ::epoll_ctl(q.epfd, EPOLL_CTL_DEL, q.lfd, nullptr);
  ::close(q.lfd);
  q.lfd = -1;
  for (auto& c : q.conns) ::epoll_ctl(q.epfd, EPOLL_CTL_DEL, c.first, nullptr);
  q.conns.clear();  // posts held for the thread go with it
  q.held = 0;
}

namespace {

// Takes the events of a queue's epoll but the one on `skip`; under q->io.
void take_events_locked(const std::shared_ptr<thread_queue>& q, const struct epoll_event* evs, int n, int skip) {
  const bool owner = q->tid == current_tid();
  const thread_queue* quiet = owner ? q.get() : nullptr;
  for (int i = 0; i < n; ++i) {
    int fd = evs[i].data.fd;
    if (fd == skip) continue;
    if (fd == q->efd) {
      if (owner) q->drain();  // the owner's wake-up, not the listener's
      continue;
    }
    if (fd == q->lfd) {
      while (auto c = accept_conn(q->lfd)) {
        if (!watch(q->epfd, c->fd)) continue;  // c closes it
        q->conns[c->fd] = c;
        // What it sent before it was taken in has raised no event of its own.
        if (!read_requests(c, quiet, q.get())) forget_conn(*q, c->fd);
      }
      continue;
    }
    auto it = q->conns.find(fd);
    if (it != q->conns.end()) {
      if (!it->second->paused && !read_requests(it->second, quiet, q.get())) forget_conn(*q, fd);
    } else if (owner) {
      client_event(q->epfd, fd);
    }
  }
}

}  // namespace

void take_events(const std::shared_ptr<thread_queue>& q, const struct epoll_event* evs, int n, int skip) {
  std::lock_guard<std::mutex> g(q->io);
  take_events_locked(q, evs, n, skip);
}

bool pump(const std::shared_ptr<thread_queue>& q, int timeout_ms) {
  if (q->epfd < 0) {  // no epoll (out of descriptors): the event alone
    struct pollfd pf {q->efd, POLLIN, 0};
    if (::poll(&pf, 1, timeout_ms) <= 0) return false;
    q->drain();
    return true;
  }
  bool moved = false;  // held posts queued: nothing to wait for
  if (q->held > 0) {
    std::lock_guard<std::mutex> g(q->io);
    moved = refill(q, q->tid == current_tid() ? q.get() : nullptr);
  }
  struct epoll_event evs[16];
  int n = ::epoll_wait(q->epfd, evs, 16, moved ? 0 : timeout_ms);
  if (n <= 0) return moved;
  take_events(q, evs, n, -1);
  return true;
}

DWORD remote_call(uint32_t session, uint32_t pid, uint16_t kind, uint64_t target, UINT msg, WPARAM wparam,
                  LPARAM lparam, const void* data, size_t size, DWORD timeout_ms, bool block, LRESULT* result) {
  if (size > max_message_data) return ERROR_INVALID_PARAMETER;
  // A window's message goes to its thread's own socket; the rest to the process's listener.
  const window_route* route = kind == kPost || kind == kSend ? &route_of(target) : nullptr;
  uint32_t tid = route ? route->tid : 0;
  const uint64_t full_key = kind == kPost && tid ? conn_key(session, pid, tid) : 0;
  if (full_key && !tl_full.empty() && tl_full.count(full_key)) tid = 0;
  wire_request r = request_header(kind, target, msg, uint32_t(size), uint64_t(wparam), int64_t(lparam));
  struct iovec iov[2] = {{&r, sizeof r}, {const_cast<void*>(data), size}};
  struct msghdr mh {};
  mh.msg_iov = iov;
  mh.msg_iovlen = size ? 2 : 1;

  uint64_t key = conn_key(session, pid, tid);
  client_conn c;
  for (int attempt = 0;; ++attempt) {
    auto it = tl_clients.conns.find(key);
    bool fresh = it == tl_clients.conns.end();
    if (fresh) {
      client_conn nc;
      DWORD err = connect_to(session, pid, tid, nc);
      if (err == ERROR_FILE_NOT_FOUND) {
        // A thread without a socket of its own (or one that has ended): the listener answers.
        tid = 0;
        key = conn_key(session, pid, 0);
        --attempt;
        continue;
      }
      if (err) return err;
      it = tl_clients.conns.emplace(key, nc).first;
    }
    c = it->second;
    if (tid) {
      // The owner thread checks nothing it could answer: the checks are made here.
      if (!c.allowed) return ERROR_ACCESS_DENIED;
      if (kind == kPost) {
        client_conn& held = it->second;
        if (std::find(held.seen.begin(), held.seen.end(), target) == held.seen.end()) {
          if (::access(route->listing.c_str(), F_OK) != 0) return ERROR_INVALID_WINDOW_HANDLE;
          held.seen[held.next_seen++ % held.seen.size()] = target;
        }
        r.kind = kPostQuiet;
      }
    } else {
      r.kind = kind;
    }
    if (::sendmsg(c.fd, &mh, MSG_NOSIGNAL | (tid ? MSG_DONTWAIT : 0)) == ssize_t(sizeof r + size)) {
      if (r.kind == kPostQuiet) return 0;
      break;
    }
    int e = errno;
    if (tid && e == EAGAIN) {
      // The thread's socket is full (the thread is busy): its listener takes the request.
      tid = 0;
      key = conn_key(session, pid, 0);
      --attempt;
      continue;
    }
    tl_clients.drop(key);
    if (!fresh && attempt == 0) continue;  // a cached connection to a process that has gone
    return e == EMSGSIZE ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE;
  }

  // While waiting, the caller's own socket is read (posts to it are answered), and unless `block`
  // the messages sent to it are served.
  auto q = block ? existing_queue() : my_queue();
  if (q && q->epfd < 0) q = nullptr;
  tl_awaited.push_back(c.fd);
  struct awaited_guard {
    ~awaited_guard() { tl_awaited.pop_back(); }
  } awaited;
  auto start = std::chrono::steady_clock::now();
  auto checked = start;
  for (;;) {
    if (q && !block) serve_sent(q);
    int wait = kLivenessMs;
    auto now = std::chrono::steady_clock::now();
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    if (timeout_ms != INFINITE) {
      long long left = static_cast<long long>(timeout_ms) - spent;
      if (left <= 0) {
        tl_clients.drop(key);  // a late answer must not meet the next request
        if (q) rearm(q);
        return ERROR_TIMEOUT;
      }
      if (left < wait) wait = static_cast<int>(left);
    }
    // The answer is awaited in the queue's epoll beside the queue's own event and socket.
    bool answered = false;
    int pr;
    if (q) {
      auto it = tl_clients.conns.find(key);
      if (it != tl_clients.conns.end() && !it->second.watched && (watch(q->epfd, c.fd) || errno == EEXIST))
        it->second.watched = true;
      struct epoll_event evs[16];
      pr = ::epoll_wait(q->epfd, evs, 16, wait);
      for (int i = 0; i < pr; ++i) answered = answered || evs[i].data.fd == c.fd;
      if (pr > 0) take_events(q, evs, pr, c.fd);
    } else {
      struct pollfd pf {c.fd, POLLIN, 0};
      pr = ::poll(&pf, 1, wait);
      answered = pr > 0 && pf.revents;
    }
    if (pr < 0 && errno != EINTR) {
      tl_clients.drop(key);
      return win_error_from_errno(errno);
    }
    if (answered) {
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
      if (full_key && rep.status == ERROR_NOT_ENOUGH_QUOTA) {
        if (tl_full.size() >= 256) tl_full.clear();
        tl_full.insert(full_key);
      } else if (full_key) {
        tl_full.erase(full_key);
      }
      return rep.status;
    }
    now = std::chrono::steady_clock::now();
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
