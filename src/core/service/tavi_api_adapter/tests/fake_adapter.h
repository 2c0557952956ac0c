// A fake adapter service for the proxy's tests: it listens on a loopback port, records every
// request frame it reads and answers each as a script says (reply bytes, silence, a delay, or
// closing the connection). One connection at a time, served on a thread of its own.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/arg_codec.h"

namespace fake {

struct Frame {
  uint16_t type = 0;
  std::vector<uint8_t> body;
};

struct Action {
  std::vector<uint8_t> bytes;  // sent as they are; none means silence
  int delay_ms = 0;            // before sending
  bool close = false;          // close the connection instead of answering
};

class Adapter {
 public:
  using Script = std::function<Action(const Frame&)>;
  // Listens on `port` (0: a free one).
  explicit Adapter(Script script, uint16_t port = 0);
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  uint16_t port() const { return port_; }
  std::vector<Frame> frames() const;
  int connections() const { return connections_; }
  int ended() const { return ended_; }  // connections the client ended
  size_t bytes_received() const { return bytes_; }

 private:
  void run();
  void serve(int fd);
  bool wait_readable(int fd, int timeout_ms);

  Script script_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex m_;
  std::vector<Frame> frames_;
  std::atomic<int> connections_{0};
  std::atomic<int> ended_{0};
  std::atomic<size_t> bytes_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A reply frame (type 100) holding `list`.
std::vector<uint8_t> reply_frame(const adapter::ArgList& list);
// The body the codec writes for `list`.
std::vector<uint8_t> body_of(const adapter::ArgList& list);
// Writes the machine root's tavi_api_adapter.ini: section main with the port and `extra` lines.
void write_adapter_ini(uint16_t port, const std::string& extra = "");
// The proxy's log file in the machine root.
std::string adapter_log_path();

}  // namespace fake
