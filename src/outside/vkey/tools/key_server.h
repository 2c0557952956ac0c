// vkeyd's side of the road to the key for processes that cannot open its store: who may reach the
// key (root and the console session's user, followed as the console passes, with the access ACL of
// the key's hub folder and sockets kept in step, as udev's uaccess keeps a device node's), and the
// server of the key's operations (vkey/wire.h): a thread per connection, connections bounded per
// user and in total, one operation at a time in the order they came, and everything a caller held
// freed when it hangs up or is cut.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "winport/session.h"

namespace vkeyd {

// HID connections one user may hold, and all users together; the operations' connections are
// bounded likewise (vkey/wire.h). Both far below this server's descriptor and thread limits.
constexpr size_t kHidPerUser = 16, kHidTotal = 32;
// Journal lines one user's calls may add to the key's store while this server runs.
constexpr uint64_t kJournalPerUser = 20000;

class key_access {
 public:
  // `dir` is the key's folder, `sockets` the sockets in it. A root server follows the console and
  // gives its user (when not root) search on the folder and read and write on the sockets; any
  // other server serves root and its own user alone.
  key_access(std::string dir, std::vector<std::string> sockets);
  // Readable when the console may have passed; -1 when there is no console to follow.
  int fd() const { return follower_ ? follower_->fd() : -1; }
  // Takes the console as it is now; true when its user changed. The user who left is refused from
  // here on (allowed), before anything else happens.
  bool pass();
  // The key's folder and sockets closed to every user but root.
  void close();
  // Opened to the console's user, when it is not root.
  void open();
  // Root, this server's user, and the console's user: the user this server last followed to the
  // console (pass), while winport's one check of standing still finds it there at this request, so
  // a user who left is refused from its next request on, before the follower has woken.
  bool allowed(uid_t uid) const;

 private:
  std::string dir_;
  std::vector<std::string> sockets_;
  std::unique_ptr<winport::console_follower> follower_;
  mutable winport::standing_check standing_;
  uid_t self_;
  std::atomic<int64_t> console_{-1};
};

// The HID connections the main loop serves, as far as following the console needs them: each
// descriptor and its user, so that a user who left is cut from another thread.
class hid_peers {
 public:
  // Takes the connection of a user who may reach the key; false otherwise. Asked under the lock a
  // cut takes: a connection is either refused here or found by the cut.
  bool admit(int fd, uid_t uid, const key_access& access);
  // Forgets the connection and closes it.
  void close(int fd);
  // Shuts down every connection of a user who may no longer reach the key.
  void cut(const key_access& access);

 private:
  std::mutex lock_;
  std::map<int, uid_t> peers_;
};

// Waits for its turn in the order of arrival: each connection, one request at a time, gets the key
// after every connection that asked before it. A seat given up (its connection cut) leaves the
// line at once, and a turn it held goes to the next at once.
class turnstile {
 public:
  struct seat {
    uint64_t ticket = 0;
    bool waiting = false, holding = false, given_up = false;
  };
  // Waits for the seat's turn; false when it was given up first.
  bool enter(seat& s);
  void leave(seat& s);
  // Gives the seat up for good: a wait ends (false), a turn held passes on.
  void give_up(seat& s);

 private:
  void pass_locked(uint64_t ticket);
  std::mutex lock_;
  std::condition_variable turn_;
  uint64_t next_ = 0, serving_ = 0;
  std::set<uint64_t> passed_over_;
};

class op_server {
 public:
  op_server(std::string id, const key_access& access);
  ~op_server();
  op_server(const op_server&) = delete;
  op_server& operator=(const op_server&) = delete;
  // Binds the listening socket (mode 0600 before any ACL); false on failure.
  bool listen_on(const std::string& path);
  int fd() const { return listener_; }
  // Readable when a connection has ended (to be joined) or a caller's call fault removed the key.
  int wake_fd() const { return wake_; }
  // Takes one waiting connection: refused at once for a user who may not reach the key or who
  // holds as many connections as one user may.
  void accept_one();
  // Cuts at once every connection of a user who may no longer reach the key: shut down, out of the
  // line for the key, and nothing more of its binding commits to the store (a request running
  // now included).
  void cut_refused();
  // Joins the connections that have ended; true when a removal was asked.
  bool reap();
  // Ends every connection and joins them.
  void stop();

 private:
  struct conn {
    int fd = -1;
    uid_t uid = 0;
    std::thread thread;
    bool done = false;
    std::atomic<bool> cut{false};
    turnstile::seat seat;
  };
  void serve(conn* c);
  void wake();
  bool may_journal(uid_t uid);

  std::string id_;
  const key_access& access_;
  int listener_ = -1, wake_ = -1;
  std::mutex lock_;
  std::list<conn> conns_;
  std::map<uid_t, uint64_t> journal_lines_;
  turnstile turn_;
  std::atomic<bool> removal_{false};
};

// Follows the console on a thread of its own, apart from the reports and operations the server
// serves, so that nothing a user sends or holds delays it: at each pass the user who left is
// refused, its connections on both sockets are cut, the key's folder closes, the login a user made
// ends (a login is its user's; root's own stays root's), and only then does the key open to the new
// console user.
class console_follow {
 public:
  // Follows once at once (the console as the server starts), then on its thread; nothing when
  // `access` has no console to follow.
  console_follow(std::string id, key_access& access, op_server& ops, hid_peers& hid);
  ~console_follow();
  console_follow(const console_follow&) = delete;
  console_follow& operator=(const console_follow&) = delete;

 private:
  void follow();
  bool log_out();
  void run();
  std::string id_;
  key_access& access_;
  op_server& ops_;
  hid_peers& hid_;
  bool logout_due_ = false;
  int stop_ = -1;
  std::thread thread_;
};

}  // namespace vkeyd
