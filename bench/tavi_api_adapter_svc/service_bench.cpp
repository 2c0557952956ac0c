// The adapter service against a bare loopback echo of the same bytes, measured in the same run with
// the two alternating in blocks:
// - one call through the proxy library and the running service (SAF_GetVersion, and SAF_Hash of
//   1 KiB with SM3) against a raw round trip of frames of the same sizes to an echo server;
// - the same SAF_GetVersion made by the user at the console (nobody, logged on by the session
//   agent; run as root only) in a client process of that user, against its raw round trips;
// - 64 client processes calling SAF_GetVersion at once against 64 processes doing raw round trips
//   to an echo server under the same load (calls per second);
// - a load run of many client processes making mixed calls (hash, Base64, SM2 sign and verify),
//   every reply checked by its client; its size comes from TAVI_BENCH_CLIENTS and TAVI_BENCH_CALLS
//   (64 and 10,000 when not set).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.h"
#include "installer/installer.h"
#include "loopback_socket.h"
#include "saf_api.h"
#include "version_peer.h"
#include "winport/fs.h"

namespace {

using clock_type = std::chrono::steady_clock;
using adapter_bench::CannedPeer;
using adapter_bench::frame;

constexpr int kRounds = 7;  // blocks of each side; the medians are compared
std::string g_self;         // this program, run again as a load client
uint16_t g_port = 0;
const passwd* g_console = nullptr;  // the user logged on at the console, when there is one

int setting(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : def;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Seconds taken by `work`.
double timed(const std::function<bool()>& work, bool& ok) {
  const auto start = clock_type::now();
  ok = work() && ok;
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The proxy library, loaded for the run (one connection to the service).
struct Proxy {
  void* lib = dlopen(TAVI_LIB64_DIR "/libtavi_client_saf.so", RTLD_NOW | RTLD_LOCAL);
  decltype(&SAF_GetVersion) get_version = lib ? reinterpret_cast<decltype(&SAF_GetVersion)>(dlsym(lib, "SAF_GetVersion")) : nullptr;
  decltype(&SAF_Hash) hash = lib ? reinterpret_cast<decltype(&SAF_Hash)>(dlsym(lib, "SAF_Hash")) : nullptr;
  ~Proxy() {
    if (lib) dlclose(lib);
  }
};

// The frames one call exchanges: its request as the proxy builds it and the service's reply.
struct CallFrames {
  std::vector<uint8_t> request, reply;
};

CallFrames version_frames() {
  return {frame(102, {std::string("SAF_GetVersion")}),
          frame(100, {std::string("SAF_GetVersion"), uint32_t(0x01000001), int32_t(0)})};
}

adapter::ArgValue P(const void* p, size_t n) {
  adapter::ArgList l;
  adapter::ArgCodec::AppendPtrLength(p, int32_t(n), l);
  return l[0];
}

CallFrames hash_frames(const std::vector<uint8_t>& data) {
  const std::vector<uint8_t> digest(32, 0x5A);
  return {frame(127, {std::string("SAF_Hash"), uint32_t(1), P(data.data(), data.size()), uint32_t(data.size()),
                      P(nullptr, 0), uint32_t(0), P(nullptr, 0), uint32_t(0), P(digest.data(), 32), uint32_t(32)}),
          frame(100, {std::string("SAF_Hash"), P(digest.data(), 32), uint32_t(32), int32_t(0)})};
}

// `calls` raw round trips of the frames to an echo server on `port`.
bool raw_calls(uint16_t port, const CallFrames& f, int calls) {
  const int fd = loopback::connect_to(port);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::vector<uint8_t> reply(f.reply.size());
  bool ok = true;
  for (int i = 0; i < calls && ok; ++i) ok = adapter_bench::round_trip(fd, f.request, reply);
  ::close(fd);
  return ok;
}

// One call through the proxy and the service against a raw round trip of the same bytes.
void compare_one_call(benchmark::State& state, const CallFrames& frames, const std::function<bool()>& call) {
  const int block = 2000;
  CannedPeer echo(frames.reply);
  std::vector<double> raw, service;
  bool ok = true;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      raw.push_back(timed([&] { return raw_calls(echo.port(), frames, block); }, ok) / block);
      service.push_back(timed([&] {
                          for (int i = 0; i < block; ++i)
                            if (!call()) return false;
                          return true;
                        }, ok) / block);
    }
  }
  if (!ok) state.SkipWithError("a call failed");
  state.counters["raw_us"] = median(raw) * 1e6;
  state.counters["service_us"] = median(service) * 1e6;
  state.counters["x_raw_echo"] = median(service) / median(raw);
}

void BM_GetVersionAgainstRawEcho(benchmark::State& state) {
  Proxy proxy;
  compare_one_call(state, version_frames(), [&] {
    SAF_UINT v = 0;
    return proxy.get_version && proxy.get_version(&v) == 0 && v == 0x01000001;
  });
}

void BM_Sm3Of1KiBAgainstRawEcho(benchmark::State& state) {
  Proxy proxy;
  const std::vector<uint8_t> data(1024, 0x31);
  compare_one_call(state, hash_frames(data), [&] {
    uint8_t out[32];
    SAF_UINT n = sizeof out;
    return proxy.hash && proxy.hash(1, data.data(), SAF_UINT(data.size()), nullptr, 0, nullptr, 0, out, &n) == 0 &&
           n == 32;
  });
}

// `program` started with `args` (argv[1..]), as `user` when given, its standard output to `out`
// (else /dev/null): its pid.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const passwd* user = nullptr,
            int out = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (out >= 0)
      ::dup2(out, 1);
    else
      ::freopen("/dev/null", "w", stdout);
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 || ::setuid(user->pw_uid) != 0))
      ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// A spawned program's exit code, once it has ended; -1 when it did not exit.
int exit_code(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `clients` processes of `program` at once, each running `args`; how many did not end with 0.
int run_together(int clients, const std::string& program, const std::vector<std::string>& args) {
  std::vector<pid_t> pids;
  for (int i = 0; i < clients; ++i) pids.push_back(spawn(program, args));
  int failed = 0;
  for (pid_t pid : pids) failed += exit_code(pid) != 0;
  return failed;
}

// `clients` processes of this program at once, each running `args`; seconds, and whether all
// succeeded.
double run_clients(int clients, std::vector<std::string> args, bool& ok) {
  args.insert(args.begin(), "--client");
  return timed([&] { return run_together(clients, g_self, args) == 0; }, ok);
}

void BM_ConcurrentGetVersionAgainstRawEchoServer(benchmark::State& state) {
  const int clients = 64, calls = setting("TAVI_BENCH_VERSION_CALLS", 2000);
  CannedPeer echo(version_frames().reply);
  std::vector<double> raw, service;
  bool ok = true;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      raw.push_back(clients * calls / run_clients(clients, {"raw", std::to_string(echo.port()), std::to_string(calls)}, ok));
      service.push_back(clients * calls / run_clients(clients, {"version", std::to_string(calls)}, ok));
    }
  }
  if (!ok) state.SkipWithError("a client failed");
  state.counters["raw_calls_per_s"] = median(raw);
  state.counters["service_calls_per_s"] = median(service);
  state.counters["x_raw_echo_server"] = median(service) / median(raw);
}

// The console user's client measures both sides itself, in alternating blocks, and prints the two
// medians in microseconds.
void BM_ConsoleUserGetVersionAgainstRawEcho(benchmark::State& state) {
  if (!g_console) {
    state.SkipWithError("needs root and a nobody account");
    return;
  }
  CannedPeer echo(version_frames().reply);
  double raw_us = 0, service_us = 0;
  bool ok = true;
  for (auto _ : state) {
    int p[2];
    if (::pipe(p) != 0) break;
    const pid_t pid = spawn(g_self, {"--client", "pair", std::to_string(echo.port()), "2000"}, g_console, p[1]);
    ::close(p[1]);
    std::string text;
    char buf[128];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    ::close(p[0]);
    ok = exit_code(pid) == 0 && std::sscanf(text.c_str(), "%lf %lf", &raw_us, &service_us) == 2 && ok;
  }
  if (!ok || raw_us <= 0) {
    state.SkipWithError("the console user's client failed");
    return;
  }
  state.counters["raw_us"] = raw_us;
  state.counters["service_us"] = service_us;
  state.counters["x_raw_echo"] = service_us / raw_us;
}

void BM_LoadMixedCalls(benchmark::State& state) {
  const int clients = setting("TAVI_BENCH_CLIENTS", 64), calls = setting("TAVI_BENCH_CALLS", 10000);
  const std::string program = std::string(TAVI_BIN_DIR) + "/saf_road_client";
  int failed = 0;
  auto start = clock_type::now();
  for (auto _ : state) failed += run_together(clients, program, {"mixed", std::to_string(calls), "1", "12345678"});
  const double s = std::chrono::duration<double>(clock_type::now() - start).count();
  state.counters["clients"] = clients;
  state.counters["calls_per_client"] = calls;
  state.counters["calls_per_s"] = s > 0 ? double(clients) * calls * double(state.iterations()) / s : 0;
  state.counters["clients_failed"] = failed;
  if (failed) state.SkipWithError("a client saw a lost or wrong reply");
}

BENCHMARK(BM_GetVersionAgainstRawEcho)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Sm3Of1KiBAgainstRawEcho)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ConsoleUserGetVersionAgainstRawEcho)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ConcurrentGetVersionAgainstRawEchoServer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LoadMixedCalls)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A load client: "version N" calls through the proxy, "raw PORT N" round trips to an echo server,
// "pair PORT N" blocks of N of each alternately, the two medians printed (microseconds per call).
int client(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  if (mode == "pair" && argc == 5) {
    Proxy proxy;
    const uint16_t port = uint16_t(std::atoi(argv[3]));
    const int block = std::atoi(argv[4]);
    std::vector<double> raw, service;
    bool ok = true;
    for (int round = 0; round < kRounds && ok; ++round) {
      raw.push_back(timed([&] { return raw_calls(port, version_frames(), block); }, ok) / block);
      service.push_back(timed([&] {
                          for (int i = 0; i < block; ++i) {
                            SAF_UINT v = 0;
                            if (!proxy.get_version || proxy.get_version(&v) != 0 || v != 0x01000001) return false;
                          }
                          return true;
                        }, ok) / block);
    }
    std::printf("%f %f\n", median(raw) * 1e6, median(service) * 1e6);
    return ok ? 0 : 1;
  }
  if (mode == "version" && argc == 4) {
    Proxy proxy;
    const int calls = std::atoi(argv[3]);
    for (int i = 0; i < calls; ++i) {
      SAF_UINT v = 0;
      if (!proxy.get_version || proxy.get_version(&v) != 0 || v != 0x01000001) return 1;
    }
    return 0;
  }
  if (mode == "raw" && argc == 5) return raw_calls(uint16_t(std::atoi(argv[3])), version_frames(), std::atoi(argv[4])) ? 0 : 1;
  return 2;
}

int run(const std::string& program, const std::vector<std::string>& args) { return exit_code(spawn(program, args)); }

// Root's session agent logging nobody on at the console (session 1): its pid once it is ready, -1
// when it cannot.
pid_t log_on_nobody() {
  const passwd* user = ::getpwnam("nobody");
  int p[2];
  if (::geteuid() != 0 || !user || ::pipe(p) != 0) return -1;
  ::setenv("WINPORT_SESSION", "1", 1);
  const pid_t pid = spawn(std::string(TAVI_BIN_DIR) + "/explorer", {"--console", "--user", "nobody"}, nullptr, p[1]);
  ::unsetenv("WINPORT_SESSION");
  ::close(p[1]);
  char ready[16] = {};
  const bool up = ::read(p[0], ready, sizeof ready - 1) > 0 && std::strncmp(ready, "ready", 5) == 0;
  ::close(p[0]);
  if (up) g_console = user;
  return pid;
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
  if (argc > 1 && std::string(argv[1]) == "--client") return client(argc, argv);
  // Flags first: --help ends the program here, before anything is made or started.
  benchmark::Initialize(&argc, argv);
  g_self = std::filesystem::canonical("/proc/self/exe").string();
  bench::private_root root;
  if (!root.made()) return 1;
  // The console user's clients read the settings too.
  ::chmod(root.path().c_str(), 0755);
  ::setenv("WINPORT_HIDRAW", "0", 1);
  // The SAF configuration, a key with an SM2 container, and the service on a free port.
  const std::string config = root.path() + "/ProgramData/TAVI/config";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(root.path() + "/ProgramData/TAVI/log");
  std::ofstream(config + "/reh_hwj_shzme.cli") << tavi::installer::saf_config_text(tavi::installer::options());
  const std::string vkey = std::string(TAVI_BIN_DIR) + "/vkey";
  if (run(vkey, {"create", std::string(TAVI_FIXTURES_DIR) + "/sm2.json", "--id", "B1"}) != 0 ||
      run(vkey, {"insert", "B1"}) != 0) {
    std::fprintf(stderr, "cannot make the key\n");
    return 1;
  }
  const loopback::reserved_port reserved;
  g_port = reserved.port();
  const std::string port = std::to_string(g_port);
  std::ofstream(config + "/tavi_api_adapter_svc.ini") << "[main]\nlog_level=2\nport=" << port << "\n";
  std::ofstream(config + "/tavi_api_adapter.ini") << "[main]\nlog_level=2\nport=" << port << "\n";
  pid_t service = ::fork();
  if (service == 0) {
    const std::string program = std::string(TAVI_BIN_DIR) + "/tavi_api_adapter_svc";
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const pid_t agent = log_on_nobody();
  int rc = 1;
  if (service_answers(g_port)) {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rc = 0;
  } else {
    std::fprintf(stderr, "the service does not answer\n");
  }
  ::kill(service, SIGTERM);
  ::waitpid(service, nullptr, 0);
  if (agent > 0) {
    ::kill(agent, SIGTERM);
    ::waitpid(agent, nullptr, 0);
  }
  run(vkey, {"remove", "B1"});
  return rc;
}
