/*
 * Exercises the thread layer: creating a thread suspended or running, resume counts, exit codes,
 * priorities, waiting on thread handles, and errors for handles that are not threads. Each test
 * passes a run_record to record_and_return. That function marks that it ran, stores its thread ID
 * and, when gate is set, blocks on that event before returning 42. A test can therefore keep the
 * thread alive while it checks STILL_ACTIVE and timed-out waits, then set the event to let the
 * thread finish.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "winport/sync.h"
#include "winport/thread.h"
#include "winport/timing.h"

namespace {

// Shared between a test and its thread. The atomic fields let the test poll ran and read tid while
// the thread writes them.
struct run_record {
  std::atomic<bool> ran{false};
  std::atomic<DWORD> tid{0};
  HANDLE gate = nullptr;  // waited for before returning, when set
};

DWORD WINAPI record_and_return(LPVOID p) {
  auto* r = static_cast<run_record*>(p);
  r->ran = true;
  r->tid = GetCurrentThreadId();
  if (r->gate) WaitForSingleObject(r->gate, INFINITE);
  return 42;
}

// Adds 1 to the procedure's 42, so an exit code of 43 shows that the _beginthreadex entry ran and
// that its return value became the exit code.
unsigned __stdcall crt_start(void* p) { return record_and_return(p) + 1; }

}  // namespace

TEST(Thread, CreatedSuspendedRunsAfterResumeAndReportsItsExitCode) {
  run_record rec;
  DWORD tid = 0;
  HANDLE t = CreateThread(nullptr, 0, record_and_return, &rec, CREATE_SUSPENDED, &tid);
  ASSERT_NE(nullptr, t);
  EXPECT_NE(0u, tid);
  EXPECT_NE(GetCurrentThreadId(), tid);
  // A 50 ms timeout while ran stays false shows the procedure does not start before ResumeThread.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(t, 50));
  EXPECT_FALSE(rec.ran);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(static_cast<DWORD>(STILL_ACTIVE), code);
  EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_BELOW_NORMAL));
  EXPECT_EQ(THREAD_PRIORITY_BELOW_NORMAL, GetThreadPriority(t));
  // ResumeThread returns the previous suspend count. That count is 1 here, from CREATE_SUSPENDED,
  // and 0 at the end, once the thread has exited.
  EXPECT_EQ(1u, ResumeThread(t));
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(t, INFINITE));
  EXPECT_TRUE(rec.ran);
  EXPECT_EQ(tid, rec.tid.load());
  EXPECT_EQ(tid, GetThreadId(t));
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(42u, code);
  EXPECT_EQ(0u, ResumeThread(t));  // not suspended
  CloseHandle(t);
}

TEST(Thread, StillActiveWhileRunningAndWaitableThroughTheCrtForm) {
  run_record rec;
  rec.gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  unsigned tid = 0;
  auto t = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 64 * 1024, crt_start, &rec, 0, &tid));
  ASSERT_NE(nullptr, t);
  while (!rec.ran) Sleep(1);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(static_cast<DWORD>(STILL_ACTIVE), code);
  HANDLE both[] = {t, rec.gate};
  // The wait for all handles times out because the thread, though started, is still blocked on the
  // unsignaled gate.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(2, both, TRUE, 30));
  SetEvent(rec.gate);
  // After SetEvent, both the manual-reset gate and the finished thread are signaled, so waiting
  // for all of them returns WAIT_OBJECT_0.
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForMultipleObjects(2, both, TRUE, 10000));
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(43u, code);
  EXPECT_EQ(tid, rec.tid.load());
  CloseHandle(t);
  CloseHandle(rec.gate);
}

TEST(Thread, RunsOnAfterItsHandleIsClosed) {
  static run_record rec;  // outlives the thread
  rec.gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE t = CreateThread(nullptr, 0, record_and_return, &rec, 0, nullptr);
  ASSERT_NE(nullptr, t);
  EXPECT_TRUE(CloseHandle(t));
  SetEvent(rec.gate);
  // Polls for up to about 5000 one-millisecond sleeps. Seeing ran become true shows that closing
  // the only handle did not stop the thread.
  for (int i = 0; i < 5000 && !rec.ran; ++i) Sleep(1);
  EXPECT_TRUE(rec.ran);
}

TEST(Thread, WrongHandles) {
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD code = 0;
  // Thread calls refuse an event handle, and ResumeThread signals that failure by returning
  // (DWORD)-1.
  EXPECT_EQ(static_cast<DWORD>(-1), ResumeThread(e));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_FALSE(GetExitCodeThread(e, &code));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST));
  // A null start routine is refused with ERROR_INVALID_PARAMETER, and no handle is returned.
  EXPECT_EQ(nullptr, CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  CloseHandle(e);
}
