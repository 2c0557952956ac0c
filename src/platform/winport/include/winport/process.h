// Processes: CreateProcess with Windows command-line quoting, pipes, waits, exit codes and
// termination; Toolhelp snapshots and PSAPI names over /proc. Programs carry no ".exe" on disk:
// Toolhelp and PSAPI report "<name>.exe" for them, and starting "x.exe" runs "x" when "x.exe" does
// not exist.
#pragma once
#include "winport/file.h"
#ifdef __cplusplus
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#endif

#define DEBUG_PROCESS 0x00000001
#define DETACHED_PROCESS 0x00000008
#define CREATE_NEW_CONSOLE 0x00000010
#define NORMAL_PRIORITY_CLASS 0x00000020
#define CREATE_NEW_PROCESS_GROUP 0x00000200
#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#define CREATE_NO_WINDOW 0x08000000

#define STARTF_USESHOWWINDOW 0x00000001
#define STARTF_USESTDHANDLES 0x00000100

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWDEFAULT 10

#define PROCESS_TERMINATE 0x0001
#define PROCESS_VM_READ 0x0010
#define PROCESS_DUP_HANDLE 0x0040
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define PROCESS_ALL_ACCESS 0x001FFFFF

#define TH32CS_SNAPPROCESS 0x00000002
#define TH32CS_SNAPMODULE 0x00000008

#define ERROR_BAD_LENGTH 24L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_PARTIAL_COPY 299L
#define ERROR_DIRECTORY 267L

typedef struct _STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

typedef struct tagPROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH];
} PROCESSENTRY32W, *PPROCESSENTRY32W, *LPPROCESSENTRY32W;

typedef struct tagPROCESSENTRY32 {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  CHAR szExeFile[MAX_PATH];
} PROCESSENTRY32, *PPROCESSENTRY32, *LPPROCESSENTRY32;

WINPORT_EXTERN_C WINPORT_API BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line,
                                                 LPSECURITY_ATTRIBUTES process_sa, LPSECURITY_ATTRIBUTES thread_sa,
                                                 BOOL inherit_handles, DWORD flags, LPVOID environment,
                                                 LPCWSTR current_dir, LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi);
WINPORT_EXTERN_C WINPORT_API BOOL CreateProcessA(LPCSTR application, LPSTR command_line,
                                                 LPSECURITY_ATTRIBUTES process_sa, LPSECURITY_ATTRIBUTES thread_sa,
                                                 BOOL inherit_handles, DWORD flags, LPVOID environment,
                                                 LPCSTR current_dir, LPSTARTUPINFOA si, LPPROCESS_INFORMATION pi);
WINPORT_EXTERN_C WINPORT_API void GetStartupInfoW(LPSTARTUPINFOW si);
WINPORT_EXTERN_C WINPORT_API void GetStartupInfoA(LPSTARTUPINFOA si);
// An anonymous pipe: ReadFile on the read end returns data until every write end (in this and in
// child processes) is closed, then fails with ERROR_BROKEN_PIPE.
WINPORT_EXTERN_C WINPORT_API BOOL CreatePipe(PHANDLE read_end, PHANDLE write_end, LPSECURITY_ATTRIBUTES sa,
                                             DWORD size);
WINPORT_EXTERN_C WINPORT_API HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid);
WINPORT_EXTERN_C WINPORT_API BOOL TerminateProcess(HANDLE process, UINT exit_code);
WINPORT_EXTERN_C WINPORT_API BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code);
WINPORT_EXTERN_C WINPORT_API DWORD GetProcessId(HANDLE process);
WINPORT_EXTERN_C WINPORT_API BOOL GetProcessTimes(HANDLE process, LPFILETIME creation, LPFILETIME exit,
                                                  LPFILETIME kernel, LPFILETIME user);
WINPORT_EXTERN_C WINPORT_API LPWSTR GetCommandLineW(void);
WINPORT_EXTERN_C WINPORT_API LPSTR GetCommandLineA(void);
WINPORT_EXTERN_C WINPORT_API void ExitProcess(UINT exit_code);

// Toolhelp: the first entry is pid 0, "[System Process]". A snapshot lists the processes that run
// on this machine root (and those of other users, whose root cannot be read).
WINPORT_EXTERN_C WINPORT_API HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD pid);
WINPORT_EXTERN_C WINPORT_API BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
WINPORT_EXTERN_C WINPORT_API BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);
WINPORT_EXTERN_C WINPORT_API BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32 entry);
WINPORT_EXTERN_C WINPORT_API BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32 entry);

// PSAPI. A process has one module here: its main program, whose HMODULE EnumProcessModules gives.
WINPORT_EXTERN_C WINPORT_API BOOL EnumProcesses(DWORD* pids, DWORD bytes, LPDWORD needed);
WINPORT_EXTERN_C WINPORT_API BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, LPDWORD needed);
WINPORT_EXTERN_C WINPORT_API DWORD GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR name, DWORD size);
WINPORT_EXTERN_C WINPORT_API DWORD GetModuleBaseNameA(HANDLE process, HMODULE module, LPSTR name, DWORD size);
WINPORT_EXTERN_C WINPORT_API DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR name, DWORD size);
WINPORT_EXTERN_C WINPORT_API DWORD GetModuleFileNameExA(HANDLE process, HMODULE module, LPSTR name, DWORD size);
WINPORT_EXTERN_C WINPORT_API DWORD GetProcessImageFileNameW(HANDLE process, LPWSTR name, DWORD size);
WINPORT_EXTERN_C WINPORT_API DWORD GetProcessImageFileNameA(HANDLE process, LPSTR name, DWORD size);
WINPORT_EXTERN_C WINPORT_API BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name,
                                                             PDWORD size);

#ifdef __cplusplus
namespace winport {
// Windows command-line rules: splits a command line into its arguments (backslashes are literal
// except before a double quote; "" inside a quoted part is one quote), and quotes one argument so
// that splitting gives it back.
WINPORT_API std::vector<std::wstring> split_command_line(const std::wstring& line);
WINPORT_API std::wstring quote_argument(const std::wstring& arg);
// The program a path names, where the file calls find it (file_place): a relative path in the
// current folder the program set, a machine's file as the user's own copy when it keeps one;
// "x.exe" is "x" when "x.exe" does not exist. Empty when neither exists. Whoever owns it: for a
// full path its caller names (CreateProcess's application name as a full path); a name searched for,
// or a relative application name, goes through resolve_trusted_program.
WINPORT_API std::string resolve_program(const std::string& path);
// resolve_program's program only when the caller may trust it (program_file_trusted,
// winport/shared_file.h: no other user may have put it there or may change it); one that fails is
// passed over, said on the error output within a log budget. Empty when none or passed over.
WINPORT_API std::string resolve_trusted_program(const std::string& path);
// Finds a program: one named with a full path as resolve_program does, whoever owns it; one with
// a relative folder part as resolve_trusted_program does; one without in the program's own folder,
// the current folder, <root>/Windows/System32, then PATH, taking the first that
// resolve_trusted_program takes, so a program another user planted in a folder it may write (a
// 1777 folder as /tmp, a folder of its own) is passed over and the search goes on. For root only
// root's programs in root's folders count. Empty when not found.
WINPORT_API std::string search_program(const std::string& name);
// The name Toolhelp and PSAPI show for a program file: the base name, with ".exe" added when the
// name has no extension; `path_exe` does the same for a full path.
WINPORT_API std::string exe_name(const std::string& path);
WINPORT_API std::string path_exe(const std::string& path);
// The machine root a process runs on (WINPORT_ROOT of its start environment, else the default
// root of its user); empty when its environment cannot be read.
WINPORT_API std::string process_root(DWORD pid);
// The value of a variable in a process's start environment (its current one for this process).
WINPORT_API bool process_env(DWORD pid, const std::string& name, std::string& value);
// A Toolhelp snapshot (as CreateToolhelp32Snapshot) of the processes whose Toolhelp name
// ("<name>.exe") `wanted` accepts; the others cost no more than reading their program's name.
// All processes when `wanted` is empty.
using process_name_filter = std::function<bool(const std::wstring& exe_name)>;
WINPORT_API HANDLE process_snapshot(const process_name_filter& wanted);
// Reads a /proc file whole (the fd form: an open /proc descriptor; a short read is the end, as
// /proc hands out all it has up to the size asked for). A process that ends
// between the open and the last read makes the read fail (ESRCH): false and `out` empty, never an
// exception.
WINPORT_API bool read_proc_file(const std::string& path, std::string& out);
WINPORT_API bool read_proc_fd(int fd, std::string& out);

// The fields of /proc/<pid>/stat the runtime uses. The command name is the process's own choice
// (any bytes but a zero: spaces, ')' and newlines too), so it runs from the first '(' to the last
// ')' and the fields are read after that.
struct proc_stat {
  uint32_t pid = 0;
  std::string name;
  char state = 0;  // R, S, D, Z, X, ...
  uint32_t ppid = 0;
  uint64_t utime = 0, stime = 0;  // clock ticks spent in user and kernel mode
  uint32_t threads = 0;
  uint64_t start = 0;  // clock ticks since boot when the process started
  // A zombie or a dead process.
  bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};
// Parses the text of /proc/<pid>/stat: nothing when it is malformed (no name in parentheses, a field
// missing, or not a number in range where one is due).
WINPORT_API std::optional<proc_stat> parse_proc_stat(std::string_view text);
// Reads and parses /proc/<pid>/stat: nothing when the process is gone or the text is malformed.
WINPORT_API std::optional<proc_stat> read_proc_stat(uint32_t pid);

// Everything a program start needs, shared by CreateProcess*, CreateProcessAsUser and ShellExecute.
struct spawn_request {
  std::string program;                // resolved native path
  std::vector<std::string> argv;      // UTF-8
  std::vector<std::string> env;       // "NAME=value"; empty: the caller's environment
  bool env_given = false;
  std::string cwd;                    // the start folder given; empty: the caller's current one
  int std_fds[3] = {-1, -1, -1};      // -1: inherit the caller's
  bool change_user = false;           // run as uid/gid with the groups of `user`
  uint32_t uid = 0, gid = 0;
  std::string user;
  DWORD session = 0;
  bool set_session = false;
};
// Starts the program and fills `pi` with new process and thread handles; FALSE with the last error.
WINPORT_API BOOL spawn_process(spawn_request& req, LPPROCESS_INFORMATION pi);
// A pipe end's descriptor, or -1 when the handle is not a pipe end.
WINPORT_API int pipe_fd(HANDLE h);
}  // namespace winport
#endif
