// CommandLineToArgvW over the Windows command-line rules.
#include <cstring>
#include <string>
#include <vector>

#include "winport/module.h"
#include "winport/shell.h"

extern "C" LPWSTR* CommandLineToArgvW(LPCWSTR line, int* count) {
  if (!count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::wstring> args;
  if (line && *line) {
    args = winport::split_command_line(line);
  } else {
    // With a null or empty line, the result is a single argument: this module's own path. A path
    // that fills the 4096-character buffer (n >= size) is taken as cut short and fails with
    // nullptr.
    std::vector<wchar_t> self(4096);
    DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0 || n >= self.size()) return nullptr;
    args.emplace_back(self.data(), n);
  }
  // One block holds a pointer table of args.size()+1 entries, the last null, and then every string
  // with its terminator. A single LocalFree releases it all. For example, "a" and "bc" need 3
  // pointers plus 2+3 WCHARs.
  size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
  for (const auto& a : args) bytes += (a.size() + 1) * sizeof(WCHAR);
  auto** argv = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, bytes));
  if (!argv) return nullptr;
  // The strings begin right after the pointer table, including its null slot.
  auto* text = reinterpret_cast<WCHAR*>(argv + args.size() + 1);
  for (size_t i = 0; i < args.size(); ++i) {
    argv[i] = text;
    std::memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(WCHAR));
    text += args[i].size() + 1;
  }
  argv[args.size()] = nullptr;
  *count = static_cast<int>(args.size());
  return argv;
}
