// Shared pieces of tavi_ua: its log writer, folders, registry texts, shared-file access and the
// process-wide caches.
#pragma once
#define NUBIT_LOG_TEMPLATE "{locallow}/TAVI/tavi_ua.log"
#include <sys/types.h>

#include <cerrno>
#include <string>

#include "nubit/basic.h"

// Every log line of the library is an error line with the source name "tavi_ua", in the caller's
// own LocalLow/TAVI, which the first line makes when it is missing.
#define UA_LOG(...) (tvua::make_log_folder(), XLOG_ERR("tavi_ua", __VA_ARGS__))

namespace tvua {

// Makes LocalLow/TAVI of the caller's own profile (0700) once in a process, so that the log's
// lines are kept on every machine.
void make_log_folder();

// Registry places the library reads (HKLM).
extern const wchar_t* const kProductKey;     // SOFTWARE\TAVI\trustPLX
extern const wchar_t* const kSwitchKey;      // SOFTWARE\Tuaa
extern const wchar_t* const kMiddlewareKey;  // ...\VersionControl\TaviMiddleware

// A REG_SZ or REG_EXPAND_SZ value of HKLM\subkey, up to its first NUL. 0; -200 the key does not
// open; -201 the value cannot be read or is longer than `max_chars` characters (the narrow form:
// bytes in the ANSI code page); -202 another type.
int reg_text(const wchar_t* subkey, const wchar_t* name, size_t max_chars, std::wstring& out);
int reg_text_acp(const wchar_t* subkey, const wchar_t* name, size_t max_bytes, std::string& out);

// The common application-data folder as a wide path; false with the last error set.
bool common_folder(std::wstring& out);
// A file of "<common app data>/Tuaa/acts", as the machine names it: shared_file opens the caller's
// own copy (winport::own_place).
std::wstring acts_file(const std::wstring& common, const wchar_t* name);

// Where signature and key-data records go: the common record file, or the LocalLow one inside an
// Internet Explorer protected-mode process (`protected_mode` tells which). False when the folder
// is unavailable (logged).
bool action_save_path(std::wstring& path, bool& protected_mode);

// Wakes the poster (signals its event, or starts it). `caller` names the reporting function in
// the log lines. True when it was signalled or started.
bool wake_poster(const char* caller, bool protected_mode);

// The caller's own copy of a file of the record library (see winport::own_place): root's in the
// machine's folder, another user's below its profile. Opening never follows a symbolic link nor
// takes a file another user may write; a missing file is made only when `create` is set (with the
// folders of the user's own copy on the way).
class shared_file {
 public:
  enum mode { read_only, update };
  shared_file(const std::wstring& path, mode m, bool create);
  ~shared_file();
  shared_file(const shared_file&) = delete;
  shared_file& operator=(const shared_file&) = delete;
  bool is_open() const { return fd_ >= 0; }
  // The open's errno when it failed.
  int error() const { return error_; }
  // One write of all the bytes at the file's end (atomic against other appends to a regular file);
  // false with errno (the open's when it failed).
  bool append_bytes(const std::string& bytes);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Appends one record line whole to the caller's own copy of the record file `path`; `caller` names
// the reporting function in the log lines. False (logged) when the line was not written.
bool write_record(const std::wstring& path, const std::string& line, const char* caller);

// Switch test with the cached switch text (re-read on a miss).
bool switch_on(int action);
// The client a record names: its id, or its entry "<number>:<text>" when its id is not known yet
// (a default client registered through root's upload server, or one root's list did not take), in
// whose place root puts the id as it stores the record.
struct client {
  int id = -1;
  std::string entry;
};
// The process's client for a caller's id: -1 means the default client, found out on first use.
// 0 with `out` set, or the default client's failure code.
int resolve_client(int client_id, client& out);

}  // namespace tvua
