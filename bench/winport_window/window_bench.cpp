// Window bus latency across processes, next to a raw Unix-socket round trip of the same sizes
// between the same two processes, measured in the same run in alternating blocks.
//
// The server process owns a window; its handler answers sent messages directly and acknowledges
// each posted message by posting one back to the client's window. Counters:
//   raw_ns        one raw SOCK_SEQPACKET request/answer (40 and 16 bytes) to an echo thread
//   bus_ns        one round trip of the benchmark's kind
//   x_raw         the median over the pairs of blocks of bus time / raw time (a busy machine
//                 slows some blocks of either kind many times over; the median is not moved by them)
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.h"
#include "winport/fs.h"
#include "winport/window.h"

namespace {

enum : UINT { kEcho = WM_USER + 1, kPing = WM_USER + 2, kPong = WM_USER + 3 };

int g_raw_fd = -1;
HWND g_server = nullptr;
HWND g_client = nullptr;

LRESULT CALLBACK server_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case kEcho:
      return static_cast<LRESULT>(wparam) + 1;
    case kPing:
      PostMessageW(reinterpret_cast<HWND>(lparam), kPong, wparam, 0);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

LRESULT CALLBACK client_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

void make_class(LPCWSTR name, WNDPROC proc) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.lpszClassName = name;
  RegisterClassExW(&wc);
}

[[noreturn]] void run_server(int raw_fd) {
  bench::pin_to_cpu(1);
  std::thread([raw_fd] {
    char buf[64];
    for (;;) {
      ssize_t n = ::recv(raw_fd, buf, sizeof buf, 0);
      if (n <= 0) ::_exit(0);
      char reply[16] = {};
      std::memcpy(reply, buf, 8);
      if (::send(raw_fd, reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) ::_exit(0);
    }
  }).detach();
  make_class(L"WpBenchServer", server_proc);
  if (!CreateWindowExW(0, L"WpBenchServer", L"bench server", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr))
    ::_exit(2);
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  ::_exit(0);
}

constexpr int kBlocks = 60;
constexpr int kPerBlock = 500;

bool raw_round_trip() {
  char req[40] = {}, rep[16];
  return ::send(g_raw_fd, req, sizeof req, MSG_NOSIGNAL) == sizeof req && ::recv(g_raw_fd, rep, sizeof rep, 0) == 16;
}

bool send_round_trip(WPARAM i) { return SendMessageW(g_server, kEcho, i, 0) == static_cast<LRESULT>(i + 1); }

bool post_round_trip(WPARAM i) {
  MSG m;
  return PostMessageW(g_server, kPing, i, reinterpret_cast<LPARAM>(g_client)) &&
         GetMessageW(&m, g_client, kPong, kPong) > 0 && m.wParam == i;
}

// Blocks of raw round trips and of `bus` round trips, one after the other.
template <class Bus>
void alternate(benchmark::State& state, Bus bus) {
  double raw_ns = 0, bus_ns = 0;
  std::vector<double> ratios;
  WPARAM i = 0;
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b) {
      auto t0 = std::chrono::steady_clock::now();
      for (int k = 0; k < kPerBlock; ++k)
        if (!raw_round_trip()) return state.SkipWithError("raw socket failed");
      auto t1 = std::chrono::steady_clock::now();
      for (int k = 0; k < kPerBlock; ++k, ++i)
        if (!bus(i)) return state.SkipWithError("window bus failed");
      auto t2 = std::chrono::steady_clock::now();
      double raw = std::chrono::duration<double, std::nano>(t1 - t0).count();
      double bus = std::chrono::duration<double, std::nano>(t2 - t1).count();
      raw_ns += raw;
      bus_ns += bus;
      ratios.push_back(bus / raw);
    }
  }
  double n = double(kBlocks) * kPerBlock * double(state.iterations());
  state.counters["raw_ns"] = raw_ns / n;
  state.counters["bus_ns"] = bus_ns / n;
  std::sort(ratios.begin(), ratios.end());
  state.counters["x_raw"] = ratios[ratios.size() / 2];
}

void BM_SendMessageW(benchmark::State& state) { alternate(state, send_round_trip); }
void BM_PostMessageW_HandledAck(benchmark::State& state) { alternate(state, post_round_trip); }

BENCHMARK(BM_SendMessageW)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostMessageW_HandledAck)->Iterations(1)->Unit(benchmark::kMillisecond);


}  // namespace

int main(int argc, char** argv) {
  // Flags first: --help ends the program here, before anything is made or started.
  benchmark::Initialize(&argc, argv);
  bench::pin_to_cpu(0);
  bench::private_root root;
  if (!root.made()) return 1;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return 1;
  pid_t server = ::fork();
  if (server == 0) {
    ::close(sv[0]);
    run_server(sv[1]);
  }
  ::close(sv[1]);
  g_raw_fd = sv[0];
  for (int i = 0; i < 1000 && !g_server; ++i) {
    g_server = FindWindowW(L"WpBenchServer", L"bench server");
    if (!g_server) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  make_class(L"WpBenchClient", client_proc);
  g_client = CreateWindowExW(0, L"WpBenchClient", L"bench client", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  int rc = 1;
  if (g_server && g_client) {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rc = 0;
  } else {
    std::fprintf(stderr, "bench server did not start\n");
  }
  if (g_server) PostMessageW(g_server, WM_CLOSE, 0, 0);
  ::close(g_raw_fd);
  int status;
  ::waitpid(server, &status, 0);
  DestroyWindow(g_client);
  return rc;
}
