/*
 * Keeps a Windows-style last-error code for each thread and turns errno values into Windows error
 * codes, using the path, when one is given, to tell a missing file from a missing directory;
 * set_last_error_from_errno maps a code and stores it in one step.
 */
#include <cerrno>
#include <string>
#include <sys/stat.h>

#include "winport/error.h"

namespace {
// Each thread has its own code, starting at 0 until it first sets one.
thread_local DWORD g_last_error = 0;

// With no slash, or only a leading one, the parent is the working folder or root and counts as
// present; "/a/b/c" checks that "/a/b" is a directory.
bool parent_exists(const char* path) {
  std::string p(path);
  auto pos = p.find_last_of('/');
  if (pos == std::string::npos) return true;
  if (pos == 0) return true;
  struct stat st;
  return ::stat(p.substr(0, pos).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

extern "C" DWORD GetLastError(void) { return g_last_error; }
extern "C" void SetLastError(DWORD code) { g_last_error = code; }

namespace winport {

DWORD win_error_from_errno(int err, const char* path) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      // A null path always gives ERROR_FILE_NOT_FOUND.
      return (path && !parent_exists(path)) ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENODEV:
    case ENXIO:
    case EIO:
    case ECONNRESET:
      return ERROR_DEVICE_NOT_CONNECTED;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case EBUSY:
      return ERROR_SHARING_VIOLATION;
    // Any errno not listed above becomes ERROR_INVALID_FUNCTION.
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

// Returns the stored code so a caller can pass it straight on.
DWORD set_last_error_from_errno(int err, const char* path) {
  DWORD e = win_error_from_errno(err, path);
  SetLastError(e);
  return e;
}

}  // namespace winport
