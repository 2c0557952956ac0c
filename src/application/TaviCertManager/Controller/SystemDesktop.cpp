/*
 * Implements DesktopSide with direct platform calls. Process checks, kills and launches go through
 * xprocess, opening files and URLs through ShellExecuteW, and window messages through FindWindowW
 * and PostMessageW; no method keeps state of its own.
 */
#include "Controller/SystemDesktop.h"

#include "tavi_common.h"
#include "velora/xprocess.h"
#include "winport/shell.h"
#include "winport/thread.h"
#include "winport/timing.h"
#include "winport/window.h"

bool SystemDesktop::IsRunning(const std::wstring& text) { return xprocess::is_running(text.c_str()); }

void SystemDesktop::KillByName(const std::wstring& name) { xprocess::kill_by_name(name.c_str(), 1); }

void SystemDesktop::ShellOpen(const std::wstring& file, const std::wstring& parameters, const std::wstring& folder) {
  // Empty parameters or folder strings are passed as null, so the shell uses its defaults instead
  // of an empty argument or directory.
  ShellExecuteW(nullptr, nullptr, file.c_str(), parameters.empty() ? nullptr : parameters.c_str(),
                folder.empty() ? nullptr : folder.c_str(), SW_SHOWNORMAL);
}

int SystemDesktop::CreateProcess(const std::wstring& path) { return xprocess::create(path.c_str(), 0); }

bool SystemDesktop::PostToWindow(const wchar_t* cls, const wchar_t* title, UINT msg, WPARAM wparam, LPARAM lparam) {
  HWND window = FindWindowW(cls, title);
  // Returns false both when no window matches the class and title and when posting fails; the
  // message is queued, not waited on.
  return window && PostMessageW(window, msg, wparam, lparam);
}

void SystemDesktop::SetSharedStatus(int status) { tvc_ukey_shared_set_dev_status(status); }

void SystemDesktop::Pause(int ms) { Sleep(static_cast<DWORD>(ms)); }
