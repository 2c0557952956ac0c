#include "task_control.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "file_rights.h"
#include "velora/xlog.h"
#include "winport/session.h"

namespace adapter_service {

using adapter::ArgCodec;
using adapter::ArgList;

namespace {

// The reply buffer a session keeps between calls.
constexpr uint32_t kKeptReply = 16384;

// The key belongs to the console: the service serves root (and its own user) and the user of the
// console session, as a smart-card daemon lets only the active seat's user reach the reader.
// Otherwise `why` tells the reason.
bool served_user(uid_t uid, std::string& why) {
  if (uid == 0 || uid == ::geteuid()) return true;
  const DWORD console = WTSGetActiveConsoleSessionId();
  uint32_t holder = 0;
  if (console == 0xFFFFFFFF || !winport::session_uid(console, holder)) {
    why = "no console session is logged on";
    return false;
  }
  if (holder == uid) return true;
  why = "not the user of console session " + std::to_string(console);
  return false;
}

}  // namespace

TaskControl& TaskControl::instance() {
  static TaskControl* control = new TaskControl();  // lives until the process ends
  return *control;
}

void TaskControl::set_max_body(uint32_t bytes) { limits_.max_capacity = bytes; }

void TaskControl::start(uint16_t port) {
  std::lock_guard<std::mutex> lock(server_lock_);
  if (server_) {
    server_->stop();
    server_.reset();
    end_all_sessions();
  }
  std::shared_ptr<xtcp_server> server = xtcp_server_create(XTCP_SERVER_ASIO, port);
  if (!server) return;
  server->set_event_handler([this](xtcp_event_t event, std::shared_ptr<xtcp_session> session, int code) {
    OnEvent(event, session, code);
  });
  server->run(2);
  server_ = std::move(server);
}

void TaskControl::pause() {
  std::lock_guard<std::mutex> lock(server_lock_);
  std::vector<uint32_t> busy;
  if (server_) busy = server_->stop_within(kCallWaitMs);
  if (!busy.empty()) {
    XLOG_ERROR("TaskControl::pause->waited %u ms for the calls in progress; %zu connection%s still in a library "
               "call, left as %s\n",
               unsigned(kCallWaitMs), busy.size(), busy.size() == 1 ? "" : "s",
               busy.size() == 1 ? "it is" : "they are");
    left_.push_back(std::move(server_));
  }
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
    state = std::move(it->second);
    sessions_.erase(it);
    auto user = per_user_.find(state->peer.uid);
    if (user != per_user_.end() && --user->second == 0) per_user_.erase(user);
  }
  // A call still in progress may use what its session made.
  if (library_ && release) ReleaseSession(state->objects, *library_, state->peer);
}

void TaskControl::end_all_sessions(const std::vector<uint32_t>& busy) {
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> lock(sessions_lock_);
    for (const auto& entry : sessions_) ids.push_back(entry.first);
  }
  for (uint32_t id : ids) end_session(id, std::find(busy.begin(), busy.end(), id) == busy.end());
}

bool TaskControl::has_server() const {
  std::lock_guard<std::mutex> lock(server_lock_);
  return server_ != nullptr;
}

void TaskControl::OnEvent(xtcp_event_t event, const std::shared_ptr<xtcp_session>& session, int) {
  if (!session) return;
  if (event == XTCP_EVENT_CLOSED) {
    end_session(session->get_id());
    return;
  }
  if (event != XTCP_EVENT_CONNECTED) return;
  // The peer is learnt once, now, from its open socket; a peer that cannot be told is not served.
  auto state = std::make_shared<SessionState>();
  state->peer = find_peer(session->get_socket());
  if (!state->peer.known) {
    XLOG_ERROR("TaskControl::OnEvent->peer of session %u unknown, connection refused\n", session->get_id());
    session->close();
    return;
  }
  std::string why;
  if (!served_user(state->peer.uid, why)) {
    XLOG_ERROR("TaskControl::OnEvent->uid %u: %s, connection refused\n", unsigned(state->peer.uid), why.c_str());
    session->close();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(sessions_lock_);
    uint32_t& open = per_user_[state->peer.uid];
    if (open >= kConnectionsPerUser || sessions_.size() >= kConnections) {
      XLOG_ERROR("TaskControl::OnEvent->uid %u holds %u connections, connection refused\n",
                 unsigned(state->peer.uid), open);
      session->close();
      return;
    }
    ++open;
    sessions_[session->get_id()] = state;
  }
  session->set_max_body(limits_.max_capacity);
  session->set_send_timeout(kReplyDeadlineMs);
  session->set_message_handler(
      [this, state](std::shared_ptr<xtcp_session> s, uint16_t type, const uint8_t* data, uint32_t length) {
        OnMessage(s, *state, type, data, length);
      });
}

void TaskControl::OnMessage(const std::shared_ptr<xtcp_session>& session, SessionState& state, uint16_t type,
                            const uint8_t* data, uint32_t length) {
  ArgList& request = state.request;
  if (!ArgCodec::Deserialize(data, length, request)) throw RequestError("body does not decode");
  if (request.empty()) {
    session->send_message(kReplyType, kVersionText, uint32_t(sizeof kVersionText - 1));
    return;
  }
  if (!library_) throw RequestError("no SAF library");
  ArgList& reply = state.reply_list;
  Dispatch(type, request, reply, *library_, state.peer, limits_, &state.objects);
  if (!ArgCodec::Serialize(reply, state.reply)) throw RequestError("reply does not encode");
  session->send_message(kReplyType, state.reply.data(), state.reply.length());
  // The lists keep their room for the next call; a large call's bytes are given back now.
  request.clear();
  reply.clear();
  if (state.reply.capacity() > kKeptReply) state.reply.alloc(kKeptReply);
}

}  // namespace adapter_service
