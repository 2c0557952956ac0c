/*
 * Accepts local TCP connections, serves only root, the service's own user and the console user
 * within per-user and total bounds, and answers each frame by dispatching it to the SAF library.
 * OnEvent records a SessionState in sessions_ and per_user_ under sessions_lock_ at connect and
 * removes it at close. OnMessage decodes, dispatches and replies with that state's reused lists
 * and buffer. ConsoleUser calls console_changed to close the connections of users who lost the
 * console. start and pause hold server_lock_, and stop_locked keeps a server with connections
 * still in a call in left_ instead of destroying it.
 */
#include "task_control.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "file_rights.h"
#include "velora/xlog.h"
#include "winport/log_budget.h"

namespace adapter_service {

using adapter::ArgCodec;
using adapter::ArgList;

namespace {

// The reply buffer a session keeps between calls.
constexpr uint32_t kKeptReply = 16384;

}  // namespace

TaskControl& TaskControl::instance() {
  // The object is never deleted, so no destructor runs at exit while a connection left in a call
  // may still reach it.
  static TaskControl* control = new TaskControl();  // lives until the process ends
  return *control;
}

TaskControl::TaskControl()
    : self_(::geteuid()), console_([this](const ConsoleHolder& holder) { console_changed(holder); }) {}

// Each session takes this value once, when it connects in OnEvent. Dispatch reads limits_ again on
// every call.
void TaskControl::set_max_body(uint32_t bytes) { limits_.max_capacity = bytes; }

bool TaskControl::serves(uid_t uid, bool now, std::string& why) {
  // Root and the service's own user pass without any console check.
  if (uid == 0 || uid == self_) return true;
  const ConsoleHolder holder = console_.last();
  // With now, the standing check is made afresh. Otherwise the holder cached by console_.last()
  // decides, which keeps the per-frame check cheap. For example, uid 1000 is refused while
  // holder.uid is 1001.
  if (now ? standing_.of(uid) == winport::standing::console : holder.logged_on() && holder.uid == uid) return true;
  why = not_the_console_user(holder);
  return false;
}

void TaskControl::console_changed(const ConsoleHolder& holder) {
  // This mirrors serves(uid, false, ...) but judges by the holder just passed in, not
  // console_.last().
  const auto kept = [&](uid_t uid) { return uid == 0 || uid == self_ || (holder.logged_on() && holder.uid == uid); };
  // Connections are collected under sessions_lock_ and closed only after it is released, because
  // closing may lead to end_session, which takes the same lock.
  std::vector<std::pair<std::shared_ptr<xtcp_session>, std::shared_ptr<SessionState>>> ending;
  {
    std::lock_guard<std::mutex> lock(sessions_lock_);
    for (const auto& entry : sessions_) {
      if (kept(entry.second->peer.uid)) continue;
      // A session whose weak_ptr has already expired is skipped; it is already gone.
      if (auto session = entry.second->connection.lock()) ending.emplace_back(std::move(session), entry.second);
    }
  }
  const std::string why = not_the_console_user(holder);
  for (const auto& [session, state] : ending) close_unserved(*session, *state, why);
  // Users with no connection open lose their logins as well: the next console user logs in itself.
  EndLogins(kept);
}

void TaskControl::close_unserved(xtcp_session& session, SessionState& state, const std::string& why) {
  // The exchange lets exactly one caller, either the console thread or a frame's thread, log the
  // reason and close the session.
  if (state.closing.exchange(true)) return;
  XLOG_ERROR_FOR(state.peer.uid, "connections closed unserved",
                 "TaskControl::close_unserved->uid %u: %s, connection closed\n", unsigned(state.peer.uid), why.c_str());
  session.close();
}

void TaskControl::start(uint16_t port) {
  std::lock_guard<std::mutex> lock(server_lock_);
  // The old server is stopped first, so two servers never listen at once. If the stop moved it
  // into left_, the reset below does nothing.
  stop_locked();
  server_.reset();
  std::shared_ptr<xtcp_server> server = xtcp_server_create(XTCP_SERVER_ASIO, port);
  // When creation fails, this returns with no server and without starting the console watch.
  if (!server) return;
  server->set_event_handler([this](xtcp_event_t event, std::shared_ptr<xtcp_session> session, int code) {
    OnEvent(event, session, code);
  });
  server->run(2);
  // server_ is set only after run returns, so a run that throws leaves it null.
  server_ = std::move(server);
  // The console watch starts last, so console_changed only acts while a server exists.
  console_.start();
}

void TaskControl::pause() {
  std::lock_guard<std::mutex> lock(server_lock_);
  stop_locked();
}

void TaskControl::stop_locked() {
  console_.stop();
  std::vector<uint32_t> busy;
  // busy lists the sessions still inside a library call once kCallWaitMs has passed.
  if (server_) busy = server_->stop_within(kCallWaitMs);
  if (!busy.empty()) {
    XLOG_ERROR("TaskControl::stop->waited %u ms for the calls in progress; %zu connection%s still in a library "
               "call, left as %s\n",
               unsigned(kCallWaitMs), busy.size(), busy.size() == 1 ? "" : "s",
               busy.size() == 1 ? "it is" : "they are");
    // The server is moved into left_, so its sessions and threads are never destroyed under a
    // running call. server_ is null afterwards.
    left_.push_back(std::move(server_));
  }
  // Busy sessions are only removed from the table; what they made is not released.
  end_all_sessions(busy);
}

bool TaskControl::calls_left() const {
  std::lock_guard<std::mutex> lock(server_lock_);
  return !left_.empty();
}

void TaskControl::end_session(uint32_t id, bool release) {
  std::shared_ptr<SessionState> state;
  {
    std::lock_guard<std::mutex> lock(sessions_lock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    // The state is moved out under the lock, and the release below runs without the lock.
    state = std::move(it->second);
    sessions_.erase(it);
    auto user = per_user_.find(state->peer.uid);
    // The per-user count is decremented, and the entry is erased at zero.
    if (user != per_user_.end() && --user->second == 0) per_user_.erase(user);
  }
  // A call still in progress may use what its session made.
  if (!library_ || !release) return;
  ReleaseSession(state->objects, *library_, state->peer);
  // A login its last call made while its user lost the console ends with it.
  std::string why;
  // The check uses now, so a user who lost the console while this call ran still has its login
  // ended. The predicate keeps every other user.
  if (state->peer.known && !serves(state->peer.uid, true, why)) {
    const uid_t uid = state->peer.uid;
    EndLogins([uid](uid_t user) { return user != uid; });
  }
}

void TaskControl::end_all_sessions(const std::vector<uint32_t>& busy) {
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> lock(sessions_lock_);
    // Ids are copied under the lock, because end_session takes the same lock for each id.
    for (const auto& entry : sessions_) ids.push_back(entry.first);
  }
  // Every session is released unless its id is in busy.
  for (uint32_t id : ids) end_session(id, std::find(busy.begin(), busy.end(), id) == busy.end());
}

bool TaskControl::has_server() const {
  std::lock_guard<std::mutex> lock(server_lock_);
  return server_ != nullptr;
}

void TaskControl::OnEvent(xtcp_event_t event, const std::shared_ptr<xtcp_session>& session, int) {
  if (!session) return;
  if (event == XTCP_EVENT_CLOSED) {
    // A normal close releases what the session made.
    end_session(session->get_id());
    return;
  }
  // Events other than CLOSED and CONNECTED are ignored.
  if (event != XTCP_EVENT_CONNECTED) return;
  // The peer is learnt once, now, from its open socket; a peer that cannot be told is not served.
  auto state = std::make_shared<SessionState>();
  state->peer = find_peer(session->get_socket());
  if (!state->peer.known) {
    XLOG_ERROR_FOR(winport::kUnknownUser, "connections refused",
                   "TaskControl::OnEvent->peer of session %u unknown, connection refused\n", session->get_id());
    session->close();
    return;
  }
  std::string why;
  // A fresh standing check is used here, since connecting is rare and must not rely on a stale
  // holder.
  if (!serves(state->peer.uid, true, why)) {
    XLOG_ERROR_FOR(state->peer.uid, "connections refused", "TaskControl::OnEvent->uid %u: %s, connection refused\n",
                   unsigned(state->peer.uid), why.c_str());
    session->close();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(sessions_lock_);
    uint32_t& open = per_user_[state->peer.uid];
    // Both bounds are checked under the same lock as the insertion, so concurrent accepts cannot
    // exceed them. For example, a user holding 512 connections is refused a 513th.
    if (open >= kConnectionsPerUser || sessions_.size() >= kConnections) {
      XLOG_ERROR_FOR(state->peer.uid, "connections over the bound",
                     "TaskControl::OnEvent->uid %u holds %u connections, connection refused\n",
                     unsigned(state->peer.uid), open);
      session->close();
      return;
    }
    ++open;
    // This is a weak_ptr, so the table does not keep a closed session alive.
    state->connection = session;
    sessions_[session->get_id()] = state;
  }
  session->set_peer_user(state->peer.uid);
  session->set_max_body(limits_.max_capacity);
  session->set_send_timeout(kReplyDeadlineMs);
  session->set_message_handler(
      [this, state](std::shared_ptr<xtcp_session> s, uint16_t type, const uint8_t* data, uint32_t length) {
        OnMessage(s, *state, type, data, length);
      });
}

void TaskControl::OnMessage(const std::shared_ptr<xtcp_session>& session, SessionState& state, uint16_t type,
                            const uint8_t* data, uint32_t length) {
  // The console's thread has closed the connection once the console passed; a frame read before
  // that is not served either.
  std::string why;
  // The cached holder is used here, so each frame costs no system call.
  if (!serves(state.peer.uid, false, why)) {
    close_unserved(*session, state, why);
    return;
  }
  ArgList& request = state.request;
  // A throw here closes the session, as the header describes.
  if (!ArgCodec::Deserialize(data, length, request)) throw RequestError("body does not decode");
  if (request.empty()) {
    // sizeof - 1 leaves out the string's terminating zero.
    session->send_message(kReplyType, kVersionText, uint32_t(sizeof kVersionText - 1));
    return;
  }
  if (!library_) throw RequestError("no SAF library");
  ArgList& reply = state.reply_list;
  // Passing state.objects records what the call makes, so ReleaseSession can free it when the
  // session ends.
  Dispatch(type, request, reply, *library_, state.peer, limits_, &state.objects);
  if (!ArgCodec::Serialize(reply, state.reply)) throw RequestError("reply does not encode");
  session->send_message(kReplyType, state.reply.data(), state.reply.length());
  // The lists keep their room for the next call; a large call's bytes are given back now.
  request.clear();
  reply.clear();
  // For example, after a 1 MiB reply, capacity is above 16384 and the buffer is brought back to
  // kKeptReply.
  if (state.reply.capacity() > kKeptReply) state.reply.alloc(kKeptReply);
}

}  // namespace adapter_service
