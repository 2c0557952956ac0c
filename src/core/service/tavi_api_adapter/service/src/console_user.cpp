#include "console_user.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "velora/xlog.h"
#include "winport/session.h"

namespace adapter_service {

namespace {

uint64_t pack(const ConsoleHolder& h) { return uint64_t(h.session) << 32 | h.uid; }

ConsoleHolder unpack(uint64_t v) {
  ConsoleHolder h;
  h.session = uint32_t(v >> 32);
  h.uid = uint32_t(v);
  return h;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void watch_in(int epoll, int fd) {
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = fd;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
}

}  // namespace

std::string not_the_console_user(const ConsoleHolder& holder) {
  if (!holder.logged_on()) return "no console session is logged on";
  return "not the user of console session " + std::to_string(holder.session);
}

ConsoleUser::ConsoleUser(std::function<void(const ConsoleHolder&)> changed)
    : changed_(std::move(changed)), holder_(pack(ConsoleHolder())) {}

ConsoleUser::~ConsoleUser() {
  stop();
  forget_agent_locked();
  if (table_ >= 0) ::close(table_);
  if (epoll_ >= 0) ::close(epoll_);
}

void ConsoleUser::start() {
  std::lock_guard<std::mutex> lock(lock_);
  if (epoll_ < 0) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    table_ = epoll_ < 0 ? -1 : winport::session_table_watch();
    if (table_ >= 0) {
      watch_in(epoll_, table_);
      watching_ = true;
    } else {
      XLOG_ERROR("ConsoleUser::start->the session table is not watched, every look reads it\n");
    }
  }
  read_locked();
  if (!watching_ || follower_.joinable()) return;
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_ < 0) {
    XLOG_ERROR("ConsoleUser::start->eventfd errno=%d, a change is seen at the next look\n", errno);
    return;
  }
  following_ = true;
  follower_ = std::thread([this] { follow(); });
}

void ConsoleUser::stop() {
  if (follower_.joinable()) {
    following_ = false;
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    follower_.join();
  }
  if (stop_ >= 0) ::close(stop_);
  stop_ = -1;
}

void ConsoleUser::follow() {
  pollfd waits[2] = {{stop_, POLLIN, 0}, {epoll_, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(waits, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || waits[0].revents) break;
    look();
  }
  // Not followed any more: every later request looks at the table itself.
  following_ = false;
}

ConsoleHolder ConsoleUser::look() {
  // A reader that has taken the changes but not yet published what it found makes the published
  // holder stale: then wait for it.
  if (watching_ && !readable(epoll_) && !reading_) return unpack(holder_.load());
  std::lock_guard<std::mutex> lock(lock_);
  read_locked();
  return unpack(holder_.load());
}

ConsoleHolder ConsoleUser::last() {
  if (following_ && watching_) return unpack(holder_.load());
  return look();
}

void ConsoleUser::read_locked() {
  reading_ = true;
  if (watching_ && !drain_locked()) {
    // The folder went away (with the runtime's) or was moved: watch the one the table uses now.
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, table_, nullptr);
    ::close(table_);
    table_ = winport::session_table_watch();
    if (table_ >= 0)
      watch_in(epoll_, table_);
    else
      unwatch_locked("its folder is gone");
  }
  const ConsoleHolder now = read_table_locked();
  const ConsoleHolder before = unpack(holder_.exchange(pack(now)));
  reading_ = false;
  if (now != before && changed_) changed_(now);
}

bool ConsoleUser::drain_locked() {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(table_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->mask & (IN_IGNORED | IN_MOVE_SELF)) return false;
      at += ssize_t(sizeof(inotify_event) + e->len);
    }
  }
}

ConsoleHolder ConsoleUser::read_table_locked() {
  ConsoleHolder h;
  uint32_t uid = 0;
  DWORD pid = 0;
  const DWORD session = winport::console_session();
  if (session == ConsoleHolder::kNoSession || !winport::session_agent(session, uid, pid)) {
    forget_agent_locked();
    return h;
  }
  h.session = session;
  h.uid = uid;
  if (!watching_) return h;
  if (pid != agent_pid_) {
    forget_agent_locked();
    const int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (fd < 0 && errno != ESRCH) {
      unwatch_locked("the console's agent cannot be watched");
      return h;
    }
    // The descriptor is the agent's when the registration still names that pid after it was opened
    // (the table checks the pid's start time). Otherwise the agent is gone or replaced, and the
    // table's change is on its way.
    uint32_t again_uid = 0;
    DWORD again_pid = 0;
    if (fd < 0 || !winport::session_agent(session, again_uid, again_pid) || again_pid != pid || again_uid != uid) {
      if (fd >= 0) ::close(fd);
      return ConsoleHolder();
    }
    agent_ = fd;
    agent_pid_ = pid;
    watch_in(epoll_, agent_);
  }
  // An ended agent is no logon, even while its parent has not collected it; it is no longer
  // watched, so it does not wake the watch again.
  if (readable(agent_)) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, agent_, nullptr);
    return ConsoleHolder();
  }
  return h;
}

void ConsoleUser::forget_agent_locked() {
  if (agent_ >= 0) {
    if (epoll_ >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, agent_, nullptr);
    ::close(agent_);
  }
  agent_ = -1;
  agent_pid_ = 0;
}

void ConsoleUser::unwatch_locked(const char* why) {
  XLOG_ERROR("ConsoleUser::read->%s, every look reads the session table\n", why);
  forget_agent_locked();
  if (table_ >= 0) ::close(table_);
  table_ = -1;
  watching_ = false;
}

}  // namespace adapter_service
