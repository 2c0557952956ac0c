// Shared pieces of tavi_ua: its log writer, folders, registry texts, shared-file access and the
// process-wide caches.
#pragma once
#define NUBIT_LOG_TEMPLATE "{locallow}/TAVI/tavi_ua.log"
#include <cerrno>
#include <string>

#include "nubit/basic.h"

// Every log line of the library is an error line with the source name "tavi_ua".
#define UA_LOG(...) XLOG_ERR("tavi_ua", __VA_ARGS__)

namespace tvua {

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
// "<common app data>/Tuaa/acts" and a file in it.
std::wstring acts_folder(const std::wstring& common);
std::wstring acts_file(const std::wstring& common, const wchar_t* name);

// Where signature and key-data records go: the common record file, or the LocalLow one inside an
// Internet Explorer protected-mode process (`protected_mode` tells which). False when the folder
// is unavailable (logged).
bool action_save_path(std::wstring& path, bool& protected_mode);

// Wakes the poster (signals its event, or starts it). `caller` names the reporting function in
// the log lines. True when it was signalled or started.
bool wake_poster(const char* caller, bool protected_mode);

// An open file in a folder every user shares, with an advisory lock held until it is closed
// (shared for reading, exclusive for updating, so a reader-then-appender sees no other writer in
// between). Opening never follows a symbolic link; a missing file is created (0666: the folder's
// rights decide) only when `create` is set. Any user may lock the file: a lock not had within a few
// seconds (winport::kSharedLockWaitMs) leaves it closed, with timed_out().
class shared_file {
 public:
  enum mode { read_only, update };
  shared_file(const std::wstring& path, mode m, bool create);
  ~shared_file();
  shared_file(const shared_file&) = delete;
  shared_file& operator=(const shared_file&) = delete;
  bool is_open() const { return fd_ >= 0; }
  bool timed_out() const { return error_ == ETIMEDOUT; }
  // At most `max` bytes from the start of the file.
  std::string read_head(size_t max);
  // One write of all the bytes at the file's end; false with errno (the open's when it failed).
  bool append_bytes(const std::string& bytes);

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Switch test with the cached switch text (re-read on a miss).
bool switch_on(int action);
// The process's client id for a caller's id: -1 means the default client, registered on first
// use. 0 with *id set, or the registration's failure code.
int resolve_client(int client_id, int* id);

}  // namespace tvua
