// The adapter service's frame reader, over a loopback connection: the input is what a client
// sends before it ends its side. The server's session must hand on exactly the frames the bytes
// hold, each whole, then close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frames.h"
#include "loopback_socket.h"
#include "velora/xnetwork.h"

namespace {

constexpr uint32_t kMaxBody = 1024;

struct Service {
  // Kept bound for the service's life, so no other process takes it.
  loopback::reserved_port reserved;
  std::shared_ptr<xtcp_server> server;
  uint16_t port = reserved.port();
  std::mutex m;
  std::condition_variable changed;
  int closed = 0;
  std::vector<fuzz_frames::frame> frames;
  // The local port of this process's connection: other connections to the port are not counted.
  std::atomic<uint16_t> client{0};

  Service() {
    try {
      if (port != 0) server = xtcp_server_create(XTCP_SERVER_ASIO, port);
    } catch (...) {
    }
    if (!server) std::abort();
    server->set_event_handler([this](xtcp_event_t event, std::shared_ptr<xtcp_session> session, int) {
      if (event == XTCP_EVENT_CONNECTED) {
        session->set_max_body(kMaxBody);
        session->set_message_handler(
            [this](std::shared_ptr<xtcp_session> s, uint16_t type, const uint8_t* body, uint32_t length) {
              if (s->get_remote_port() != client) return;
              std::lock_guard<std::mutex> lock(m);
              frames.emplace_back(type, std::string(reinterpret_cast<const char*>(body), length));
            });
      } else if (event == XTCP_EVENT_CLOSED && session->get_remote_port() == client) {
        std::lock_guard<std::mutex> lock(m);
        ++closed;
        changed.notify_all();
      }
    });
    server->run(1);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service* service = new Service();  // serves until the process ends
  {
    std::lock_guard<std::mutex> lock(service->m);
    service->frames.clear();
  }
  const int closed_before = [&] {
    std::lock_guard<std::mutex> lock(service->m);
    return service->closed;
  }();
  int fd = loopback::connect_to(service->port);
  if (fd < 0) {
    std::perror("connect to the service");
    std::abort();
  }
  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) std::abort();
  service->client = ntohs(local.sin_port);
  // Closed with a reset: no local port waits out TIME_WAIT, however many connections are made.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  // The session may close early (a bad header): what is left is not sent.
  for (size_t sent = 0; sent < size;) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::unique_lock<std::mutex> lock(service->m);
  if (!service->changed.wait_for(lock, std::chrono::seconds(60), [&] { return service->closed > closed_before; }))
    std::abort();  // the session must end once the client's side has
  const auto want = fuzz_frames::expected(data, size, kMaxBody, false);
  if (service->frames != want) std::abort();
  lock.unlock();
  ::close(fd);
  return 0;
}
