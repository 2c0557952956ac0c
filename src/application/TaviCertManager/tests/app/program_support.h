// The certificate manager as a child process of a test: started offscreen on the test's machine
// root, found by its window's class and title, and ended in order by 3034.
#pragma once
#include <signal.h>
#include <unistd.h>

#include <string>

#include "winport/testing.h"
#include "winport/window.h"

namespace program_support {

inline const wchar_t kTitle[] = L"TAVI数字证书客户端";
constexpr int kStartBoundMs = 60000;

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
  SendMessageW(window, 3034, 2, 0);
  return winport_test::wait_child(pid, kStartBoundMs);
}

}  // namespace program_support
