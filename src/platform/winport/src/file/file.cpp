/*
 * Implements CreateFile and the basic file calls on POSIX descriptors. CreateFile hands "\\?\" and
 * "\\.\" paths to device_open. Other paths go to open_regular, which maps access and disposition
 * to open flags, imitates share modes with flock, and stores a regular_file behind a handle. The
 * other calls reach the object through file_of and its virtual methods, and errno values become
 * Windows codes through error_from_errno.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "winport/file.h"
#include "winport/fs.h"
#include "../device/device_internal.h"

namespace winport {

// Defaults for objects without a size, position or end. Each such call fails with
// ERROR_INVALID_FUNCTION, while flush succeeds.
BOOL file_object::size(ULONGLONG*) {
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}
BOOL file_object::seek(LONGLONG, DWORD, ULONGLONG*) {
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}
BOOL file_object::truncate() {
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}
BOOL file_object::flush() { return TRUE; }

namespace {

// Any errno not listed becomes ERROR_INVALID_FUNCTION.
DWORD error_from_errno(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    // For example, writing through a descriptor opened read-only.
    case EBADF: return ERROR_ACCESS_DENIED;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOSPC: return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_INVALID_FUNCTION;
  }
}

class regular_file : public file_object {
 public:
  explicit regular_file(int fd) : fd_(fd) {}
  ~regular_file() override { ::close(fd_); }

  // Reads until `size` bytes or end of file, so a short count means the end was reached.
  // Interrupted reads are retried.
  BOOL read(void* buf, DWORD size, DWORD* done) override {
    size_t got = 0;
    while (got < size) {
      ssize_t n = ::read(fd_, static_cast<char*>(buf) + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      // The bytes read before the failure are still reported through `done`.
      if (n < 0) return fail(errno, done, got);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (done) *done = static_cast<DWORD>(got);
    return TRUE;
  }
  // Loops until every byte is written, because one write may take only part of the buffer.
  BOOL write(const void* buf, DWORD size, DWORD* done) override {
    size_t put = 0;
    while (put < size) {
      ssize_t n = ::write(fd_, static_cast<const char*>(buf) + put, size - put);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno, done, put);
      put += static_cast<size_t>(n);
    }
    if (done) *done = static_cast<DWORD>(put);
    return TRUE;
  }
  BOOL size(ULONGLONG* out) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return fail(errno, nullptr, 0);
    *out = static_cast<ULONGLONG>(st.st_size);
    return TRUE;
  }
  BOOL seek(LONGLONG distance, DWORD method, ULONGLONG* pos) override {
    // Any other method value is refused before lseek sees it.
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
    if (whence < 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    off_t r = ::lseek(fd_, static_cast<off_t>(distance), whence);
    // lseek gives EINVAL for a position before the start of the file.
    if (r < 0) {
      SetLastError(errno == EINVAL ? 131 /* ERROR_NEGATIVE_SEEK */ : error_from_errno(errno));
      return FALSE;
    }
    if (pos) *pos = static_cast<ULONGLONG>(r);
    return TRUE;
  }
  BOOL truncate() override {
    // SetEndOfFile cuts the file at the current position, which lseek with offset 0 reports.
    off_t cur = ::lseek(fd_, 0, SEEK_CUR);
    if (cur < 0 || ::ftruncate(fd_, cur) != 0) return fail(errno, nullptr, 0);
    return TRUE;
  }
  // fsync waits until the file's data reaches the disk.
  BOOL flush() override { return ::fsync(fd_) == 0 ? TRUE : fail(errno, nullptr, 0); }

 private:
  static BOOL fail(int e, DWORD* done, size_t n) {
    if (done) *done = static_cast<DWORD>(n);
    SetLastError(error_from_errno(e));
    return FALSE;
  }
  int fd_;
};

HANDLE open_regular(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
  int flags = O_CLOEXEC;
  // GENERIC_ALL counts as both read and write. With neither bit set, the file opens read-only.
  bool rd = access & (GENERIC_READ | GENERIC_ALL), wr = access & (GENERIC_WRITE | GENERIC_ALL);
  flags |= (rd && wr) ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  // A user's writes into the machine's folders go to its own copy.
  const std::string at = open_place(path, flags);
  // Checked before the open, since CREATE_ALWAYS or OPEN_ALWAYS makes the file exist afterwards.
  // Both the given path and the place open_place chose are checked.
  bool existed = ::access(path.c_str(), F_OK) == 0 || (at != path && ::access(at.c_str(), F_OK) == 0);
  int fd = at.empty() ? -1 : ::open(at.c_str(), flags, 0644);
  if (fd < 0) {
    SetLastError(error_from_errno(errno));
    return INVALID_HANDLE_VALUE;
  }
  // Share modes hold between winport opens only: an open that denies sharing takes the lock
  // exclusively, every other open takes it shared.
  bool deny = (wr && !(share & FILE_SHARE_WRITE)) || (rd && !(share & FILE_SHARE_READ)) || share == 0;
  // LOCK_NB makes a conflicting open fail at once with a sharing violation instead of waiting.
  if (::flock(fd, (deny ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    ::close(fd);
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = handle_insert(std::make_shared<regular_file>(fd));
  // Windows reports an existing file that CREATE_ALWAYS or OPEN_ALWAYS opened.
  SetLastError((existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)) ? ERROR_ALREADY_EXISTS
                                                                                          : ERROR_SUCCESS);
  return h;
}

bool is_device_path(const char* p) {
  // Each test stops at the first mismatch, so a string shorter than four characters is never read
  // past its terminator.
  return p && p[0] == '\\' && p[1] == '\\' && (p[2] == '?' || p[2] == '.') && p[3] == '\\';
}

HANDLE create_file(const std::string& native, const std::string& raw, DWORD access, DWORD share, DWORD disposition) {
  if (is_device_path(raw.c_str())) return device_open(raw, access, share);
  if (native.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return open_regular(native, access, share, disposition);
}

std::shared_ptr<file_object> file_of(HANDLE h) { return handle_get_as<file_object>(h); }

}  // namespace
}  // namespace winport

using namespace winport;

extern "C" HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                              DWORD, HANDLE) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // A device path goes on unconverted, with no native path.
  if (is_device_path(path)) return create_file("", path, access, share, disposition);
  return create_file(path_from_acp(path), path, access, share, disposition);
}

extern "C" HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                              DWORD, HANDLE) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string native = path_from_wide(path);
  return create_file(native, native, access, share, disposition);
}

extern "C" BOOL ReadFile(HANDLE h, LPVOID buf, DWORD size, LPDWORD done, LPOVERLAPPED) {
  auto f = file_of(h);
  // `done` is zeroed before the handle is checked, so it reads 0 on every failure.
  if (done) *done = 0;
  if (!f) return FALSE;
  // A null buffer is accepted when size is 0.
  if (!buf && size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return f->read(buf, size, done);
}

extern "C" BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD size, LPDWORD done, LPOVERLAPPED) {
  auto f = file_of(h);
  if (done) *done = 0;
  if (!f) return FALSE;
  if (!buf && size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return f->write(buf, size, done);
}

extern "C" BOOL GetFileSizeEx(HANDLE h, PLARGE_INTEGER size) {
  auto f = file_of(h);
  ULONGLONG v = 0;
  if (!f || !size || !f->size(&v)) return FALSE;
  size->QuadPart = static_cast<LONGLONG>(v);
  return TRUE;
}

extern "C" DWORD GetFileSize(HANDLE h, LPDWORD high) {
  auto f = file_of(h);
  ULONGLONG v = 0;
  if (!f || !f->size(&v)) return INVALID_FILE_SIZE;
  if (high) *high = static_cast<DWORD>(v >> 32);
  // Success is set explicitly, so a caller can tell a real low part of 0xFFFFFFFF from
  // INVALID_FILE_SIZE on failure.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(v);
}

extern "C" DWORD SetFilePointer(HANDLE h, LONG distance, PLONG high, DWORD method) {
  auto f = file_of(h);
  if (!f) return INVALID_SET_FILE_POINTER;
  // The low part is cast through DWORD so it is not sign-extended: high 1 and distance 0x10 give
  // 0x100000010. Without `high`, a negative distance moves backward.
  LONGLONG d = high ? ((static_cast<LONGLONG>(*high) << 32) | static_cast<DWORD>(distance)) : distance;
  ULONGLONG pos = 0;
  if (!f->seek(d, method, &pos)) return INVALID_SET_FILE_POINTER;
  if (high) *high = static_cast<LONG>(pos >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(pos);
}

extern "C" BOOL SetEndOfFile(HANDLE h) {
  auto f = file_of(h);
  return f ? f->truncate() : FALSE;
}

extern "C" BOOL FlushFileBuffers(HANDLE h) {
  auto f = file_of(h);
  return f ? f->flush() : FALSE;
}
