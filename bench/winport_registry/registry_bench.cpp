// The machine hive (HKLM), next to raw SQLite on a private database with the hive's settings (WAL,
// synchronous=NORMAL, one transaction per call), measured in the same run in alternating blocks.
//
// Root's calls, in this process:
//   BM_RootWrite    RegSetValueExW of a REG_DWORD under HKLM, next to a raw upsert of one row
//   BM_RootRead     RegQueryValueExW of it, next to a raw select of one row
// Another user's calls, in a process of "nobody" on the same machine root, whose object server runs
// (as on a machine with a logged-on user: it serves other users' reads of the machine hive):
//   BM_OtherUserRead            its reads of root's value while nothing is written (from 200 ms after
//                               root's last write on), next to its raw reads of a private database of
//                               its own
//   BM_OtherUserReadAfterWrite  its first read after each write of root's (it must see the value
//                               just written), next to its raw read right after a raw write of its own;
//                               /filled:1 with the hive first filled with as many keys and values as
//                               an installed machine's (110 keys, 133 values)
//   BM_OtherUserFirstRead       a new process's first read of root's value (opening the key
//                               included), next to a new process's first raw read of a small
//                               database; /frames:900 with about that many frames in the hive's
//                               log (a reader that takes its copy itself lays them), /frames:2 with
//                               a short log
//   BM_OtherUserReadDuringCommits  its reads of root's value while another connection of root's
//                               (SQLite's C API alone, as a tool's: it marks no commit of its own)
//                               commits to the hive every 2 ms, next to its raw reads of its own
//                               database while a connection of root's commits to that one at the
//                               same pace; /fresh:0 by the process that keeps reading, /fresh:1 a
//                               new process's first read (as BM_OtherUserFirstRead)
// Counters: raw_us and reg_us, one call of either kind; x_raw, the median over the pairs of blocks
// of registry time / raw time (a busy machine slows some blocks many times over; the median is not
// moved by them).
#include <benchmark/benchmark.h>
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.h"
#include "winport/object_server.h"
#include "winport/registry.h"

namespace {

constexpr int kBlocks = 20;
constexpr int kPerBlock = 200;
constexpr int kAfterWritePerBlock = 25;
const wchar_t kKey[] = L"SOFTWARE\\WpBench";

double now_ns() {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A private database with the hive's settings and a table of its values' shape.
class raw_db {
 public:
  explicit raw_db(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      return;
    sqlite3_busy_timeout(db_, 15000);
    ok_ = exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=NORMAL") &&
          exec("CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
               " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID") &&
          sqlite3_prepare_v2(db_,
                             "INSERT INTO vals(key, name, fold, type, data) VALUES(1, 'Value', 'VALUE', 4, ?)"
                             " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data",
                             -1, &put_, nullptr) == SQLITE_OK &&
          sqlite3_prepare_v2(db_, "SELECT type, data FROM vals WHERE key = 1 AND fold = 'VALUE'", -1, &get_,
                             nullptr) == SQLITE_OK &&
          write(0);
  }
  ~raw_db() {
    sqlite3_finalize(put_);
    sqlite3_finalize(get_);
    sqlite3_close_v2(db_);
  }
  bool ok() const { return ok_; }
  bool write(DWORD v) {
    if (!exec("BEGIN IMMEDIATE")) return false;
    sqlite3_bind_blob(put_, 1, &v, sizeof v, SQLITE_TRANSIENT);
    bool done = sqlite3_step(put_) == SQLITE_DONE;
    sqlite3_reset(put_);
    return exec(done ? "COMMIT" : "ROLLBACK") && done;
  }
  bool read(DWORD& v) {
    if (!exec("BEGIN")) return false;
    bool row = sqlite3_step(get_) == SQLITE_ROW && sqlite3_column_bytes(get_, 1) == sizeof v;
    if (row) std::memcpy(&v, sqlite3_column_blob(get_, 1), sizeof v);
    sqlite3_reset(get_);
    return exec("COMMIT") && row;
  }

 private:
  bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  bool ok_ = false;
};

bool reg_write(DWORD v) {
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr)) return false;
  LONG rc = RegSetValueExW(k, L"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS;
}

// One open key, as a program keeps it between calls.
HKEY g_key = nullptr;

bool reg_set(DWORD v) {
  return RegSetValueExW(g_key, L"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v) == ERROR_SUCCESS;
}

bool reg_get(HKEY k, DWORD& v) {
  DWORD type = 0, size = sizeof v;
  return RegQueryValueExW(k, L"Value", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) == ERROR_SUCCESS &&
         type == REG_DWORD && size == sizeof v;
}

std::string g_raw_dir;
// nobody's folder, where the reader keeps its raw database (nobody.db).
std::string g_nobody_dir;

// The time of `calls` calls of `op` in ns; negative when one failed.
template <class Op>
double timed(int calls, Op op) {
  const double t0 = now_ns();
  for (int k = 0; k < calls; ++k)
    if (!op()) return -1;
  return now_ns() - t0;
}

// The sum of `calls` times in ns that `one` gives; negative when one of them is (a call failed).
template <class One>
double summed(int calls, One one) {
  double ns = 0;
  for (int k = 0; k < calls; ++k) {
    const double t = one();
    if (t < 0) return -1;
    ns += t;
  }
  return ns;
}

// kBlocks pairs of blocks of `calls` calls each, a raw block then a registry block (each gives its
// time in ns, negative when a call failed), and the counters over them.
template <class Raw, class Reg>
void alternate(benchmark::State& state, int calls, Raw raw_block, Reg reg_block) {
  std::vector<double> ratios;
  double raw_ns = 0, reg_ns = 0;
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b) {
      const double raw = raw_block(), reg = raw < 0 ? 0 : reg_block();
      if (raw < 0 || reg < 0) return state.SkipWithError(raw < 0 ? "a raw call failed" : "a registry call failed");
      raw_ns += raw;
      reg_ns += reg;
      ratios.push_back(reg / raw);
    }
  }
  const double n = double(kBlocks) * calls * double(state.iterations());
  state.counters["raw_us"] = raw_ns / n / 1000;
  state.counters["reg_us"] = reg_ns / n / 1000;
  state.counters["x_raw"] = median(ratios);
}

void BM_RootWrite(benchmark::State& state) {
  raw_db raw(g_raw_dir + "/root.db");
  if (!raw.ok() || !g_key) return state.SkipWithError("no database");
  DWORD v = 0;
  alternate(
      state, kPerBlock, [&] { return timed(kPerBlock, [&] { return raw.write(++v); }); },
      [&] { return timed(kPerBlock, [&] { return reg_set(++v); }); });
}

BENCHMARK(BM_RootWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RootRead(benchmark::State& state) {
  raw_db raw(g_raw_dir + "/root.db");
  if (!raw.ok() || !g_key || !reg_set(7)) return state.SkipWithError("no database");
  DWORD v = 0;
  alternate(
      state, kPerBlock, [&] { return timed(kPerBlock, [&] { return raw.read(v); }); },
      [&] { return timed(kPerBlock, [&] { return reg_get(g_key, v) && v == 7; }); });
}

BENCHMARK(BM_RootRead)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- another user's reads ----

// What the reader is asked, and its answer.
struct order {
  char op;         // 'r' raw reads, 'g' registry reads (`count` of them, `value` expected),
                   // 'w' a raw write then a timed raw read, 'q' the end
  DWORD value;
  int count;
};
struct answer {
  double ns;  // the timed calls, in all
  int ok;
};

bool become_nobody() {
  const passwd* pw = ::getpwnam("nobody");
  return pw && ::setgroups(0, nullptr) == 0 && ::setgid(pw->pw_gid) == 0 && ::setuid(pw->pw_uid) == 0;
}

// As nobody: answers orders from `in` on `out` until told to end.
[[noreturn]] void run_reader(int in, int out) {
  bench::pin_to_cpu(1);
  if (!become_nobody()) ::_exit(2);
  const std::string dir = g_nobody_dir;
  int rc = 0;
  {
    raw_db raw(dir + "/nobody.db");
    HKEY k = nullptr;
    if (!raw.ok() || RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k) != ERROR_SUCCESS) rc = 4;
    order o{};
    while (!rc && ::read(in, &o, sizeof o) == sizeof o && o.op != 'q') {
      answer a{0, 1};
      DWORD v = 0, w = o.value;
      double t0 = now_ns();
      if (o.op == 'r') {
        for (int i = 0; i < o.count && a.ok; ++i) a.ok = raw.read(v);
      } else if (o.op == 'g') {
        for (int i = 0; i < o.count && a.ok; ++i) a.ok = reg_get(k, v) && v == o.value;
      } else {
        a.ok = raw.write(w);
        t0 = now_ns();
        a.ok = a.ok && raw.read(v) && v == w;
      }
      a.ns = now_ns() - t0;
      if (::write(out, &a, sizeof a) != sizeof a) rc = 5;
    }
    if (k) RegCloseKey(k);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  ::_exit(rc);
}

int g_to_reader = -1, g_from_reader = -1;
pid_t g_reader = -1;

// The time the reader gave for an order, negative when it failed.
double ask(char op, DWORD value, int count) {
  order o{op, value, count};
  answer a{};
  if (::write(g_to_reader, &o, sizeof o) != sizeof o || ::read(g_from_reader, &a, sizeof a) != sizeof a || !a.ok)
    return -1;
  return a.ns;
}

void BM_OtherUserRead(benchmark::State& state) {
  if (g_reader < 0 || !reg_set(11) || ask('g', 11, 1) < 0) return state.SkipWithError("needs root and a nobody account");
  // Past the file system's timestamp granularity: nothing counts as just written.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  alternate(
      state, kPerBlock, [] { return ask('r', 0, kPerBlock); }, [] { return ask('g', 11, kPerBlock); });
}

BENCHMARK(BM_OtherUserRead)->Iterations(1)->Unit(benchmark::kMillisecond);

// The keys and values the installer lays out in the machine hive (text of about 30 characters
// mostly, numbers the rest): `times` installed machines' worth in all, in keys of their own.
bool fill_hive(int times) {
  static int filled = 0;
  const std::wstring text(32, L'x');
  for (; filled < times; ++filled) {
    for (int i = 0; i < 110; ++i) {
      HKEY k = nullptr;
      const std::wstring path = L"SOFTWARE\\WpBenchFill\\" + std::to_wstring(filled) + L"-" + std::to_wstring(i);
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr))
        return false;
      DWORD flags = DWORD(i);
      LONG rc = RegSetValueExW(k, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                               DWORD((text.size() + 1) * sizeof(wchar_t)));
      if (!rc && i < 23)
        rc = RegSetValueExW(k, L"Flags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags), sizeof flags);
      RegCloseKey(k);
      if (rc) return false;
    }
  }
  return true;
}

void BM_OtherUserReadAfterWrite(benchmark::State& state) {
  if (g_reader < 0) return state.SkipWithError("needs root and a nobody account");
  DWORD v = 100;
  // The reader catches up with the filling before the blocks.
  if (!fill_hive(int(state.range(0))) || !reg_set(v) || ask('g', v, 1) < 0)
    return state.SkipWithError("could not fill the hive");
  // Each raw read follows a raw write of the reader's own; each registry read a write of root's.
  auto block = [&](bool reg) {
    return summed(kAfterWritePerBlock, [&] {
      ++v;
      return reg ? (reg_set(v) ? ask('g', v, 1) : -1) : ask('w', v, 1);
    });
  };
  alternate(
      state, kAfterWritePerBlock, [&] { return block(false); }, [&] { return block(true); });
}

BENCHMARK(BM_OtherUserReadAfterWrite)->ArgName("filled")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// A small database any user may read (no WAL: a reader needs no -shm), for new processes' raw reads.
std::string g_shared_raw;

// The time in ns a new process of nobody's takes for its first read: of root's value through the
// registry (`reg`, to be `expect`), or raw, of the database `raw` (the shared small one unless
// named); negative when it failed.
double first_read_in_new_process(bool reg, DWORD expect, const std::string& raw = g_shared_raw) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    bench::pin_to_cpu(1);
    double ns = -1;
    if (become_nobody()) {
      DWORD v = 0;
      const double t0 = now_ns();
      bool ok = false;
      if (reg) {
        HKEY k = nullptr;
        ok = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k) == ERROR_SUCCESS && reg_get(k, v) && v == expect;
        if (k) RegCloseKey(k);
      } else {
        sqlite3* db = nullptr;
        sqlite3_stmt* get = nullptr;
        ok = sqlite3_open_v2(raw.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
             sqlite3_prepare_v2(db, "SELECT data FROM vals WHERE key = 1 AND fold = 'VALUE'", -1, &get, nullptr) ==
                 SQLITE_OK &&
             sqlite3_step(get) == SQLITE_ROW;
        sqlite3_finalize(get);
        sqlite3_close(db);
      }
      if (ok) ns = now_ns() - t0;
    }
    (void)!::write(p[1], &ns, sizeof ns);
    ::_exit(0);
  }
  ::close(p[1]);
  double ns = -1;
  if (pid < 0 || ::read(p[0], &ns, sizeof ns) != sizeof ns) ns = -1;
  ::close(p[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return ns;
}

// The hive's log started again, then about `frames` frames of root's writes in it.
bool log_of(int frames, DWORD& v) {
  sqlite3* db = nullptr;
  const bool truncated =
      sqlite3_open_v2((winport::root() + "/registry/machine.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
          SQLITE_OK &&
      sqlite3_busy_timeout(db, 15000) == SQLITE_OK &&
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  // A value's write gives two frames: its key's page and its value's.
  for (int i = 0; truncated && i < frames / 2; ++i)
    if (!reg_set(++v)) return false;
  return truncated;
}

void BM_OtherUserFirstRead(benchmark::State& state) {
  DWORD v = 1000;
  if (g_reader < 0 || g_shared_raw.empty() || !log_of(int(state.range(0)), v))
    return state.SkipWithError("needs root and a nobody account");
  constexpr int kPerBlockNew = 5;
  auto block = [&](bool reg) { return summed(kPerBlockNew, [&] { return first_read_in_new_process(reg, v); }); };
  alternate(
      state, kPerBlockNew, [&] { return block(false); }, [&] { return block(true); });
}

BENCHMARK(BM_OtherUserFirstRead)->ArgName("frames")->Arg(2)->Arg(900)->Iterations(1)->Unit(benchmark::kMillisecond);

// Another connection to the database at `path` (SQLite's C API alone, synchronous=NORMAL), on a
// thread of its own: sets the value "Churn" to a new number every kCommitPaceUs until it goes.
class committer {
 public:
  static constexpr long kCommitPaceUs = 2000;
  explicit committer(const std::string& path) : path_(path), thread_([this] { run(); }) {}
  ~committer() {
    stop_ = true;
    thread_.join();
  }
  committer(const committer&) = delete;
  committer& operator=(const committer&) = delete;
  // Whether it commits (true once it has twice), or failed.
  bool committing() {
    while (commits_ < 2 && !failed_) std::this_thread::yield();
    return !failed_;
  }
  bool failed() const { return failed_; }

 private:
  void run() {
    bench::pin_to_cpu(2);
    sqlite3* db = nullptr;
    sqlite3_stmt* put = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(db, 15000) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "UPDATE vals SET data = ?1 WHERE fold = 'CHURN'", -1, &put, nullptr) != SQLITE_OK)
      failed_ = true;
    timespec next;
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    for (DWORD v = 0; !failed_ && !stop_;) {
      ++v;
      sqlite3_bind_blob(put, 1, &v, sizeof v, SQLITE_TRANSIENT);
      if (sqlite3_step(put) != SQLITE_DONE || sqlite3_changes(db) != 1) failed_ = true;
      sqlite3_reset(put);
      ++commits_;
      next.tv_nsec += kCommitPaceUs * 1000;
      if (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        ++next.tv_sec;
      }
      ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    sqlite3_finalize(put);
    sqlite3_close(db);
  }

  std::string path_;
  std::atomic<bool> stop_{false}, failed_{false};
  std::atomic<long> commits_{0};
  std::thread thread_;
};

// The value "Churn" the committers set: under root's key in the hive, and in nobody's database.
bool churn_rows() {
  const DWORD v = 0;
  sqlite3* db = nullptr;
  const bool raw =
      sqlite3_open_v2((g_nobody_dir + "/nobody.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_busy_timeout(db, 15000) == SQLITE_OK &&
      sqlite3_exec(db, "INSERT OR IGNORE INTO vals(key, name, fold, type, data) VALUES(1, 'Churn', 'CHURN', 4, x'00000000')",
                   nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return raw && RegSetValueExW(g_key, L"Churn", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v) == ERROR_SUCCESS;
}

void BM_OtherUserReadDuringCommits(benchmark::State& state) {
  const bool fresh = state.range(0) != 0;
  // The reader has made its database; nobody's new processes read it where it is.
  if (g_reader < 0 || !reg_set(21) || ask('g', 21, 1) < 0 || !churn_rows())
    return state.SkipWithError("needs root and a nobody account");
  const std::string hive = winport::root() + "/registry/machine.db", own = g_nobody_dir + "/nobody.db";
  constexpr int kPerBlockNew = 5;
  const int calls = fresh ? kPerBlockNew : kPerBlock;
  // Each block with the other connection committing to the database it reads, from its second
  // commit on.
  auto block = [&](bool reg) {
    committer other(reg ? hive : own);
    if (!other.committing()) return -1.0;
    const double ns = fresh ? summed(kPerBlockNew, [&] { return first_read_in_new_process(reg, 21, own); })
                            : ask(reg ? 'g' : 'r', 21, kPerBlock);
    return other.failed() ? -1.0 : ns;
  };
  alternate(
      state, calls, [&] { return block(false); }, [&] { return block(true); });
}

BENCHMARK(BM_OtherUserReadDuringCommits)->ArgName("fresh")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Flags first: --help ends the program here, before anything is made or started.
  benchmark::Initialize(&argc, argv);
  bench::pin_to_cpu(0);
  bench::private_root root;
  if (!root.made()) return 1;
  // Another user reads the machine hive: the root must be open to it.
  ::chmod(root.path().c_str(), 0755);
  g_raw_dir = root.path() + "/raw";
  ::mkdir(g_raw_dir.c_str(), 0700);
  g_nobody_dir = root.path() + "/raw-nobody";
  ::mkdir(g_nobody_dir.c_str(), 0700);
  if (const passwd* pw = ::getpwnam("nobody")) (void)!::chown(g_nobody_dir.c_str(), pw->pw_uid, pw->pw_gid);
  const std::string shared_dir = root.path() + "/raw-shared";
  ::mkdir(shared_dir.c_str(), 0755);
  const bool small_made = raw_db(shared_dir + "/small.db").ok();
  sqlite3* small = nullptr;
  if (small_made && sqlite3_open((shared_dir + "/small.db").c_str(), &small) == SQLITE_OK &&
      sqlite3_exec(small, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) == SQLITE_OK &&
      ::chmod((shared_dir + "/small.db").c_str(), 0644) == 0)
    g_shared_raw = shared_dir + "/small.db";
  sqlite3_close(small);
  if ((::geteuid() == 0 && !winport::start_object_server()) || !reg_write(0) ||
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &g_key) != ERROR_SUCCESS)
    return 1;
  int to[2], from[2];
  if (::geteuid() == 0 && ::getpwnam("nobody") && ::pipe(to) == 0 && ::pipe(from) == 0) {
    g_reader = ::fork();
    if (g_reader == 0) {
      ::close(to[1]);
      ::close(from[0]);
      run_reader(to[0], from[1]);
    }
    ::close(to[0]);
    ::close(from[1]);
    g_to_reader = to[1];
    g_from_reader = from[0];
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  int rc = 0;
  if (g_reader > 0) {
    order q{'q', 0, 0};
    int status = 0;
    if (::write(g_to_reader, &q, sizeof q) != sizeof q) rc = 1;
    ::waitpid(g_reader, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  }
  RegCloseKey(g_key);
  return rc;
}
