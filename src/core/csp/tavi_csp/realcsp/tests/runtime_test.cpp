// The provider runtime: log line formats, the allocation table's limits and counters (in child
// processes, since the table is the process's), unknown frees, and the device lock across
// processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "realcsp/runtime.h"
#include "winport/fs.h"
#include "winport/handle.h"
#include "winport/sync.h"
#include "winport/testing.h"

namespace {

std::string log_dir() { return winport::drive_path("c:\\tavicsp"); }
std::string core_log() { return winport::drive_path(CSP_LOG_PATH); }

// Runs `fn` with standard output going to a file; returns what it wrote.
template <class F>
std::string stdout_of(F fn) {
  std::string path = winport::root() + "/Temp/stdout." + std::to_string(::getpid());
  std::fflush(stdout);
  int saved = ::dup(1);
  FILE* f = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(f), 1);
  fn();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(f);
  return winport_test::read_file(path);
}

// A counter line of the memory report ("malloc number=...").
unsigned long counter(const std::string& report, const std::string& name) {
  auto at = report.find(name + "=");
  return at == std::string::npos ? ~0ul : std::stoul(report.substr(at + name.size() + 1));
}

// The slots of the report in slot order: "file:line".
std::vector<std::string> slots(const std::string& report) {
  std::vector<std::string> out;
  std::istringstream in(report);
  std::string line, file;
  while (std::getline(in, line)) {
    if (line.rfind("file:", 0) == 0) file = line.substr(5);
    if (line.rfind("line:", 0) == 0) out.push_back(file + ":" + line.substr(5));
  }
  return out;
}

}  // namespace

WINPORT_TEST_CHILD(alloc_limits) {
  const char* long_name = "a_source_file_name_of_forty_chars_xx.cpp";  // 40 characters
  std::vector<void*> blocks;
  for (int i = 0; i < 1024; ++i) {
    void* p = TAVIPR_Malloc(i == 0 ? long_name : "slots.cpp", i, 3);
    if (!p) return 1;
    blocks.push_back(p);
  }
  std::string before = stdout_of([] { TAVIPR_PrintMemInfo(); });
  // The 1,025th block is refused and counts nothing.
  if (TAVIPR_Malloc("slots.cpp", 5000, 3) != nullptr) return 2;
  std::string full = stdout_of([] { TAVIPR_PrintMemInfo(); });
  if (counter(full, "malloc number") != 1024 || counter(full, "malloc size") != 3072) return 3;
  if (before != full) return 4;
  // The file name is kept to its first 31 characters.
  auto s = slots(full);
  if (s.size() != 1024 || s[0] != std::string(long_name, 31) + ":0") return 5;
  // A freed slot is the first to be taken again.
  TAVIPR_Free(blocks[5]);
  if (!TAVIPR_Malloc("again.cpp", 77, 9)) return 6;
  std::string after = stdout_of([] { TAVIPR_PrintMemInfo(); });
  s = slots(after);
  if (s.size() != 1024 || s[5] != "again.cpp:77") return 7;
  if (counter(after, "free number") != 1 || counter(after, "free size") != 3 || counter(after, "malloc size") != 3081)
    return 8;
  return 0;
}

WINPORT_TEST_CHILD(unknown_free) {
  int on_stack = 0;
  std::string out = stdout_of([&] { TAVIPR_Free(&on_stack); });
  if (out != "free error...\n") return 1;
  void* p = TAVIPR_Malloc("ok.cpp", 1, 8);
  TAVIPR_Free(p);
  // Freed twice: unknown the second time, and the process goes on.
  stdout_of([&] { TAVIPR_Free(p); });
  return 42;
}

WINPORT_TEST_CHILD(threaded_alloc) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 5000; ++i) TAVIPR_Free(TAVIPR_Malloc("thread.cpp", t, uint32_t(i % 64 + 1)));
    });
  for (auto& th : threads) th.join();
  std::string report = stdout_of([] { TAVIPR_PrintMemInfo(); });
  unsigned long expected_size = 4 * (5000 / 64 * (64 * 65 / 2) + (5000 % 64) * (5000 % 64 + 1) / 2);
  bool ok = counter(report, "malloc number") == 20000 && counter(report, "free number") == 20000 &&
            counter(report, "malloc size") == expected_size && counter(report, "free size") == expected_size &&
            slots(report).empty();
  return ok ? 0 : 1;
}

// Holds the device lock until the parent lets it go.
WINPORT_TEST_CHILD(lock_holder) {
  HANDLE locked = CreateEventA(nullptr, TRUE, FALSE, "realcsp_test_locked");
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, "realcsp_test_release");
  TAVIPR_PLock* lock = nullptr;
  if (TAVIPR_CreatePLock(&lock) != 0 || TAVIPR_LockPLock(lock, 0) != 0) return 1;
  SetEvent(locked);
  if (WaitForSingleObject(release, 30000) != WAIT_OBJECT_0) return 2;
  TAVIPR_UnlockPLock(lock);
  TAVIPR_DestroyPLock(lock);
  CloseHandle(locked);
  CloseHandle(release);
  return 0;
}

// Takes the device lock and keeps it until it is killed.
WINPORT_TEST_CHILD(lock_holder_killed) {
  HANDLE locked = CreateEventA(nullptr, TRUE, FALSE, "realcsp_test_locked");
  TAVIPR_PLock* lock = nullptr;
  if (TAVIPR_CreatePLock(&lock) != 0 || TAVIPR_LockPLock(lock, 0) != 0) return 1;
  SetEvent(locked);
  for (;;) ::pause();
}

// The name taken by another kind of object: the mutex cannot be made.
WINPORT_TEST_CHILD(lock_refused) {
  HANDLE m = CreateSemaphoreA(nullptr, 1, 1, "SemTaviDal");
  if (!m) return 1;
  TAVIPR_PLock* lock = reinterpret_cast<TAVIPR_PLock*>(1);
  if (TAVIPR_CreatePLock(&lock) != -500 || lock != nullptr) return 2;
  std::string report = stdout_of([] { TAVIPR_PrintMemInfo(); });
  // The holder was given back.
  return counter(report, "malloc number") == counter(report, "free number") ? 0 : 3;
}

class Runtime : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(winport::make_dirs(log_dir(), 0755)); }
  // Starts the child `holder`, which takes the device lock, and opens the lock here once the child
  // holds it: a short wait then times out.
  void held_by(const char* holder, pid_t& child, TAVIPR_PLock*& lock) {
    HANDLE locked = CreateEventA(nullptr, TRUE, FALSE, "realcsp_test_locked");
    child = winport_test::spawn_child(holder);
    const DWORD waited = WaitForSingleObject(locked, 30000);
    CloseHandle(locked);
    ASSERT_EQ(waited, WAIT_OBJECT_0);
    ASSERT_EQ(TAVIPR_CreatePLock(&lock), 0);
    EXPECT_EQ(TAVIPR_LockPLock(lock, 50), -493);
  }
};

TEST_F(Runtime, LogLineFormats) {
  const std::string path = "c:\\tavicsp\\formats.log";
  ::unlink(winport::drive_path(path).c_str());
  CSP_Log(path.c_str(), "keylib", 12, "******>dev type");
  CSP_LogStr(path.c_str(), "a.cpp", 3, "-------->Del container:", "LAB_USERCERT_SIG");
  CSP_LogInt(path.c_str(), "b.cpp", 4, "******>TAVI_DAL_Logout,rv = ", -5);
  CSP_LogInts(path.c_str(), "c.cpp", 5, "ids:", 1, -2, 3, 4);
  CSP_LogHex(path.c_str(), reinterpret_cast<const uint8_t*>("0123456789abcdefXY"), 18, 2);
  CSP_LogHex(path.c_str(), nullptr, 0, 3);
  EXPECT_EQ(winport_test::read_file(winport::drive_path(path)),
            "File keylib; Line 12 # ******>dev type\n"
            "File a.cpp; Line 3 # -------->Del container: LAB_USERCERT_SIG\n"
            "File b.cpp; Line 4 # ******>TAVI_DAL_Logout,rv = -5\n"
            "File c.cpp; Line 5 # ids:1,-2,3,4\n"
            "\n  30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 \n  58 59 \n"
            "\n   \n");
  std::string before = winport_test::read_file(core_log());
  CSP_LogPrintf("-------->%s:%d\n", "handle", 7);
  EXPECT_EQ(winport_test::read_file(core_log()), before + "-------->handle:7\n");
}

TEST_F(Runtime, LogFallbackAndMissingFolder) {
  // NULL writes to "\usr\tavicsp.log" of the current drive.
  ASSERT_TRUE(winport::make_dirs(winport::drive_path("c:\\usr"), 0755));
  CSP_Log(nullptr, "x.cpp", 1, "fallback");
  EXPECT_NE(winport_test::read_file(winport::drive_path(CSP_LOG_FALLBACK)).find("File x.cpp; Line 1 # fallback\n"),
            std::string::npos);
  // A folder that does not exist is not made, and nothing is written.
  CSP_Log("c:\\no_such_folder\\x.log", "x.cpp", 1, "dropped");
  struct stat st;
  EXPECT_NE(::stat(winport::drive_path("c:\\no_such_folder").c_str(), &st), 0);
}

TEST_F(Runtime, AllocationTableLimits) { EXPECT_EQ(winport_test::run_child("alloc_limits"), 0); }

// Row 11-11: an unknown block is reported and left alone; the host process goes on.
TEST_F(Runtime, FreeingAnUnknownBlockLogsAndReturns) {
  std::string before = winport_test::read_file(core_log());
  EXPECT_EQ(winport_test::run_child("unknown_free"), 42);
  std::string after = winport_test::read_file(core_log()).substr(before.size());
  size_t first = after.find("free error...\n"), second = after.find("free error...\n", first + 1);
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
}

// Row 11-12: the table and its counters are kept under one lock.
TEST_F(Runtime, AllocationsFromManyThreads) { EXPECT_EQ(winport_test::run_child("threaded_alloc"), 0); }

TEST_F(Runtime, DeviceLockIsSharedByProcesses) {
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, "realcsp_test_release");
  pid_t child = -1;
  TAVIPR_PLock* lock = nullptr;
  ASSERT_NO_FATAL_FAILURE(held_by("lock_holder", child, lock));
  SetEvent(release);
  // 0 waits without limit: it returns once the other process has let go.
  EXPECT_EQ(TAVIPR_LockPLock(lock, 0), 0);
  EXPECT_EQ(TAVIPR_UnlockPLock(lock), 0);
  EXPECT_EQ(winport_test::wait_child(child), 0);
  EXPECT_EQ(TAVIPR_LockPLock(lock, 1000), 0);
  EXPECT_EQ(TAVIPR_UnlockPLock(lock), 0);
  EXPECT_EQ(TAVIPR_DestroyPLock(lock), 0);
  EXPECT_EQ(TAVIPR_DestroyPLock(nullptr), 0);
  CloseHandle(release);
}

// A holder killed while it holds the lock: the next user takes it over (logged) instead of
// waiting for good, and the lock serialises as before.
TEST_F(Runtime, DeviceLockOfAKilledHolderIsTakenOver) {
  pid_t child = -1;
  TAVIPR_PLock* lock = nullptr;
  ASSERT_NO_FATAL_FAILURE(held_by("lock_holder_killed", child, lock));
  std::string before = winport_test::read_file(core_log());
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_EQ(winport_test::wait_child(child), 128 + SIGKILL);
  EXPECT_EQ(TAVIPR_LockPLock(lock, 30000), 0);
  EXPECT_NE(winport_test::read_file(core_log()).substr(before.size()).find("abandoned"), std::string::npos);
  EXPECT_EQ(TAVIPR_UnlockPLock(lock), 0);
  // Taken and let go again like any lock.
  EXPECT_EQ(TAVIPR_LockPLock(lock, 1000), 0);
  EXPECT_EQ(TAVIPR_UnlockPLock(lock), 0);
  EXPECT_EQ(TAVIPR_DestroyPLock(lock), 0);
}

// A mutex that cannot be made fails the lock's creation, logged.
TEST_F(Runtime, LockCreationFailureIsReported) {
  std::string before = winport_test::read_file(core_log());
  EXPECT_EQ(winport_test::run_child("lock_refused"), 0);
  EXPECT_NE(winport_test::read_file(core_log()).substr(before.size()).find("******>CreateMutex SemTaviDal"),
            std::string::npos);
}

// The in-process lock: re-entered by its owner, keeps another thread out until it is left, and
// gives its holder back to the allocator.
WINPORT_TEST_CHILD(inprocess_lock) {
  TAVIPR_CriticalLock* lock = nullptr;
  if (TAVIPR_CreateLock(&lock) != 0 || !lock) return 1;
  if (TAVIPR_Lock(lock) != 0 || TAVIPR_Lock(lock) != 0) return 2;
  HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread other([&] {
    TAVIPR_Lock(lock);
    SetEvent(entered);
    TAVIPR_Unlock(lock);
  });
  TAVIPR_Unlock(lock);
  // Still held once: the other thread cannot be inside.
  bool kept_out = WaitForSingleObject(entered, 0) == WAIT_TIMEOUT;
  TAVIPR_Unlock(lock);
  bool let_in = WaitForSingleObject(entered, 30000) == WAIT_OBJECT_0;
  other.join();
  CloseHandle(entered);
  if (!kept_out || !let_in) return 3;
  if (TAVIPR_DestroyLock(lock) != 0 || TAVIPR_DestroyLock(nullptr) != 0) return 4;
  if (TAVIPR_CreateLock(nullptr) != -500) return 5;
  std::string report = stdout_of([] { TAVIPR_PrintMemInfo(); });
  return counter(report, "malloc number") == counter(report, "free number") ? 0 : 6;
}

TEST_F(Runtime, InProcessLock) { EXPECT_EQ(winport_test::run_child("inprocess_lock"), 0); }
