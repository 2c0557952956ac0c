// CPU use of the device-watch worker while idle: a key present and the HTTPS helper running, the
// worker polling every 300 ms, before any user logs on (no console session) and after a logon (the
// session agent marks session 1 as the console and the worker finds its explorer). Blocks alternate between sampling the
// worker thread and a bare thread that only waits 300 ms in a loop, both running the whole time;
// each is the thread's CPU time over the block's wall time, as a fraction of one core. Run with the
// machine's own processes and again with 2,000 idle processes started by the benchmark. The lookup
// the worker falls back on (a snapshot filtered by name) is measured beside a whole snapshot, the
// two alternating in blocks.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.h"
#include "device_watch/helper.h"
#include "installer/installer.h"
#include "velora/xprocess.h"
#include "vkey/store.h"
#include "winport/fs.h"
#include "winport/process.h"
#include "winport/text.h"

namespace {

constexpr int kBlockSeconds = 3;  // 10 passes
constexpr int kBlocks = 3;        // of each kind
std::string g_middleware;
bool start_https_helper();

// CPU nanoseconds of this process's thread named `name` (schedstat, else utime + stime ticks).
double thread_cpu_ns(const std::string& name) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return -1;
  double ns = -1;
  while (dirent* d = ::readdir(tasks)) {
    std::string dir = std::string("/proc/self/task/") + d->d_name;
    std::string comm;
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (comm != name) continue;
    std::ifstream sched(dir + "/schedstat");
    double run = 0;
    if (sched >> run) {
      ns = run;
    } else {
      std::string stat;
      winport::read_proc_file(dir + "/stat", stat);
      if (const auto st = winport::parse_proc_stat(stat))
        ns = double(st->utime + st->stime) * 1e9 / double(::sysconf(_SC_CLK_TCK));
    }
    break;
  }
  ::closedir(tasks);
  return ns;
}

size_t count_processes() {
  size_t n = 0;
  for (const auto& d : std::filesystem::directory_iterator("/proc"))
    n += d.path().filename().string().find_first_not_of("0123456789") == std::string::npos;
  return n;
}

// The lookup by name and a whole snapshot, alternating in blocks of kPerLookupBlock calls;
// x_whole_snapshot is the lookup's time over the snapshot's.
constexpr int kLookupBlocks = 20;
constexpr int kPerLookupBlock = 20;

void BM_HttpsHelperLookup(benchmark::State& state) {
  double lookup = 0, whole = 0;
  for (auto _ : state) {
    for (int b = 0; b < kLookupBlocks; ++b) {
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kPerLookupBlock; ++i)
        benchmark::DoNotOptimize(xprocess::exist(L"tavi_client_https_service.exe", 0));
      auto t1 = std::chrono::steady_clock::now();
      for (int i = 0; i < kPerLookupBlock; ++i) {
        HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        benchmark::DoNotOptimize(snap);
        CloseHandle(snap);
      }
      auto t2 = std::chrono::steady_clock::now();
      lookup += std::chrono::duration<double, std::micro>(t1 - t0).count();
      whole += std::chrono::duration<double, std::micro>(t2 - t1).count();
    }
  }
  const double n = double(kLookupBlocks) * kPerLookupBlock * double(state.iterations());
  state.counters["lookup_us"] = lookup / n;
  state.counters["snapshot_us"] = whole / n;
  if (whole > 0) state.counters["x_whole_snapshot"] = lookup / whole;
}

// Idle processes that only wait; killed and reaped by the destructor.
struct idle_processes {
  std::vector<pid_t> pids;
  explicit idle_processes(int n) {
    for (int i = 0; i < n; ++i) {
      pid_t p = ::fork();
      if (p == 0) {
        for (;;) ::pause();
      }
      if (p > 0) pids.push_back(p);
    }
  }
  ~idle_processes() {
    for (pid_t p : pids) ::kill(p, SIGKILL);
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  }
};

// The baseline: a thread that waits 300 ms in a loop as the worker does, and nothing else.
struct bare_waiter {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::thread t;
  bare_waiter() {
    t = std::thread([this] {
      pthread_setname_np(pthread_self(), "bare-wait");
      std::unique_lock<std::mutex> hold(m);
      while (!stop) cv.wait_for(hold, std::chrono::milliseconds(300), [this] { return stop; });
    });
  }
  ~bare_waiter() {
    {
      std::lock_guard<std::mutex> hold(m);
      stop = true;
    }
    cv.notify_all();
    t.join();
  }
};

// Core fraction of the named thread over one block.
double block_fraction(const char* thread) {
  double cpu0 = thread_cpu_ns(thread);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(kBlockSeconds));
  double cpu = thread_cpu_ns(thread) - cpu0;
  double wall = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  return cpu / wall;
}

// The session agent of console session 1, for this process's user; ended by the destructor.
struct console_logon {
  pid_t pid = -1;
  bool ready = false;
  console_logon() {
    const std::string exe = winport::root() + "/Windows/explorer";
    int out[2];
    if (::pipe(out) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::setenv("WINPORT_SESSION", "1", 1);
      ::execl(exe.c_str(), "explorer", "--console", static_cast<char*>(nullptr));
      ::_exit(121);
    }
    ::close(out[1]);
    char c = 0;
    ready = pid > 0 && ::read(out[0], &c, 1) == 1 && c == 'r';  // "ready 1"
    ::close(out[0]);
  }
  ~console_logon() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

void BM_WorkerIdle(benchmark::State& state) {
  idle_processes extra(static_cast<int>(state.range(0)));
  if (extra.pids.size() != static_cast<size_t>(state.range(0))) {
    state.SkipWithError("the idle processes did not start");
    return;
  }
  if (!start_https_helper()) {
    state.SkipWithError("the HTTPS helper did not start");
    return;
  }
  std::unique_ptr<console_logon> logon;
  if (state.range(1)) {
    logon.reset(new console_logon);
    if (!logon->ready) {
      state.SkipWithError("the session agent did not log on");
      return;
    }
  }
  device_watch::Helper helper;
  if (!helper.start()) {
    state.SkipWithError("the worker did not start");
    return;
  }
  bare_waiter bare;
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the first passes find the session and helper
  double worker = 0, baseline = 0;
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b) {
      worker += block_fraction("device-watch");
      baseline += block_fraction("bare-wait");
    }
  }
  const bool ready = helper.sessionReady();
  helper.unInitialize();
  if (ready != (state.range(1) != 0)) {
    state.SkipWithError(ready ? "a user was seen logged on" : "the logon was not seen");
    return;
  }
  worker /= kBlocks;
  baseline /= kBlocks;
  state.counters["processes"] = static_cast<double>(count_processes());
  state.counters["logged_on"] = static_cast<double>(state.range(1));
  state.counters["core_pct"] = worker * 100;
  state.counters["bare_core_pct"] = baseline * 100;
  if (baseline > 0) state.counters["x_bare"] = worker / baseline;
}

BENCHMARK(BM_HttpsHelperLookup)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkerIdle)
    ->ArgNames({"extra", "logon"})
    ->Args({0, 0})
    ->Args({2000, 0})
    ->Args({0, 1})
    ->Args({2000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The HTTPS helper runs, so the idle pass only looks for it (the worker's stop ends it).
bool start_https_helper() {
  std::wstring helper = winport::utf8_to_wide(g_middleware + "/tavi_client_https_service");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(helper.c_str(), &helper[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

bool set_up_machine() {
  tavi::installer::context ctx{tavi::installer::options{}};
  if (!tavi::installer::install_all(ctx)) {
    std::fprintf(stderr, "install: %s\n", ctx.error().c_str());
    return false;
  }
  vkey::set_daemon_path(tavi::installer::built_bin_dir() + "/vkeyd");
  vkey::key_info k;
  k.id = k.serial = "BENCH1";
  if (vkey::create_key(k) != vkey::ok || vkey::insert_key(k.id) != vkey::ok) return false;
  g_middleware = ctx.paths().middleware;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Flags first: --help ends the program here, before anything is made or started.
  benchmark::Initialize(&argc, argv);
  bench::private_root root;
  if (!root.made()) return 1;
  ::setenv("WINPORT_HIDRAW", "0", 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);  // the manager the worker starts after a logon
  int rc = 1;
  if (set_up_machine()) {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rc = 0;
  }
  vkey::remove_key("BENCH1");
  xprocess::kill_by_name(L"tavi_client_https_service.exe", 2);
  return rc;
}
