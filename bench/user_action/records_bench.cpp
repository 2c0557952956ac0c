// A record's write through tavi_ua against one plain appended write of the same line, by root and by
// another user (nobody) in its own record file; a process's first report with the product's default
// client, by root and by nobody (with root's upload server running); a post of
// 10,000 records by the upload stand-in against a plain copy of the same bytes, by root itself and,
// for another user (nobody), through root's upload server; each measured side by side in a private
// machine root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "../bench_support.h"
#include "tavi_ua.h"
#include "tavi_user_act.h"
#include "upload.h"
#include "winport/fs.h"
#include "winport/registry.h"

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

std::string sample_batch() {
  std::string batch;
  for (int i = 0; i < kPosted; ++i) batch += sample_line(i);
  return batch;
}

bool append(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

// Reading the bytes and appending them to another file: what any post costs at least.
double copy_seconds(const std::string& from, const std::string& to, size_t size) {
  const auto start = std::chrono::steady_clock::now();
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  std::string bytes(size, '\0');
  const bool read_ok = in >= 0 && ::read(in, &bytes[0], bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (in >= 0) ::close(in);
  const bool ok = read_ok && append(to, bytes) && ::truncate(from.c_str(), 0) == 0;
  return ok ? seconds_since(start) : -1;
}

// The upload store emptied, as on a new machine, before a benchmark's posts.
void empty_store() {
  for (const char* f : {"/Tuaa/uploaded/actions.txt", "/Tuaa/uploaded/calls.txt", "/Tuaa/uploaded/state"})
    ::unlink((common() + f).c_str());
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(common() + "/Tuaa/uploaded", ec))
    if (e.is_directory(ec)) std::filesystem::remove_all(e.path(), ec);
}

// The product's default client as the installer records it: "MainSoftName" and its softinfo.dat,
// version 3.1.0.1.
bool set_default_client() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TAVI\\trustPLX", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  const std::wstring name = L"TaviClientAll";
  const bool set = RegSetValueExW(key, L"MainSoftName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                                  static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
  RegCloseKey(key);
  const std::string folder = common() + "/TaviClientAll/softinfo";
  return set && winport::make_dirs(folder, 0755) &&
         append(folder + "/softinfo.dat", "[softinfo]\r\nsoftVersion=3.1.0.1\r\n");
}

// Runs `fn` in a new process of `uid` and `gid` (root: 0) and hands back the two figures it gave.
bool run_as(uid_t uid, gid_t gid, const std::function<bool(double (&t)[2])>& fn, double (&t)[2]) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0))
      ::_exit(2);
    double mine[2] = {-1, -1};
    if (!fn(mine)) ::_exit(1);
    (void)!::write(pipe_fds[1], mine, sizeof mine);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  const bool ok = child > 0 && ::read(pipe_fds[0], t, sizeof t) == sizeof t && ::waitpid(child, &status, 0) == child &&
                  WIFEXITED(status) && WEXITSTATUS(status) == 0;
  ::close(pipe_fds[0]);
  return ok;
}

// Starts root's upload server on the benchmark's machine root; its pid once it listens (0: none).
pid_t start_server() {
  (void)winport::runtime_dir();
  std::error_code ec;
  const std::string server =
      std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string() + "/../bin/tavi_user_act_server";
  ::setenv("WINPORT_ROOT", winport::root().c_str(), 1);
  const pid_t serving = ::fork();
  if (serving == 0) {
    ::execl(server.c_str(), server.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ua_upload::server_listens() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ua_upload::server_listens() ? serving : 0;
}

void stop_server(pid_t serving) {
  if (serving <= 0) return;
  ::kill(serving, SIGTERM);
  ::waitpid(serving, nullptr, 0);
}

// A private machine root opened to nobody, with nobody's profile as its logon makes it and its own
// record folder below it. ready() false (and why) without root or a nobody account.
struct nobody_root {
  nobody_root() {
    const passwd* pw = ::getpwnam("nobody");
    if (::geteuid() != 0 || !pw) {
      why = "needs root and a nobody account";
      return;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    profile = winport::root() + "/Users/nobody";
    acts = profile + "/AppData/Local/VirtualStore/ProgramData/Tuaa/acts";
    if (!root.made() || !winport::make_dirs(common() + "/Tuaa/uploaded", 0700) || !winport::make_dirs(acts, 0700)) {
      why = "no machine root";
      return;
    }
    ::chmod(winport::root().c_str(), 0755);
    ::chmod(common().c_str(), 0755);
    for (std::string f = acts; f.size() >= profile.size(); f = f.substr(0, f.rfind('/'))) ::chown(f.c_str(), uid, gid);
  }
  bool ready() const { return why.empty(); }
  // Runs `fn` as nobody in a process of its own: the two figures it gave, or false.
  bool run(const std::function<bool(double (&t)[2])>& fn, double (&t)[2]) const { return run_as(uid, gid, fn, t); }

  bench::private_root root;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string profile, acts, why;
};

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

// Root's post of 10,000 records from a record file made anew (the upload store keeps what earlier
// posts stored), against reading the same bytes and appending them to another file.
void BM_PostVsCopy(benchmark::State& state) {
  bench::private_root root;
  if (!root.made() || !winport::make_dirs(common() + "/Tuaa/acts") || !winport::make_dirs(common() + "/Tuaa/uploaded")) {
    state.SkipWithError("no machine root");
    return;
  }
  const std::string batch = sample_batch();
  const std::string copy_from = common() + "/copy_from.txt", copy_to = common() + "/copy_to.txt";
  double post_seconds = 0, copy_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Emptied before each post, so that the posts stay within root's share of a day.
    empty_store();
    ::unlink(records().c_str());
    append(records(), batch);
    ::truncate(copy_to.c_str(), 0);
    append(copy_from, batch);
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    if (ua_post_action() != 0) {
      state.SkipWithError("post failed");
      return;
    }
    const double t = seconds_since(start);
    post_seconds += t;
    state.SetIterationTime(t);
    const double c = copy_seconds(copy_from, copy_to, batch.size());
    if (c < 0) {
      state.SkipWithError("copy failed");
      return;
    }
    copy_total += c;
  }
  state.counters["post_ms"] = state.iterations() ? post_seconds / state.iterations() * 1e3 : 0;
  state.counters["copy_ms"] = state.iterations() ? copy_total / state.iterations() * 1e3 : 0;
  state.counters["post_to_copy_ratio"] = copy_total > 0 ? post_seconds / copy_total : 0;
}

// nobody's post of 10,000 records from its own record file (below its profile), through root's
// upload server, timed in the posting process, against the same plain copy.
void BM_UserPostThroughServerVsCopy(benchmark::State& state) {
  nobody_root nobody;
  if (!nobody.ready()) {
    state.SkipWithError(nobody.why.c_str());
    return;
  }
  const uid_t uid = nobody.uid;
  const gid_t gid = nobody.gid;
  const std::string own = nobody.acts;
  const pid_t serving = start_server();
  const std::string batch = sample_batch(), file = own + "/actions_v2.txt";
  const std::string copy_from = common() + "/copy_from.txt", copy_to = common() + "/copy_to.txt";
  double post_seconds = 0, copy_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Emptied before each post, so that the posts stay within the user's share of a day.
    empty_store();
    ::unlink(file.c_str());
    append(file, batch);
    ::chown(file.c_str(), uid, gid);
    ::truncate(copy_to.c_str(), 0);
    append(copy_from, batch);
    state.ResumeTiming();

    double t[2] = {-1, -1};
    if (!nobody.run(
            [](double (&mine)[2]) {
              const auto start = std::chrono::steady_clock::now();
              const int rc = ua_post_action();
              mine[0] = seconds_since(start);
              return rc == 0;
            },
            t)) {
      state.SkipWithError("post failed");
      break;
    }
    post_seconds += t[0];
    state.SetIterationTime(t[0]);
    const double c = copy_seconds(copy_from, copy_to, batch.size());
    if (c < 0) {
      state.SkipWithError("copy failed");
      break;
    }
    copy_total += c;
  }
  stop_server(serving);
  state.counters["post_ms"] = state.iterations() ? post_seconds / state.iterations() * 1e3 : 0;
  state.counters["copy_ms"] = state.iterations() ? copy_total / state.iterations() * 1e3 : 0;
  state.counters["post_to_copy_ratio"] = copy_total > 0 ? post_seconds / copy_total : 0;
}

// nobody's record per call, written to its own record file below its profile (as a standard user's
// reports are), timed in nobody's process against the same plain appends there; beside root's above.
void BM_UserRecordWriteVsAppend(benchmark::State& state) {
  nobody_root nobody;
  if (!nobody.ready()) {
    state.SkipWithError(nobody.why.c_str());
    return;
  }
  const std::string own = nobody.acts + "/actions_v2.txt", plain = nobody.acts + "/plain.txt";
  double record_seconds = 0, plain_seconds = 0;
  int64_t lines = 0;
  for (auto _ : state) {
    double t[2] = {-1, -1};
    if (!nobody.run(
            [&](double (&mine)[2]) {
              // A few untimed first, as the process is new (its pages still shared with the bench's).
              for (int i = 0; i < kBatch / 10; ++i) {
                if (tvua_add_run_downtool_action(3, kText, static_cast<unsigned>(i), 0, 0, nullptr) != 0) return false;
                append(plain, sample_line(i));
              }
              auto start = std::chrono::steady_clock::now();
              for (int i = 0; i < kBatch; ++i)
                if (tvua_add_run_downtool_action(3, kText, static_cast<unsigned>(i), 0, 0, nullptr) != 0) return false;
              mine[0] = seconds_since(start);
              start = std::chrono::steady_clock::now();
              for (int i = 0; i < kBatch; ++i) append(plain, sample_line(i));
              mine[1] = seconds_since(start);
              return ::truncate(own.c_str(), 0) == 0 && ::truncate(plain.c_str(), 0) == 0;
            },
            t)) {
      state.SkipWithError("report failed");
      break;
    }
    record_seconds += t[0];
    plain_seconds += t[1];
    state.SetIterationTime(t[0]);
    lines += kBatch;
  }
  state.counters["record_us"] = lines ? record_seconds / lines * 1e6 : 0;
  state.counters["append_us"] = lines ? plain_seconds / lines * 1e6 : 0;
  state.counters["record_to_append_ratio"] = plain_seconds > 0 ? record_seconds / plain_seconds : 0;
}

// A new process's first report with the product's default client (a run-tool record), by `uid` in
// its own record file, timed in that process against one plain append of a line as long there.
// Root's upload server runs, as root's service does.
void first_default_client_report(benchmark::State& state, uid_t uid, gid_t gid, const std::string& acts) {
  if (!set_default_client() || !winport::make_dirs(common() + "/Tuaa/acts")) {
    state.SkipWithError("no default client");
    return;
  }
  const pid_t serving = start_server();
  const std::string own = acts + "/actions_v2.txt", plain = acts + "/plain.txt";
  double report_seconds = 0, plain_seconds = 0;
  for (auto _ : state) {
    double t[2] = {-1, -1};
    if (!run_as(
            uid, gid,
            [&](double (&mine)[2]) {
              auto start = std::chrono::steady_clock::now();
              if (tvua_add_run_downtool_action(-1, kText, 1, 0, 0, nullptr) != 0) return false;
              mine[0] = seconds_since(start);
              start = std::chrono::steady_clock::now();
              append(plain, sample_line(1));
              mine[1] = seconds_since(start);
              return ::truncate(own.c_str(), 0) == 0 && ::truncate(plain.c_str(), 0) == 0;
            },
            t)) {
      state.SkipWithError("report failed");
      break;
    }
    report_seconds += t[0];
    plain_seconds += t[1];
    state.SetIterationTime(t[0]);
  }
  stop_server(serving);
  state.counters["report_us"] = state.iterations() ? report_seconds / state.iterations() * 1e6 : 0;
  state.counters["append_us"] = state.iterations() ? plain_seconds / state.iterations() * 1e6 : 0;
  state.counters["report_to_append_ratio"] = plain_seconds > 0 ? report_seconds / plain_seconds : 0;
}

void BM_FirstDefaultClientReport(benchmark::State& state) {
  bench::private_root root;
  if (!root.made()) {
    state.SkipWithError("no machine root");
    return;
  }
  first_default_client_report(state, 0, 0, common() + "/Tuaa/acts");
}

void BM_UserFirstDefaultClientReport(benchmark::State& state) {
  nobody_root nobody;
  if (!nobody.ready()) {
    state.SkipWithError(nobody.why.c_str());
    return;
  }
  first_default_client_report(state, nobody.uid, nobody.gid, nobody.acts);
}

BENCHMARK(BM_RecordWriteVsAppend)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UserRecordWriteVsAppend)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstDefaultClientReport)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UserFirstDefaultClientReport)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostVsCopy)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UserPostThroughServerVsCopy)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
