// The certificate manager as a process: single instance, restart after a kill, the window messages
// other programs send it, and its orderly end. Each test starts the real program offscreen on the
// test's machine root.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "program_support.h"
#include "winport/registry.h"
#include "winport/sync.h"
#include "winport/testing.h"
#include "winport/window.h"

namespace {

using program_support::kStartBoundMs;
using program_support::kTitle;
using program_support::Shutdown;
using program_support::StartProgram;
using program_support::WaitForWindow;

// A second start from the test: the program run to its end.
int SecondStart() {
  pid_t pid = StartProgram();
  return winport_test::wait_child(pid, kStartBoundMs);
}

void SetSysSetup(bool present) {
  if (present) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TAVI\\trustPLX\\SysSetup", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  } else {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TAVI\\trustPLX\\SysSetup");
  }
}

}  // namespace

TEST(CertManagerProgram, SecondStartExitsWhileTheFirstRuns) {
  struct Case {
    bool sysSetup;
    int exitCode;
  };
  const Case cases[] = {{true, 1}, {false, 0}};
  pid_t first = StartProgram();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  for (const Case& c : cases) {
    SetSysSetup(c.sysSetup);
    EXPECT_EQ(SecondStart(), c.exitCode) << "SysSetup present: " << c.sysSetup;
    EXPECT_EQ(::kill(first, 0), 0) << "the first instance keeps running";
  }
  EXPECT_EQ(Shutdown(first, window), 0);
}

TEST(CertManagerProgram, StartAfterKillSucceedsAndShutdownExitsZero) {
  pid_t first = StartProgram();
  ASSERT_NE(WaitForWindow(), nullptr);
  ::kill(first, SIGKILL);
  winport_test::wait_child(first, kStartBoundMs);
  ASSERT_TRUE(winport_test::wait_for([] { return FindWindowW(L"QWidget", kTitle) == nullptr; }, kStartBoundMs));

  pid_t second = StartProgram();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  // 3034 with any wParam ends the program in order.
  SendMessageW(window, 3034, 0, 0);
  EXPECT_EQ(winport_test::wait_child(second, kStartBoundMs), 0);
}

TEST(CertManagerProgram, FirstKeyReadReleasesTheComLock) {
  pid_t pid = StartProgram();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  // The first read runs after the main page has loaded; the lock is free once it ended with 0.
  HANDLE lock = nullptr;
  ASSERT_TRUE(winport_test::wait_for([&] { return (lock = OpenMutexA(SYNCHRONIZE, FALSE, "TAVI_COM_LOCK_20100117")); },
                                     kStartBoundMs));
  EXPECT_EQ(WaitForSingleObject(lock, kStartBoundMs), WAIT_OBJECT_0);
  ReleaseMutex(lock);
  CloseHandle(lock);
  EXPECT_EQ(Shutdown(pid, window), 0);
}
