// One SAF_GetVersion through the proxy library, next to the bare exchange of the same two frames
// over a loopback socket measured in the same run: what the codec, the call channel and the lock
// add to one round trip.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter/arg_codec.h"
#include "saf_api.h"
#include "velora/xnetwork.h"
#include "winport/fs.h"

namespace {

double g_raw_ns = 0;

double per_iteration_ns(std::chrono::steady_clock::time_point start, benchmark::State& state) {
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return state.iterations() ? ns / double(state.iterations()) : 0;
}

std::vector<uint8_t> frame(uint16_t type, const adapter::ArgList& list) {
  xbuffer body;
  adapter::ArgCodec::Serialize(list, body);
  std::vector<uint8_t> out(9 + body.length());
  protocol_simple().write(out.data(), type, body.data(), body.length());
  return out;
}

bool read_exactly(int fd, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, static_cast<char*>(buf) + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// A loopback service that answers every frame with the GetVersion reply, one connection at a time.
class VersionService {
 public:
  VersionService() {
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
  ~VersionService() {
    ::shutdown(listener_, SHUT_RDWR);
    if (int fd = client_; fd >= 0) ::shutdown(fd, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  std::vector<uint8_t> reply_;
  std::atomic<int> client_{-1};
  int listener_;
  uint16_t port_;
  std::thread thread_;
};

VersionService* g_service = nullptr;

void BM_RawRoundTrip(benchmark::State& state) {
  const auto request = frame(102, {std::string("SAF_GetVersion")});
  SOCKET s = xsocket_create_stream();
  if (xsocket_connect("127.0.0.1", g_service->port(), s, 5) != 0) state.SkipWithError("connect");
  std::vector<uint8_t> reply(9 + 64);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ::send(int(s), request.data(), request.size(), MSG_NOSIGNAL);
    uint16_t type;
    uint32_t n = 0;
    if (xsocket_recv_all(s, reply.data(), 9) != 0 || !protocol_simple().parse_header(reply.data(), &type, &n) ||
        xsocket_recv_all(s, reply.data() + 9, int(n)) != 0)
      state.SkipWithError("exchange");
  }
  g_raw_ns = per_iteration_ns(start, state);
  closesocket(s);
}

void BM_ProxyGetVersion(benchmark::State& state) {
  void* lib = dlopen(TAVI_LIB64_DIR "/libtavi_client_saf.so", RTLD_NOW | RTLD_LOCAL);
  auto get_version = lib ? reinterpret_cast<decltype(&SAF_GetVersion)>(dlsym(lib, "SAF_GetVersion")) : nullptr;
  if (!get_version) {
    state.SkipWithError("proxy library");
    return;
  }
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    SAF_UINT v = 0;
    if (get_version(&v) != 0) state.SkipWithError("SAF_GetVersion");
    benchmark::DoNotOptimize(v);
  }
  double ns = per_iteration_ns(start, state);
  if (g_raw_ns > 0) state.counters["x_raw_round_trip"] = ns / g_raw_ns;
  dlclose(lib);  // closes the connection
}

BENCHMARK(BM_RawRoundTrip);
BENCHMARK(BM_ProxyGetVersion);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/wproot-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  winport::set_root(tmpl);
  VersionService service;
  g_service = &service;
  const std::string config = std::string(tmpl) + "/ProgramData/TAVI/config";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(std::string(tmpl) + "/ProgramData/TAVI/log");
  std::ofstream(config + "/tavi_api_adapter.ini") << "[main]\nport = " << service.port() << "\n";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::string cmd = std::string("rm -rf '") + tmpl + "' '" + winport::runtime_dir() + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
