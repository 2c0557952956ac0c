// Lines per second of a logger file channel against a plain fprintf loop, measured side by side.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "velora/xlog.h"

namespace {

// Lines written by each side per timed stretch.
constexpr int kBatch = 500;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// range(0): 0 file opened per line (the default), 1 file kept open.
void BM_FileChannelVsFprintf(benchmark::State& state) {
  char tmpl[] = "/tmp/velora-log-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string dir = tmpl;
  const std::string log_path = dir + "/channel.log";
  const std::string plain_path = dir + "/plain.log";
  const bool keep_open = state.range(0) == 1;

  // The logger is closed, given its file and open mode for channel 0, and only then initialised,
  // so each argument's run starts with its own settings.
  xlog_close();
  xlog_set_file(0, log_path.c_str());
  xlog_set_keep_open(0, keep_open);
  xlog_init();
  // The plain file stays open for the whole run and appends, so the baseline never pays for an
  // open.
  FILE* plain = std::fopen(plain_path.c_str(), "a+");

  double log_seconds = 0, plain_seconds = 0;
  int64_t lines = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i)
      XLOG_ERROR("request %d failed with code %lld: %s\n", i, 0x80090016LL, "NTE_BAD_KEYSET");
    double t = seconds_since(start);
    log_seconds += t;
    state.SetIterationTime(t);

    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i)
      std::fprintf(plain, "[ERR][2024-05-01 10:20:30][log_bench.cpp][%d]request %d failed with code %lld: %s\n", 42, i,
                   0x80090016LL, "NTE_BAD_KEYSET");
    // The flush is inside the timed part so that fprintf's buffered lines reach the file, as the
    // logger's lines do.
    std::fflush(plain);
    plain_seconds += seconds_since(start);
    lines += kBatch;
  }
  std::fclose(plain);
  // Both writers are closed before the directory is removed.
  xlog_close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  double log_rate = log_seconds > 0 ? lines / log_seconds : 0;
  double plain_rate = plain_seconds > 0 ? lines / plain_seconds : 0;
  state.counters["log_lines_per_s"] = log_rate;
  state.counters["fprintf_lines_per_s"] = plain_rate;
  // A ratio above 1 means the logger wrote more lines per second than fprintf.
  state.counters["log_to_fprintf_ratio"] = plain_rate > 0 ? log_rate / plain_rate : 0;
  state.SetItemsProcessed(lines);
}

// Arg 0 opens the file for each line and Arg 1 keeps it open.
BENCHMARK(BM_FileChannelVsFprintf)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
