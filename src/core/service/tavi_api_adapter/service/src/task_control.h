// TaskControl: the adapter service's request dispatcher. It owns the TCP server, gives every new
// session its message handler and a reply buffer of its own, and answers each framed request by
// calling the SAF library through the call table.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/arg_codec.h"
#include "console_user.h"
#include "dispatch.h"
#include "velora/xbuffer.h"
#include "velora/xnetwork.h"

namespace adapter_service {

// What the dispatcher keeps per connection: the peer found at accept, the connection (to close it
// when its user loses the console), what it made through the library, and the lists and buffer
// each call reuses (a large call's are given back after it).
struct SessionState {
  Peer peer;
  std::weak_ptr<xtcp_session> connection;
  std::atomic<bool> closing{false};  // closed as no longer served, its reason logged
  SessionObjects objects;
  adapter::ArgList request;
  adapter::ArgList reply_list;
  xbuffer reply;
};

// The connections one peer user may hold at a time, and all users together (each is served on a
// thread of its own): one user's idle connections never take every descriptor or thread.
constexpr uint32_t kConnectionsPerUser = 512;
constexpr uint32_t kConnections = 4096;
// The time a reply may wait for its peer to read it before the connection is dropped.
constexpr int kReplyDeadlineMs = 30000;
// How long a pause or stop waits for the calls in progress. A call may wait without bound on what
// another user holds (a FIFO named as the file to sign); the service does not.
constexpr uint32_t kCallWaitMs = 10000;

class TaskControl {
 public:
  // The process's one TaskControl, made at the first call.
  static TaskControl& instance();

  // The library every request calls, and the largest body or output capacity a request may have;
  // set before start.
  void set_library(SafLibrary* library) { library_ = library; }
  void set_max_body(uint32_t bytes);
  uint32_t max_body() const { return limits_.max_capacity; }

  // Stops and drops the current server, then listens on 127.0.0.1:port, each connection served on
  // a thread of its own, and follows the console. A port that cannot be opened leaves by an
  // exception (std::exception).
  void start(uint16_t port);
  // Stops the current server (its I/O threads end and its connections close, what they made is
  // released); the server object stays until the next start. Never call it on an I/O thread.
  // Connections whose call has not returned within kCallWaitMs are left as they are: what they
  // made is not released, and their server is kept for the process's life.
  void pause();
  bool has_server() const;
  // Whether a pause left connections in a call: the process must then end without destroying
  // what they use.
  bool calls_left() const;

  void OnEvent(xtcp_event_t event, const std::shared_ptr<xtcp_session>& session, int code);
  // One complete frame of a session: decoded, dispatched, and answered on the session. A body that
  // does not decode, or a request that cannot be read, throws (the session then closes); a peer
  // whose user lost the console gets its connection closed instead of an answer.
  void OnMessage(const std::shared_ptr<xtcp_session>& session, SessionState& state, uint16_t type,
                 const uint8_t* data, uint32_t length);

 private:
  TaskControl();

  // The key belongs to the console: root (and the service's own user) and the user of the console
  // session are served, as a smart-card daemon lets only the active seat's user reach the reader.
  // Otherwise `why` tells the reason. `now` asks winport's one check of a peer's standing (a system
  // call: accepts and connection ends); without it the holder ConsoleUser's thread keeps, which
  // closes a connection as soon as its user loses the console, is used (each frame).
  bool serves(uid_t uid, bool now, std::string& why);
  // The console passed: the connections of users no longer served are closed and their logins end.
  // Stops the server and ends its sessions, waiting kCallWaitMs at most for the calls in
  // progress: a server with connections still in a call is kept in left_. With server_lock_ held.
  void stop_locked();
  void console_changed(const ConsoleHolder& holder);
  // Closes a connection whose user is not served, once, with the reason logged.
  void close_unserved(xtcp_session& session, SessionState& state, const std::string& why);

  // A closed session dropped from the table and what it made released (unless told not to); all
  // of them at a stop.
  void end_session(uint32_t id, bool release = true);
  // Every session but those in `busy`, which are only dropped from the table.
  void end_all_sessions(const std::vector<uint32_t>& busy = {});

  const uid_t self_;
  winport::standing_check standing_;
  ConsoleUser console_;
  mutable std::mutex server_lock_;
  std::shared_ptr<xtcp_server> server_;
  // Servers whose stop left connections in a call; never destroyed.
  std::vector<std::shared_ptr<xtcp_server>> left_;
  // Every open session's state, and the count of open sessions per peer user.
  std::mutex sessions_lock_;
  std::map<uint32_t, std::shared_ptr<SessionState>> sessions_;
  std::map<uid_t, uint32_t> per_user_;
  SafLibrary* library_ = nullptr;
  DispatchLimits limits_;
};

// The raw body answered to a request that decodes to no element.
constexpr char kVersionText[] = "TAVI VERSION 1.0.2";
constexpr uint16_t kReplyType = 100;

}  // namespace adapter_service
