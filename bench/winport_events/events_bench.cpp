// Named events across processes, next to a raw futex round trip between the same two processes,
// measured in the same run in alternating blocks.
//
// The client sets "ping" and waits for "pong"; the server waits for "ping" and sets "pong" (both
// auto-reset, named, as two processes of one user use them). The raw form does the same with two
// futex words in a shared page. Counters:
//   raw_ns        one raw futex round trip
//   event_ns      one SetEvent/WaitForSingleObject round trip
//   x_raw         the median over the pairs of blocks of event time / raw time (a busy machine
//                 slows some blocks of either kind many times over; the median is not moved by them)
//
// The second benchmark is another user's calls on root's objects, through root's object server:
// a process of "nobody" calls SetEvent and then WaitForSingleObject on a NULL-DACL event of root's
// (two calls, each one request and its answer), next to two raw round trips over a Unix socket
// with a root process that echoes them, in alternating blocks. Counters:
//   socket_ns     one raw socket round trip
//   call_ns       one call through the server (half a SetEvent + Wait pair)
//   x_socket      the median over the pairs of blocks of call time / socket round-trip time
//   server_wakeups_per_s   the object server's context switches per second while a thread of
//                 nobody's waits on root's event without end (it should sleep throughout)
//
// The third is another user's calls while nobody floods one connection of its own from eight
// threads: a third user (neither root nor nobody) makes SetEvent/Wait round trips on root's event
// in blocks, the flood stopped in every other block. Counters:
//   quiet_worst_ms, flood_worst_ms   the slowest round trip without and with the flood
//   quiet_p99_ms, flood_p99_ms       the 99th percentile of the round trips of the same
//   x_worst       flood_worst_ms / quiet_worst_ms
//
// The fourth is the server's memory after nobody opened and closed 100,000 new names (a NULL-DACL
// event each, one at a time), its processes ended. Counters:
//   rss_before_mib, rss_after_mib   the serving process's resident memory before and after
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <signal.h>
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.h"
#include "winport/fs.h"
#include "winport/handle.h"
#include "winport/object_server.h"
#include "winport/sync.h"

#include "../../src/platform/winport/src/sync/objd_wire.h"

namespace {

constexpr int kBlocks = 60;
constexpr int kPerBlock = 500;
constexpr uint32_t kStop = 2;

struct raw_page {
  std::atomic<uint32_t> ping{0}, pong{0};
};
raw_page* g_raw = nullptr;
HANDLE g_ping = nullptr, g_pong = nullptr;

void futex_wake(std::atomic<uint32_t>* w) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}
// Takes the word's signal (1) or kStop, sleeping while it is 0.
uint32_t futex_take(std::atomic<uint32_t>* w) {
  for (;;) {
    uint32_t v = w->exchange(0);
    if (v) return v;
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), FUTEX_WAIT, 0, nullptr, nullptr, 0);
  }
}
void futex_give(std::atomic<uint32_t>* w, uint32_t v) {
  w->store(v);
  futex_wake(w);
}

[[noreturn]] void run_server() {
  bench::pin_to_cpu(1);
  // The raw echo runs on a thread of its own, the events on the main thread.
  std::thread raw([] {
    while (futex_take(&g_raw->ping) != kStop) futex_give(&g_raw->pong, 1);
  });
  HANDLE ping = OpenEventW(SYNCHRONIZE, FALSE, L"wp_bench_ping"), pong = OpenEventW(SYNCHRONIZE, FALSE, L"wp_bench_pong");
  HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, L"wp_bench_stop");
  if (!ping || !pong || !stop) ::_exit(2);
  for (;;) {
    if (WaitForSingleObject(ping, INFINITE) != WAIT_OBJECT_0) ::_exit(3);
    if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) break;
    SetEvent(pong);
  }
  raw.join();
  ::_exit(0);
}

bool raw_round_trip() {
  futex_give(&g_raw->ping, 1);
  return futex_take(&g_raw->pong) == 1;
}

bool event_round_trip() { return SetEvent(g_ping) && WaitForSingleObject(g_pong, 10000) == WAIT_OBJECT_0; }

void BM_SetEventWaitAcrossProcesses(benchmark::State& state) {
  double raw_ns = 0, event_ns = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b) {
      auto t0 = std::chrono::steady_clock::now();
      for (int k = 0; k < kPerBlock; ++k)
        if (!raw_round_trip()) return state.SkipWithError("raw futex failed");
      auto t1 = std::chrono::steady_clock::now();
      for (int k = 0; k < kPerBlock; ++k)
        if (!event_round_trip()) return state.SkipWithError("event round trip failed");
      auto t2 = std::chrono::steady_clock::now();
      double raw = std::chrono::duration<double, std::nano>(t1 - t0).count();
      double event = std::chrono::duration<double, std::nano>(t2 - t1).count();
      raw_ns += raw;
      event_ns += event;
      ratios.push_back(event / raw);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  double n = double(kBlocks) * kPerBlock * double(state.iterations());
  state.counters["raw_ns"] = raw_ns / n;
  state.counters["event_ns"] = event_ns / n;
  state.counters["x_raw"] = ratios[ratios.size() / 2];
}

BENCHMARK(BM_SetEventWaitAcrossProcesses)->Iterations(1)->Unit(benchmark::kMillisecond);

// The object server's process, from the record it keeps in the runtime folder.
pid_t server_pid() {
  FILE* f = std::fopen((winport::runtime_dir() + "/objects.lk").c_str(), "r");
  int pid = 0;
  if (f) {
    if (std::fscanf(f, "%d", &pid) != 1) pid = 0;
    std::fclose(f);
  }
  return pid;
}

// Context switches of every thread of a process so far.
long context_switches(pid_t pid) {
  long total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    FILE* f = std::fopen((dir + "/" + e->d_name + "/status").c_str(), "r");
    if (!f) continue;
    char line[256];
    long v;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &v) == 1 ||
          std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &v) == 1)
        total += v;
    std::fclose(f);
  }
  ::closedir(d);
  return total;
}

// Keeps every thread of a process on the server's CPU.
void pin_process(pid_t pid) {
  cpu_set_t mine;
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return;
  int cpu = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) cpu = c;
  cpu_set_t allowed;
  ::sched_getaffinity(pid, sizeof allowed, &allowed);
  int seen = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &allowed) || seen++ != 1) continue;
    cpu = c;
    break;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ::sched_setaffinity(std::atoi(e->d_name), sizeof one, &one);
    ::closedir(d);
  }
}

bool become_nobody() {
  const passwd* pw = ::getpwnam("nobody");
  return pw && ::setgroups(0, nullptr) == 0 && ::setgid(pw->pw_gid) == 0 && ::setuid(pw->pw_uid) == 0;
}

struct remote_figures {
  double socket_ns = 0, call_ns = 0, x_socket = 0;
  int ok = 0;
};

// As nobody: alternating blocks of calls through the server and of raw socket round trips with
// the echo process at the other end of `echo`; the figures go back on `out`.
[[noreturn]] void run_remote_client(int echo, int out) {
  bench::pin_to_cpu(0);
  remote_figures f;
  if (!become_nobody()) ::_exit(2);
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_bench_remote");
  if (!e) ::_exit(3);
  std::vector<double> ratios;
  double socket_total = 0, call_total = 0;
  char byte = 'x';
  for (int b = 0; b < kBlocks; ++b) {
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < 2 * kPerBlock; ++k)
      if (::send(echo, &byte, 1, 0) != 1 || ::recv(echo, &byte, 1, 0) != 1) ::_exit(4);
    auto t1 = std::chrono::steady_clock::now();
    for (int k = 0; k < kPerBlock; ++k)
      if (!SetEvent(e) || WaitForSingleObject(e, INFINITE) != WAIT_OBJECT_0) ::_exit(5);
    auto t2 = std::chrono::steady_clock::now();
    double sock = std::chrono::duration<double, std::nano>(t1 - t0).count();
    double call = std::chrono::duration<double, std::nano>(t2 - t1).count();
    socket_total += sock;
    call_total += call;
    ratios.push_back(call / sock);
  }
  std::sort(ratios.begin(), ratios.end());
  f.socket_ns = socket_total / (2.0 * kBlocks * kPerBlock);
  f.call_ns = call_total / (2.0 * kBlocks * kPerBlock);
  f.x_socket = ratios[ratios.size() / 2];
  f.ok = 1;
  CloseHandle(e);
  ::_exit(::write(out, &f, sizeof f) == sizeof f ? 0 : 6);
}

// Waits until the idle waiter's wait has reached the server and the server has gone back to sleep:
// every thread of the waiter blocked (its wait asked for), then the server's switch count still
// over a few looks. Goes on after 10 s whatever it saw: a server that never sleeps shows in the count.
void let_the_wait_settle(pid_t waiter, pid_t server) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!bench::all_threads_blocked(waiter) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  long last = context_switches(server);
  for (int still = 0; still < 5 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long now = context_switches(server);
    still = now == last ? still + 1 : 0;
    last = now;
  }
}

// As nobody: a thread waits on root's event without end; says so and sleeps until killed.
[[noreturn]] void run_idle_waiter(int out) {
  if (!become_nobody()) ::_exit(2);
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_bench_idle");
  if (!e) ::_exit(3);
  std::thread([e] { WaitForSingleObject(e, INFINITE); }).detach();
  char c = 'w';
  if (::write(out, &c, 1) != 1) ::_exit(4);
  for (;;) ::pause();
}

void BM_AnotherUsersCallsThroughTheObjectServer(benchmark::State& state) {
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE e = CreateEventW(&sa, FALSE, FALSE, L"Global\\wp_bench_remote");
  HANDLE idle = CreateEventW(&sa, FALSE, FALSE, L"Global\\wp_bench_idle");
  pid_t server = server_pid();
  if (!e || !idle || server <= 0 || ::geteuid() != 0) return state.SkipWithError("needs root and the object server");
  pin_process(server);
  for (auto _ : state) {
    int pair[2], results[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0 || ::pipe(results) != 0)
      return state.SkipWithError("no socket");
    pid_t echo = ::fork();
    if (echo == 0) {
      bench::pin_to_cpu(1);
      ::close(pair[0]);
      char byte;
      while (::recv(pair[1], &byte, 1, 0) == 1 && ::send(pair[1], &byte, 1, 0) == 1) {
      }
      ::_exit(0);
    }
    pid_t client = ::fork();
    if (client == 0) run_remote_client(pair[0], results[1]);
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(results[1]);
    remote_figures f;
    bool got = ::read(results[0], &f, sizeof f) == sizeof f && f.ok;
    ::close(results[0]);
    int status = 0, echo_status;
    ::waitpid(client, &status, 0);
    ::waitpid(echo, &echo_status, 0);
    if (!got) {
      std::fprintf(stderr, "the client process ended with %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      return state.SkipWithError("the client failed");
    }
    state.counters["socket_ns"] = f.socket_ns;
    state.counters["call_ns"] = f.call_ns;
    state.counters["x_socket"] = f.x_socket;

    // The server while another user's thread waits without end.
    int ready[2];
    if (::pipe(ready) != 0) return state.SkipWithError("no pipe");
    pid_t waiter = ::fork();
    if (waiter == 0) run_idle_waiter(ready[1]);
    ::close(ready[1]);
    char c;
    bool waiting = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (waiting) let_the_wait_settle(waiter, server);
    long before = context_switches(server);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long after = context_switches(server);
    ::kill(waiter, SIGKILL);
    ::waitpid(waiter, &status, 0);
    if (!waiting || before < 0 || after < 0) return state.SkipWithError("the idle waiter failed");
    state.counters["server_wakeups_per_s"] = static_cast<double>(after - before) / 2.0;
  }
  CloseHandle(e);
  CloseHandle(idle);
}

BENCHMARK(BM_AnotherUsersCallsThroughTheObjectServer)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr uid_t kThirdUser = 64123;
constexpr int kFairBlocks = 20;     // half of them with the flood
constexpr int kFairPerBlock = 500;  // round trips in a block

// As nobody: eight threads flood one connection of its own with requests that get no answer (a
// thread's end), until killed. Says so on `out` once it floods.
[[noreturn]] void run_flooder(int out) {
  // Any CPU, as another user's program runs (this process was started on the client's).
  cpu_set_t any;
  CPU_ZERO(&any);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &any);
  ::sched_setaffinity(0, sizeof any, &any);
  if (!become_nobody()) ::_exit(2);
  const std::string path = winport::runtime_dir() + "/objects";
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("the flooder's connection");
    ::_exit(3);
  }
  std::atomic<long> sent{0};
  for (int i = 0; i < 8; ++i)
    std::thread([s, &sent] {
      winport::detail::objd_request q{};
      q.magic = winport::detail::kObjdRequestMagic;
      q.op = winport::detail::kObjdThreadEnd;
      while (::send(s, &q, sizeof q, MSG_NOSIGNAL) == sizeof q) ++sent;
    }).detach();
  while (sent < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  char c = 'f';
  if (::write(out, &c, 1) != 1) ::_exit(4);
  for (;;) ::pause();
}

struct block_figures {
  double worst_ms = 0, p99_ms = 0;
};

// As the third user: a block of round trips on root's event for every byte on `go`; the block's
// figures go back on `out`.
[[noreturn]] void run_fair_client(int go, int out) {
  bench::pin_to_cpu(0);
  if (::setgroups(0, nullptr) != 0 || ::setgid(kThirdUser) != 0 || ::setuid(kThirdUser) != 0) ::_exit(2);
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_bench_fair");
  if (!e) ::_exit(3);
  std::vector<double> ms(kFairPerBlock);
  char c;
  while (::read(go, &c, 1) == 1) {
    // A call that gets no answer within its bound (10 s) counts with the time it took, and ends
    // the block.
    size_t done = 0;
    for (auto& one : ms) {
      auto t0 = std::chrono::steady_clock::now();
      const bool set = SetEvent(e);
      if (set && WaitForSingleObject(e, INFINITE) != WAIT_OBJECT_0) ::_exit(4);
      one = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      ++done;
      if (!set) break;
    }
    std::sort(ms.begin(), ms.begin() + static_cast<long>(done));
    ms.resize(done);
    block_figures f{ms.back(), ms[ms.size() * 99 / 100]};
    ms.resize(kFairPerBlock);
    if (::write(out, &f, sizeof f) != sizeof f) ::_exit(5);
  }
  CloseHandle(e);
  ::_exit(0);
}

void BM_AnotherUsersCallsWhileOneFloods(benchmark::State& state) {
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE e = CreateEventW(&sa, FALSE, FALSE, L"Global\\wp_bench_fair");
  pid_t server = server_pid();
  if (!e || server <= 0 || ::geteuid() != 0) return state.SkipWithError("needs root and the object server");
  pin_process(server);
  for (auto _ : state) {
    int ready[2], go[2], back[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(back) != 0) return state.SkipWithError("no pipe");
    pid_t flooder = ::fork();
    if (flooder == 0) {
      for (int fd : {ready[0], go[0], go[1], back[0], back[1]}) ::close(fd);
      run_flooder(ready[1]);
    }
    pid_t client = ::fork();
    if (client == 0) {
      for (int fd : {ready[0], ready[1], go[1], back[0]}) ::close(fd);
      run_fair_client(go[0], back[1]);
    }
    ::close(ready[1]);
    ::close(go[0]);
    ::close(back[1]);
    char c = 'g';
    bool ok = ::read(ready[0], &c, 1) == 1;
    block_figures quiet, flood;
    for (int b = 0; ok && b < kFairBlocks; ++b) {
      const bool flooding = b % 2 == 1;
      ::kill(flooder, flooding ? SIGCONT : SIGSTOP);
      block_figures f;
      ok = ::write(go[1], &c, 1) == 1 && ::read(back[0], &f, sizeof f) == sizeof f;
      block_figures& into = flooding ? flood : quiet;
      into.worst_ms = std::max(into.worst_ms, f.worst_ms);
      into.p99_ms = std::max(into.p99_ms, f.p99_ms);
    }
    ::close(go[1]);
    ::kill(flooder, SIGKILL);
    ::kill(flooder, SIGCONT);
    int status = 0, flooder_status = 0;
    ::waitpid(flooder, &flooder_status, 0);
    ::waitpid(client, &status, 0);
    ::close(ready[0]);
    ::close(back[0]);
    if (!ok) {
      std::fprintf(stderr, "flooder %d, client %d\n", flooder_status, status);
      return state.SkipWithError("the flooder or the client failed");
    }
    state.counters["quiet_worst_ms"] = quiet.worst_ms;
    state.counters["flood_worst_ms"] = flood.worst_ms;
    state.counters["quiet_p99_ms"] = quiet.p99_ms;
    state.counters["flood_p99_ms"] = flood.p99_ms;
    state.counters["x_worst"] = quiet.worst_ms > 0 ? flood.worst_ms / quiet.worst_ms : 0;
  }
  CloseHandle(e);
}

BENCHMARK(BM_AnotherUsersCallsWhileOneFloods)->Iterations(1)->Unit(benchmark::kMillisecond);

// The resident memory of a process, in MiB.
double rss_mib(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  std::fclose(f);
  return kib / 1024.0;
}

void BM_ServerMemoryAfterManyNames(benchmark::State& state) {
  const pid_t server = server_pid();
  if (server <= 0 || ::geteuid() != 0) return state.SkipWithError("needs root and the object server");
  for (auto _ : state) {
    const double before = rss_mib(server);
    const pid_t child = ::fork();
    if (child == 0) {
      if (!become_nobody()) ::_exit(2);
      SECURITY_DESCRIPTOR sd;
      InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
      SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
      SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
      for (int i = 0; i < 100000; ++i) {
        HANDLE e = CreateEventW(&sa, FALSE, FALSE, (L"Global\\wp_bench_name_" + std::to_wstring(i)).c_str());
        if (!e) ::_exit(3);
        CloseHandle(e);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("the names could not be made");
    state.counters["rss_before_mib"] = before;
    state.counters["rss_after_mib"] = rss_mib(server);
  }
}

BENCHMARK(BM_ServerMemoryAfterManyNames)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Flags first: --help ends the program here, before anything is made or started.
  benchmark::Initialize(&argc, argv);
  bench::pin_to_cpu(0);
  bench::private_root root;
  if (!root.made()) return 1;
  void* page = ::mmap(nullptr, sizeof(raw_page), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 1;
  g_raw = new (page) raw_page;
  g_ping = CreateEventW(nullptr, FALSE, FALSE, L"wp_bench_ping");
  g_pong = CreateEventW(nullptr, FALSE, FALSE, L"wp_bench_pong");
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, L"wp_bench_stop");
  if (!g_ping || !g_pong || !stop) return 1;
  // Root's object server serves the other user's block.
  if (::geteuid() == 0) winport::start_object_server();
  pid_t server = ::fork();
  if (server == 0) run_server();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  futex_give(&g_raw->ping, kStop);
  SetEvent(stop);
  SetEvent(g_ping);
  int status, rc = 0;
  ::waitpid(server, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  for (HANDLE h : {g_ping, g_pong, stop}) CloseHandle(h);
  return rc;
}
