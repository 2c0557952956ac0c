// The proxy's reply reader, over a socket pair: the input is what the service sends before it
// ends its side, one frame per request or all at once. Requests read the frames the bytes hold,
// one each, until a read fails; the receive thread hands on bodies cut from the bytes and reports
// the end.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

std::shared_ptr<xtcp_session> request_session(int fd) {
  auto session = xtcp_session_create();
  session->set_receive_thread(false);
  session->set_mode(XTCP_MODE_FRAMED);
  session->set_max_body(kMaxBody);
  session->set_read_buffer_size(16);
  session->set_socket(fd);
  return session;
}

bool ask(xtcp_session& session, std::vector<fuzz_frames::frame>& got) {
  xbuffer reply;
  uint16_t type = 0;
  if (!session.request(7, "q", 1, &type, reply, 60000)) return false;
  if (reply.length() > reply.capacity()) std::abort();
  got.emplace_back(type, std::string(reinterpret_cast<const char*>(reply.data()), reply.length()));
  return true;
}

// One reply per request, as the service answers: before each request the service has sent the
// next frame of the bytes (all that is left when its header is not one, its body is over the
// limit or the bytes end first), and after the last one it ends its side. Every frame is read.
void one_reply_each(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  auto session = request_session(fds[0]);
  std::vector<fuzz_frames::frame> got;
  size_t at = 0;
  do {
    size_t n = size - at;
    const uint8_t* h = data + at;
    if (n >= 9 && h[0] == 'h' && h[1] == 'x' && h[2] == '7') {
      const uint32_t length = uint32_t(h[5]) | uint32_t(h[6]) << 8 | uint32_t(h[7]) << 16 | uint32_t(h[8]) << 24;
      if (length <= kMaxBody && 9 + length < n) n = 9 + length;
    }
    for (size_t sent = 0; sent < n;) {
      const ssize_t r = ::send(fds[1], h + sent, n - sent, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;  // the fuzzer's timer signal
      if (r <= 0) std::abort();
      sent += size_t(r);
    }
    at += n;
    if (at == size) ::shutdown(fds[1], SHUT_WR);
    char sink[64];  // the requests the session sent
    while (::recv(fds[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  } while (ask(*session, got));
  session->close();
  ::close(fds[1]);
  if (got != fuzz_frames::expected(data, size, kMaxBody, true)) std::abort();
}

// A service out of step, which sent every reply at once: what requests read are the first of the
// frames, in order.
void all_at_once(const uint8_t* data, size_t size) {
  int fds[2];
  if (!fuzz_support::peer_sent(data, size, fds)) return;
  auto session = request_session(fds[0]);
  std::vector<fuzz_frames::frame> got;
  while (ask(*session, got)) {
  }
  session->close();
  ::close(fds[1]);
  const auto want = fuzz_frames::expected(data, size, kMaxBody, true);
  if (got.size() > want.size() || !std::equal(got.begin(), got.end(), want.begin())) std::abort();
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
  one_reply_each(data, size);
  all_at_once(data, size);
  receive_thread(data, size);
  return 0;
}
