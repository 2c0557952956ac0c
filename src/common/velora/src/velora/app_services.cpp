/*
 * Keeps a program folder shared by the process behind a mutex, launches programs from that folder,
 * and makes multibyte copies of wide text. RunProgramInRunDir builds its path from
 * app_program_dir, so a folder set earlier through app_set_program_dir takes precedence over the
 * one derived from cat_with_run_dir_w.
 */
#include "velora/app_services.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <winport/shell.h>
#include <winport/text.h>
#include <winport/timing.h>

#include "velora/xprocess.h"
#include "velora/xshell.h"

namespace {
std::mutex g_dir_lock;
std::wstring g_program_dir;
}  // namespace

void app_set_program_dir(const std::wstring& folder) {
  std::lock_guard<std::mutex> g(g_dir_lock);
  g_program_dir = folder;
}

std::wstring app_program_dir() {
  std::lock_guard<std::mutex> g(g_dir_lock);
  if (!g_program_dir.empty()) return g_program_dir;
  std::wstring d = cat_with_run_dir_w();
  // A derived folder longer than one character loses its last character.
  if (!d.empty() && d.size() > 1) d.pop_back();
  return d;
}

int RunProgramInRunDir(const wchar_t* work_dir, const wchar_t* switches, const wchar_t* file, bool restart) {
  if (!file) return 0;
  std::wstring path = app_program_dir() + L"/" + file;
  if (xprocess::is_running(file)) {
    // Without restart, a program that is already running is left alone; every path returns 0.
    if (!restart) return 0;
    xprocess::kill(file);
    Sleep(500);
  }
  ShellExecuteW(nullptr, nullptr, path.c_str(), switches, work_dir, SW_SHOWNORMAL);
  return 0;
}

local_multibyte ToLocalMultiByte(const wchar_t* text) {
  // The active ANSI code page is used when the system default language ID is 2052, otherwise code
  // page 936.
  UINT cp = GetSystemDefaultLangID() == 2052 ? CP_ACP : 936;
  local_multibyte out{nullptr, -1, 0};
  int size = WideCharToMultiByte(cp, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The buffer is zero-filled and one byte longer than measured; on failure, size stays -1 and
  // length 0. Example: "ab" gives size 3 and length 2.
  out.text = static_cast<char*>(std::calloc(static_cast<size_t>(size > 0 ? size : 0) + 1, 1));
  if (size > 0 && out.text && WideCharToMultiByte(cp, 0, text, -1, out.text, size, nullptr, nullptr) == size) {
    out.size = size;
    out.length = size - 1;
  }
  return out;
}
