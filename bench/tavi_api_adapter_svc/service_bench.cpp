// The adapter service under load. One SAF_GetVersion round trip through the proxy library and the
// running service, next to a bare loopback TCP exchange of frames of the same sizes measured in
// the same run; and a load run of many client processes making mixed calls (hash, Base64, SM2
// sign and verify) against one service, every reply checked by its client. The load's size comes
// from TAVI_BENCH_CLIENTS and TAVI_BENCH_CALLS (64 and 10,000 when not set).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter/arg_codec.h"
#include "installer/installer.h"
#include "saf_api.h"
#include "velora/xnetwork.h"
#include "winport/fs.h"

namespace {

double g_raw_ns = 0;
uint16_t g_port = 0;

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

const std::vector<uint8_t> kRequest = frame(102, {std::string("SAF_GetVersion")});
const std::vector<uint8_t> kReply = frame(100, {std::string("SAF_GetVersion"), uint32_t(0x01000001), int32_t(0)});

bool read_exactly(int fd, void* buf, size_t n) {
  for (size_t got = 0; got < n;) {
    ssize_t r = ::recv(fd, static_cast<char*>(buf) + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// The baseline: a loopback peer that reads a request of the GetVersion request's size and answers
// with bytes of the reply's size, on one connection.
class EchoPeer {
 public:
  EchoPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listener_, 1);
    thread_ = std::thread([this] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::vector<uint8_t> in(kRequest.size());
      while (read_exactly(fd, in.data(), in.size())) ::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
  }
  ~EchoPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  int listener_;
  uint16_t port_;
  std::thread thread_;
};

void BM_RawLoopbackExchange(benchmark::State& state) {
  EchoPeer peer;
  SOCKET s = xsocket_create_stream();
  if (xsocket_connect("127.0.0.1", peer.port(), s, 5) != 0) {
    state.SkipWithError("connect");
    return;
  }
  std::vector<uint8_t> reply(kReply.size());
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ::send(int(s), kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
    if (xsocket_recv_all(s, reply.data(), int(reply.size())) != 0) state.SkipWithError("exchange");
  }
  g_raw_ns = per_iteration_ns(start, state);
  closesocket(s);
}

void BM_ServiceGetVersion(benchmark::State& state) {
  void* lib = dlopen(TAVI_LIB64_DIR "/libtavi_client_saf.so", RTLD_NOW | RTLD_LOCAL);
  auto get_version = lib ? reinterpret_cast<decltype(&SAF_GetVersion)>(dlsym(lib, "SAF_GetVersion")) : nullptr;
  if (!get_version) {
    state.SkipWithError("proxy library");
    return;
  }
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    SAF_UINT v = 0;
    if (get_version(&v) != 0 || v != 0x01000001) state.SkipWithError("SAF_GetVersion");
  }
  double ns = per_iteration_ns(start, state);
  if (g_raw_ns > 0) state.counters["x_raw_exchange"] = ns / g_raw_ns;
  dlclose(lib);
}

int setting(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : def;
}

void BM_LoadMixedCalls(benchmark::State& state) {
  const int clients = setting("TAVI_BENCH_CLIENTS", 64), calls = setting("TAVI_BENCH_CALLS", 10000);
  const std::string program = std::string(TAVI_BIN_DIR) + "/saf_road_client";
  const std::string calls_text = std::to_string(calls);
  int failed = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<pid_t> pids;
    for (int i = 0; i < clients; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::freopen("/dev/null", "w", stdout);
        ::execl(program.c_str(), program.c_str(), "mixed", calls_text.c_str(), "1", "12345678",
                static_cast<char*>(nullptr));
        ::_exit(127);
      }
      pids.push_back(pid);
    }
    for (pid_t pid : pids) {
      int status = 0;
      if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["clients"] = clients;
  state.counters["calls_per_client"] = calls;
  state.counters["calls_per_s"] = s > 0 ? double(clients) * calls * double(state.iterations()) / s : 0;
  state.counters["clients_failed"] = failed;
  if (failed) state.SkipWithError("a client saw a lost or wrong reply");
}

BENCHMARK(BM_RawLoopbackExchange);
BENCHMARK(BM_ServiceGetVersion);
BENCHMARK(BM_LoadMixedCalls)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

int run(const std::string& program, const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<std::string> a{program};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& x : a) argv.push_back(&x[0]);
    argv.push_back(nullptr);
    ::freopen("/dev/null", "w", stdout);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool service_answers(uint16_t port) {
  for (int i = 0; i < 400; ++i) {
    SOCKET s = xsocket_create_stream();
    bool ok = xsocket_connect("127.0.0.1", port, s, 1) == 0;
    closesocket(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/wproot-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  winport::set_root(tmpl);
  ::setenv("WINPORT_HIDRAW", "0", 1);
  // The SAF configuration, a key with an SM2 container, and the service on a free port.
  const std::string config = std::string(tmpl) + "/ProgramData/TAVI/config";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(std::string(tmpl) + "/ProgramData/TAVI/log");
  std::ofstream(config + "/reh_hwj_shzme.cli") << tavi::installer::saf_config_text(tavi::installer::options());
  const std::string vkey = std::string(TAVI_BIN_DIR) + "/vkey";
  if (run(vkey, {"create", std::string(TAVI_FIXTURES_DIR) + "/sm2.json", "--id", "B1"}) != 0 ||
      run(vkey, {"insert", "B1"}) != 0) {
    std::fprintf(stderr, "cannot make the key\n");
    return 1;
  }
  {
    SOCKET probe = xsocket_create_stream();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(int(probe), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(int(probe), reinterpret_cast<sockaddr*>(&a), &len);
    g_port = ntohs(a.sin_port);
    closesocket(probe);
  }
  const std::string port = std::to_string(g_port);
  std::ofstream(config + "/tavi_api_adapter_svc.ini") << "[main]\nlog_level=2\nport=" << port << "\n";
  std::ofstream(config + "/tavi_api_adapter.ini") << "[main]\nlog_level=2\nport=" << port << "\n";
  pid_t service = ::fork();
  if (service == 0) {
    const std::string program = std::string(TAVI_BIN_DIR) + "/tavi_api_adapter_svc";
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int rc = 1;
  if (service_answers(g_port)) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rc = 0;
  } else {
    std::fprintf(stderr, "the service does not answer\n");
  }
  ::kill(service, SIGTERM);
  ::waitpid(service, nullptr, 0);
  run(vkey, {"remove", "B1"});
  std::error_code ec;
  std::filesystem::remove_all(winport::runtime_dir(), ec);
  std::filesystem::remove_all(tmpl, ec);
  return ec ? 1 : rc;
}
