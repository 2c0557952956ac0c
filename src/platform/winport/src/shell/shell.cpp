// ShellExecute over spawn_process and the desktop's opener.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <cwctype>

#include "winport/fs.h"
#include "winport/registry.h"
#include "winport/shell.h"
#include "winport/text.h"

namespace winport {
namespace {

// Gives the program that opens documents and URLs, as UTF-8. It is the REG_SZ value Opener under
// HKLM SOFTWARE\winport\Shell when that value is present and not empty; otherwise it is xdg-open.
std::string opener() {
  HKEY k;
  std::wstring v = L"xdg-open";
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\winport\\Shell", 0, KEY_READ, &k) == ERROR_SUCCESS) {
    wchar_t buf[1024] = {};
    // One wchar_t is held back from the size, and buf starts zeroed, so buf stays terminated even
    // when the stored value has no terminator.
    DWORD type = 0, size = sizeof buf - sizeof(wchar_t);
    if (RegQueryValueExW(k, L"Opener", nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size) == ERROR_SUCCESS &&
        type == REG_SZ && buf[0])
      v = buf;
    RegCloseKey(k);
  }
  return wide_to_utf8(v);
}

// A URL with a scheme, or a web address without one ("www.…"), which the Windows shell also hands
// to the browser.
bool is_url(const std::wstring& s) {
  if (s.compare(0, 4, L"www.") == 0) return true;
  size_t colon = s.find(L':');
  // A scheme needs at least two characters. "C:\x" has its colon at 1, so drive-letter paths are
  // never taken as URLs.
  if (colon == std::wstring::npos || colon < 2) return false;
  for (size_t i = 0; i < colon; ++i)
    if (!std::iswalnum(s[i]) && s[i] != L'+' && s[i] != L'-' && s[i] != L'.') return false;
  return s.compare(colon, 3, L"://") == 0 || s.compare(0, colon, L"mailto") == 0;
}

// Where the file calls find a document: empty when it is not there.
std::string document_place(const std::string& p) {
  const std::string at = file_place(p, file_call::look);
  struct stat st;
  return !at.empty() && ::stat(at.c_str(), &st) == 0 ? at : std::string();
}

// Only `a` is lowercased, so `b` must already be lowercase.
int lower_cmp(const std::wstring& a, const wchar_t* b) {
  std::wstring l;
  for (wchar_t c : a) l += static_cast<wchar_t>(std::towlower(c));
  return l.compare(b);
}

// 42 (or another value above 32) on success, else the shell's error number; the last error is set.
UINT_PTR shell_execute(const std::wstring* verb, const std::wstring& file, const std::wstring* parameters,
                       const std::wstring* directory, HANDLE* process_out) {
  // Cleared first, so that every failure path leaves the caller with no process.
  if (process_out) *process_out = nullptr;
  bool explore = false;
  // A null or empty verb acts as "open". "runas" runs the same way as "open". "explore" sends the
  // file straight to the opener.
  if (verb && !verb->empty()) {
    if (lower_cmp(*verb, L"explore") == 0) explore = true;
    else if (lower_cmp(*verb, L"open") != 0 && lower_cmp(*verb, L"runas") != 0) {
      SetLastError(ERROR_NO_ASSOCIATION);
      return SE_ERR_NOASSOC;
    }
  }
  if (file.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return SE_ERR_FNF;
  }
  std::string dir = directory && !directory->empty() ? wide_to_utf8(*directory) : std::string();
  std::string target = wide_to_utf8(file);
  spawn_request req;
  req.cwd = dir;
  bool document = explore || is_url(file);
  if (!document) {
    std::string path = target;
    // A relative path with a slash is taken from the given directory when there is one.
    if (path[0] != '/' && path.find('/') != std::string::npos && !dir.empty()) path = dir + "/" + path;
    std::string program;
    if (path.find('/') != std::string::npos) {
      // A full path named by the caller runs as named; a relative one must be trusted.
      program = target[0] == '/' ? resolve_program(path) : resolve_trusted_program(path);
    } else {
      // A bare name is looked for in the directory first, then searched for.
      if (!dir.empty()) program = resolve_trusted_program(dir + "/" + path);
      if (program.empty()) program = search_program(path);
    }
    // The target is run only if it is a regular, executable file. Anything else falls through to
    // the document lookup.
    struct stat st;
    if (!program.empty() && ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(program.c_str(), X_OK) == 0) {
      req.program = program;
      req.argv.push_back(program);
      if (parameters && !parameters->empty()) {
        // The "x " prefix takes the first-word slot, so the parameters are split like later
        // arguments. Index 0 is then skipped.
        auto args = split_command_line(L"x " + *parameters);
        for (size_t i = 1; i < args.size(); ++i) req.argv.push_back(wide_to_utf8(args[i]));
      }
    } else {
      const std::string doc =
          document_place(path.find('/') == std::string::npos && !dir.empty() ? dir + "/" + path : path);
      if (doc.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return SE_ERR_FNF;
      }
      target = doc;
      document = true;
    }
  }
  if (document) {
    std::string o = opener();
    // The opener gets the target as its only argument; parameters are not passed to it.
    req.program = search_program(o);
    if (req.program.empty()) {
      SetLastError(ERROR_NO_ASSOCIATION);
      return SE_ERR_NOASSOC;
    }
    req.argv = {req.program, target};
  }
  PROCESS_INFORMATION pi{};
  if (!spawn_process(req, &pi)) {
    DWORD e = GetLastError();
    // Spawn errors are mapped to shell codes. Any error other than access-denied or a bad
    // directory reports file-not-found.
    return e == ERROR_ACCESS_DENIED ? SE_ERR_ACCESSDENIED : e == ERROR_DIRECTORY ? SE_ERR_PNF : SE_ERR_FNF;
  }
  // The thread handle is always closed. The process handle is closed too unless the caller asked
  // to keep it.
  CloseHandle(pi.hThread);
  if (process_out) *process_out = pi.hProcess;
  else CloseHandle(pi.hProcess);
  SetLastError(ERROR_SUCCESS);
  return 42;
}

}  // namespace
}  // namespace winport

using namespace winport;

extern "C" HINSTANCE ShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, int) {
  // Null and empty stay distinct: a pointer is passed only when the caller gave a string.
  std::wstring v = verb ? verb : L"", p = parameters ? parameters : L"", d = directory ? directory : L"";
  return reinterpret_cast<HINSTANCE>(shell_execute(verb ? &v : nullptr, file ? file : L"", parameters ? &p : nullptr,
                                                   directory ? &d : nullptr, nullptr));
}

extern "C" HINSTANCE ShellExecuteA(HWND, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, int) {
  std::wstring v = verb ? acp_to_wide(verb) : L"", p = parameters ? acp_to_wide(parameters) : L"",
               d = directory ? acp_to_wide(directory) : L"";
  return reinterpret_cast<HINSTANCE>(shell_execute(verb ? &v : nullptr, file ? acp_to_wide(file) : L"",
                                                   parameters ? &p : nullptr, directory ? &d : nullptr, nullptr));
}

extern "C" BOOL ShellExecuteExW(LPSHELLEXECUTEINFOW info) {
  // cbSize must equal the structure size exactly, or the call fails before anything runs.
  if (!info || info->cbSize != sizeof *info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring v = info->lpVerb ? info->lpVerb : L"", p = info->lpParameters ? info->lpParameters : L"",
               d = info->lpDirectory ? info->lpDirectory : L"";
  HANDLE process = nullptr;
  UINT_PTR r = shell_execute(info->lpVerb ? &v : nullptr, info->lpFile ? info->lpFile : L"",
                             info->lpParameters ? &p : nullptr, info->lpDirectory ? &d : nullptr,
                             (info->fMask & SEE_MASK_NOCLOSEPROCESS) ? &process : nullptr);
  info->hInstApp = reinterpret_cast<HINSTANCE>(r);
  info->hProcess = process;
  // hInstApp carries the code either way. Values above 32 mean success.
  return r > 32 ? TRUE : FALSE;
}

extern "C" BOOL ShellExecuteExA(LPSHELLEXECUTEINFOA info) {
  if (!info || info->cbSize != sizeof *info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring v = info->lpVerb ? acp_to_wide(info->lpVerb) : L"",
               p = info->lpParameters ? acp_to_wide(info->lpParameters) : L"",
               d = info->lpDirectory ? acp_to_wide(info->lpDirectory) : L"";
  HANDLE process = nullptr;
  UINT_PTR r = shell_execute(info->lpVerb ? &v : nullptr, info->lpFile ? acp_to_wide(info->lpFile) : L"",
                             info->lpParameters ? &p : nullptr, info->lpDirectory ? &d : nullptr,
                             (info->fMask & SEE_MASK_NOCLOSEPROCESS) ? &process : nullptr);
  info->hInstApp = reinterpret_cast<HINSTANCE>(r);
  info->hProcess = process;
  return r > 32 ? TRUE : FALSE;
}
