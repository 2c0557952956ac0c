#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "winport/fs.h"
#include "winport/handle.h"
#include "winport/process.h"
#include "winport/sync.h"
#include "winport/testing.h"
#include "winport/text.h"
#include "winport/timing.h"

namespace {

// Short aliases for the wait results compared throughout; WAIT_OBJECT_0 plus an index is also the
// WaitForMultipleObjects result.
constexpr DWORD kObject0 = WAIT_OBJECT_0;
constexpr DWORD kTimeout = WAIT_TIMEOUT;
constexpr DWORD kAbandoned = WAIT_ABANDONED;

// Runs `fn` on another thread and returns its result.
template <class F>
auto on_thread(F fn) {
  // r is value-initialized, so the result type needs a default constructor; capturing r by
  // reference works because join returns before r is read. Mutex ownership is per thread, so
  // running a call here shows how another thread sees the object.
  decltype(fn()) r{};
  std::thread([&] { r = fn(); }).join();
  return r;
}

// Fills sd with a present but NULL DACL and returns inheritable attributes that point at sd, so sd
// must outlive every use of the returned struct.
SECURITY_ATTRIBUTES null_dacl_sa(SECURITY_DESCRIPTOR& sd) {
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), &sd, TRUE};
  return sa;
}

// Returns the permission and special bits of path without following a final symlink, or 0 when
// lstat fails, so 0 means the entry is absent.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

TEST(NamedObjects, CreateReportsNewOrExistingAndOpenReportsAbsent) {
  SetLastError(ERROR_ALREADY_EXISTS);  // a stale 183 must not survive a fresh create
  HANDLE a = CreateMutexW(nullptr, FALSE, L"wp_sync_create");
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(0u, GetLastError());
  // The A and W entry points reach the same name; a second create returns a distinct handle to the
  // existing object.
  HANDLE b = CreateMutexA(nullptr, TRUE, "wp_sync_create");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_NE(a, b);
  // The existing mutex was not taken by the second create: another thread can get it.
  EXPECT_EQ(kObject0, on_thread([&] { return WaitForSingleObject(a, 0); }));

  // Cleared so the code checked next comes from the failed open; each of the three kinds reports
  // ERROR_FILE_NOT_FOUND for a name never created.
  SetLastError(0);
  EXPECT_EQ(nullptr, OpenMutexW(SYNCHRONIZE, FALSE, L"wp_sync_absent"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, L"wp_sync_absent"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ(nullptr, OpenSemaphoreW(SYNCHRONIZE, FALSE, L"wp_sync_absent"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_TRUE(CloseHandle(b));
}

TEST(NamedObjects, ExistingEventKeepsItsStateAndKind) {
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "wp_sync_state");
  ASSERT_NE(nullptr, e);
  HANDLE again = CreateEventA(nullptr, FALSE, TRUE, "wp_sync_state");  // state and type ignored
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_EQ(kTimeout, WaitForSingleObject(again, 0));
  // The set goes through the second handle but signals the object that e also refers to, and the
  // two zero-timeout waits below both succeed only because it stays manual-reset.
  SetEvent(again);
  EXPECT_EQ(kObject0, WaitForSingleObject(e, 0));
  EXPECT_EQ(kObject0, WaitForSingleObject(e, 0));  // still manual reset

  // A name of another kind.
  struct {
    const char* what;
    HANDLE h;
  } cases[] = {{"OpenMutex", OpenMutexA(SYNCHRONIZE, FALSE, "wp_sync_state")},
               {"CreateMutex", CreateMutexA(nullptr, FALSE, "wp_sync_state")},
               {"CreateSemaphore", CreateSemaphoreA(nullptr, 1, 1, "wp_sync_state")}};
  // Each case opens or creates a different kind under a name an event already holds, and each must
  // return a null handle.
  for (auto& c : cases) {
    EXPECT_EQ(nullptr, c.h) << c.what;
  }
  // A kind mismatch on open reports ERROR_INVALID_HANDLE, unlike ERROR_FILE_NOT_FOUND for an
  // absent name.
  EXPECT_EQ(nullptr, OpenSemaphoreA(SYNCHRONIZE, FALSE, "wp_sync_state"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  // A mutex operation on an event handle is rejected with the same code.
  EXPECT_FALSE(ReleaseMutex(e));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  CloseHandle(e);
  CloseHandle(again);
}

TEST(NamedObjects, NarrowAndWideNamesMeetAndCompareCaseSensitively) {
  const std::wstring wide = L"TAVI\u6570\u5b57\u8bc1\u4e66\u5ba2\u6237\u7aef";  // TAVI数字证书客户端
  // The narrow open below finds the mutex only if the name survives this conversion to the process
  // ANSI code page.
  std::string narrow = winport::wide_to_acp(wide);  // code page 936
  ASSERT_FALSE(narrow.empty());
  HANDLE w = CreateMutexW(nullptr, FALSE, wide.c_str());
  ASSERT_NE(nullptr, w);
  HANDLE a = OpenMutexA(SYNCHRONIZE, FALSE, narrow.c_str());
  EXPECT_NE(nullptr, a);
  // Only the case of the Latin prefix differs and the open fails, so names compare
  // case-sensitively.
  EXPECT_EQ(nullptr, OpenMutexW(SYNCHRONIZE, FALSE, L"tavi\u6570\u5b57\u8bc1\u4e66\u5ba2\u6237\u7aef"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  // Names that escape to file-system specials stay names.
  for (const char* odd : {"a/b", "..", "x\\y", "with space", "Global\\sub\\name"}) {
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, odd);
    EXPECT_NE(nullptr, h) << odd;
    EXPECT_EQ(0u, GetLastError()) << odd;
    CloseHandle(h);
  }
  CloseHandle(a);
  CloseHandle(w);
}

TEST(NamedObjects, NameVanishesWithItsLastHandle) {
  HANDLE a = CreateEventW(nullptr, TRUE, TRUE, L"wp_sync_vanish");
  // b keeps the object alive after a is closed.
  HANDLE b = OpenEventW(SYNCHRONIZE, FALSE, L"wp_sync_vanish");
  ASSERT_NE(nullptr, b);
  CloseHandle(a);
  EXPECT_EQ(kObject0, WaitForSingleObject(b, 0));  // alive while one handle remains
  CloseHandle(b);
  // With both handles closed, the name no longer resolves.
  EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, L"wp_sync_vanish"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  HANDLE c = CreateEventW(nullptr, TRUE, FALSE, L"wp_sync_vanish");
  // Zero shows the name was created anew rather than reopened.
  EXPECT_EQ(0u, GetLastError());
  EXPECT_EQ(kTimeout, WaitForSingleObject(c, 0));  // a new object, not the old signalled one
  CloseHandle(c);
}

// Child: creates argv[1] owned and returns 2 if that fails or the name already existed; with any
// extra argument it kills itself with SIGKILL, otherwise it returns 0 without releasing or
// closing.
WINPORT_TEST_CHILD(create_and_die) {
  HANDLE h = CreateMutexA(nullptr, TRUE, argv[1]);
  if (!h || GetLastError() != 0) return 2;
  if (argc > 2) ::raise(SIGKILL);
  return 0;  // exits without closing
}

TEST(NamedObjects, ObjectsOfDeadProcessesGoWithThem) {
  // Each pass ends the child a different way; in both, the mutex and its name must go with the
  // process rather than linger abandoned.
  for (const char* how : {"exit", "kill"}) {
    std::vector<std::string> args{"wp_sync_dead"};
    if (std::string(how) == "kill") args.push_back("kill");
    int rc = winport_test::run_child("create_and_die", args);
    // run_child reports a signal death as 128 plus the signal number, so SIGKILL gives 137.
    EXPECT_EQ(std::string(how) == "kill" ? 128 + SIGKILL : 0, rc) << how;
    EXPECT_EQ(nullptr, OpenMutexA(SYNCHRONIZE, FALSE, "wp_sync_dead")) << how;
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError()) << how;
    // GetLastError 0 and then WAIT_OBJECT_0 rather than WAIT_ABANDONED show the child's owned
    // object did not survive.
    HANDLE h = CreateMutexA(nullptr, FALSE, "wp_sync_dead");
    EXPECT_EQ(0u, GetLastError()) << how;
    EXPECT_EQ(kObject0, WaitForSingleObject(h, 0)) << how;  // fresh, not abandoned
    ReleaseMutex(h);
    CloseHandle(h);
  }
}

TEST(Mutex, RecursiveForTheOwnerAndReleasedOnlyByIt) {
  // Created owned by this thread and then waited again, so the recursion count is two.
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(kObject0, WaitForSingleObject(m, INFINITE));
  EXPECT_EQ(kTimeout, on_thread([&] { return WaitForSingleObject(m, 0); }));
  // A thread that does not own the mutex cannot release it and gets ERROR_NOT_OWNER.
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), on_thread([&]() -> DWORD {
              return ReleaseMutex(m) ? 0 : GetLastError();
            }));
  // The first release drops the count from two to one.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(kTimeout, on_thread([&] { return WaitForSingleObject(m, 0); }));  // still held once
  EXPECT_TRUE(ReleaseMutex(m));
  // With the count at zero, another release fails with ERROR_NOT_OWNER.
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), GetLastError());
  // The other thread releases before it ends; otherwise its exit would leave the mutex abandoned,
  // as a later test shows.
  EXPECT_EQ(kObject0, on_thread([&] {
              DWORD r = WaitForSingleObject(m, 0);
              ReleaseMutex(m);
              return r;
            }));
  CloseHandle(m);
}

TEST(Mutex, WaitTimesOutWhileAnotherThreadHoldsIt) {
  HANDLE m = CreateMutexA(nullptr, FALSE, "wp_sync_timeout");
  std::atomic<bool> held{false}, stop{false};
  // holder keeps the mutex until stop is set and publishes held, so the main thread times its wait
  // only once ownership is certain.
  std::thread holder([&] {
    WaitForSingleObject(m, INFINITE);
    held = true;
    while (!stop) Sleep(1);
    ReleaseMutex(m);
  });
  while (!held) Sleep(1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kTimeout, WaitForSingleObject(m, 100));
  // The elapsed time must be at least 95 ms, 5 ms under the requested 100 ms timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(95));
  stop = true;
  holder.join();
  // After holder released and was joined, the mutex is free and not abandoned.
  EXPECT_EQ(kObject0, WaitForSingleObject(m, 1000));
  ReleaseMutex(m);
  CloseHandle(m);
}

// Child: takes the mutex argv[1], sets event argv[2] so the parent knows it holds it, then sleeps
// until killed; 2 or 3 mark a failed open or wait.
WINPORT_TEST_CHILD(hold_until_killed) {
  HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, argv[1]);
  if (!m || WaitForSingleObject(m, 5000) != WAIT_OBJECT_0) return 2;
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
  if (!ready) return 3;
  SetEvent(ready);
  Sleep(INFINITE);
  return 0;
}

// Child: probes mutex argv[1] once with a zero timeout and maps the result to an exit code: 0
// acquired, 1 abandoned, 2 held elsewhere, 3 any other result, 10 open failed. On 0 it exits still
// owning the mutex.
WINPORT_TEST_CHILD(try_mutex) {
  HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, argv[1]);
  if (!m) return 10;
  DWORD r = WaitForSingleObject(m, 0);
  if (r == WAIT_OBJECT_0) return 0;
  if (r == WAIT_ABANDONED) return 1;
  if (r == WAIT_TIMEOUT) return 2;
  return 3;
}

TEST(Mutex, AbandonedByAKilledProcessPassesToTheNextWaiter) {
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE m = CreateMutexA(&sa, FALSE, "Global\\wp_sync_abandon");
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "wp_sync_abandon_ready");
  ASSERT_NE(nullptr, m);
  pid_t child = winport_test::spawn_child("hold_until_killed", {"Global\\wp_sync_abandon", "wp_sync_abandon_ready"});
  // Waits until the child holds the mutex before checking that it is unavailable.
  ASSERT_EQ(kObject0, WaitForSingleObject(ready, 10000));
  EXPECT_EQ(kTimeout, WaitForSingleObject(m, 50));
  ::kill(child, SIGKILL);
  EXPECT_EQ(128 + SIGKILL, winport_test::wait_child(child));

  // The killed owner never released, so the next wait acquires it and reports WAIT_ABANDONED
  // instead of WAIT_OBJECT_0.
  EXPECT_EQ(kAbandoned, WaitForSingleObject(m, 5000));
  // The abandoned mutex is now ours, and healthy.
  EXPECT_EQ(2, winport_test::run_child("try_mutex", {"Global\\wp_sync_abandon"}));
  EXPECT_TRUE(ReleaseMutex(m));
  // After the release the child acquires it (0) and exits while still owning it.
  EXPECT_EQ(0, winport_test::run_child("try_mutex", {"Global\\wp_sync_abandon"}));
  EXPECT_EQ(kAbandoned, WaitForSingleObject(m, 0));  // that child ended holding it
  ReleaseMutex(m);
  CloseHandle(m);
  CloseHandle(ready);
}

TEST(Mutex, AThreadThatEndsHoldingItAbandonsIt) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  // The thread acquires and ends without releasing.
  std::thread([&] { WaitForSingleObject(m, INFINITE); }).join();
  EXPECT_EQ(kAbandoned, WaitForSingleObject(m, 1000));
  // WAIT_ABANDONED still grants ownership, so the release succeeds.
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

// Child: acquires argv[1], closes its only handle while owning it, then creates and releases
// another owned mutex three times; exits 2 or 3 if a step fails.
WINPORT_TEST_CHILD(close_while_holding) {
  HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, argv[1]);
  if (!m || WaitForSingleObject(m, 5000) != WAIT_OBJECT_0) return 2;
  CloseHandle(m);  // still owned by this thread
  for (int i = 0; i < 3; ++i) {
    HANDLE other = CreateMutexA(nullptr, TRUE, "wp_sync_other");
    if (!other || !ReleaseMutex(other)) return 3;
    CloseHandle(other);
  }
  return 0;
}

TEST(Mutex, ClosingTheLastHandleOfAHeldMutexLeavesItHeld) {
  HANDLE m = CreateMutexA(nullptr, FALSE, "wp_sync_closeheld");
  // The parent's handle m keeps the name alive, so the child's open finds it.
  EXPECT_EQ(0, winport_test::run_child("close_while_holding", {"wp_sync_closeheld"}));
  EXPECT_EQ(kAbandoned, WaitForSingleObject(m, 5000));  // its owner ended without releasing it
  ReleaseMutex(m);
  CloseHandle(m);
  // The same in this process, as "create owned, test, close" does.
  for (int i = 0; i < 3; ++i) {
    // Each pass creates an owned mutex and closes the only handle without releasing; GetLastError
    // 0 on every pass shows the name went with the handle although the mutex was held.
    HANDLE h = CreateMutexW(nullptr, TRUE, L"wp_sync_owned_then_closed");
    EXPECT_EQ(0u, GetLastError());
    CloseHandle(h);
  }
  // An unnamed owned mutex created afterwards can still be released by this thread.
  HANDLE other = CreateMutexA(nullptr, TRUE, nullptr);
  EXPECT_TRUE(ReleaseMutex(other));
  CloseHandle(other);
}

// Child: after opening all three objects, posts waiting once, blocks up to 20 s on the event, then
// posts done; exits 2 if an open fails, 3 if the wait does not succeed.
WINPORT_TEST_CHILD(wait_event) {
  // argv: event name, "waiting" semaphore, "done" semaphore
  HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, argv[1]);
  HANDLE waiting = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, argv[2]);
  HANDLE done = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, argv[3]);
  if (!e || !waiting || !done) return 2;
  ReleaseSemaphore(waiting, 1, nullptr);
  if (WaitForSingleObject(e, 20000) != WAIT_OBJECT_0) return 3;
  ReleaseSemaphore(done, 1, nullptr);
  return 0;
}

// Fixture for events waited on by several child processes: start creates the event plus two
// counting semaphores named after it, and TearDown expects every child to exit 0, which each does
// only after its event wait succeeded.
class EventAcrossProcesses : public ::testing::Test {
 protected:
  // Returns once every child has posted waiting and is blocked in a futex call, so a following
  // SetEvent meets waiters already queued; a failed ASSERT returns from start only.
  void start(const char* name, BOOL manual, int children) {
    event_ = CreateEventA(nullptr, manual, FALSE, name);
    // Maximum 10 bounds how many posts can be pending before the parent takes them.
    waiting_ = CreateSemaphoreA(nullptr, 0, 10, (std::string(name) + "_waiting").c_str());
    done_ = CreateSemaphoreA(nullptr, 0, 10, (std::string(name) + "_done").c_str());
    ASSERT_TRUE(event_ && waiting_ && done_);
    for (int i = 0; i < children; ++i)
      pids_.push_back(winport_test::spawn_child(
          "wait_event", {name, std::string(name) + "_waiting", std::string(name) + "_done"}));
    // One waiting post per child shows each child opened all three objects.
    for (int i = 0; i < children; ++i) ASSERT_EQ(kObject0, WaitForSingleObject(waiting_, 10000));
    for (pid_t p : pids_) ASSERT_TRUE(winport_test::wait_for_blocked(p, {SYS_futex})) << p;
  }
  void TearDown() override {
    // Each child must exit 0 within the 10000 timeout passed to wait_child.
    for (pid_t p : pids_) EXPECT_EQ(0, winport_test::wait_child(p, 10000));
    CloseHandle(event_);
    CloseHandle(waiting_);
    CloseHandle(done_);
  }
  // Null until start; TearDown closes them either way.
  HANDLE event_ = nullptr, waiting_ = nullptr, done_ = nullptr;
  std::vector<pid_t> pids_;
};

TEST_F(EventAcrossProcesses, ManualResetReleasesEveryWaiterAndStaysSet) {
  // Two children wait on a manual-reset event.
  start("wp_sync_manual", TRUE, 2);
  EXPECT_TRUE(SetEvent(event_));
  // One done post per released child; both arrive after a single SetEvent.
  EXPECT_EQ(kObject0, WaitForSingleObject(done_, 10000));
  EXPECT_EQ(kObject0, WaitForSingleObject(done_, 10000));
  // The event stays set after releasing the waiters, until the reset below.
  EXPECT_EQ(kObject0, WaitForSingleObject(event_, 0));
  EXPECT_TRUE(ResetEvent(event_));
  EXPECT_EQ(kTimeout, WaitForSingleObject(event_, 0));
}

TEST_F(EventAcrossProcesses, AutoResetReleasesOneWaiterPerSet) {
  // Three children wait on an auto-reset event.
  start("wp_sync_auto", FALSE, 3);
  EXPECT_TRUE(SetEvent(event_));
  EXPECT_EQ(kObject0, WaitForSingleObject(done_, 10000));
  // The 300 ms timeout shows the first set released no second child.
  EXPECT_EQ(kTimeout, WaitForSingleObject(done_, 300));
  // Two sets in a row release the two remaining waiters.
  SetEvent(event_);
  // With two waiters queued, the second set is not merged into the first; each releases one
  // waiter.
  SetEvent(event_);
  EXPECT_EQ(kObject0, WaitForSingleObject(done_, 10000));
  EXPECT_EQ(kObject0, WaitForSingleObject(done_, 10000));
  EXPECT_EQ(kTimeout, WaitForSingleObject(event_, 0));  // every set was consumed
}

// A waiter killed while it waits leaves its place in the queue behind; no set is lost to it.
TEST(Event, AWaiterKilledWhileWaitingTakesNoSignal) {
  const std::string name = "wp_sync_orphan", waiting_name = name + "_waiting", done_name = name + "_done";
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
  HANDLE waiting = CreateSemaphoreA(nullptr, 0, 10, waiting_name.c_str());
  HANDLE done = CreateSemaphoreA(nullptr, 0, 10, done_name.c_str());
  ASSERT_TRUE(e && waiting && done);
  // Returns only when the child is queued in a futex wait, so a later kill happens mid-wait.
  auto start_waiter = [&] {
    pid_t p = winport_test::spawn_child("wait_event", {name, waiting_name, done_name});
    EXPECT_EQ(kObject0, WaitForSingleObject(waiting, 10000));
    EXPECT_TRUE(winport_test::wait_for_blocked(p, {SYS_futex}));
    return p;
  };
  // Leaves a waiter that died during its wait and has been reaped.
  auto kill_waiter = [&] {
    pid_t p = start_waiter();
    ::kill(p, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, winport_test::wait_child(p));
  };

  // Two sets after the killed waiter are one signal, as with nobody waiting.
  kill_waiter();
  SetEvent(e);
  SetEvent(e);
  // The first zero-timeout wait takes the one latched signal and the second finds none.
  EXPECT_EQ(kObject0, WaitForSingleObject(e, 0));
  EXPECT_EQ(kTimeout, WaitForSingleObject(e, 0));

  // A set that went to the killed waiter is cleared by a reset.
  kill_waiter();
  SetEvent(e);
  EXPECT_TRUE(ResetEvent(e));
  EXPECT_EQ(kTimeout, WaitForSingleObject(e, 0));

  // A live waiter queued behind the killed one is released by one set, which is then spent.
  kill_waiter();
  // live is queued after the killed waiter.
  pid_t live = start_waiter();
  SetEvent(e);
  EXPECT_EQ(kObject0, WaitForSingleObject(done, 10000));
  EXPECT_EQ(0, winport_test::wait_child(live, 10000));
  // The set went to live and did not stay latched.
  EXPECT_EQ(kTimeout, WaitForSingleObject(e, 0));
  for (HANDLE h : {e, waiting, done}) CloseHandle(h);
}

// Waiters whose process died, reaped or not yet (a zombie), never hold a release: a live waiter
// behind them gets the set, and two sets with nobody live waiting are one signal.
TEST(Event, DeadAndZombieWaitersHoldNoRelease) {
  // true reaps each killed child at once; false leaves it a zombie until the end of the pass.
  for (bool reap : {true, false}) {
    SCOPED_TRACE(reap ? "reaped" : "zombie");
    const std::string name = reap ? "wp_sync_dead" : "wp_sync_zombie";
    const std::string waiting_name = name + "_waiting", done_name = name + "_done";
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
    HANDLE waiting = CreateSemaphoreA(nullptr, 0, 10, waiting_name.c_str());
    HANDLE done = CreateSemaphoreA(nullptr, 0, 10, done_name.c_str());
    ASSERT_TRUE(e && waiting && done);
    std::vector<pid_t> zombies;
    auto kill_waiter = [&] {
      pid_t p = winport_test::spawn_child("wait_event", {name, waiting_name, done_name});
      ASSERT_EQ(kObject0, WaitForSingleObject(waiting, 10000));
      ASSERT_TRUE(winport_test::wait_for_blocked(p, {SYS_futex}));
      ::kill(p, SIGKILL);
      if (reap) {
        EXPECT_EQ(128 + SIGKILL, winport_test::wait_child(p));
      } else {
        // Polls the process state until it reads 'Z', so the child is dead but not yet reaped.
        EXPECT_TRUE(winport_test::wait_for([p] {
          auto st = winport::read_proc_stat(static_cast<uint32_t>(p));
          return st && st->state == 'Z';
        }));
        // Zombies are collected at the end of the pass.
        zombies.push_back(p);
      }
    };

    // A thread waiting behind a dead waiter is released by a set that a reset follows at once.
    for (int round = 0; round < 3; ++round) {
      kill_waiter();
      DWORD got = WAIT_FAILED;
      std::atomic<pid_t> tid{0};
      // The thread records its id so wait_for_blocked can see it parked in the futex.
      std::thread live([&] {
        tid = winport_test::this_thread_id();
        got = WaitForSingleObject(e, 20000);
      });
      ASSERT_TRUE(winport_test::wait_for([&] { return tid != 0; }));
      ASSERT_TRUE(winport_test::wait_for_blocked(tid, {SYS_futex}));
      // Set and reset run back to back on another thread; the live waiter must still return
      // WAIT_OBJECT_0 rather than time out after 20 s.
      std::thread([&] {
        SetEvent(e);
        ResetEvent(e);
      }).join();
      live.join();
      EXPECT_EQ(kObject0, got) << "round " << round;
    }

    // Two dead waiters, two sets, nobody live: one signal.
    kill_waiter();
    kill_waiter();
    SetEvent(e);
    SetEvent(e);
    EXPECT_EQ(kObject0, WaitForSingleObject(e, 0));
    EXPECT_EQ(kTimeout, WaitForSingleObject(e, 0));

    // Reaps the zombies now; each must report SIGKILL.
    for (pid_t p : zombies) EXPECT_EQ(128 + SIGKILL, winport_test::wait_child(p));
    for (HANDLE h : {e, waiting, done}) CloseHandle(h);
  }
}

TEST(Event, SetWithoutWaitersLatchesOnceAndResetClears) {
  // An auto-reset event created signalled: one wait consumes it.
  HANDLE a = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(kObject0, WaitForSingleObject(a, 0));
  EXPECT_EQ(kTimeout, WaitForSingleObject(a, 0));
  // Two sets with no waiter latch a single signal.
  SetEvent(a);
  SetEvent(a);
  EXPECT_EQ(kObject0, WaitForSingleObject(a, 0));
  // The 20 ms wait times out, so the second set added nothing.
  EXPECT_EQ(kTimeout, WaitForSingleObject(a, 20));
  SetEvent(a);
  ResetEvent(a);
  EXPECT_EQ(kTimeout, WaitForSingleObject(a, 0));

  // A manual-reset event set and reset at once still releases the thread that waited.
  HANDLE m = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Starts at a value that is not a wait result, so a missing store shows up.
  std::atomic<DWORD> got{0xDEAD};
  std::atomic<pid_t> waiter{0};
  std::thread t([&] {
    waiter = winport_test::this_thread_id();
    got = WaitForSingleObject(m, 60000);
  });
  ASSERT_TRUE(winport_test::wait_for([&] { return waiter != 0; }));
  ASSERT_TRUE(winport_test::wait_for_blocked(waiter, {SYS_futex}));
  SetEvent(m);
  ResetEvent(m);
  t.join();
  EXPECT_EQ(kObject0, got.load());
  // A handle value this test never created; SetEvent fails with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(SetEvent(reinterpret_cast<HANDLE>(0x7ffc)));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  CloseHandle(a);
  CloseHandle(m);
}

TEST(Semaphore, CountsUpToItsMaximum) {
  // Count starts at 1 with maximum 2.
  HANDLE s = CreateSemaphoreW(nullptr, 1, 2, L"wp_sync_sem");
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(kObject0, WaitForSingleObject(s, 0));
  EXPECT_EQ(kTimeout, WaitForSingleObject(s, 30));
  LONG prev = -1;
  // Releasing 2 from a count of 0 reaches the maximum; prev receives the count from before the
  // release.
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &prev));
  EXPECT_EQ(0, prev);
  // One more would exceed 2, so it fails with ERROR_TOO_MANY_POSTS.
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(static_cast<DWORD>(ERROR_TOO_MANY_POSTS), GetLastError());
  EXPECT_EQ(0, prev);  // untouched on failure
  // o and s are two handles to one count: two takes succeed and the third times out.
  HANDLE o = OpenSemaphoreW(SYNCHRONIZE, FALSE, L"wp_sync_sem");
  EXPECT_EQ(kObject0, WaitForSingleObject(o, 0));
  EXPECT_EQ(kObject0, WaitForSingleObject(s, 0));
  EXPECT_EQ(kTimeout, WaitForSingleObject(o, 0));
  // A waiter is woken by a release from another thread.
  const pid_t self = winport_test::this_thread_id();
  // The helper releases only after this thread is blocked in a futex wait, so the release wakes a
  // sleeping waiter rather than raising the count first.
  std::thread t([&] {
    winport_test::wait_for_blocked(self, {SYS_futex});
    ReleaseSemaphore(o, 1, nullptr);
  });
  EXPECT_EQ(kObject0, WaitForSingleObject(s, 10000));
  t.join();
  // Each pair is invalid: maximum 0, negative initial count, and initial above maximum.
  struct {
    LONG initial, maximum;
  } bad[] = {{0, 0}, {-1, 1}, {2, 1}};
  for (auto& b : bad) {
    EXPECT_EQ(nullptr, CreateSemaphoreW(nullptr, b.initial, b.maximum, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  }
  CloseHandle(o);
  CloseHandle(s);
}

TEST(Wait, MultipleObjectsOverMixedKinds) {
  // Event unset, semaphore at 0, mutex free: only index 2 is ready.
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE s = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  HANDLE m = CreateMutexA(nullptr, FALSE, "wp_sync_multi");
  HANDLE hs[] = {e, s, m};
  // With bWaitAll FALSE the result is WAIT_OBJECT_0 plus the index taken, here 2, and the mutex is
  // now owned.
  EXPECT_EQ(kObject0 + 2, WaitForMultipleObjects(3, hs, FALSE, 0));
  ReleaseMutex(m);
  HANDLE two[] = {e, s};
  // Event unset and semaphore at 0, so the 20 ms wait times out.
  EXPECT_EQ(kTimeout, WaitForMultipleObjects(2, two, FALSE, 20));
  ReleaseSemaphore(s, 1, nullptr);
  // The release makes index 1 ready and the wait takes that count.
  EXPECT_EQ(kObject0 + 1, WaitForMultipleObjects(2, two, FALSE, 1000));
  SetEvent(e);
  ReleaseSemaphore(s, 1, nullptr);
  // bWaitAll TRUE with all three ready returns WAIT_OBJECT_0 and takes the semaphore count and the
  // mutex, hence the release below.
  EXPECT_EQ(kObject0, WaitForMultipleObjects(3, hs, TRUE, 1000));
  ReleaseMutex(m);
  for (HANDLE h : hs) CloseHandle(h);
}

WINPORT_TEST_CHILD(look_up_names) {
  // Exit code bits: 1 Global seen, 2 session name seen, 4 Local\ session name seen.
  int r = 0;
  // Each successful open sets its bit and closes the handle at once.
  if (HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, "Global\\wp_sync_ns")) r |= 1, CloseHandle(h);
  if (HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, "wp_sync_ns")) r |= 2, CloseHandle(h);
  if (HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, "Local\\wp_sync_ns")) r |= 4, CloseHandle(h);
  return r;
}

TEST(NamedObjects, GlobalNamesAreMachineWideOthersPerSession) {
  HANDLE g = CreateEventA(nullptr, TRUE, FALSE, "Global\\wp_sync_ns");
  HANDLE s = CreateEventA(nullptr, TRUE, FALSE, "wp_sync_ns");
  ASSERT_TRUE(g && s);
  EXPECT_EQ(0u, GetLastError());  // Global\ and session names are different objects
  HANDLE local = CreateEventA(nullptr, TRUE, FALSE, "Local\\wp_sync_ns");
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  // Session 1 sees all three names, 1|2|4 = 7, so this process's names live in session 1; session
  // 2 sees only the Global one, giving 1.
  EXPECT_EQ(7, winport_test::run_child("look_up_names", {}, {"WINPORT_SESSION=1"}));
  EXPECT_EQ(1, winport_test::run_child("look_up_names", {}, {"WINPORT_SESSION=2"}));
  CloseHandle(local);
  CloseHandle(g);
  CloseHandle(s);
}

TEST(NamedObjects, OwnerOnlyUnlessCreatedGlobalWithANullDacl) {
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  EXPECT_TRUE(sd.NullDacl);
  ::umask(022);
  // With umask 022 a file created 0666 would show 0644, so the 0600 checks below show that the
  // mode comes from the object code, not the umask.
  HANDLE shared = CreateMutexA(&sa, FALSE, "Global\\wp_sync_mode_shared");
  HANDLE plain = CreateMutexA(nullptr, FALSE, "Global\\wp_sync_mode_plain");
  HANDLE session = CreateEventA(&sa, FALSE, FALSE, "wp_sync_mode_session");
  ASSERT_TRUE(shared && plain && session);
  // Backing entries live in the global directory and in the session 1 directory.
  std::string g = winport::global_object_dir(), s = winport::session_object_dir(1);
  // Root's files either way: other users reach the shared one through the object server.
  EXPECT_EQ(0600u, mode_of(g + "/wp_sync_mode_shared"));
  EXPECT_EQ(0600u, mode_of(g + "/wp_sync_mode_plain"));
  EXPECT_EQ(0600u, mode_of(s + "/wp_sync_mode_session"));
  // A DACL that is present and not NULL is not "shared by every user".
  int acl = 0;
  // A non-null DACL pointer clears the NullDacl flag; acl serves only as a non-null address.
  SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE);
  EXPECT_FALSE(sd.NullDacl);
  CloseHandle(shared);
  CloseHandle(plain);
  CloseHandle(session);
  EXPECT_EQ(0u, mode_of(g + "/wp_sync_mode_shared"));  // gone with the last handle
}

TEST(NamedObjects, PlantedSymbolicLinkIsNotFollowed) {
  std::string dir = winport::session_object_dir(1);
  std::string target = winport::root() + "/Temp/victim";
  { FILE* f = std::fopen(target.c_str(), "w"); std::fputs("keep", f); std::fclose(f); }
  // Puts a symlink where the session object's backing entry would go, pointing at a file outside
  // the object directory.
  ASSERT_EQ(0, ::symlink(target.c_str(), (dir + "/wp_sync_planted").c_str()));
  // The create must refuse with ERROR_ACCESS_DENIED rather than open through the link.
  EXPECT_EQ(nullptr, CreateMutexA(nullptr, FALSE, "wp_sync_planted"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  struct stat st;
  // The target still holds its 4 bytes, so it was neither truncated nor replaced.
  ASSERT_EQ(0, ::stat(target.c_str(), &st));
  EXPECT_EQ(4, st.st_size);
  ::unlink((dir + "/wp_sync_planted").c_str());
}

TEST(CriticalSection, RecursiveAndExclusive) {
  // Entered twice by this thread, so two leaves are needed before another thread can enter.
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // TryEnter from another thread fails while the section is held.
  EXPECT_FALSE(on_thread([&] { return TryEnterCriticalSection(&cs); }));
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  // The other thread leaves again if it entered, so the section is free when it is deleted.
  EXPECT_TRUE(on_thread([&] {
    BOOL r = TryEnterCriticalSection(&cs);
    if (r) LeaveCriticalSection(&cs);
    return r;
  }));
  DeleteCriticalSection(&cs);
}

// Increment and decrement return the new value; exchange, compare-exchange and exchange-add return
// the old one.
TEST(Interlocked, ReturnValues) {
  LONG v = 5;
  EXPECT_EQ(6, InterlockedIncrement(&v));
  EXPECT_EQ(5, InterlockedDecrement(&v));
  EXPECT_EQ(5, InterlockedExchange(&v, 9));
  // Comparand 7 differs from 9, so nothing is stored and the old value 9 is returned.
  EXPECT_EQ(9, InterlockedCompareExchange(&v, 1, 7));  // no swap
  EXPECT_EQ(9, v);
  EXPECT_EQ(9, InterlockedCompareExchange(&v, 1, 9));
  EXPECT_EQ(1, v);
  EXPECT_EQ(1, InterlockedExchangeAdd(&v, 4));
  EXPECT_EQ(5, v);
  void* p = nullptr;
  int x = 0;
  EXPECT_EQ(nullptr, InterlockedCompareExchangePointer(&p, &x, nullptr));
  EXPECT_EQ(&x, InterlockedExchangePointer(&p, nullptr));
  // Many threads, no lost updates.
  LONG n = 0;
  std::vector<std::thread> ts;
  // Four threads each add 10000; any lost update would leave n below 40000.
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) InterlockedIncrement(&n);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(40000, n);
}
