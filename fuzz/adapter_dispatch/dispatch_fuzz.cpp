// Drives the adapter service's message handler as a session hands it a frame: the first two bytes
// are the frame's type, the rest its body. Whatever the body, the handler either throws
// RequestError (the session would close) or sends exactly one frame of type 100 whose body is the
// version text or a list that decodes, begins with the request's element 0 and, for a row that
// was served, ends its fixed part with rv.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "adapter/arg_codec.h"
#include "service_fakes.h"
#include "task_control.h"

namespace {

adapter_service::TaskControl& control() {
  static service_test::EchoLibrary* library = [] {
    auto* lib = new service_test::EchoLibrary();
    adapter_service::TaskControl::instance().set_library(lib);
    adapter_service::TaskControl::instance().set_max_body(1u << 16);  // outputs stay small
    return lib;
  }();
  library->calls.clear();
  return adapter_service::TaskControl::instance();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t type = uint16_t(data[0] | (data[1] << 8));
  std::vector<uint8_t> body(data + 2, data + size);  // exact size, so a read past it is caught
  auto session = std::make_shared<service_test::RecordingSession>();
  adapter_service::SessionState state;
  state.peer.known = true;
  state.peer.uid = ::geteuid();
  state.peer.gid = ::getegid();
  adapter_service::TaskControl& tc = control();
  try {
    tc.OnMessage(session, state, type, body.data(), uint32_t(body.size()));
  } catch (const adapter_service::RequestError&) {
    if (!session->sent.empty()) __builtin_trap();
    return 0;
  }
  if (session->sent.size() != 1 || session->sent[0].type != 100) __builtin_trap();
  const std::vector<uint8_t>& sent = session->sent[0].body;
  if (sent.size() == 18 && std::memcmp(sent.data(), "TAVI VERSION 1.0.2", 18) == 0) return 0;
  adapter::ArgList request, reply;
  if (!adapter::ArgCodec::Deserialize(body.data(), body.size(), request) || request.empty()) __builtin_trap();
  if (!adapter::ArgCodec::Deserialize(sent.data(), sent.size(), reply) || reply.empty()) __builtin_trap();
  if (std::get<std::string>(reply[0]) != std::get<std::string>(request[0])) __builtin_trap();
  const adapter::CallRow* row = adapter::find_call(type);
  if (reply.size() > 1 && row && !adapter::check_reply(*row, reply)) __builtin_trap();
  return 0;
}
