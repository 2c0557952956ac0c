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
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.h"
#include "winport/fs.h"
#include "winport/handle.h"
#include "winport/sync.h"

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

}  // namespace

int main(int argc, char** argv) {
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
  pid_t server = ::fork();
  if (server == 0) run_server();
  benchmark::Initialize(&argc, argv);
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
