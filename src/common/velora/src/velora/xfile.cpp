/*
 * Wraps file access in two layers: a C-style API that returns xfile_ status codes, and a
 * velora::file C++ API that logs or throws. Each has narrow and wide path overloads, converted to
 * native paths through winport before anything opens. Every open outside the shared-file helpers
 * goes through open_file, which maps a C runtime mode onto open flags and takes a non-blocking
 * flock before it truncates, so a refused writer leaves the file as it was. Text routes store LF
 * as CR LF through to_crlf and undo it with from_crlf, while binary routes pass bytes unchanged.
 * The *_shared functions hand off to winport's shared-file calls, adding CR LF conversion and
 * logging with errno kept.
 */
#include "velora/xfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "velora/exception.h"
#include "velora/xlog.h"
#include "winport/error.h"
#include "winport/fs.h"
#include "winport/shared_file.h"
#include "winport/text.h"

namespace {

// How an open shares the file with other opens: the secure opens (fopen_s) lock the file
// exclusively for writing and shared for reading; plain opens take a shared lock.
enum class opener { plain, secure };

// Opens a native path with a C runtime mode. Returns null with errno set; a sharing conflict
// gives EACCES, and a refused write open leaves the file untouched.
FILE* open_file(const std::string& native, const char* mode, opener how) {
  // An empty path or a null mode is reported as ENOENT before any system call.
  if (native.empty() || !mode) {
    errno = ENOENT;
    return nullptr;
  }
  bool plus = std::strchr(mode, '+') != nullptr;
  int flags;
  // Only the first letter chooses the kind of open, and a '+' anywhere adds the other direction,
  // so "rb+" and "r+b" both give O_RDWR; other letters such as 'b' do not change the flags. 'w'
  // deliberately gets no O_TRUNC here, because truncation waits until the lock is held.
  switch (mode[0]) {
    case 'r':
      flags = plus ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT;
      break;
    case 'a':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  // A user's writes into the machine's folders go to its own copy ("w" empties it: nothing copied).
  const std::string at = winport::open_place(native, mode[0] == 'w' ? flags | O_TRUNC : flags);
  // An empty result from open_place counts as a failed open. O_CLOEXEC keeps the descriptor out of
  // child processes.
  int fd = at.empty() ? -1 : ::open(at.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Opening a directory for writing fails with EISDIR; it is turned into EACCES to match the
    // fstat check below.
    if (errno == EISDIR) errno = EACCES;
    return nullptr;
  }
  // A folder is not a file: refused as the C runtime does.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EACCES;
    return nullptr;
  }
  bool writing = mode[0] != 'r' || plus;
  // The lock is non-blocking, so a conflicting holder makes the open fail at once with EACCES
  // rather than wait. For example, an "a+" open by the secure opener takes LOCK_EX, and while it
  // is held a plain "rb" open, which asks for LOCK_SH, is refused; the lock goes away when fclose
  // closes the descriptor.
  int lock = (how == opener::secure && writing) ? LOCK_EX : LOCK_SH;
  if (::flock(fd, lock | LOCK_NB) != 0) {
    ::close(fd);
    errno = EACCES;
    return nullptr;
  }
  // Truncating only after the lock succeeds is what keeps a refused "w" open from emptying a file
  // that someone else holds.
  if (mode[0] == 'w' && ::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return nullptr;
  }
  // The stdio mode is rebuilt from the same two facts that chose the flags, so mode letters that
  // open_file ignores never reach fdopen.
  const char* fmode = mode[0] == 'r' ? (plus ? "r+" : "r") : mode[0] == 'w' ? (plus ? "w+" : "w") : (plus ? "a+" : "a");
  FILE* f = ::fdopen(fd, fmode);
  if (!f) {
    // close may overwrite errno, so the fdopen error is saved and restored for the caller.
    int e = errno;
    ::close(fd);
    errno = e;
  }
  return f;
}

std::string native(const char* path) { return winport::path_from_acp(path); }
std::string native(const wchar_t* path) { return winport::path_from_wide(path); }

// Each wide character is cast straight to char, which keeps only ASCII mode letters intact; a null
// mode gives an empty string.
std::string narrow_mode(const wchar_t* mode) {
  std::string m;
  if (mode)
    for (const wchar_t* p = mode; *p; ++p) m.push_back(static_cast<char>(*p));
  return m;
}

// A mode without 'b' means text. A null mode counts as binary.
bool text_mode(const char* mode) { return mode && !std::strchr(mode, 'b'); }

// Windows text mode: every LF is stored as CR LF.
std::string to_crlf(const char* data, size_t n) {
  std::string out;
  // The extra n/16 is only a guess at how many line feeds there are. Example: "a\nb" (3 bytes)
  // becomes "a\r\nb" (4 bytes); an existing "\r\n" becomes "\r\r\n".
  out.reserve(n + n / 16);
  for (size_t i = 0; i < n; ++i) {
    if (data[i] == '\n') out.push_back('\r');
    out.push_back(data[i]);
  }
  return out;
}

// Text-mode reading: CR LF becomes LF; a lone LF stays.
std::string from_crlf(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Only a CR directly followed by LF is dropped. Example: "\r\r\nx\r" becomes "\r\nx\r", which
    // undoes the to_crlf example above, and a trailing lone CR is kept.
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    out.push_back(in[i]);
  }
  return out;
}

// Size by seeking to the end; the file is left at its start.
bool file_size(FILE* f, uint32_t* size) {
  // The size comes from the end offset and is narrowed to 32 bits; if the seek or ftell fails,
  // *size is left untouched.
  if (std::fseek(f, 0, SEEK_END) != 0) return false;
  long pos = std::ftell(f);
  if (pos < 0) return false;
  std::fseek(f, 0, SEEK_SET);
  *size = static_cast<uint32_t>(pos);
  return true;
}

int create_native(const std::string& p) {
  // The secure "wb" open takes an exclusive lock, then empties or creates the file and closes it
  // at once.
  FILE* f = open_file(p, "wb", opener::secure);
  if (!f) return xfile_open_failed;
  std::fclose(f);
  return xfile_ok;
}

int get_size_native(const std::string& p, uint32_t* size) {
  if (!size) return xfile_null_argument;
  FILE* f = open_file(p, "rb", opener::plain);
  if (!f) return xfile_open_failed;
  uint32_t n = 0;
  bool ok = file_size(f, &n);
  std::fclose(f);
  if (!ok) return xfile_open_failed;
  *size = n;
  return xfile_ok;
}

// Two-call pattern: with null data only the size is reported in *size. Otherwise *size is the
// caller's capacity on input and the file size on output.
int read_bin_native(uint32_t* size, const std::string& p, void* data) {
  if (!size) return xfile_null_argument;
  FILE* f = open_file(p, "rb", opener::plain);
  if (!f) return xfile_open_failed;
  uint32_t n = 0;
  if (!file_size(f, &n)) {
    std::fclose(f);
    return xfile_open_failed;
  }
  if (!data) {
    std::fclose(f);
    *size = n;
    return xfile_ok;
  }
  // A buffer that is too small is refused before any read, and *size keeps the caller's value.
  if (*size < n) {
    std::fclose(f);
    return xfile_buffer_small;
  }
  size_t got = n ? std::fread(data, 1, n, f) : 0;
  std::fclose(f);
  *size = n;
  return got < n ? xfile_short_read : xfile_ok;
}

int write_native(const std::string& p, const void* data, uint32_t length, const char* mode) {
  FILE* f = open_file(p, mode, opener::plain);
  if (!f) return xfile_open_failed;
  size_t written;
  if (text_mode(mode)) {
    std::string t = to_crlf(static_cast<const char*>(data), length);
    // In text mode the expanded string is longer than length, so success is counted as all of
    // length and any partial write as 0.
    written = std::fwrite(t.data(), 1, t.size(), f) == t.size() ? length : 0;
  } else {
    written = length ? std::fwrite(data, 1, length, f) : 0;
  }
  // Buffered data is flushed by fclose, so a failed close is also reported as a short write.
  int closed = std::fclose(f);
  return (written < length || closed != 0) ? xfile_short_write : xfile_ok;
}

int read_part_native(const std::string& p, uint32_t* count, void* data) {
  FILE* f = open_file(p, "rb", opener::plain);
  if (!f) return xfile_open_failed;
  *count = static_cast<uint32_t>(std::fread(data, 1, *count, f));
  std::fclose(f);
  return xfile_ok;
}

// Writes text in text mode; -1 when the write fails.
int put_text(const std::string& p, const char* mode, opener how, const std::string& text) {
  FILE* f = open_file(p, mode, how);
  if (!f) return xfile_open_failed;
  std::string t = to_crlf(text.data(), text.size());
  bool ok = std::fwrite(t.data(), 1, t.size(), f) == t.size();
  if (std::fclose(f) != 0) ok = false;
  return ok ? xfile_ok : -1;
}

std::string vformat(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  // The first pass measures the length on a copy, because ap can be used only once. A length of
  // zero or an encoding error gives an empty string.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  // One extra char holds the terminator that vsnprintf writes; the resize then drops it.
  std::vsnprintf(&out[0], out.size(), format, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::wstring vformat_w(const wchar_t* format, va_list ap) {
  std::vector<wchar_t> buf(256);
  for (;;) {
    va_list copy;
    va_copy(copy, ap);
    // vswprintf returns a negative value when the buffer is too small, so the buffer doubles (256,
    // 512, …) on a fresh copy of ap each time.
    int n = std::vswprintf(buf.data(), buf.size(), format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < buf.size()) return std::wstring(buf.data(), static_cast<size_t>(n));
    // Growth stops once the buffer has passed 16M wide characters, and the result is then empty.
    if (buf.size() > (1u << 24)) return std::wstring();
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

int xfile_create(const char* path) { return create_native(native(path)); }
int xfile_create_w(const wchar_t* path) { return create_native(native(path)); }

int xfile_get_size(const char* path, uint32_t* size) { return get_size_native(native(path), size); }
int xfile_get_size_w(const wchar_t* path, uint32_t* size) { return get_size_native(native(path), size); }

int xfile_read_bin(uint32_t* size, const char* path, void* data) { return read_bin_native(size, native(path), data); }
int xfile_read_bin_w(uint32_t* size, const wchar_t* path, void* data) {
  return read_bin_native(size, native(path), data);
}

int xfile_read_text(uint32_t* size, const char* path, char* data) {
  int rc = xfile_read_bin(size, path, data);
  // The terminator goes at data[*size], one byte past the file's bytes, and read_bin only checked
  // that the capacity covers the file. The buffer therefore needs one byte more than the capacity
  // passed.
  if (rc == xfile_ok && data) data[*size] = 0;
  return rc;
}

int xfile_read_text_w(uint32_t* size, const wchar_t* path, wchar_t* data) {
  int rc = xfile_read_bin_w(size, path, data);
  if (rc == xfile_ok && data) {
    // Zero the rest of the last wide character and one whole character after it.
    size_t chars = (*size + sizeof(wchar_t) - 1) / sizeof(wchar_t);
    size_t tail = (chars + 1) * sizeof(wchar_t) - *size;
    std::memset(reinterpret_cast<char*>(data) + *size, 0, tail);
  }
  return rc;
}

int xfile_write_bin(const char* path, const void* data, uint32_t length, const char* mode) {
  return write_native(native(path), data, length, mode);
}

int xfile_write_bin_w(const wchar_t* path, const void* data, uint32_t length, const wchar_t* mode) {
  std::string m = narrow_mode(mode);
  // A null mode stays null, so open_file fails with ENOENT and the call returns xfile_open_failed.
  return write_native(native(path), data, length, mode ? m.c_str() : nullptr);
}

int xfile_read_part(const char* path, uint32_t* count, void* data) {
  if (!path || !count || !data) return xfile_null_argument;
  // A zero count is refused with xfile_no_path; the wide overload has no such check.
  if (*count == 0) return xfile_no_path;
  return read_part_native(native(path), count, data);
}

int xfile_read_part_w(const wchar_t* path, uint32_t* count, void* data) {
  if (!path || !count || !data) return xfile_null_argument;
  return read_part_native(native(path), count, data);
}

int xfile_write_text(const char* path, const char* text) {
  // A null text still opens with "w", which leaves an empty file.
  return put_text(native(path), "w", opener::plain, text ? text : "");
}

int xfile_write_empty_json_w(const wchar_t* path) { return put_text(native(path), "w", opener::plain, "{}"); }

int xfile_append_format(const char* path, const char* format, ...) {
  if (!path) return xfile_no_path;
  va_list ap;
  va_start(ap, format);
  std::string text = format ? vformat(format, ap) : std::string();
  va_end(ap);
  // "a+" with the secure opener takes an exclusive lock, so concurrent appenders get an open
  // failure instead of mixing their lines.
  int rc = put_text(native(path), "a+", opener::secure, text);
  // Only an open failure is passed on; a failed write (-1) is reported as xfile_ok.
  return rc == xfile_open_failed ? rc : xfile_ok;
}

int xfile_append_format_w(const wchar_t* path, const wchar_t* format, ...) {
  if (!path) return xfile_no_path;
  va_list ap;
  va_start(ap, format);
  std::wstring text = format ? vformat_w(format, ap) : std::wstring();
  va_end(ap);
  std::string stored;
  // The formatted wide text is stored in the CP_GBK code page, not as wide characters.
  winport::from_wide(CP_GBK, text, stored);
  int rc = put_text(native(path), "a+", opener::secure, stored);
  return rc == xfile_open_failed ? rc : xfile_ok;
}

bool xfile_write_lines_w(const wchar_t* path, const std::list<std::string>& items, const char* separator,
                         bool append) {
  // Binary modes, so there is no CR LF conversion. The write results are not checked, and true
  // means only that the file opened.
  FILE* f = open_file(native(path), append ? "a+b" : "wb", opener::plain);
  if (!f) return false;
  size_t sep = separator ? std::strlen(separator) : 0;
  for (const std::string& item : items) {
    std::fwrite(item.data(), 1, item.size(), f);
    // The separator follows every item, the last one included.
    if (sep) std::fwrite(separator, 1, sep, f);
  }
  std::fclose(f);
  return true;
}

int xfile_read_head(const char* path, uint32_t count) {
  // A one-byte buffer keeps data non-null when count is 0. On success the bytes read are dropped
  // and xfile_not_supported is returned; any failure code is passed on.
  std::vector<char> buf(count ? count : 1);
  int rc = xfile_read_part(path, &count, buf.data());
  return rc != xfile_ok ? rc : xfile_not_supported;
}

int xfile_read_head_w(const wchar_t* path, uint32_t count) {
  std::vector<char> buf(count ? count : 1);
  int rc = xfile_read_part_w(path, &count, buf.data());
  return rc != xfile_ok ? rc : xfile_not_supported;
}

namespace velora {
namespace file {

namespace {

// Fills `out` from an open file; false after logging a short read.
template <class Ch>
bool read_open(FILE* f, const Ch* path, xbuffer& out);

// Takes ownership of f and closes it on both outcomes.
template <>
bool read_open<char>(FILE* f, const char* path, xbuffer& out) {
  uint32_t size = 0;
  // If the size cannot be found, size stays 0 and the result is an empty read. The four spare
  // bytes of the allocation are left beyond the reported length.
  file_size(f, &size);
  out.alloc(size + 4);
  size_t got = size ? std::fread(out.data(), 1, size, f) : 0;
  std::fclose(f);
  if (got != size) {
    XLOG_ERROR("file::read->fread [%s] want:%u actual read:%u\n", path, size, static_cast<unsigned>(got));
    return false;
  }
  // The length is set only when the whole file was read.
  out.set_length(size);
  return true;
}

template <>
bool read_open<wchar_t>(FILE* f, const wchar_t* path, xbuffer& out) {
  uint32_t size = 0;
  file_size(f, &size);
  out.alloc(size + 4);
  size_t got = size ? std::fread(out.data(), 1, size, f) : 0;
  std::fclose(f);
  if (got != size) {
    XLOG_ERROR_W(L"file::read->fread [%ls] want:%u actual read:%u\n", path, size, static_cast<unsigned>(got));
    return false;
  }
  out.set_length(size);
  return true;
}

// Putting an empty wide literal before __FILE__ turns the joined literal into a wide string.
#define VELORA_FILE_W L"" __FILE__

void throw_write(const char* path, uint32_t length, const char* mode) {
  VELORA_THROW("velora::file::write", xcat_file_write, 0, "file::write->xfile_write_bin [%s][%u][%s]", path, length,
               mode ? mode : "");
}

void throw_write_w(const wchar_t* path, uint32_t length, const wchar_t* mode) {
  // The message includes the mode only when one is given.
  if (mode)
    throw exceptionw(VELORA_FILE_W, __LINE__, L"velora::file::write", xcat_file_write, 0,
                     L"file::write->xfile_write_bin_w [%ls][%u][%ls]", path, length, mode);
  throw exceptionw(VELORA_FILE_W, __LINE__, L"velora::file::write", xcat_file_write, 0,
                   L"file::write->xfile_write_bin_w [%ls][%u]", path, length);
}

enum class stream_result { ok, open_failed, write_failed };

// The text stream: replaces the file, LF stored as CR LF.
stream_result stream_write(const std::string& native_path, const char* text, size_t length) {
  FILE* f = open_file(native_path, "w", opener::plain);
  if (!f) return stream_result::open_failed;
  std::string t = to_crlf(text, length);
  bool ok = std::fwrite(t.data(), 1, t.size(), f) == t.size();
  if (std::fclose(f) != 0) ok = false;
  return ok ? stream_result::ok : stream_result::write_failed;
}

void stream_write_or_throw(const std::string& path, const char* text, uint32_t length) {
  // A length of 0 means "use strlen", so a text with embedded zeros must be given its length.
  if (length == 0 && text) length = static_cast<uint32_t>(std::strlen(text));
  // A null text truncates the file to empty.
  switch (stream_write(native(path.c_str()), text ? text : "", text ? length : 0)) {
    case stream_result::open_failed:
      VELORA_THROW("velora::file::write", xcat_stream, 0, "ofstream [%s]", path.c_str());
    case stream_result::write_failed:
      VELORA_THROW("velora::file::write", xcat_stream, 0, "ofstream::write [%u]", length);
    case stream_result::ok:
      break;
  }
}

void stream_write_or_throw(const std::wstring& path, const char* text, uint32_t length) {
  if (length == 0 && text) length = static_cast<uint32_t>(std::strlen(text));
  switch (stream_write(native(path.c_str()), text ? text : "", text ? length : 0)) {
    case stream_result::open_failed:
      throw exceptionw(VELORA_FILE_W, __LINE__, L"velora::file::write", xcat_stream, 0, L"ofstream [%ls]",
                       path.c_str());
    case stream_result::write_failed:
      VELORA_THROW("velora::file::write", xcat_stream, 0, "ofstream::write [%u]", length);
    case stream_result::ok:
      break;
  }
}

// An open failure and an empty file both give an empty string.
std::string read_text_native(const std::string& p) {
  FILE* f = open_file(p, "r", opener::plain);
  if (!f) return std::string();
  std::string raw;
  char chunk[8192];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) raw.append(chunk, n);
  std::fclose(f);
  return from_crlf(raw);
}

}  // namespace

bool read(const char* path, xbuffer& out) {
  // The secure opener with a read mode takes only a shared lock, so this fails with EACCES
  // (logged) while another secure open holds the file for writing.
  FILE* f = open_file(native(path), "rb", opener::secure);
  if (!f) {
    XLOG_ERROR("file::read->fopen_s [%s] %d\n", path ? path : "", errno);
    return false;
  }
  return read_open(f, path ? path : "", out);
}

bool read(const wchar_t* path, xbuffer& out) {
  FILE* f = open_file(native(path), "rb", opener::secure);
  if (!f) {
    XLOG_ERROR_W(L"file::read->_wfopen_s [%ls] %d\n", path ? path : L"", errno);
    return false;
  }
  return read_open(f, path ? path : L"", out);
}

// Failures are only logged; the buffer comes back as read left it.
xbuffer read(const char* path) {
  xbuffer out;
  read(path, out);
  return out;
}

xbuffer read(const wchar_t* path) {
  xbuffer out;
  read(path, out);
  return out;
}

void write(const char* path, const void* data, uint32_t length, const char* mode) {
  if (xfile_write_bin(path, data, length, mode) != xfile_ok) throw_write(path ? path : "", length, mode);
}

void write(const wchar_t* path, const void* data, uint32_t length, const wchar_t* mode) {
  if (xfile_write_bin_w(path, data, length, mode) != xfile_ok) throw_write_w(path ? path : L"", length, nullptr);
}

void write(const char* path, const xbuffer& data, const char* mode) {
  if (xfile_write_bin(path, data.data(), data.length(), mode) != xfile_ok)
    throw_write(path ? path : "", data.length(), mode);
}

void write(const wchar_t* path, const xbuffer& data, const wchar_t* mode) {
  if (xfile_write_bin_w(path, data.data(), data.length(), mode) != xfile_ok)
    throw_write_w(path ? path : L"", data.length(), mode ? mode : L"");
}

void write(const std::string& path, const void* data, uint32_t length, const char* mode) {
  write(path.c_str(), data, length, mode);
}

void write(const std::wstring& path, const void* data, uint32_t length, const wchar_t* mode) {
  write(path.c_str(), data, length, mode);
}

void write(const std::string& path, const xbuffer& data, const char* mode) { write(path.c_str(), data, mode); }

void write(const std::wstring& path, const xbuffer& data, const wchar_t* mode) { write(path.c_str(), data, mode); }

void write(const std::string& path, const char* text, uint32_t length) { stream_write_or_throw(path, text, length); }

void write(const std::wstring& path, const char* text, uint32_t length) { stream_write_or_throw(path, text, length); }

void write(const std::string& path, const std::string& data) {
  stream_write_or_throw(path, data.data(), static_cast<uint32_t>(data.size()));
}

void write(const std::wstring& path, const std::string& data) {
  stream_write_or_throw(path, data.data(), static_cast<uint32_t>(data.size()));
}

// Writes the same way as stream_write_or_throw but logs and returns false instead of throwing; the
// length is taken from data.size(), never from strlen.
bool try_write(const std::wstring& path, const std::string& data) {
  switch (stream_write(native(path.c_str()), data.data(), data.size())) {
    case stream_result::open_failed:
      XLOG_ERROR_W(L"ofstream open: [%ls]\n", path.c_str());
      return false;
    case stream_result::write_failed:
      XLOG_ERROR_W(L"ofstream:write: [%ls] %u\n", path.c_str(), static_cast<unsigned>(data.size()));
      return false;
    case stream_result::ok:
      break;
  }
  return true;
}

int open_shared(const std::string& native_path, int flags) {
  std::string why;
  int fd = winport::open_shared_file(native_path, flags, 0644, &why);
  if (fd < 0 && winport::shared_file_refused(errno)) {
    // Logging may change errno, so the value from the failed open is saved and restored.
    int err = errno;
    XLOG_ERROR("file::open_shared refused: %s\n", why.c_str());
    errno = err;
  }
  return fd;
}

bool read_shared_text(const std::string& native_path, std::string& out) {
  out.clear();
  int fd = open_shared(native_path, O_RDONLY);
  if (fd < 0) return false;
  std::string raw;
  char chunk[8192];
  ssize_t n;
  // A read cut short by a signal (EINTR) is retried. The loop ends at end of file (n == 0) or on
  // any other error (n < 0).
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) raw.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  // After a read error out stays cleared and nothing partial is returned.
  if (n < 0) return false;
  out = from_crlf(raw);
  return true;
}

bool create_shared(const std::string& native_path, const std::string& data) {
  std::string why;
  // A file that already exists counts as success, and data is not written into it.
  if (winport::create_shared_file(native_path, data, 0644, &why) || errno == EEXIST) return true;
  const int err = errno;
  XLOG_ERROR("file::create_shared not made: %s\n", why.c_str());
  errno = err;
  return false;
}

bool create_shared_text(const std::string& native_path, const std::string& text) {
  return create_shared(native_path, to_crlf(text.data(), text.size()));
}

bool replace_shared(const std::string& native_path, const std::string& data, bool text) {
  std::string why;
  // With text set, data is converted to CR LF before it is stored.
  if (winport::replace_shared_file(native_path, text ? to_crlf(data.data(), data.size()) : data, 0644, &why))
    return true;
  XLOG_ERROR("file::replace_shared not written: %s\n", why.c_str());
  return false;
}

bool change_shared(const std::string& native_path, const std::function<bool(std::string& data, bool exists)>& change,
                   bool text) {
  std::string why;
  const bool ok = winport::change_shared_file(
      native_path,
      [&](std::string& data, bool exists) {
        // The callback sees and edits LF text, and the result is converted back before winport
        // stores it. When the callback returns false, that false goes back to change_shared_file.
        if (text) data = from_crlf(data);
        if (!change(data, exists)) return false;
        if (text) data = to_crlf(data.data(), data.size());
        return true;
      },
      0644, &why);
  if (!ok) XLOG_ERROR("file::change_shared not written: %s\n", why.c_str());
  return ok;
}

bool read_root_settings(const std::string& native_path, std::string& out) {
  std::string why;
  if (winport::read_machine_file(native_path, out, &why)) return true;
  // Only refusals are logged; other failures return false silently.
  if (winport::shared_file_refused(errno)) XLOG_ERROR("file::read_root_settings refused: %s\n", why.c_str());
  return false;
}

std::string read_text(const char* path) { return read_text_native(native(path)); }

std::string read_text(const wchar_t* path) { return read_text_native(native(path)); }

void read_text(const char* path, std::string& out) { out = read_text(path); }

bool remove(const std::string& path) {
  // Failure is logged with the Windows error code from GetLastError.
  if (!DeleteFileA(path.c_str())) {
    XLOG_ERROR("file::remove->DeleteFileA[%s] %u\n", path.c_str(), GetLastError());
    return false;
  }
  return true;
}

bool remove(const std::wstring& path) {
  if (!DeleteFileW(path.c_str())) {
    XLOG_ERROR_W(L"file::remove->DeleteFileW[%ls] %u\n", path.c_str(), GetLastError());
    return false;
  }
  return true;
}

}  // namespace file
}  // namespace velora
