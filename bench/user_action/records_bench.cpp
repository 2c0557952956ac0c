// A record's write through tavi_ua against one plain appended write of the same line, and a post
// of 10,000 records by the upload stand-in against a plain copy of the same bytes, measured side
// by side in a private machine root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "../bench_support.h"
#include "tavi_ua.h"
#include "tavi_user_act.h"
#include "winport/fs.h"

namespace {

constexpr int kBatch = 200;
constexpr int kPosted = 10000;
const char* const kText = "C:\\Program Files\\TAVI\\tool.exe";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string common() { return winport::special_folder(CSIDL_COMMON_APPDATA); }
std::string records() { return common() + "/Tuaa/acts/actions_v2.txt"; }

// The line tavi_ua writes for the benchmark's record, with a fixed time.
std::string sample_line(int i) {
  return "3,18,2026-01-01 10:20:30,0,null," + std::string(kText) + "," + std::to_string(i) + ",0\r\n";
}

bool append(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

// One record per call (a run-tool record: no switch, the caller's client), against one opened,
// appended and closed write of a line as long.
void BM_RecordWriteVsAppend(benchmark::State& state) {
  bench::private_root root;
  if (!root.made() || !winport::make_dirs(common() + "/Tuaa/acts")) {
    state.SkipWithError("no machine root");
    return;
  }
  const std::string plain = common() + "/plain.txt";
  double record_seconds = 0, plain_seconds = 0;
  int64_t lines = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i)
      if (tvua_add_run_downtool_action(3, kText, static_cast<unsigned>(i), 0, 0, nullptr) != 0) {
        state.SkipWithError("report failed");
        return;
      }
    const double t = seconds_since(start);
    record_seconds += t;
    state.SetIterationTime(t);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) append(plain, sample_line(i));
    plain_seconds += seconds_since(start);
    lines += kBatch;
    state.PauseTiming();
    ::truncate(records().c_str(), 0);
    ::truncate(plain.c_str(), 0);
    state.ResumeTiming();
  }
  state.counters["record_us"] = lines ? record_seconds / lines * 1e6 : 0;
  state.counters["append_us"] = lines ? plain_seconds / lines * 1e6 : 0;
  state.counters["record_to_append_ratio"] = plain_seconds > 0 ? record_seconds / plain_seconds : 0;
}

// A post of 10,000 records, against reading the same bytes and appending them to another file.
void BM_PostVsCopy(benchmark::State& state) {
  bench::private_root root;
  if (!root.made() || !winport::make_dirs(common() + "/Tuaa/acts") || !winport::make_dirs(common() + "/Tuaa/uploaded")) {
    state.SkipWithError("no machine root");
    return;
  }
  std::string batch;
  for (int i = 0; i < kPosted; ++i) batch += sample_line(i);
  const std::string copy_from = common() + "/copy_from.txt", copy_to = common() + "/copy_to.txt";
  double post_seconds = 0, copy_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ::truncate(records().c_str(), 0);
    append(records(), batch);
    ::unlink((common() + "/Tuaa/uploaded/actions.txt").c_str());
    ::truncate(copy_to.c_str(), 0);
    append(copy_from, batch);
    state.ResumeTiming();

    auto start = std::chrono::steady_clock::now();
    if (ua_post_action() != 0) {
      state.SkipWithError("post failed");
      return;
    }
    const double t = seconds_since(start);
    post_seconds += t;
    state.SetIterationTime(t);

    start = std::chrono::steady_clock::now();
    const int in = ::open(copy_from.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes(batch.size(), '\0');
    const bool read_ok = in >= 0 && ::read(in, &bytes[0], bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (in >= 0) ::close(in);
    const bool ok = read_ok && append(copy_to, bytes) && ::truncate(copy_from.c_str(), 0) == 0;
    copy_seconds += seconds_since(start);
    if (!ok) {
      state.SkipWithError("copy failed");
      return;
    }
  }
  state.counters["post_ms"] = state.iterations() ? post_seconds / state.iterations() * 1e3 : 0;
  state.counters["copy_ms"] = state.iterations() ? copy_seconds / state.iterations() * 1e3 : 0;
  state.counters["post_to_copy_ratio"] = copy_seconds > 0 ? post_seconds / copy_seconds : 0;
}

BENCHMARK(BM_RecordWriteVsAppend)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostVsCopy)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
