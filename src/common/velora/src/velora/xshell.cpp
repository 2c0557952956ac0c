/*
 * Wraps Windows shell, process, folder, PE-file and registry calls behind narrow and wide C-style
 * functions. Each narrow function converts its text through the ANSI code page and forwards to the
 * wide one. Launchers either go through ShellExecute or start a process with a changed token or
 * desktop, and they share one wait step that yields 0, -10 or -1. Folder walking, sizing and
 * deletion all read folders through one listing helper. The only shared state is the saved WOW64
 * redirection value, which the disable call must set before the enable call can use it.
 */
#include "velora/xshell.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <winport/fs.h>
#include <winport/module.h>
#include <winport/registry.h>
#include <winport/session.h>
#include <winport/shell.h>
#include <winport/text.h>
#include <winport/timing.h>

#include "velora/xencoding.h"
#include "velora/xlog.h"
#include "velora/xregistry.h"

namespace {

// A null pointer becomes an empty wide string, so wrappers that must keep null apart from empty
// test the original pointer rather than the converted text.
std::wstring a2w(const char* s) { return s ? winport::acp_to_wide(s) : std::wstring(); }
std::string w2a(const std::wstring& s) { return winport::wide_to_acp(s); }

// An empty path counts as relative, and only a leading slash or backslash makes a path absolute,
// so a drive-letter path such as C:\x is treated as relative.
bool is_relative(const std::wstring& p) { return p.empty() || (p[0] != L'/' && p[0] != L'\\'); }

// The part of a path before its last separator.
std::wstring folder_part(const std::wstring& p) {
  // For example, "a/b/c.txt" gives "a/b", and "/x" gives "/" because a separator at index 0 keeps
  // one character; with no separator the result is empty, and it is capped at MAX_PATH characters.
  size_t slash = p.find_last_of(L"/\\");
  if (slash == std::wstring::npos) return {};
  return p.substr(0, std::min<size_t>(slash == 0 ? 1 : slash, MAX_PATH));
}

std::wstring module_path() {
  wchar_t buf[4096];
  DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
  // A result that fills the whole buffer may be truncated, so it is treated like a failure and
  // gives an empty path.
  if (n == 0 || n >= 4096) return {};
  return std::wstring(buf, n);
}

// Waits for a started process as the launchers do: 0, -10 (time-out, ended when asked) or -1.
int wait_and_collect(HANDLE process, uint32_t* exit_code, int terminate, uint32_t timeout_ms, const char* who) {
  // With terminate set, the process is ended on time-out but -10 is still returned; the exit code
  // is read only when the wait finished before the time-out.
  if (WaitForSingleObject(process, timeout_ms) == WAIT_TIMEOUT) {
    if (terminate && !TerminateProcess(process, 0))
      XLOG_ERROR("%s->TerminateProcess LastError:%u\n", who, GetLastError());
    return -10;
  }
  if (exit_code) {
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) {
      XLOG_ERROR("%s->GetExitCodeProcess LastError:%u\n", who, GetLastError());
      return -1;
    }
    *exit_code = code;
  }
  return 0;
}

// Starts from xdg-open and uses the registry Browser value only when it is non-empty; any
// exception from the lookup is swallowed, so a failed lookup keeps the default.
std::string browser() {
  std::wstring v = L"xdg-open";
  try {
    std::wstring configured;
    velora::registry::query(HKEY_LOCAL_MACHINE, L"SOFTWARE\\winport\\Shell", L"Browser", configured);
    if (!configured.empty()) v = configured;
  } catch (...) {
  }
  return winport::wide_to_utf8(v);
}

}  // namespace

// The buffer must hold MAX_PATH wide characters; the result is the executable's folder, including
// its trailing separator, followed by file. For example, "/opt/app/run" and "cfg.ini" give
// "/opt/app/cfg.ini", and a null file gives just the folder. Returns false on a null buffer, a
// path with no separator, or a result of MAX_PATH characters or more.
bool cat_with_run_dir(wchar_t* buffer, const wchar_t* file) {
  std::wstring p = module_path();
  if (p.empty()) {
    XLOG_ERROR("cat_with_run_dir->GetModuleFileName [%d]\r\n", static_cast<int>(GetLastError()));
    return false;
  }
  size_t slash = p.find_last_of(L"/\\");
  if (slash == std::wstring::npos || !buffer) return false;
  std::wstring out = p.substr(0, slash + 1) + (file ? file : L"");
  if (out.size() >= MAX_PATH) return false;
  std::wcscpy(buffer, out.c_str());
  return true;
}

// Builds the path in wide form and converts it to ANSI; the result is checked again against
// MAX_PATH because the conversion can change its length.
bool cat_with_run_dir(char* buffer, const char* file) {
  wchar_t wide[MAX_PATH];
  if (!buffer || !cat_with_run_dir(wide, a2w(file).c_str())) return false;
  std::string a = w2a(wide);
  if (a.size() >= MAX_PATH) return false;
  std::strcpy(buffer, a.c_str());
  return true;
}

// Returns the executable's folder with its trailing separator, or an empty string when no usable
// path is found.
std::wstring cat_with_run_dir_w() {
  std::wstring p = module_path();
  size_t slash = p.find_last_of(L"/\\");
  if (p.empty() || slash == std::wstring::npos) {
    XLOG_ERROR("cat_with_run_dir->GetModuleFileNameW [%d]\r\n", static_cast<int>(GetLastError()));
    return {};
  }
  return p.substr(0, slash + 1);
}

std::string cat_with_run_dir() {
  std::wstring w = module_path();
  size_t slash = w.find_last_of(L"/\\");
  if (w.empty() || slash == std::wstring::npos) {
    XLOG_ERROR("cat_with_run_dir->GetModuleFileNameA [%d]\r\n", static_cast<int>(GetLastError()));
    return {};
  }
  return w2a(w.substr(0, slash + 1));
}

// header must have room for 20 bytes; the path is passed through winport::file_place before it is
// opened.
bool pefile_get_header_w(void* header, const wchar_t* path) {
  std::string p = path ? winport::file_place(winport::wide_to_utf8(path), winport::file_call::look) : std::string();
  FILE* f = p.empty() ? nullptr : std::fopen(p.c_str(), "rb");
  if (!f) {
    XLOG_ERROR_W(L"pefile_get_header_w [%ls]\r\n", path ? path : L"");
    return false;
  }
  unsigned char dos[64] = {};
  bool ok = std::fread(dos, 1, sizeof dos, f) == sizeof dos;
  // The little-endian 32-bit value at byte 60 of the DOS header gives the file offset of the PE
  // signature.
  uint32_t pe = static_cast<uint32_t>(dos[60]) | static_cast<uint32_t>(dos[61]) << 8 |
                static_cast<uint32_t>(dos[62]) << 16 | static_cast<uint32_t>(dos[63]) << 24;
  // Skipping the 4-byte signature lands on the 20-byte COFF file header; a short DOS header,
  // failed seek or short read all give false.
  ok = ok && std::fseek(f, static_cast<long>(pe) + 4, SEEK_SET) == 0 && std::fread(header, 1, 20, f) == 20;
  std::fclose(f);
  return ok;
}

bool pefile_get_header(void* header, const char* path) { return pefile_get_header_w(header, a2w(path).c_str()); }

// The program starts in the folder of file; a ShellExecute result above 32 means success.
bool file_exec_w(const wchar_t* file, const wchar_t* parameters) {
  std::wstring dir = file ? folder_part(file) : std::wstring();
  HINSTANCE r = ShellExecuteW(nullptr, L"open", file, parameters, dir.c_str(), SW_SHOW);
  if (reinterpret_cast<intptr_t>(r) > 32) return true;
  XLOG_ERROR_W(L"file_exec_w->ShellExecuteW[open] [%ls] [%ls]\r\n", file ? file : L"", parameters ? parameters : L"");
  return false;
}

bool file_exec(const char* file) { return file_exec_w(a2w(file).c_str(), nullptr); }

// Returns ShellExecuteA's raw result as an integer, where values above 32 mean success.
intptr_t xshell_open(const char* file) {
  return reinterpret_cast<intptr_t>(ShellExecuteA(nullptr, "open", file, nullptr, nullptr, SW_SHOWNORMAL));
}

// verb 1 selects "runas" and any other value uses the default verb. Only wait == 1 waits, for up
// to timeout_ms, and only terminate == 1 ends the process on time-out. The result is -1 when the
// launch fails, -10 on time-out and 0 otherwise.
int xshell_exec_w(const wchar_t* file, const wchar_t* parameters, uint32_t* exit_code, const wchar_t* directory,
                  int verb, int wait, int terminate, uint32_t timeout_ms, int show) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = verb == 1 ? L"runas" : nullptr;
  info.lpFile = file;
  info.lpParameters = parameters;
  info.nShow = show;
  std::wstring dir;
  // A directory other than "auto" is used as given; "auto" with an absolute file uses that file's
  // folder; a null directory leaves the choice to the shell.
  if (directory && std::wcscmp(directory, L"auto") != 0) {
    info.lpDirectory = directory;
  } else if (directory && file && !is_relative(file)) {
    dir = folder_part(file);
    if (!dir.empty()) info.lpDirectory = dir.c_str();
  }
  if (!ShellExecuteExW(&info)) {
    XLOG_ERROR("xshell_exec_w->ShellExecuteEx %u \n", GetLastError());
    return -1;
  }
  int result = 0;
  if (info.hProcess) {
    if (wait == 1 && WaitForSingleObject(info.hProcess, timeout_ms) == WAIT_TIMEOUT) {
      if (terminate == 1) TerminateProcess(info.hProcess, 0);
      result = -10;
    } else if (exit_code) {
      DWORD code = 0;
      GetExitCodeProcess(info.hProcess, &code);
      *exit_code = code;
    }
    CloseHandle(info.hProcess);
  }
  return result;
}

int xshell_exec(const char* file, const char* parameters, uint32_t* exit_code, const char* directory, int verb,
                int wait, int terminate, uint32_t timeout_ms, int show) {
  // The converted strings are only used when the original pointer was non-null, so null arguments
  // stay null instead of becoming empty text.
  std::wstring f = a2w(file), p = a2w(parameters), d = a2w(directory);
  return xshell_exec_w(file ? f.c_str() : nullptr, parameters ? p.c_str() : nullptr, exit_code,
                       directory ? d.c_str() : nullptr, verb, wait, terminate, timeout_ms, show);
}

// Starts the configured browser with the URL as its one argument and closes both handles at once.
// A failed spawn is not reported, and 0 is returned whatever happens.
int xshell_open_url_with_ie(const wchar_t* url) {
  winport::spawn_request req;
  std::string b = browser();
  req.program = winport::search_program(b);
  req.argv = {req.program, url ? winport::wide_to_utf8(url) : std::string()};
  PROCESS_INFORMATION pi{};
  if (winport::spawn_process(req, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  return 0;
}

int xshell_open_url_with_ie_a(const char* url, int) { return xshell_open_url_with_ie(a2w(url).c_str()); }

// Runs program with stdout and stderr joined into one inheritable pipe and returns everything read
// from it. A null program or a failed pipe gives an empty string.
std::string xshell_run_capture_w(const wchar_t* arguments, const wchar_t* program) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!program || !CreatePipe(&rd, &wr, &sa, 0)) return {};
  winport::spawn_request req;
  std::string prog = winport::wide_to_utf8(program);
  req.program = winport::search_program(prog);
  req.argv.push_back(prog);
  if (arguments && *arguments) {
    // The dummy "x " first token lets split_command_line parse arguments as if after a program
    // name; index 0 is then skipped.
    auto args = winport::split_command_line(std::wstring(L"x ") + arguments);
    for (size_t i = 1; i < args.size(); ++i) req.argv.push_back(winport::wide_to_utf8(args[i]));
  }
  req.std_fds[1] = req.std_fds[2] = winport::pipe_fd(wr);
  PROCESS_INFORMATION pi{};
  bool started = winport::spawn_process(req, &pi) != FALSE;
  // The parent's copy of the write end must be closed, or ReadFile would never see end-of-file
  // after the child finishes writing.
  CloseHandle(wr);
  std::string out;
  if (started) {
    char block[1024];
    DWORD got = 0;
    // The loop ends when ReadFile fails, which happens once every write end is closed; there is a
    // 50 ms pause between reads.
    while (ReadFile(rd, block, sizeof block, &got, nullptr)) {
      out.append(block, got);
      Sleep(50);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(rd);
  return out;
}

std::string xshell_run_capture(const char* arguments, const char* program) {
  std::wstring a = a2w(arguments), p = a2w(program);
  return xshell_run_capture_w(arguments ? a.c_str() : nullptr, program ? p.c_str() : nullptr);
}

// Starts command_line as the user of the active console session, on that session's interactive
// desktop. The result is -21 when a system library or function cannot be found, -1 when there is
// no user token or the start fails, and otherwise 0 or the wait result.
int __launch_app_with_different_session_vista_later(const wchar_t* directory, uint32_t* exit_code,
                                                    const wchar_t* command_line, int wait, int terminate,
                                                    uint32_t timeout_ms, int hide) {
  static const char* const who = "__launch_app_with_different_session_vista_later";
  HMODULE kernel = LoadLibraryW(L"Kernel32.dll");
  if (!kernel) {
    XLOG_ERROR("%s: %s->LoadLibrary[Kernel32.dll] [%u]\r\n", "dd", who, GetLastError());
    return -21;
  }
  HMODULE wts = LoadLibraryW(L"Wtsapi32.dll");
  if (!wts) {
    XLOG_ERROR("%s: %s->LoadLibrary[Wtsapi32.dll] [%u]\r\n", "dd", who, GetLastError());
    return -21;
  }
  auto get_session = reinterpret_cast<DWORD (*)()>(reinterpret_cast<void*>(GetProcAddress(kernel, "WTSGetActiveConsoleSessionId")));
  if (!get_session) {
    XLOG_ERROR("%s: %s->GetProcAddress[WTSGetActiveConsoleSessionId] [%u]\r\n", "dd", who, GetLastError());
    return -21;
  }
  auto query_token = reinterpret_cast<BOOL (*)(ULONG, PHANDLE)>(reinterpret_cast<void*>(GetProcAddress(wts, "WTSQueryUserToken")));
  if (!query_token) {
    XLOG_ERROR("%s: %s->GetProcAddress[WTSQueryUserToken] [%u]\r\n", "dd", who, GetLastError());
    return -21;
  }
  DWORD session = get_session();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // lpDesktop takes a non-const pointer, so the name is kept in a writable local array.
  wchar_t desktop[] = L"winsta0\\default";
  si.lpDesktop = desktop;
  if (hide) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  // Only the session user's own token, used as it is: nobody logged on means nothing is started.
  HANDLE token = nullptr;
  if (!query_token(session, &token)) {
    XLOG_ERROR("%s->WTSQueryUserToken LastError:%u\r\n", who, GetLastError());
    return -1;
  }
  LPVOID env = nullptr;
  DWORD flags = NORMAL_PRIORITY_CLASS | CREATE_NEW_CONSOLE;
  // When no environment block can be built from the token, the child gets a null environment and
  // inherits this process's environment.
  if (CreateEnvironmentBlock(&env, token, TRUE)) flags |= CREATE_UNICODE_ENVIRONMENT;
  else env = nullptr;
  // CreateProcessAsUserW needs a writable command line, so a local copy is passed.
  std::wstring line = command_line ? command_line : L"";
  PROCESS_INFORMATION pi{};
  int result = 0;
  if (!CreateProcessAsUserW(token, nullptr, &line[0], nullptr, nullptr, FALSE, flags, env, directory, &si, &pi)) {
    XLOG_ERROR("%s->CreateProcessAsUser LastError:%u\n", who, GetLastError());
    result = -1;
  } else {
    // Without wait the result stays 0 and exit_code is not written.
    if (wait) result = wait_and_collect(pi.hProcess, exit_code, terminate, timeout_ms, who);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  if (env) DestroyEnvironmentBlock(env);
  CloseHandle(token);
  return result;
}

int xshell_launch_in_console_session_w(const wchar_t* directory, uint32_t* exit_code, const wchar_t* program,
                                       const wchar_t* arguments, int wait, int terminate, uint32_t timeout_ms,
                                       int hide) {
  // The program is one quoted argument whatever it holds; the arguments text follows.
  std::wstring line = winport::quote_argument(program ? program : L"") + L" " + (arguments ? arguments : L"");
  // If quote_argument left the program unquoted, the quotes are added here; for example, program
  // p.exe with arguments "-x" becomes "\"p.exe\" -x".
  if (line[0] != L'"') line = L"\"" + std::wstring(program ? program : L"") + L"\" " + (arguments ? arguments : L"");
  return __launch_app_with_different_session_vista_later(directory, exit_code, line.c_str(), wait, terminate,
                                                         timeout_ms, hide);
}

int xshell_launch_in_console_session(const char* directory, uint32_t* exit_code, const char* program,
                                     const char* arguments, int wait, int terminate, uint32_t timeout_ms, int hide) {
  // Null inputs stay null, so the wide launcher sees the same missing values.
  std::wstring d = a2w(directory), p = a2w(program), a = a2w(arguments);
  return xshell_launch_in_console_session_w(directory ? d.c_str() : nullptr, exit_code, program ? p.c_str() : nullptr,
                                            arguments ? a.c_str() : nullptr, wait, terminate, timeout_ms, hide);
}

// Moves this process to window station Winsta0 and this thread to its default desktop, so that a
// child started without lpDesktop inherits them, and then switches back. The result is -21 when
// the setup fails, -1 when the start or the restore fails, and otherwise 0 or the wait result.
int __launch_app_with_different_session_for_xp(const wchar_t* command_line, uint32_t* exit_code, int wait,
                                               int terminate, uint32_t timeout_ms, int hide) {
  static const char* const who = "__launch_app_with_different_session_for_xp";
  HWINSTA old_station = GetProcessWindowStation();
  if (!old_station) {
    XLOG_ERROR("%s: %s->GetProcessWindowStation [%u]\r\n", "dd", who, GetLastError());
    return -21;
  }
  HDESK old_desktop = GetThreadDesktop(GetCurrentThreadId());
  if (!old_desktop) {
    XLOG_ERROR("%s: %s->GetThreadDesktop [%u]\r\n", "dd", who, GetLastError());
    return -21;
  }
  HWINSTA station = OpenWindowStationW(L"Winsta0", FALSE, WINSTA_ALL_ACCESS);
  if (!station) {
    XLOG_ERROR("%s: %s->OpenWindowStation[Winsta0][WINSTA_ALL_ACCESS] [%u]\r\n", "dd", who, GetLastError());
    return -21;
  }
  if (!SetProcessWindowStation(station)) {
    XLOG_ERROR("%s: %s->SetProcessWindowStation [%u]\r\n", "dd", who, GetLastError());
    CloseWindowStation(station);
    return -21;
  }
  HDESK desktop = OpenDesktopW(L"default", 0, FALSE, 0x1FF);
  if (!desktop) {
    XLOG_ERROR("%s: %s->OpenDesktop[default] [%u]\r\n", "dd", who, GetLastError());
    SetProcessWindowStation(old_station);
    CloseWindowStation(station);
    return -21;
  }
  SetThreadDesktop(desktop);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (hide) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  std::wstring line = command_line ? command_line : L"";
  PROCESS_INFORMATION pi{};
  int result = 0;
  // A writable copy of the command line is passed because CreateProcessW may write to it.
  if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    result = -1;
  } else {
    if (wait) result = wait_and_collect(pi.hProcess, exit_code, terminate, timeout_ms, who);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  // All four calls are made; any failure makes the result -1.
  bool restored = SetProcessWindowStation(old_station) != FALSE;
  restored = SetThreadDesktop(old_desktop) && restored;
  restored = CloseWindowStation(station) && restored;
  restored = CloseDesktop(desktop) && restored;
  return restored ? result : -1;
}

// The folder calls go through the runtime's calls, so a user's own folders and files of the
// machine's are found, listed and removed as every other call sees them.
int xshell_make_dir_w(const wchar_t* path) {
  // Returns 0 when anything already exists at the path, including a plain file, so this only
  // creates a folder when nothing is there.
  const std::wstring p = path ? path : L"";
  if (GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES) return 0;
  return CreateDirectoryW(p.c_str(), nullptr) ? 0 : -1;
}

int xshell_make_dir(const char* path) { return xshell_make_dir_w(a2w(path).c_str()); }

// Creates every folder along the path and returns whether the full path exists afterwards.
// Failures of the individual create calls are ignored, so folders that already exist do not stop
// the loop.
bool xshell_create_dirs_w(const wchar_t* path) {
  std::wstring copy = path ? path : L"";
  // An empty or null path throws instead of returning.
  if (copy.empty()) throw std::out_of_range("invalid string position");
  for (auto& c : copy)
    if (c == L'\\') c = L'/';
  if (copy.back() != L'/') copy += L'/';
  // Each prefix that ends just before a '/' is created; starting at index 1 keeps a leading "/"
  // from producing an empty prefix. For example, "a\b" becomes "a/b/" and creates "a" and then
  // "a/b".
  for (size_t i = 1; i < copy.size(); ++i)
    if (copy[i] == L'/') CreateDirectoryW(copy.substr(0, i).c_str(), nullptr);
  return GetFileAttributesW(copy.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool xshell_create_dirs(const char* path) { return xshell_create_dirs_w(a2w(path).c_str()); }

namespace {

// One directory entry: its bare name and the stat data that comes with the listing.
struct found_entry {
  std::string name;
  struct stat st;
};

// The entries of a folder that match a Windows pattern ("*.*" matches every name), as the user's
// file calls see the folder (its own copies in place of the machine's).
std::vector<found_entry> list_dir(const std::string& folder, const std::string& pattern) {
  std::vector<found_entry> out;
  std::vector<winport::folder_entry> entries;
  winport::list_folder(folder, entries);
  // "*.*" and "*" are matched without fnmatch because fnmatch's "*.*" would reject names that have
  // no dot. Other patterns are matched ignoring case.
  bool all = pattern == "*.*" || pattern == "*";
  for (const auto& e : entries) {
    if (!all && ::fnmatch(pattern.c_str(), e.name.c_str(), FNM_CASEFOLD) != 0) continue;
    out.push_back({e.name, e.st});
  }
  return out;
}

// Converts Unix seconds and nanoseconds to a FILETIME and then into the broken-down time fields.
xtime_fields local_fields(time_t t, long nanos) {
  xtime_fields f{};
  xtime_filetime_to_fields(&f, winport::unix_to_filetime(t, static_cast<uint32_t>(nanos)));
  return f;
}

// Reports the entries of folder that match pattern to fill, going down depth more levels; depth 0
// stays in this folder. Bit 1 of selector reports files as type 1, and bit 2 reports folders as
// type 2. Subfolders are listed with the same pattern, so a folder whose name does not match is
// neither entered nor reported.
template <class Entry, class Fill>
void walk(const std::string& folder, int depth, const std::string& pattern, int selector, Fill fill) {
  for (auto& e : list_dir(folder, pattern)) {
    std::string full = folder + "/" + e.name;
    Entry rec{};
    // The "created" time is taken from st_ctim.
    rec.created = local_fields(e.st.st_ctim.tv_sec, e.st.st_ctim.tv_nsec);
    rec.written = local_fields(e.st.st_mtim.tv_sec, e.st.st_mtim.tv_nsec);
    rec.accessed = local_fields(e.st.st_atim.tv_sec, e.st.st_atim.tv_nsec);
    if (S_ISDIR(e.st.st_mode)) {
      // A folder's contents are reported before the folder itself.
      if (depth > 0) walk<Entry>(full, depth - 1, pattern, selector, fill);
      if (selector & 2) {
        rec.type = 2;
        rec.attributes = FILE_ATTRIBUTE_DIRECTORY;
        fill(rec, full);
      }
    } else if (selector & 1) {
      rec.type = 1;
      // The 64-bit size is split into halves; for example, 0x140000000 bytes gives high 1 and low
      // 0x40000000.
      rec.size_low = static_cast<uint32_t>(e.st.st_size);
      rec.size_high = static_cast<uint32_t>(static_cast<uint64_t>(e.st.st_size) >> 32);
      // Any write permission bit gives ARCHIVE, and none gives READONLY.
      rec.attributes = (e.st.st_mode & 0222) ? FILE_ATTRIBUTE_ARCHIVE : FILE_ATTRIBUTE_READONLY;
      fill(rec, full);
    }
  }
}

}  // namespace

// With no pattern, "*.*" is used. The full path is truncated to MAX_PATH-1 characters before it is
// copied into the record, so it always fits rec.path. The result is 0 whether or not anything was
// found, and a null folder or callback does nothing.
int xshell_walk_dir_w(const wchar_t* folder, int depth, const wchar_t* pattern, int selector, void* user,
                      xshell_walk_callback_w callback) {
  if (!folder || !callback) return 0;
  walk<xshell_dir_entry>(winport::wide_to_utf8(folder), depth, pattern ? winport::wide_to_utf8(pattern) : "*.*",
                         selector, [&](xshell_dir_entry& rec, const std::string& full) {
                           std::wstring w = winport::utf8_to_wide(full);
                           w.resize(std::min<size_t>(w.size(), MAX_PATH - 1));
                           std::wcscpy(rec.path, w.c_str());
                           callback(user, &rec);
                         });
  return 0;
}

int xshell_walk_dir(const char* folder, int depth, const char* pattern, int selector, void* user,
                    xshell_walk_callback callback) {
  if (!folder || !callback) return 0;
  // The narrow folder and pattern are converted from ANSI to UTF-8 for walking, and each found
  // path is converted back to ANSI for the record.
  walk<xshell_dir_entry_a>(winport::acp_to_utf8(folder), depth, pattern ? winport::acp_to_utf8(pattern) : "*.*",
                           selector, [&](xshell_dir_entry_a& rec, const std::string& full) {
                             std::string a = winport::utf8_to_acp(full);
                             a.resize(std::min<size_t>(a.size(), MAX_PATH - 1));
                             std::strcpy(rec.path, a.c_str());
                             callback(user, &rec);
                           });
  return 0;
}

namespace {
// Adds up file sizes across all subfolders. The counters are only incremented, never reset, so the
// caller must zero them first; each may be null.
uint64_t dir_size(const std::string& folder, uint32_t* files, uint32_t* folders) {
  uint64_t total = 0;
  for (auto& e : list_dir(folder, "*.*")) {
    if (S_ISDIR(e.st.st_mode)) {
      total += dir_size(folder + "/" + e.name, files, folders);
      if (folders) ++*folders;
    } else {
      total += static_cast<uint64_t>(e.st.st_size);
      if (files) ++*files;
    }
  }
  return total;
}
// Deletes contents depth first. The result reflects only the final RemoveDirectoryW; failures on
// individual entries show up only as that removal failing.
bool delete_dir(const std::string& folder) {
  for (auto& e : list_dir(folder, "*.*")) {
    std::string full = folder + "/" + e.name;
    if (S_ISDIR(e.st.st_mode)) delete_dir(full);
    else DeleteFileW(winport::utf8_to_wide(full).c_str());
  }
  return RemoveDirectoryW(winport::utf8_to_wide(folder).c_str()) != FALSE;
}
}  // namespace

uint64_t xshell_get_dir_size_w(const wchar_t* folder, uint32_t* files, uint32_t* folders) {
  return folder ? dir_size(winport::wide_to_utf8(folder), files, folders) : 0;
}

bool xshell_delete_dir_w(const wchar_t* folder) { return folder && delete_dir(winport::wide_to_utf8(folder)); }

// Tries svcVersion first and falls back to Version; a zero return from xreg_query_string_w counts
// as found. buffer must hold 64 wide characters.
bool xshell_get_ie_version_w(wchar_t* buffer) {
  if (!buffer) return false;
  wchar_t value[128] = {};
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Internet Explorer";
  if (xreg_query_string_w(key, L"svcVersion", value) != 0 && xreg_query_string_w(key, L"Version", value) != 0)
    return false;
  // At most 63 characters are copied, leaving room for the terminator in a 64-character buffer.
  size_t n = std::min<size_t>(std::wcslen(value), 63);
  std::wmemcpy(buffer, value, n);
  buffer[n] = 0;
  return true;
}

// Appends the version after text already in buffer, so buffer must hold a terminated string;
// returns false when the total, including the terminator, exceeds size.
bool xshell_get_ie_version(char* buffer, size_t size) {
  wchar_t wide[64];
  if (!buffer || !xshell_get_ie_version_w(wide)) return false;
  std::string a = w2a(wide);
  size_t used = std::strlen(buffer);
  if (used + a.size() + 1 > size) return false;
  std::memcpy(buffer + used, a.c_str(), a.size() + 1);
  return true;
}

namespace {
// Holds the value saved by disabling redirection; enabling uses it and then clears it.
PVOID g_wow64_state = nullptr;
}

// Returns -52 when Kernel32 cannot be loaded and 0 otherwise, even when the redirection function
// is absent.
int xshell_disable_wow64_fs_redirection() {
  HMODULE k = LoadLibraryW(L"Kernel32.dll");
  if (!k) {
    XLOG_ERROR("xshell_disable_wow64_fs_redirection->LoadLibraryW [Kernel32.dll]\n");
    return -52;
  }
  auto fn = reinterpret_cast<BOOL (*)(PVOID*)>(reinterpret_cast<void*>(GetProcAddress(k, "Wow64DisableWow64FsRedirection")));
  // If the function is absent, the state stays null, and a later enable call returns -4.
  if (fn) fn(&g_wow64_state);
  FreeLibrary(k);
  return 0;
}

int xshell_enable_wow64_fs_redirection() {
  // Without a saved state from a prior disable call there is nothing to revert, so -4 is returned.
  if (!g_wow64_state) return -4;
  HMODULE k = LoadLibraryW(L"Kernel32.dll");
  if (!k) {
    XLOG_ERROR("xshell_enable_wow64_fs_redirection->LoadLibraryW [Kernel32.dll]\n");
    return -52;
  }
  auto fn = reinterpret_cast<BOOL (*)(PVOID)>(reinterpret_cast<void*>(GetProcAddress(k, "Wow64RevertWow64FsRedirection")));
  if (fn) fn(g_wow64_state);
  g_wow64_state = nullptr;
  FreeLibrary(k);
  return 0;
}

namespace shell {

// Only selector 0 is handled, and it gives the temp folder; any other selector gives an empty
// string.
std::string get_sys_path(int selector) {
  if (selector != 0) return {};
  char buf[256];
  DWORD r = GetTempPathA(256, buf);
  // GetTempPath returns the needed size when the buffer is too small, so a value above 256 means
  // the path did not fit.
  if (r == 0 || r > 256) {
    XLOG_ERROR("shell::get_sys_path->GetTempPathA rv:%u dwBufSize:%u LastError:%u\n", r, 256u, GetLastError());
    return {};
  }
  return std::string(buf, r);
}

std::wstring get_sys_path_w(int selector) {
  if (selector != 0) return {};
  wchar_t buf[256];
  DWORD r = GetTempPathW(256, buf);
  if (r == 0 || r > 256) {
    XLOG_ERROR("shell::get_sys_path_w->GetTempPathW rv:%u dwBufSize:%u LastError:%u\n", r, 512u, GetLastError());
    return {};
  }
  return std::wstring(buf, r);
}

}  // namespace shell
