// A settings store's set of one key against a plain replacement of the same file (its bytes written
// to a new file, synced and renamed into place), and a store's load against a plain read of the
// file (also beside another program setting the file in a loop), for the INI and the JSON store,
// measured side by side in a private machine root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../bench_support.h"
#include "velora/xconfig.h"
#include "velora/xconfig_ini.h"
#include "winport/fs.h"
#include "winport/text.h"

namespace {

constexpr int kBatch = 100;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The machine's settings files as the installer and the programs leave them.
const char kIni[] =
    "[main]\r\nport = 6001\r\nlog_level = 2\r\nmax_body_mib = 16\r\nconnect_timeout_s = 10\r\n"
    "request_timeout_ms = 30000\r\n";
const char kJson[] =
    "{\r\n   \"TaviCertManager\" : {\r\n      \"auto_run_certmanager\" : true,\r\n      \"auto_run_message\" : true,\r\n"
    "      \"auto_update\" : true,\r\n      \"crl_public_ca1\" : \"http://crl.example.test/ca1.crl\",\r\n"
    "      \"crl_rsa1024\" : \"http://crl.example.test/rsa1024.crl\",\r\n      \"has_cert_show\" : false,\r\n"
    "      \"info_system_endpoint\" : \"https://info.example.test/api\",\r\n      \"log_level\" : 2,\r\n"
    "      \"static_endpoint\" : \"https://static.example.test/\",\r\n"
    "      \"stamp_server_url\" : \"https://stamp.example.test/\"\r\n   }\r\n}\r\n";

struct settings_file {
  bool ini;
  std::string path, text;
  explicit settings_file(bool is_ini) : ini(is_ini) {
    const std::string dir = winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/config";
    winport::make_dirs(dir, 0755);
    path = dir + (ini ? "/tavi_api_adapter.ini" : "/cert_manager.json");
    text = ini ? kIni : kJson;
    replace(path, text);
  }
  std::shared_ptr<xconfig> open() const {
    auto store = ini ? xconfig_create_ini() : xconfig_create();
    const bool set = ini ? store->set_path(path, "") : store->set_path(winport::utf8_to_wide(path));
    return set && store->load() ? store : nullptr;
  }
  const char* section() const { return ini ? "main" : "TaviCertManager"; }

  // A plain replacement: the bytes to a new file beside it, synced, renamed into place.
  static bool replace(const std::string& path, const std::string& bytes) {
    const std::string temp = path + ".plain";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok && ::rename(temp.c_str(), path.c_str()) == 0;
  }
  // A plain read of the whole file.
  static bool read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    }
    ::close(fd);
    return n == 0;
  }
};

// range(0): 0 the INI store, 1 the JSON store. A set of one key of root's file (the machine's
// level), against a plain replacement of a copy of the file.
void BM_SetVsReplace(benchmark::State& state) {
  bench::private_root root;
  if (!root.made()) {
    state.SkipWithError("no machine root");
    return;
  }
  const settings_file f(state.range(0) == 0);
  auto store = f.open();
  if (!store) {
    state.SkipWithError("the store does not load");
    return;
  }
  const std::string plain = f.path + ".copy";
  double set_seconds = 0, replace_seconds = 0;
  int64_t sets = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i)
      if (!store->set_int(f.section(), "log_level", nullptr, i % 5)) {
        state.SkipWithError("set failed");
        return;
      }
    const double t = seconds_since(start);
    set_seconds += t;
    state.SetIterationTime(t);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) settings_file::replace(plain, f.text);
    replace_seconds += seconds_since(start);
    sets += kBatch;
  }
  state.counters["set_us"] = sets ? set_seconds / sets * 1e6 : 0;
  state.counters["replace_us"] = sets ? replace_seconds / sets * 1e6 : 0;
  state.counters["set_to_replace_ratio"] = replace_seconds > 0 ? set_seconds / replace_seconds : 0;
}

// Loads of a program's store (made and loaded), timed, against plain reads of the file in the
// same run, alternating in batches. False when a load failed (the state says so).
bool loads_against_reads(benchmark::State& state, const settings_file& f) {
  double load_seconds = 0, read_seconds = 0;
  int64_t loads = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i)
      if (!f.open()) {
        state.SkipWithError("load failed");
        return false;
      }
    const double t = seconds_since(start);
    load_seconds += t;
    state.SetIterationTime(t);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) settings_file::read(f.path);
    read_seconds += seconds_since(start);
    loads += kBatch;
  }
  state.counters["load_us"] = loads ? load_seconds / loads * 1e6 : 0;
  state.counters["read_us"] = loads ? read_seconds / loads * 1e6 : 0;
  state.counters["load_to_read_ratio"] = read_seconds > 0 ? load_seconds / read_seconds : 0;
  return true;
}

// range(0): 0 the INI store, 1 the JSON store. A program's store made and loaded, against a plain
// read of the file.
void BM_LoadVsRead(benchmark::State& state) {
  bench::private_root root;
  if (!root.made()) {
    state.SkipWithError("no machine root");
    return;
  }
  loads_against_reads(state, settings_file(state.range(0) == 0));
}

// range(0): 0 the INI store, 1 the JSON store. A program's store made and loaded while another
// program (a thread with a store of its own) sets a key of the same file in a loop, against a plain
// read of the file in the same run.
void BM_LoadBesideSetter(benchmark::State& state) {
  bench::private_root root;
  if (!root.made()) {
    state.SkipWithError("no machine root");
    return;
  }
  const settings_file f(state.range(0) == 0);
  auto setter_store = f.open();
  if (!setter_store) {
    state.SkipWithError("the store does not load");
    return;
  }
  std::atomic<bool> stop(false);
  std::atomic<int64_t> sets(0);
  std::thread setter([&] {
    for (int i = 0; !stop.load(); ++i)
      if (setter_store->set_int(f.section(), "log_level", nullptr, i % 5)) sets.fetch_add(1);
  });
  const bool loaded = loads_against_reads(state, f);
  stop = true;
  setter.join();
  if (loaded) state.counters["setter_sets"] = static_cast<double>(sets.load());
}

BENCHMARK(BM_SetVsReplace)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadVsRead)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBesideSetter)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
