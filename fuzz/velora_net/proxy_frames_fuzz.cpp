// The proxy's reply reader, over a socket pair: the input is what the service sends before it
// ends its side. Requests read exactly the frames the bytes hold, one each, until a read fails;
// the receive thread hands on bodies cut from the bytes and reports the end.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frames.h"
#include "fuzz_support.h"
#include "velora/xbuffer.h"
#include "velora/xnetwork.h"

namespace {

constexpr uint32_t kMaxBody = 1024;

void requests(const uint8_t* data, size_t size) {
  int fds[2];
  if (!fuzz_support::peer_sent(data, size, fds)) return;
  auto session = xtcp_session_create();
  session->set_receive_thread(false);
  session->set_mode(XTCP_MODE_FRAMED);
  session->set_max_body(kMaxBody);
  session->set_read_buffer_size(16);
  session->set_socket(fds[0]);
  std::vector<fuzz_frames::frame> got;
  xbuffer reply;
  uint16_t type = 0;
  while (session->request(7, "q", 1, &type, reply, 60000)) {
    if (reply.length() > reply.capacity()) std::abort();
    got.emplace_back(type, std::string(reinterpret_cast<const char*>(reply.data()), reply.length()));
  }
  session->close();
  ::close(fds[1]);
  if (got != fuzz_frames::expected(data, size, kMaxBody, true)) std::abort();
}

void receive_thread(const uint8_t* data, size_t size) {
  int fds[2];
  if (!fuzz_support::peer_sent(data, size, fds)) return;
  std::mutex m;
  std::condition_variable changed;
  bool ended = false;
  std::vector<std::string> bodies;
  auto session = xtcp_session_create();
  session->set_mode(XTCP_MODE_FRAMED);
  session->set_max_body(kMaxBody);
  session->set_read_buffer_size(16);
  session->set_message_handler([&](std::shared_ptr<xtcp_session>, uint16_t, const uint8_t* body, uint32_t length) {
    std::lock_guard<std::mutex> lock(m);
    bodies.emplace_back(reinterpret_cast<const char*>(body), length);
  });
  session->set_event_handler([&](xtcp_event_t event, std::shared_ptr<xtcp_session>, int) {
    std::lock_guard<std::mutex> lock(m);
    if (event == XTCP_EVENT_CLOSED) ended = true;
    changed.notify_all();
  });
  session->set_socket(fds[0]);
  session->start();
  {
    std::unique_lock<std::mutex> lock(m);
    if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return ended; })) std::abort();
  }
  session->close();
  ::close(fds[1]);
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (const std::string& b : bodies)
    if (b.size() > kMaxBody || input.find(b) == std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;  // within what one socket buffer holds
  requests(data, size);
  receive_thread(data, size);
  return 0;
}
