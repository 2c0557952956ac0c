// The bare loopback baseline of the adapter benchmarks: an echo server that answers every frame
// with fixed reply bytes (the SAF_GetVersion reply, or any other), and round trips to it.
#pragma once
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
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

// A bare loopback echo server: every frame on every connection is answered with the same reply
// bytes, a thread per connection, one read for a small frame and one send per reply.
class CannedPeer {
 public:
  explicit CannedPeer(std::vector<uint8_t> reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listener_, 256);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard<std::mutex> lock(lock_);
        clients_.push_back(fd);
        servers_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  ~CannedPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(lock_);
      for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : servers_) t.join();
    for (int fd : clients_) ::close(fd);
    ::close(listener_);
  }
  CannedPeer(const CannedPeer&) = delete;
  CannedPeer& operator=(const CannedPeer&) = delete;
  uint16_t port() const { return port_; }

 private:
  void serve(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<uint8_t> in(65536);
    size_t have = 0;
    for (;;) {
      ssize_t r = ::recv(fd, in.data() + have, in.size() - have, 0);
      if (r <= 0) return;
      have += size_t(r);
      uint16_t type;
      uint32_t n;
      while (have >= 9 && protocol_simple().parse_header(in.data(), &type, &n) && have >= 9 + size_t(n)) {
        ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        have -= 9 + size_t(n);
        std::memmove(in.data(), in.data() + 9 + n, have);
      }
      if (have >= 9 && protocol_simple().parse_header(in.data(), &type, &n) && 9 + size_t(n) > in.size())
        in.resize(9 + size_t(n));
    }
  }

  std::vector<uint8_t> reply_;
  int listener_;
  uint16_t port_;
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> clients_;
  std::vector<std::thread> servers_;
};

// The peer answering with the SAF_GetVersion reply.
class VersionPeer : public CannedPeer {
 public:
  VersionPeer() : CannedPeer(frame(100, {std::string("SAF_GetVersion"), uint32_t(0x01000001), int32_t(0)})) {}
};

// One request frame and its whole reply on a connected socket; false on any failure.
inline bool round_trip(int fd, const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return false;
  size_t got = 0;
  uint16_t type;
  uint32_t n = 0;
  for (;;) {
    ssize_t r = ::recv(fd, reply.data() + got, reply.size() - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
    if (got >= 9 && protocol_simple().parse_header(reply.data(), &type, &n)) {
      if (9 + size_t(n) > reply.size()) reply.resize(9 + size_t(n));
      if (got >= 9 + size_t(n)) return true;
    }
  }
}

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
  for (auto _ : state)
    if (!round_trip(int(s), request, reply)) state.SkipWithError("exchange");
  const double ns = per_iteration_ns(start, state);
  closesocket(s);
  return ns;
}

}  // namespace adapter_bench
