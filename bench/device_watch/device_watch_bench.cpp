// CPU use of the device-watch worker while idle: a key present, the user's session ready and the
// HTTPS helper running, the worker polling every 300 ms. The worker thread's CPU time over a fixed
// wall time, as a fraction of one core (target: under 1%), next to the cost of the pass's own work
// measured alone earlier in the same run (one process snapshot that looks for the HTTPS helper).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "device_watch/helper.h"
#include "installer/installer.h"
#include "velora/xprocess.h"
#include "vkey/store.h"
#include "winport/fs.h"
#include "winport/process.h"
#include "winport/text.h"

namespace {

constexpr int kWallSeconds = 9;  // 30 passes
double g_check_ns = 0;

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
      std::getline(std::ifstream(dir + "/stat"), stat);
      unsigned long utime = 0, stime = 0;
      size_t close = stat.rfind(')');
      if (close != std::string::npos &&
          std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                      &stime) == 2)
        ns = double(utime + stime) * 1e9 / double(::sysconf(_SC_CLK_TCK));
    }
    break;
  }
  ::closedir(tasks);
  return ns;
}

double thread_cpu_now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// CPU time of one check, as the worker's pass spends it.
void BM_HttpsHelperCheck(benchmark::State& state) {
  double start = thread_cpu_now_ns();
  for (auto _ : state) benchmark::DoNotOptimize(xprocess::exist(L"tavi_client_https_service.exe", 0));
  g_check_ns = state.iterations() ? (thread_cpu_now_ns() - start) / double(state.iterations()) : 0;
}

void BM_WorkerIdle(benchmark::State& state) {
  device_watch::Helper helper;
  helper.setSessionReady(true);
  if (!helper.start()) {
    state.SkipWithError("the worker did not start");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    double cpu0 = thread_cpu_ns("device-watch");
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kWallSeconds));
    cpu = thread_cpu_ns("device-watch") - cpu0;
    wall = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  }
  helper.unInitialize();
  double passes = wall / 300e6;
  state.counters["core_fraction"] = cpu / wall;
  state.counters["pass_cpu_us"] = cpu / passes / 1e3;
  if (g_check_ns > 0) state.counters["x_https_check"] = cpu / passes / g_check_ns;
}

BENCHMARK(BM_HttpsHelperCheck)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkerIdle)->Iterations(1)->Unit(benchmark::kSecond);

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
  // The HTTPS helper runs, so the idle pass only looks for it.
  std::wstring helper = winport::utf8_to_wide(ctx.paths().middleware + "/tavi_client_https_service");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(helper.c_str(), &helper[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/wproot-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  ::setenv("WINPORT_HIDRAW", "0", 1);
  winport::set_root(tmpl);
  int rc = 1;
  if (set_up_machine()) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rc = 0;
  }
  vkey::remove_key("BENCH1");
  xprocess::kill_by_name(L"tavi_client_https_service.exe", 2);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  std::filesystem::remove_all(winport::runtime_dir(), ec);
  return ec ? 1 : rc;
}
