/*
 * Checks that xmutex::create sets existed when another process already owns a mutex of that name,
 * and leaves it false for a fresh name. A child process creates and holds the mutex, then signals
 * a named "_ready" event, so the parent does not create its own mutex before the child's exists.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "velora/xmutex.h"
#include "winport/handle.h"
#include "winport/sync.h"
#include "winport/testing.h"
#include "winport/timing.h"

WINPORT_TEST_CHILD(hold_mutex) {
  // The child owns the mutex from creation and exits with 2 if creation fails.
  HANDLE h = CreateMutexA(nullptr, TRUE, argv[1]);
  if (!h) return 2;
  // Tell the parent, then hold the mutex until killed.
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, (std::string(argv[1]) + "_ready").c_str());
  SetEvent(ready);
  Sleep(INFINITE);
  return 0;
}

TEST(XMutex, CreateOnHeldNameSetsExisted) {
  std::string name = "xmutex_test_lock";
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, (name + "_ready").c_str());
  pid_t pid = winport_test::spawn_child("hold_mutex", {name});
  // The wait is bounded at 10 s so a child that never starts fails the test without hanging it.
  ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(ready, 10000));
  xmutex m;
  m.create(name.c_str());
  EXPECT_TRUE(m.existed);
  EXPECT_TRUE(m.close());
  // close() succeeds and resets the handle to INVALID_HANDLE_VALUE.
  EXPECT_EQ(INVALID_HANDLE_VALUE, m.handle);
  // The child is killed only after the check, so it held the mutex throughout.
  kill(pid, SIGKILL);
  winport_test::wait_child(pid);
  CloseHandle(ready);

  xmutex fresh;
  fresh.create("xmutex_fresh");
  EXPECT_FALSE(fresh.existed);
  fresh.close();
}
