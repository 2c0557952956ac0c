// Crash handler.
#include "velora/xcrash.h"

#include <cwchar>
#include <cwctype>

#include "winport/file.h"
#include "winport/fs.h"

namespace {

// Written before the filter is installed, read by the filter.
wchar_t g_dump_path[260];
// Set together with the dump path by xcrash_set_dump_filter, and read only by the filter.
xcrash_callback g_callback = nullptr;
void* g_user = nullptr;

}  // namespace

// A null path clears any stored dump path. A path of 260 or more characters is not stored, but the
// callback and filter are still installed. The result is -14 in that case, unless locking the
// filter fails, whose code takes precedence.
int xcrash_set_dump_filter(const wchar_t* dump_path, xcrash_callback callback, void* user) {
  int refused = 0;
  g_dump_path[0] = L'\0';
  g_callback = callback;
  g_user = user;
  if (dump_path) {
    size_t n = wcsnlen(dump_path, 260);
    if (n < 260) wmemcpy(g_dump_path, dump_path, n + 1);
    else refused = -14;
  }
  SetUnhandledExceptionFilter(xcrash_exception_filter);
  int rc = xcrash_lock_filter();
  return rc != 0 ? rc : refused;
}

// With a stored path, writes a normal minidump for the faulting thread to that file, replacing any
// existing file. The callback runs whether or not a dump was written, and
// EXCEPTION_EXECUTE_HANDLER is returned each time.
LONG xcrash_exception_filter(EXCEPTION_POINTERS* info) {
  if (g_dump_path[0]) {
    HANDLE f = CreateFileW(g_dump_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      MINIDUMP_EXCEPTION_INFORMATION ex;
      ex.ThreadId = GetCurrentThreadId();
      ex.ExceptionPointers = info;
      ex.ClientPointers = FALSE;
      MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), f, MiniDumpNormal, &ex, nullptr, nullptr);
      CloseHandle(f);
    }
  }
  if (g_callback) g_callback(g_user);
  return EXCEPTION_EXECUTE_HANDLER;
}

int xcrash_lock_filter() { return winport::lock_exception_filter(); }

// Gives 1 when locking succeeded and 0 otherwise, the opposite of xcrash_lock_filter.
int xcrash_lock_filter_ret() { return winport::lock_exception_filter() == 0 ? 1 : 0; }

// Thread and module entries are kept. For modules, data segments stay only for ntdll, matched
// case-insensitively on the file name up to its first dot.
BOOL xcrash_minidump_callback(void*, const PMINIDUMP_CALLBACK_INPUT input, PMINIDUMP_CALLBACK_OUTPUT output) {
  if (!input || !output) return FALSE;
  switch (input->CallbackType) {
    case ThreadCallback:
    case ThreadExCallback:
    case IncludeThreadCallback:
    case IncludeModuleCallback:
      return TRUE;
    case ModuleCallback: {
      if (output->ModuleWriteFlags & ModuleWriteDataSeg) {
        // The file name without folder and extension.
        const wchar_t* path = input->Module.FullPath ? input->Module.FullPath : L"";
        const wchar_t* name = path;
        for (const wchar_t* p = path; *p; ++p)
          if (*p == L'/' || *p == L'\\') name = p + 1;
        const wchar_t* dot = wcschr(name, L'.');
        size_t n = dot ? (size_t)(dot - name) : wcslen(name);
        bool ntdll = n == 5 && wcsncasecmp(name, L"ntdll", 5) == 0;
        if (!ntdll) output->ModuleWriteFlags &= ~(ULONG)ModuleWriteDataSeg;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}
