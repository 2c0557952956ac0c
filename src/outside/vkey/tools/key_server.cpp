#include "key_server.h"

#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vkey/key.h"
#include "vkey/store.h"
#include "vkey/wire.h"

namespace vkeyd {

namespace {

constexpr const char* kAclName = "system.posix_acl_access";

// The access ACL of `path`: the owner's `owner` bits, and when `uid` is a user, `user` bits for it
// (the mask); nothing for the group or others. Without a user the ACL goes and the mode is the
// owner's alone.
bool set_access(const std::string& path, mode_t owner, int64_t uid, mode_t user) {
  if (uid < 0) {
    if (::lremovexattr(path.c_str(), kAclName) != 0 && errno != ENODATA) return false;
    return ::chmod(path.c_str(), owner << 6) == 0;
  }
  struct {
    uint16_t tag, perm;
    uint32_t id;
  } const entries[] = {
      {ACL_USER_OBJ, uint16_t(owner), uint32_t(ACL_UNDEFINED_ID)},
      {ACL_USER, uint16_t(user), uint32_t(uid)},
      {ACL_GROUP_OBJ, 0, uint32_t(ACL_UNDEFINED_ID)},
      {ACL_MASK, uint16_t(user), uint32_t(ACL_UNDEFINED_ID)},
      {ACL_OTHER, 0, uint32_t(ACL_UNDEFINED_ID)},
  };
  // The kernel's form: a little-endian version, then (tag, perm, id) little-endian, in tag order.
  uint8_t buf[4 + sizeof entries / sizeof entries[0] * 8];
  auto le = [](uint8_t* p, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * i));
  };
  le(buf, POSIX_ACL_XATTR_VERSION, 4);
  uint8_t* p = buf + 4;
  for (const auto& e : entries) {
    le(p, e.tag, 2), le(p + 2, e.perm, 2), le(p + 4, e.id, 4);
    p += 8;
  }
  return ::lsetxattr(path.c_str(), kAclName, buf, sizeof buf, 0) == 0;
}

}  // namespace

key_access::key_access(std::string dir, std::vector<std::string> sockets)
    : dir_(std::move(dir)), sockets_(std::move(sockets)), self_(::geteuid()) {
  if (self_ != 0) return;  // another user's key stays that user's
  follower_ = std::make_unique<winport::console_follower>();
  if (follower_->fd() < 0) follower_.reset();
}

bool key_access::pass() {
  if (!follower_) return false;
  uint32_t uid = 0;
  // Root at the console needs nothing more than it has.
  const int64_t now = follower_->current(uid) && uid != 0 ? int64_t(uid) : -1;
  if (now == console_) return false;
  console_ = now;
  return true;
}

void key_access::close() {
  // The folder first, so the old user opens nothing more through it.
  bool ok = set_access(dir_, 07, -1, 0);
  for (const auto& s : sockets_) ok = set_access(s, 06, -1, 0) && ok;
  if (!ok) std::fprintf(stderr, "vkeyd: the key's access could not be closed: %s\n", std::strerror(errno));
}

void key_access::open() {
  const int64_t uid = console_;
  if (uid < 0) return;
  // The folder opens last, once the sockets are the new user's: whoever finds the folder open
  // finds everything in it ready.
  bool ok = true;
  for (const auto& s : sockets_) ok = set_access(s, 06, uid, 06) && ok;
  ok = set_access(dir_, 07, uid, 01) && ok;
  if (!ok) std::fprintf(stderr, "vkeyd: the key's access could not follow the console: %s\n", std::strerror(errno));
}

bool key_access::allowed(uid_t uid) const {
  const int64_t c = console_;
  return uid == 0 || uid == self_ ||
         (c >= 0 && int64_t(uid) == c && standing_.of(uid) == winport::standing::console);
}

bool hid_peers::admit(int fd, uid_t uid, const key_access& access) {
  std::lock_guard<std::mutex> g(lock_);
  if (!access.allowed(uid)) return false;
  peers_[fd] = uid;
  return true;
}

void hid_peers::close(int fd) {
  // Closed under the lock: a cut never meets the number reused by a later connection.
  std::lock_guard<std::mutex> g(lock_);
  peers_.erase(fd);
  ::close(fd);
}

void hid_peers::cut(const key_access& access) {
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& [fd, uid] : peers_)
    if (!access.allowed(uid)) ::shutdown(fd, SHUT_RDWR);
}

bool turnstile::enter(seat& s) {
  std::unique_lock<std::mutex> g(lock_);
  if (s.given_up) return false;
  s.ticket = next_++;
  s.waiting = true;
  turn_.wait(g, [&] { return serving_ == s.ticket || s.given_up; });
  s.waiting = false;
  if (s.given_up) return false;  // its ticket was passed over when it was given up
  s.holding = true;
  return true;
}

void turnstile::leave(seat& s) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!s.holding) return;  // given up while it ran: its turn has passed on already
    s.holding = false;
    pass_locked(s.ticket);
  }
  turn_.notify_all();
}

void turnstile::give_up(seat& s) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (s.given_up) return;
    s.given_up = true;
    if (s.holding || s.waiting) pass_locked(s.ticket);
    s.holding = false;
  }
  turn_.notify_all();
}

void turnstile::pass_locked(uint64_t ticket) {
  if (ticket != serving_) {
    passed_over_.insert(ticket);
    return;
  }
  ++serving_;
  while (passed_over_.erase(serving_)) ++serving_;
}

op_server::op_server(std::string id, const key_access& access)
    : id_(std::move(id)), access_(access), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

op_server::~op_server() {
  stop();
  if (listener_ >= 0) ::close(listener_);
  if (wake_ >= 0) ::close(wake_);
}

bool op_server::listen_on(const std::string& path) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (listener_ < 0 || wake_ < 0 || path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  mode_t old = ::umask(0077);
  int r = ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::umask(old);
  return r == 0 && ::listen(listener_, 16) == 0;
}

void op_server::accept_one() {
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  ucred cr{};
  socklen_t len = sizeof cr;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) {
    ::close(fd);
    return;
  }
  // Asked under the lock a cut takes: a connection is either refused here or found by the cut.
  std::lock_guard<std::mutex> g(lock_);
  if (!access_.allowed(cr.uid)) {
    ::close(fd);
    return;
  }
  size_t mine = 0, all = 0;
  for (const auto& c : conns_)
    if (!c.done) ++all, mine += c.uid == cr.uid;
  if (mine >= vkey::wire::max_connections_per_user || all >= vkey::wire::max_connections) {
    ::close(fd);
    return;
  }
  conns_.emplace_back();
  conn* c = &conns_.back();
  c->fd = fd, c->uid = cr.uid;
  // The connection's thread takes no signal: the main loop's poll is the one a stop interrupts.
  sigset_t none, old;
  sigfillset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &old);
  try {
    c->thread = std::thread(&op_server::serve, this, c);
  } catch (...) {
    ::close(fd);
    conns_.pop_back();
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void op_server::serve(conn* c) {
  struct context {
    op_server* server;
    conn* c;
    bool removed;
  } ctx{this, c, false};
  vkey::wire::served s;
  s.id = id_;
  s.peer = c->uid;
  s.ctx = &ctx;
  s.may_journal = [](void* p) {
    auto* x = static_cast<context*>(p);
    return x->server->may_journal(x->c->uid);
  };
  s.cut = [](void* p) { return static_cast<context*>(p)->c->cut.load(); };
  s.remove = [](void* p) {
    // At once, as the tool's removal: later calls find the key gone; the hub entry and the
    // server follow from the main loop once the caller has its answer.
    auto* x = static_cast<context*>(p);
    vkey::store st;
    vkey::key_info before;
    if (st.open(x->server->id_) == vkey::ok) st.mark_removed(before);
    x->removed = true;
  };
  const int fd = c->fd;
  vkey::bytes body, answer;
  // Whether the connection may still be served: a user who left the console is served no more.
  const auto may_serve = [&] { return !c->cut && access_.allowed(c->uid); };
  while (vkey::wire::recv_message(fd, body)) {
    if (!may_serve() || !turn_.enter(c->seat)) break;
    // Asked again when its turn comes: a request that waited while its user left is dropped.
    if (!may_serve()) {
      turn_.leave(c->seat);
      break;
    }
    const bool ok = vkey::wire::serve(s, body.data(), body.size(), answer);
    turn_.leave(c->seat);
    vkey::wire::wipe(body);
    const bool sent = ok && vkey::wire::send_message(fd, answer);
    if (ctx.removed) {
      removal_ = true;
      wake();
    }
    if (!sent) break;
  }
  vkey::wire::wipe(body);
  s.k.reset();  // the binding and the keys it held
  {
    std::lock_guard<std::mutex> g(lock_);
    ::close(c->fd);
    c->fd = -1;
    c->done = true;
  }
  wake();
}

void op_server::wake() {
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

bool op_server::may_journal(uid_t uid) {
  std::lock_guard<std::mutex> g(lock_);
  uint64_t& n = journal_lines_[uid];
  if (n >= kJournalPerUser) return false;
  ++n;
  return true;
}

void op_server::cut_refused() {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& c : conns_) {
    if (c.done || c.fd < 0 || access_.allowed(c.uid)) continue;
    c.cut = true;
    ::shutdown(c.fd, SHUT_RDWR);
    turn_.give_up(c.seat);
  }
}

bool op_server::reap() {
  uint64_t count;
  while (::read(wake_, &count, sizeof count) > 0) {
  }
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    if (it->thread.joinable()) it->thread.join();
    it = conns_.erase(it);
  }
  return removal_.exchange(false);
}

void op_server::stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& c : conns_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      turn_.give_up(c.seat);  // a request still waiting for its turn waits no more
    }
  }
  for (auto& c : conns_)
    if (c.thread.joinable()) c.thread.join();
  conns_.clear();
}

console_follow::console_follow(std::string id, key_access& access, op_server& ops, hid_peers& hid)
    : id_(std::move(id)), access_(access), ops_(ops), hid_(hid) {
  if (access_.fd() < 0) return;
  follow();
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_ < 0) {
    std::fprintf(stderr, "vkeyd: the console cannot be followed: %s\n", std::strerror(errno));
    return;
  }
  // The thread takes no signal: the main loop's poll is the one a stop interrupts.
  sigset_t none, old;
  sigfillset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &old);
  thread_ = std::thread(&console_follow::run, this);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

console_follow::~console_follow() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
  }
  if (stop_ >= 0) ::close(stop_);
}

void console_follow::run() {
  for (;;) {
    pollfd fds[] = {{access_.fd(), POLLIN, 0}, {stop_, POLLIN, 0}};
    // While the login could not be ended, it is tried again every half second.
    const int n = ::poll(fds, 2, logout_due_ ? 500 : -1);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (fds[0].revents || logout_due_) follow();
  }
}

void console_follow::follow() {
  if (access_.pass()) {
    // The user who left is refused already; its connections go at once, on both sockets, then
    // its way to them.
    ops_.cut_refused();
    hid_.cut(access_);
    access_.close();
    logout_due_ = true;
  }
  // The new user finds the key only once no login of a user before it is left.
  if (logout_due_ && log_out()) {
    logout_due_ = false;
    access_.open();
  }
}

bool console_follow::log_out() {
  vkey::key k;
  const int r = k.bind(id_, 0) == vkey::k_ok ? k.logout_users() : vkey::k_store;
  if (r != vkey::k_ok) std::fprintf(stderr, "vkeyd: the login could not be ended (%d); tried again\n", r);
  return r == vkey::k_ok;
}

}  // namespace vkeyd
