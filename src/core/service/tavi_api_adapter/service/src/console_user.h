// ConsoleUser: the console session and its user as root's session table names them, followed for a
// service that serves that user (and root) only: a thread of its own takes each change as winport's
// console_follower reports it (root's table changed, or the console's agent ended), so a change is
// acted on without waiting for anyone to ask. Whom a request is served for is winport's one check of
// a peer's standing, made at each request (TaskControl::serves).
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "winport/session.h"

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

  // Reads the table now and starts the thread that reads it at each change (when it can be
  // watched; otherwise every look reads it).
  void start();
  // Ends the thread.
  void stop();
  // The holder as the thread keeps it; read now when there is no thread.
  ConsoleHolder last();

 private:
  // Reads the table (taking what woke the follower) and publishes what it found.
  void read_locked();
  void follow();

  std::function<void(const ConsoleHolder&)> changed_;
  std::mutex lock_;
  winport::console_follower follower_;
  std::atomic<uint64_t> holder_;
  std::thread thread_;
  int stop_ = -1;  // an eventfd that ends the thread
  std::atomic<bool> following_{false};
};

}  // namespace adapter_service
