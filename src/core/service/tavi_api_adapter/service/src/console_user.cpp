/*
 * Keeps the console session and its user in one atomic word, so a reader always gets the session
 * and uid of the same read without taking the lock. start reads the table once, then runs follow
 * on its own thread, which waits on the stop eventfd and the follower's descriptor and rereads on
 * each wake. stop wakes that thread through the eventfd and joins it. Whenever nothing is
 * following, last reads the table itself under the lock.
 */
#include "console_user.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "velora/xlog.h"

namespace adapter_service {

namespace {

// Session in the high half and uid in the low half: session 2 with uid 1000 packs to
// 0x00000002000003E8.
uint64_t pack(const ConsoleHolder& h) { return uint64_t(h.session) << 32 | h.uid; }

ConsoleHolder unpack(uint64_t v) {
  ConsoleHolder h;
  h.session = uint32_t(v >> 32);
  h.uid = uint32_t(v);
  return h;
}

}  // namespace

std::string not_the_console_user(const ConsoleHolder& holder) {
  if (!holder.logged_on()) return "no console session is logged on";
  return "not the user of console session " + std::to_string(holder.session);
}

ConsoleUser::ConsoleUser(std::function<void(const ConsoleHolder&)> changed)
    : changed_(std::move(changed)), holder_(pack(ConsoleHolder())) {}

ConsoleUser::~ConsoleUser() { stop(); }

void ConsoleUser::start() {
  std::lock_guard<std::mutex> lock(lock_);
  read_locked();
  if (thread_.joinable()) return;
  if (follower_.fd() < 0) {
    XLOG_ERROR("ConsoleUser::start->the session table is not watched, every look reads it\n");
    return;
  }
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_ < 0) {
    XLOG_ERROR("ConsoleUser::start->eventfd errno=%d, a change is seen at the next look\n", errno);
    return;
  }
  following_ = true;
  thread_ = std::thread([this] { follow(); });
}

// Writing 1 to the eventfd makes poll return with the stop entry set, so the join cannot wait
// forever.
void ConsoleUser::stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
  }
  following_ = false;
  if (stop_ >= 0) ::close(stop_);
  stop_ = -1;
}

void ConsoleUser::follow() {
  pollfd waits[2] = {{stop_, POLLIN, 0}, {follower_.fd(), POLLIN, 0}};
  for (;;) {
    const int n = ::poll(waits, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || waits[0].revents) break;
    std::lock_guard<std::mutex> lock(lock_);
    read_locked();
  }
  // Not followed any more: every later look reads the table itself.
  following_ = false;
}

ConsoleHolder ConsoleUser::last() {
  if (!following_) {
    std::lock_guard<std::mutex> lock(lock_);
    read_locked();
  }
  return unpack(holder_.load());
}

void ConsoleUser::read_locked() {
  ConsoleHolder now;
  uint32_t uid = 0;
  if (follower_.current(uid) || (follower_.fd() < 0 && winport::console_user(uid))) {
    now.session = winport::console_session();
    now.uid = uid;
    if (!now.logged_on()) now = ConsoleHolder();
  }
  const ConsoleHolder before = unpack(holder_.exchange(pack(now)));
  // changed_ runs under lock_, which gives the order and one-at-a-time rule; a callback calling
  // last() while nothing follows would take the same non-recursive lock again.
  if (now != before && changed_) changed_(now);
}

}  // namespace adapter_service
