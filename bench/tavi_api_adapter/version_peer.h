// The bare loopback baseline of the adapter benchmarks: a peer that answers every frame with the
// SAF_GetVersion reply, and round trips of the GetVersion frames to it on one socket.
#pragma once
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adapter/arg_codec.h"
#include "velora/xnetwork.h"

namespace adapter_bench {

inline double per_iteration_ns(std::chrono::steady_clock::time_point start, benchmark::State& state) {
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return state.iterations() ? ns / double(state.iterations()) : 0;
}

inline std::vector<uint8_t> frame(uint16_t type, const adapter::ArgList& list) {
  xbuffer body;
  adapter::ArgCodec::Serialize(list, body);
  std::vector<uint8_t> out(9 + body.length());
  protocol_simple().write(out.data(), type, body.data(), body.length());
  return out;
}

inline bool read_exactly(int fd, void* buf, size_t n) {
  for (size_t got = 0; got < n;) {
    ssize_t r = ::recv(fd, static_cast<char*>(buf) + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// A loopback peer that answers every frame with the GetVersion reply, one connection at a time.
class VersionPeer {
 public:
  VersionPeer() {
    reply_ = frame(100, {std::string("SAF_GetVersion"), uint32_t(0x01000001), int32_t(0)});
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listener_, 4);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        client_ = fd;
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        uint8_t h[9];
        std::vector<uint8_t> body;
        uint16_t type;
        uint32_t n;
        while (read_exactly(fd, h, 9) && protocol_simple().parse_header(h, &type, &n)) {
          body.resize(n);
          if (n && !read_exactly(fd, body.data(), n)) break;
          ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        }
        client_ = -1;
        ::close(fd);
      }
    });
  }
  ~VersionPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (int fd = client_; fd >= 0) ::shutdown(fd, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  VersionPeer(const VersionPeer&) = delete;
  VersionPeer& operator=(const VersionPeer&) = delete;
  uint16_t port() const { return port_; }

 private:
  std::vector<uint8_t> reply_;
  std::atomic<int> client_{-1};
  int listener_;
  uint16_t port_;
  std::thread thread_;
};

// The benchmark's loop: one GetVersion request and its whole reply per iteration, on one
// connection to `port`. Nanoseconds per iteration.
inline double raw_round_trips(benchmark::State& state, uint16_t port) {
  const auto request = frame(102, {std::string("SAF_GetVersion")});
  SOCKET s = xsocket_create_stream();
  if (xsocket_connect("127.0.0.1", port, s, 5) != 0) {
    state.SkipWithError("connect");
    closesocket(s);
    return 0;
  }
  std::vector<uint8_t> reply(9 + 64);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ::send(int(s), request.data(), request.size(), MSG_NOSIGNAL);
    uint16_t type;
    uint32_t n = 0;
    if (xsocket_recv_all(s, reply.data(), 9) != 0 || !protocol_simple().parse_header(reply.data(), &type, &n) ||
        n > reply.size() - 9 || xsocket_recv_all(s, reply.data() + 9, int(n)) != 0)
      state.SkipWithError("exchange");
  }
  const double ns = per_iteration_ns(start, state);
  closesocket(s);
  return ns;
}

}  // namespace adapter_bench
