#include "task_control.h"

#include "file_rights.h"
#include "velora/xlog.h"

namespace adapter_service {

using adapter::ArgCodec;
using adapter::ArgList;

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
  if (server_) server_->stop();
}

bool TaskControl::has_server() const {
  std::lock_guard<std::mutex> lock(server_lock_);
  return server_ != nullptr;
}

void TaskControl::OnEvent(xtcp_event_t event, const std::shared_ptr<xtcp_session>& session, int) {
  if (event != XTCP_EVENT_CONNECTED || !session) return;
  // The peer is looked up now, while its end of the connection surely exists.
  auto state = std::make_shared<SessionState>();
  state->peer = find_peer(session->get_socket());
  session->set_max_body(limits_.max_capacity);
  session->set_message_handler(
      [this, state](std::shared_ptr<xtcp_session> s, uint16_t type, const uint8_t* data, uint32_t length) {
        OnMessage(s, *state, type, data, length);
      });
}

void TaskControl::OnMessage(const std::shared_ptr<xtcp_session>& session, SessionState& state, uint16_t type,
                            const uint8_t* data, uint32_t length) {
  ArgList request;
  if (!ArgCodec::Deserialize(data, length, request)) throw RequestError("body does not decode");
  if (request.empty()) {
    session->send_message(kReplyType, kVersionText, uint32_t(sizeof kVersionText - 1));
    return;
  }
  if (!library_) throw RequestError("no SAF library");
  ArgList reply;
  Dispatch(type, request, reply, *library_, state.peer, limits_);
  if (!ArgCodec::Serialize(reply, state.reply)) throw RequestError("reply does not encode");
  session->send_message(kReplyType, state.reply.data(), state.reply.length());
}

}  // namespace adapter_service
