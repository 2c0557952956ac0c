#include "velora/xprocess.h"

#include <cstring>
#include <cwctype>
#include <string>

#include <winport/process.h>
#include <winport/text.h>

namespace {

std::wstring fold(const wchar_t* s) {
  std::wstring out;
  for (; s && *s; ++s) out += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(*s)));
  return out;
}

std::wstring narrow_to_wide(const char* s) { return s ? winport::acp_to_wide(s) : std::wstring(); }

// Calls `fn` for every snapshot entry after the first whose name `wanted` accepts; stops when it
// returns false.
template <class Fn>
void each_process(const winport::process_name_filter& wanted, Fn fn) {
  HANDLE snap = winport::process_snapshot(wanted);
  if (snap == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  if (Process32FirstW(snap, &e)) {
    while (Process32NextW(snap, &e))
      if (!fn(e)) break;
  }
  CloseHandle(snap);
}

void end_process(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (!h) return;
  TerminateProcess(h, 0);
  CloseHandle(h);
}

}  // namespace

namespace xprocess {

int exist(const wchar_t* name, int mode) {
  if (!name) return -1;
  auto match = [&](const std::wstring& exe) {
    return mode == 1 ? std::wcsstr(exe.c_str(), name) != nullptr : exe == name;
  };
  bool found = false;
  each_process(match, [&](const PROCESSENTRY32W&) {
    found = true;
    return false;
  });
  return found ? 0 : -1;
}

int exist(const char* name, int mode) {
  std::wstring w = narrow_to_wide(name);
  return exist(name ? w.c_str() : nullptr, mode);
}

int kill_by_name(const wchar_t* name, int mode) {
  if (!name) return 0;
  std::wstring want = fold(name);
  auto match = [&](const std::wstring& exe) {
    std::wstring have = fold(exe.c_str());
    return mode == 1 ? have.find(want) != std::wstring::npos : have == want;
  };
  each_process(match, [&](const PROCESSENTRY32W& e) {
    end_process(e.th32ProcessID);
    return mode != 0;
  });
  return 0;
}

int kill_by_name(const char* name, int mode) {
  std::wstring w = narrow_to_wide(name);
  return kill_by_name(name ? w.c_str() : nullptr, mode);
}

bool kill(const wchar_t* fragment) {
  kill_by_name(fragment, 1);
  return true;
}

bool kill(const char* name, bool all) {
  kill_by_name(name, all ? 1 : 0);
  return true;
}

int kill_pid(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (!h) return -1;
  BOOL ok = TerminateProcess(h, 0);
  CloseHandle(h);
  return ok == 1 ? 0 : -1;
}

int create(const wchar_t* path, int wait) {
  if (!path) return ERROR_INVALID_PARAMETER;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.wShowWindow = SW_SHOWNORMAL;
  std::wstring p(path, std::min<size_t>(std::wcslen(path), 511));
  std::wstring dir;
  size_t slash = p.find_last_of(L"\\/");
  bool relative = p.empty() || (p[0] != L'/' && p[0] != L'\\');
  if (!relative && slash != std::wstring::npos) dir = p.substr(0, std::min<size_t>(slash, 260));
  if (!relative && slash == 0) dir = L"/";
  std::wstring line = p;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(p.c_str(), &line[0], nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                      dir.empty() ? nullptr : dir.c_str(), &si, &pi))
    return static_cast<int>(GetLastError());
  int result = 0;
  if (wait == 1 && WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_TIMEOUT) {
    TerminateProcess(pi.hProcess, 0);
    result = -10;
  }
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return result;
}

bool start(const wchar_t* path) { return create(path, 0) == 0; }

bool is_running(const wchar_t* text) {
  if (!text) return false;
  bool is_path = std::wcschr(text, L'\\') || std::wcschr(text, L'/');
  std::wstring folded = fold(text);
  bool found = false;
  each_process(nullptr, [&](const PROCESSENTRY32W& e) {
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, e.th32ProcessID);
    if (!h) return true;
    HMODULE mod = nullptr;
    DWORD needed = 0;
    wchar_t path[MAX_PATH] = {};
    if (EnumProcessModules(h, &mod, sizeof mod, &needed) && GetModuleFileNameExW(h, mod, path, MAX_PATH) > 0)
      found = is_path ? fold(path) == folded : std::wcsstr(path, text) != nullptr;
    CloseHandle(h);
    return !found;
  });
  return found;
}

}  // namespace xprocess

bool is_renewer_running() { return xprocess::is_running(L"Renewer.exe"); }
