// The desktop side of the controller on this machine: processes through xprocess, the shell's
// ShellExecuteW, other programs' windows on the window bus and the shared key status.
#pragma once
#include "Controller/ControllerSeams.h"

class SystemDesktop : public DesktopSide {
 public:
  bool IsRunning(const std::wstring& text) override;
  void KillByName(const std::wstring& name) override;
  void ShellOpen(const std::wstring& file, const std::wstring& parameters, const std::wstring& folder) override;
  int CreateProcess(const std::wstring& path) override;
  bool PostToWindow(const wchar_t* cls, const wchar_t* title, UINT msg, WPARAM wparam, LPARAM lparam) override;
  void SetSharedStatus(int status) override;
  void Pause(int ms) override;
};
