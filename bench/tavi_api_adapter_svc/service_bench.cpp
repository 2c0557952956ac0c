// The adapter service under load. One SAF_GetVersion round trip through the proxy library and the
// running service, next to a bare loopback TCP exchange of frames of the same sizes measured in
// the same run; and a load run of many client processes making mixed calls (hash, Base64, SM2
// sign and verify) against one service, every reply checked by its client. The load's size comes
// from TAVI_BENCH_CLIENTS and TAVI_BENCH_CALLS (64 and 10,000 when not set).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "installer/installer.h"
#include "loopback_socket.h"
#include "saf_api.h"
#include "version_peer.h"
#include "winport/fs.h"

namespace {

double g_raw_ns = 0;
uint16_t g_port = 0;

void BM_RawLoopbackExchange(benchmark::State& state) {
  adapter_bench::VersionPeer peer;
  g_raw_ns = adapter_bench::raw_round_trips(state, peer.port());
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
  double ns = adapter_bench::per_iteration_ns(start, state);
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
  g_port = loopback::free_port();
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
