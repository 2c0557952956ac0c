// A record's write through tavi_ua against one plain appended write of the same line, by root and by
// another user (nobody) in its own record file; a post of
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
#include <string>
#include <thread>

#include "../bench_support.h"
#include "tavi_ua.h"
#include "tavi_user_act.h"
#include "upload.h"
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
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !nobody) {
    state.SkipWithError("needs root and a nobody account");
    return;
  }
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  bench::private_root root;
  const std::string profile = winport::root() + "/Users/nobody";
  const std::string own = profile + "/AppData/Local/VirtualStore/ProgramData/Tuaa/acts";
  if (!root.made() || !winport::make_dirs(common() + "/Tuaa/uploaded", 0700) || !winport::make_dirs(own, 0700)) {
    state.SkipWithError("no machine root");
    return;
  }
  // The root and its folders opened to nobody; nobody's profile, as its logon makes it.
  ::chmod(winport::root().c_str(), 0755);
  ::chmod(common().c_str(), 0755);
  for (std::string f = own; f.size() >= profile.size(); f = f.substr(0, f.rfind('/'))) ::chown(f.c_str(), uid, gid);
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
    int times[2];
    if (::pipe(times) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    state.ResumeTiming();

    const pid_t post = ::fork();
    if (post == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      const auto start = std::chrono::steady_clock::now();
      const int rc = ua_post_action();
      const double t = seconds_since(start);
      (void)!::write(times[1], &t, sizeof t);
      ::_exit(rc == 0 ? 0 : 1);
    }
    ::close(times[1]);
    double t = -1;
    int status = 0;
    const bool ok = post > 0 && ::read(times[0], &t, sizeof t) == sizeof t && ::waitpid(post, &status, 0) == post &&
                    WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ::close(times[0]);
    if (!ok) {
      state.SkipWithError("post failed");
      break;
    }
    post_seconds += t;
    state.SetIterationTime(t);
    const double c = copy_seconds(copy_from, copy_to, batch.size());
    if (c < 0) {
      state.SkipWithError("copy failed");
      break;
    }
    copy_total += c;
  }
  ::kill(serving, SIGTERM);
  ::waitpid(serving, nullptr, 0);
  state.counters["post_ms"] = state.iterations() ? post_seconds / state.iterations() * 1e3 : 0;
  state.counters["copy_ms"] = state.iterations() ? copy_total / state.iterations() * 1e3 : 0;
  state.counters["post_to_copy_ratio"] = copy_total > 0 ? post_seconds / copy_total : 0;
}

// nobody's record per call, written to its own record file below its profile (as a standard user's
// reports are), timed in nobody's process against the same plain appends there; beside root's above.
void BM_UserRecordWriteVsAppend(benchmark::State& state) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !nobody) {
    state.SkipWithError("needs root and a nobody account");
    return;
  }
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  bench::private_root root;
  const std::string profile = winport::root() + "/Users/nobody";
  if (!root.made() || !winport::make_dirs(common() + "/Tuaa/acts") || !winport::make_dirs(profile, 0700)) {
    state.SkipWithError("no machine root");
    return;
  }
  ::chmod(winport::root().c_str(), 0755);
  ::chmod(common().c_str(), 0755);
  ::chown(profile.c_str(), uid, gid);
  const std::string own = profile + "/AppData/Local/VirtualStore/ProgramData/Tuaa/acts/actions_v2.txt";
  const std::string plain = profile + "/plain.txt";
  double record_seconds = 0, plain_seconds = 0;
  int64_t lines = 0;
  for (auto _ : state) {
    int times[2];
    if (::pipe(times) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      double t[2] = {-1, -1};
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kBatch; ++i)
        if (tvua_add_run_downtool_action(3, kText, static_cast<unsigned>(i), 0, 0, nullptr) != 0) ::_exit(1);
      t[0] = seconds_since(start);
      start = std::chrono::steady_clock::now();
      for (int i = 0; i < kBatch; ++i) append(plain, sample_line(i));
      t[1] = seconds_since(start);
      (void)!::truncate(own.c_str(), 0);
      (void)!::truncate(plain.c_str(), 0);
      (void)!::write(times[1], t, sizeof t);
      ::_exit(0);
    }
    ::close(times[1]);
    double t[2] = {-1, -1};
    int status = 0;
    const bool ok = child > 0 && ::read(times[0], t, sizeof t) == sizeof t && ::waitpid(child, &status, 0) == child &&
                    WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ::close(times[0]);
    if (!ok) {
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

BENCHMARK(BM_RecordWriteVsAppend)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UserRecordWriteVsAppend)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostVsCopy)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UserPostThroughServerVsCopy)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
