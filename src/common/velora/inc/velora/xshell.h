// Shell and program launching: the program's folder, the clipboard, file versions, opening files
// and URLs, launches with a wait and exit code, launches in the console user's session, captured
// command output, folders.
#pragma once
#include <cstdint>
#include <string>

#include <winport/types.h>

#include "velora/xtime.h"

struct xshell_dir_entry {
  int32_t type;  // 1 file, 2 folder
  wchar_t path[MAX_PATH];
  uint32_t size_low;
  uint32_t size_high;
  xtime_fields created;
  xtime_fields written;
  xtime_fields accessed;
  uint32_t attributes;
};
struct xshell_dir_entry_a {
  int32_t type;
  char path[MAX_PATH];
  uint32_t size_low;
  uint32_t size_high;
  xtime_fields created;
  xtime_fields written;
  xtime_fields accessed;
  uint32_t attributes;
};
typedef void (*xshell_walk_callback_w)(void* user, const xshell_dir_entry* entry);
typedef void (*xshell_walk_callback)(void* user, const xshell_dir_entry_a* entry);

// The running program's path with its file name replaced by `file` in `buffer` (260 characters);
// false when the path cannot be read, has no folder or the result does not fit.
bool cat_with_run_dir(char* buffer, const char* file);
bool cat_with_run_dir(wchar_t* buffer, const wchar_t* file);
// The program's folder with its trailing separator; empty on failure.
std::string cat_with_run_dir();
std::wstring cat_with_run_dir_w();

// Puts the text on the clipboard as CF_TEXT; false (logged) when a step fails.
bool clipboard_set_text(const char* text);
// Copies the clipboard's CF_TEXT text with its terminator into `buffer` of `*size` bytes; when it
// does not fit, `*size` receives the bytes needed and the result is false.
bool clipboard_get_text(uint32_t* size, char* buffer);

// The file's version "a.b.c.d" (null path: the running program) into `buffer`, which holds at
// least 24 characters; false (logged) when the file has no version. The narrow form's buffer is
// 32 bytes and stays unchanged when the text does not fit.
bool pefile_get_version_w(const wchar_t* path, wchar_t* buffer);
bool pefile_get_version(const char* path, char* buffer);

// The 20-byte COFF header of a PE file.
bool pefile_get_header_w(void* header, const wchar_t* path);
bool pefile_get_header(void* header, const char* path);

bool file_exec_w(const wchar_t* file, const wchar_t* parameters);
bool file_exec(const char* file);
intptr_t xshell_open(const char* file);
// verb 1: "runas" (no raised rights here). Results 0, -10 (time-out) or -1.
int xshell_exec_w(const wchar_t* file, const wchar_t* parameters, uint32_t* exit_code, const wchar_t* directory,
                  int verb, int wait, int terminate, uint32_t timeout_ms, int show);
int xshell_exec(const char* file, const char* parameters, uint32_t* exit_code, const char* directory, int verb,
                int wait, int terminate, uint32_t timeout_ms, int show);
// Opens the URL in the configured browser (HKLM\SOFTWARE\winport\Shell "Browser", default
// "xdg-open"), the URL as one argument. Always 0.
int xshell_open_url_with_ie(const wchar_t* url);
int xshell_open_url_with_ie_a(const char* url, int selector);
// Standard output and error of the program run with the arguments text (split by the Windows
// rules); empty when it cannot start.
std::string xshell_run_capture_w(const wchar_t* arguments, const wchar_t* program);
std::string xshell_run_capture(const char* arguments, const char* program);

// Launches in the console session as its logged-on user, with that user's own token only: -1 when
// nobody is logged on (nothing is started), -21 when the session functions are missing, -10 on a
// time-out, 0 when started (and, with `wait`, ended).
int __launch_app_with_different_session_vista_later(const wchar_t* directory, uint32_t* exit_code,
                                                    const wchar_t* command_line, int wait, int terminate,
                                                    uint32_t timeout_ms, int hide);
int xshell_launch_in_console_session_w(const wchar_t* directory, uint32_t* exit_code, const wchar_t* program,
                                       const wchar_t* arguments, int wait, int terminate, uint32_t timeout_ms,
                                       int hide);
int xshell_launch_in_console_session(const char* directory, uint32_t* exit_code, const char* program,
                                     const char* arguments, int wait, int terminate, uint32_t timeout_ms, int hide);
int __launch_app_with_different_session_for_xp(const wchar_t* command_line, uint32_t* exit_code, int wait,
                                               int terminate, uint32_t timeout_ms, int hide);

int xshell_make_dir_w(const wchar_t* path);
int xshell_make_dir(const char* path);
bool xshell_create_dirs_w(const wchar_t* path);
bool xshell_create_dirs(const char* path);
int xshell_walk_dir_w(const wchar_t* folder, int depth, const wchar_t* pattern, int selector, void* user,
                      xshell_walk_callback_w callback);
int xshell_walk_dir(const char* folder, int depth, const char* pattern, int selector, void* user,
                    xshell_walk_callback callback);
uint64_t xshell_get_dir_size_w(const wchar_t* folder, uint32_t* files, uint32_t* folders);
bool xshell_delete_dir_w(const wchar_t* folder);

bool xshell_get_ie_version_w(wchar_t* buffer);
bool xshell_get_ie_version(char* buffer, size_t size);
int xshell_disable_wow64_fs_redirection();
int xshell_enable_wow64_fs_redirection();

namespace shell {
std::string get_sys_path(int selector);
std::wstring get_sys_path_w(int selector);
}  // namespace shell
