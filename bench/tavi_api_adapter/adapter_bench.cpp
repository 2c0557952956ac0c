// One SAF_GetVersion through the proxy library, next to the bare exchange of the same two frames
// over a loopback socket measured in the same run: what the codec, the call channel and the lock
// add to one round trip.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "../bench_support.h"
#include "saf_api.h"
#include "version_peer.h"
#include "winport/fs.h"

namespace {

double g_raw_ns = 0;
adapter_bench::VersionPeer* g_service = nullptr;

void BM_RawRoundTrip(benchmark::State& state) { g_raw_ns = adapter_bench::raw_round_trips(state, g_service->port()); }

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
  double ns = adapter_bench::per_iteration_ns(start, state);
  if (g_raw_ns > 0) state.counters["x_raw_round_trip"] = ns / g_raw_ns;
  dlclose(lib);  // closes the connection
}

BENCHMARK(BM_RawRoundTrip);
BENCHMARK(BM_ProxyGetVersion);

}  // namespace

int main(int argc, char** argv) {
  // Flags first: --help ends the program here, before anything is made or started.
  benchmark::Initialize(&argc, argv);
  bench::private_root root;
  if (!root.made()) return 1;
  adapter_bench::VersionPeer service;
  g_service = &service;
  const std::string config = root.path() + "/ProgramData/TAVI/config";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(root.path() + "/ProgramData/TAVI/log");
  std::ofstream(config + "/tavi_api_adapter.ini") << "[main]\nport = " << service.port() << "\n";
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
