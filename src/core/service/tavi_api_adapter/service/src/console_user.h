// ConsoleUser: the user of the console session as root's session table names it, for a service
// that serves that user (and root) only. The table's folder and the console's agent are watched:
// the table is read again only after either changed, and a thread of its own reads it at once, so
// a change is acted on without waiting for anyone to ask.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace adapter_service {

// The console session and its user; no session when no console session is logged on.
struct ConsoleHolder {
  static constexpr uint32_t kNoSession = 0xFFFFFFFF;
  uint32_t session = kNoSession;
  uint32_t uid = 0;
  bool logged_on() const { return session != kNoSession; }
  bool operator==(const ConsoleHolder& o) const { return session == o.session && uid == o.uid; }
  bool operator!=(const ConsoleHolder& o) const { return !(*this == o); }
};

// Why a user other than the holder's is not served: the reason the log gives.
std::string not_the_console_user(const ConsoleHolder& holder);

class ConsoleUser {
 public:
  // `changed` runs each time a read finds another holder than the last one, in order and one at a
  // time; it must not look again.
  explicit ConsoleUser(std::function<void(const ConsoleHolder&)> changed);
  ~ConsoleUser();
  ConsoleUser(const ConsoleUser&) = delete;
  ConsoleUser& operator=(const ConsoleUser&) = delete;

  // Starts watching (the watch is made once) and the thread that reads the table at each change;
  // reads it now. Until then, and when the table cannot be watched, every look reads the table.
  void start();
  // Ends the thread; the watch stays for the next start.
  void stop();
  // The holder now: the changes the watch reported are read first (one poll when there are none).
  ConsoleHolder look();
  // The holder the thread keeps current, without a system call; a look when there is no thread.
  ConsoleHolder last();

 private:
  // Reads the table (after taking the changes the watch reported) and publishes what it found.
  void read_locked();
  // The holder the table names, with its agent watched; no holder when the agent has ended.
  ConsoleHolder read_table_locked();
  // Takes the table's pending changes; false when the watched folder is gone or moved.
  bool drain_locked();
  void forget_agent_locked();
  void unwatch_locked(const char* why);
  void follow();

  std::function<void(const ConsoleHolder&)> changed_;
  std::mutex lock_;
  int epoll_ = -1;  // holds table_ and agent_; never changes once made
  int table_ = -1;  // the table's folder (inotify)
  int agent_ = -1;  // the holder's agent (pidfd), taken out of epoll_ once it has ended
  uint32_t agent_pid_ = 0;
  std::atomic<bool> watching_{false};
  std::atomic<bool> reading_{false};
  std::atomic<uint64_t> holder_;
  std::thread follower_;
  int stop_ = -1;  // an eventfd that ends the thread
  std::atomic<bool> following_{false};
};

}  // namespace adapter_service
