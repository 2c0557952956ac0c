// The certificate manager as a child process of a test: started offscreen on the test's machine
// root, found by its window's class and title, and ended in order by 3034.
#pragma once
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <set>
#include <string>

#include "vkey_fixture.h"
#include "winport/sync.h"
#include "winport/testing.h"
#include "winport/window.h"

namespace program_support {

inline const wchar_t kTitle[] = L"TAVI数字证书客户端";
constexpr int kStartBoundMs = 60000;
constexpr const char* kComLock = "TAVI_COM_LOCK_20100117";
constexpr UINT kMsgShutdown = 3034;

inline pid_t StartProgram() {
  std::string program = winport_test::build_bin_dir() + "/TaviCertManager";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::execl(program.c_str(), program.c_str(), "-silent", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

inline HWND FindProgramWindow() { return FindWindowW(L"QWidget", kTitle); }

inline HWND WaitForWindow() {
  HWND window = nullptr;
  winport_test::wait_for([&] { return (window = FindProgramWindow()) != nullptr; }, kStartBoundMs);
  return window;
}

// Ends the running program in order: 3034, then its exit code.
inline int Shutdown(pid_t pid, HWND window) {
  SendMessageW(window, kMsgShutdown, 2, 0);
  return winport_test::wait_child(pid, kStartBoundMs);
}

// A thread of `pid` not among `before` that sleeps now: a key call held up by a "delay" fault
// sleeps on the fresh worker that reads the key. 0 when none shows within the bound.
inline pid_t WaitForHeldUpWorker(pid_t pid, const std::set<pid_t>& before) {
  return winport_test::wait_for_blocked_thread(pid, before, {SYS_nanosleep, SYS_clock_nanosleep}, kStartBoundMs);
}

// The next label read on key `id` sleeps `ms` milliseconds in the device.
inline bool HoldUpKeyRead(const std::string& id, int ms) {
  return vkey_fixture::add_fault(id, {"--op", "TAVI_ReadLabel", "--action", "delay", "--arg", std::to_string(ms),
                                      "--count", "1"});
}

// The first key read has ended: the COM lock it held is free.
inline bool WaitForFirstRead() {
  HANDLE lock = nullptr;
  if (!winport_test::wait_for([&] { return (lock = OpenMutexA(SYNCHRONIZE, FALSE, kComLock)); },
                              kStartBoundMs))
    return false;
  bool ended = WaitForSingleObject(lock, kStartBoundMs) == WAIT_OBJECT_0;
  if (ended) ReleaseMutex(lock);
  CloseHandle(lock);
  return ended;
}

}  // namespace program_support
