// The certificate manager as a child process of a test: started offscreen on the test's machine
// root, found by its window's class and title, and ended in order by 3034.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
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

// The whole seconds thread `tid` of `pid` asked to sleep for, when it sleeps now; -1 otherwise.
inline long SleepSeconds(pid_t pid, pid_t tid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  std::ifstream in(task + "/syscall");
  long number = -1;
  unsigned long args[4] = {};
  if (!(in >> number >> std::hex >> args[0] >> args[1] >> args[2] >> args[3])) return -1;
  unsigned long request = number == SYS_nanosleep ? args[0] : number == SYS_clock_nanosleep ? args[2] : 0;
  if (!request) return -1;
  timespec asked{};
  int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return -1;
  bool read = ::pread(mem, &asked, sizeof asked, static_cast<off_t>(request)) == static_cast<ssize_t>(sizeof asked);
  ::close(mem);
  return read ? static_cast<long>(asked.tv_sec) : -1;
}

// A thread of `pid` not among `before` that sleeps for seconds now: a key call held up by a
// "delay" fault sleeps on the fresh worker that reads the key (the program's own short pauses are
// left aside). 0 when none shows within the bound.
inline pid_t WaitForHeldUpWorker(pid_t pid, const std::set<pid_t>& before) {
  pid_t found = 0;
  winport_test::wait_for(
      [&] {
        for (pid_t tid : winport_test::threads_of(pid))
          if (!before.count(tid) && SleepSeconds(pid, tid) >= 1) found = tid;
        return found != 0;
      },
      kStartBoundMs);
  return found;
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
