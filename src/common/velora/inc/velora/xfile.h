// Whole-file reading and writing. Narrow paths are in the ANSI code page (936), wide paths are
// wide texts; every call opens, works and closes the file before it returns.
// Text-mode writers store line ends as CR LF; text-mode readers accept CR LF and LF.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "velora/xbuffer.h"

// Result codes of the xfile_ functions.
enum xfile_code : int {
  xfile_ok = 0,
  xfile_no_path = -4,
  xfile_open_failed = -23,
  xfile_short_read = -24,
  xfile_buffer_small = -27,
  xfile_short_write = -28,
  xfile_null_argument = -29,
  xfile_not_supported = -31,
};

// Creates the file or empties an existing one.
int xfile_create(const char* path);
int xfile_create_w(const wchar_t* path);
int xfile_get_size(const char* path, uint32_t* size);
int xfile_get_size_w(const wchar_t* path, uint32_t* size);
// *size: in, the capacity of `data`; out, the file size. With `data` null only the size is returned.
int xfile_read_bin(uint32_t* size, const char* path, void* data);
int xfile_read_bin_w(uint32_t* size, const wchar_t* path, void* data);
// As xfile_read_bin, then a zero byte after the data: `data` holds capacity + 1 bytes.
int xfile_read_text(uint32_t* size, const char* path, char* data);
// As xfile_read_bin_w (sizes in bytes), then a wide terminator after the data: `data` holds
// ceil(capacity / sizeof(wchar_t)) + 1 wide characters.
int xfile_read_text_w(uint32_t* size, const wchar_t* path, wchar_t* data);
// Writes `length` bytes with the C runtime mode ("wb" replaces, "a+b" appends; without 'b' text mode).
int xfile_write_bin(const char* path, const void* data, uint32_t length, const char* mode);
int xfile_write_bin_w(const wchar_t* path, const void* data, uint32_t length, const wchar_t* mode);
// Reads up to *count bytes from the start of the file; *count becomes the number read.
int xfile_read_part(const char* path, uint32_t* count, void* data);
int xfile_read_part_w(const wchar_t* path, uint32_t* count, void* data);
int xfile_write_text(const char* path, const char* text);
// Replaces the file with the two characters "{}".
int xfile_write_empty_json_w(const wchar_t* path);
int xfile_append_format(const char* path, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The text is stored in code page 936.
int xfile_append_format_w(const wchar_t* path, const wchar_t* format, ...);
// Writes every item followed by the separator.
bool xfile_write_lines_w(const wchar_t* path, const std::list<std::string>& items, const char* separator,
                         bool append);
// Reads and discards up to `count` bytes; the read's code when it fails, else -31.
int xfile_read_head(const char* path, uint32_t count);
int xfile_read_head_w(const wchar_t* path, uint32_t count);

namespace velora {
namespace file {

// False (with an error line) when the file does not open or reads short.
bool read(const char* path, xbuffer& out);
bool read(const wchar_t* path, xbuffer& out);
xbuffer read(const char* path);
xbuffer read(const wchar_t* path);

// Binary writes: throw velora::exception (narrow path) or velora::exceptionw (wide path), category 32.
void write(const char* path, const void* data, uint32_t length, const char* mode);
void write(const wchar_t* path, const void* data, uint32_t length, const wchar_t* mode);
void write(const char* path, const xbuffer& data, const char* mode);
void write(const wchar_t* path, const xbuffer& data, const wchar_t* mode);
void write(const std::string& path, const void* data, uint32_t length, const char* mode);
void write(const std::wstring& path, const void* data, uint32_t length, const wchar_t* mode);
void write(const std::string& path, const xbuffer& data, const char* mode);
void write(const std::wstring& path, const xbuffer& data, const wchar_t* mode);

// Text-stream writes (the file is replaced): throw with category 27. A length of 0 means strlen.
void write(const std::string& path, const char* text, uint32_t length);
void write(const std::wstring& path, const char* text, uint32_t length);
void write(const std::string& path, const std::string& data);
void write(const std::wstring& path, const std::string& data);
// The text-stream write that reports failure with an error line and false.
bool try_write(const std::wstring& path, const std::string& data);

// The whole file as text (CR LF read as LF); empty when it does not open.
std::string read_text(const char* path);
std::string read_text(const wchar_t* path);
void read_text(const char* path, std::string& out);

// Files in folders other users may write, through winport's one safe opener (native paths). A file
// the opener refuses (a link, not a regular file, another user's, writable by others) is not used,
// and an error line says why. -1 / false when missing or refused.
int open_shared(const std::string& native_path, int flags);
// The whole file as text (CR LF read as LF).
bool read_shared_text(const std::string& native_path, std::string& out);
// Makes the file with `data` unless it exists; true when it exists afterwards (an existing file is
// found without waiting for its writers), else false with errno (ETIMEDOUT: another program of the
// user kept the writers' turn past winport::kChangeTurnMs).
bool create_shared(const std::string& native_path, const std::string& data);
// The same with `text` (LF stored as CR LF).
bool create_shared_text(const std::string& native_path, const std::string& text);
// Replaces the file with `data` (text: LF stored as CR LF) through a new file renamed into place;
// a failure leaves the old file whole.
bool replace_shared(const std::string& native_path, const std::string& data, bool text);
// Reads, changes and replaces the file in one step against every other program changing it
// (winport::change_shared_file; text: CR LF read as LF and LF stored as CR LF): `change` gets what
// the file holds now and says whether to write it as it leaves it. False when it was not written.
bool change_shared(const std::string& native_path, const std::function<bool(std::string& data, bool exists)>& change,
                   bool text);

// Root's own file at `native_path`, never the caller's copy (the machine's settings as root last
// wrote them, velora/settings.h): false when missing or refused (an error line says why).
bool read_root_settings(const std::string& native_path, std::string& out);

// DeleteFile; false (with an error line) when it fails.
bool remove(const std::string& path);
bool remove(const std::wstring& path);

}  // namespace file
}  // namespace velora
