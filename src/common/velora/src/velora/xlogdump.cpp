// Named value dumps.
#include "velora/xlogdump.h"

#include <fcntl.h>

#include <pugixml.hpp>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "velora/xconfig.h"
#include "velora/xencoding.h"
#include "velora/xfile.h"
#include "winport/fs.h"
#include "winport/timing.h"

// Console line "`0F<name> = `0A<value>" and the same line without colours for the file.
#define XDUMP2(name_fmt, value_fmt, ...)                                                       \
  do {                                                                                         \
    xlog_raw_printf(XLOG_ATTR_DUMP_CONSOLE, "`0F" name_fmt "`0A" value_fmt, __VA_ARGS__);      \
    xlog_raw_printf(XLOG_ATTR_DUMP_FILE, name_fmt value_fmt, __VA_ARGS__);                     \
  } while (0)

namespace {

// Hex text is handed on in pieces of about this size, so a large dump never becomes one huge
// formatted line.
constexpr size_t kHexFlush = 4000;

// Hex text of the dump, handed to `flush` each time it reaches 4000 characters.
template <class Flush>
void hex_text(std::string& text, const uint8_t* p, uint32_t length, uint32_t per_line, Flush flush) {
  // Each byte takes two hex digits and a space; the fourth char holds the terminator.
  char cell[4];
  for (uint32_t i = 0; i < length; ++i) {
    // The check runs before a cell is added, so a flushed piece ends at most a few characters past
    // 4000.
    if (text.size() >= kHexFlush) {
      flush(text);
      text.clear();
    }
    // A per_line of 0 gives one unbroken run. Otherwise a line break comes before each group,
    // including before the first byte. For example, per_line 16 and 40 bytes give lines of 16, 16
    // and 8.
    if (per_line != 0 && i % per_line == 0) {
      text += '\n';
      if (text.size() >= kHexFlush) {
        flush(text);
        text.clear();
      }
    }
    snprintf(cell, sizeof(cell), "%02X ", p[i]);
    text += cell;
  }
}

// Writes "name = " and then one numbered "[i] key = value" line per entry in the map's own
// iteration order, all as one verbose raw write.
template <class Map>
void dump_map(const char* name, const Map& m) {
  std::string text;
  text.reserve(500);
  text += name ? name : "";
  text += " = \n";
  size_t i = 0;
  for (const auto& kv : m) text += "[" + std::to_string(i++) + "] " + kv.first + " = " + kv.second + "\n";
  xlog_raw_printf(XLOG_ATTR_ESC_VERBOSE, "%s", text.c_str());
}

// Same layout as dump_map; the narrow name is widened first.
template <class Map>
void dump_map_w(const char* name, const Map& m) {
  xstr_a2w wname(name ? name : "");
  std::wstring text;
  text.reserve(500);
  text += wname.c_str();
  text += L" = \n";
  size_t i = 0;
  for (const auto& kv : m) text += L"[" + std::to_wstring(i++) + L"] " + kv.first + L" = " + kv.second + L"\n";
  xlog_raw_printf_w(XLOG_ATTR_ESC_VERBOSE, L"%ls", text.c_str());
}

}  // namespace

// Each XDUMP2 dump writes twice: the console line carries the colour codes, and the file line is
// the same text without them.
void xlog_dump_char(const char* name, char value) { XDUMP2("%s = ", "[%c]\n", name, value); }

void xlog_dump_str(const char* name, const char* value) {
  // A null value prints NULL with length 0; otherwise the length is strlen in bytes.
  XDUMP2("%s = ", "[%s][%u]\n", name, value ? value : "NULL", value ? (unsigned)strlen(value) : 0u);
}

void xlog_dump_str(const char* name, const std::string& value) { xlog_dump_str(name, value.c_str()); }

void xlog_dump_str_w(const char* name, const wchar_t* value) {
  // This prints the narrow form but the wide character count, which can differ from the narrow
  // text's byte length.
  xstr_w2a narrow(std::wstring(value ? value : L""));
  XDUMP2("%s = ", "[%s][%u]\n", name, narrow.c_str() ? narrow.c_str() : "", value ? (unsigned)wcslen(value) : 0u);
}

void xlog_dump_str_w(const char* name, const std::wstring& value) { xlog_dump_str_w(name, value.c_str()); }
void xlog_dump_int(const char* name, int value) { XDUMP2("%s = ", "%d\n", name, value); }
void xlog_dump_ulong(const char* name, uint32_t value) { XDUMP2("%s = ", "%u\n", name, value); }
void xlog_dump_uint(const char* name, unsigned int value) { XDUMP2("%s = ", "%u\n", name, value); }
void xlog_dump_long(const char* name, int32_t value) { XDUMP2("%s = ", "%d\n", name, value); }
void xlog_dump_double(const char* name, double value) { XDUMP2("%s = ", "%.7f\n", name, value); }
// Floats are widened to double and printed with 7 decimals, like doubles.
void xlog_dump_float(const char* name, float value) { XDUMP2("%s = ", "%.7f\n", name, (double)value); }
void xlog_dump_int64(const char* name, int64_t value) { XDUMP2("%s = ", "%lld\n", name, (long long)value); }
void xlog_dump_uint64(const char* name, uint64_t value) {
  XDUMP2("%s = ", "%llu\n", name, (unsigned long long)value);
}
void xlog_dump_bool(const char* name, bool value) { XDUMP2("%s = ", "%s\n", name, value ? "true" : "false"); }
void xlog_dump_pair(const char* name, int x, int y) { XDUMP2("%s = ", "(%d, %d)\n", name, x, y); }
void xlog_dump_pair(const char* name, const POINT& value) { xlog_dump_pair(name, value.x, value.y); }
void xlog_dump_rect(const char* name, const RECT& r) {
  XDUMP2("%s = ", "(%d, %d, %d, %d)\n", name, r.left, r.top, r.right, r.bottom);
}

// The UTC file time is shown raw, as its two halves, and as local time. Both structures start
// zeroed, so a failed conversion prints zeros.
void xlog_dump_filetime(const char* name, const FILETIME& value) {
  FILETIME local{};
  SYSTEMTIME st{};
  FileTimeToLocalFileTime(&value, &local);
  FileTimeToSystemTime(&local, &st);
  xlog_raw_printf(XLOG_ATTR_ESC_VERBOSE, "%s = (%u, %u) %u-%u-%u %02d:%02d:%02d.%d\n", name, value.dwLowDateTime,
                  value.dwHighDateTime, st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond,
                  st.wMilliseconds);
}

void xlog_dump_datetime(const char* name, const xtime_fields& v) {
  xlog_raw_printf(XLOG_ATTR_ESC_VERBOSE, "%s = %u-%u-%u %02u:%02u:%02u.%u\n", name, v.year, v.month, v.day, v.hour,
                  v.minute, v.second, v.milliseconds);
}

void xlog_dump_map(const char* name, const std::map<std::string, std::string>& value) { dump_map(name, value); }
void xlog_dump_map(const char* name, const std::unordered_map<std::string, std::string>& value) {
  dump_map(name, value);
}
void xlog_dump_map_w(const char* name, const std::map<std::wstring, std::wstring>& value) {
  dump_map_w(name, value);
}
void xlog_dump_map_w(const char* name, const std::unordered_map<std::wstring, std::wstring>& value) {
  dump_map_w(name, value);
}

void xlog_dump_vector(const char* name, const std::vector<std::string>& value) {
  std::string text;
  text.reserve(500);
  text += name ? name : "";
  text += " = \n";
  for (size_t i = 0; i < value.size(); ++i) text += "[" + std::to_string(i) + "] " + value[i] + "\n";
  xlog_raw_printf(XLOG_ATTR_ESC_VERBOSE, "%s", text.c_str());
}

void xlog_dump_vector_w(const char* name, const std::vector<std::wstring>& value) {
  xstr_a2w wname(name ? name : "");
  std::wstring text;
  text.reserve(500);
  text += wname.c_str();
  text += L" = \n";
  for (size_t i = 0; i < value.size(); ++i) text += L"[" + std::to_wstring(i) + L"] " + value[i] + L"\n";
  xlog_raw_printf_w(XLOG_ATTR_ESC_VERBOSE, L"%ls", text.c_str());
}

// Hex pieces go out as they fill. The rest, the byte count and a non-zero extra then follow in one
// final line. A null pointer prints NULL and nothing else.
void xlog_dump_hex(const char* name, const void* bytes, uint32_t length, uint32_t per_line, uint32_t extra) {
  std::string text;
  text.reserve(4096);
  text += name ? name : "";
  text += " = ";
  if (!bytes) {
    xlog_raw_printf(XLOG_ATTR_ESC_VERBOSE, "%sNULL\n", text.c_str());
    return;
  }
  hex_text(text, static_cast<const uint8_t*>(bytes), length, per_line,
           [](const std::string& t) { xlog_raw_printf(XLOG_ATTR_ESC_VERBOSE, "%s", t.c_str()); });
  text += "[" + std::to_string(length) + "]";
  if (extra != 0) text += "[" + std::to_string(extra) + "]";
  xlog_raw_printf(XLOG_ATTR_ESC_VERBOSE, "%s\n", text.c_str());
}

void xlog_dump_null(const char* name, const void* pointer) {
  // Prints only for a null pointer; a non-null one writes nothing.
  if (!pointer) xlog_raw_printf(XLOG_ATTR_ESC_VERBOSE, "%s = NULL\n", name);
}

// A std::string's c_str is never null, so this overload writes nothing.
void xlog_dump_null(const char* name, const std::string& value) { xlog_dump_null(name, value.c_str()); }

void xlog_dump_size(const char* name, uint64_t c) {
  static const char* letters[] = {"K", "M", "G", "T", "P"};
  double divisor = 1;
  const char* letter = "";
  // Counts below 1024, and from 2^60 up, are printed with no letter. Otherwise the loop picks the
  // largest unit not above the count: 1536 gives 1.500K. For 3*2^30 the loop passes the 2^20 and
  // 2^30 tests, stops at 2^40, and prints 3.000G.
  if (c >= 1024 && c < (1ull << 60)) {
    int unit = 0;
    while (unit < 4 && c >= (1ull << (10 * (unit + 2)))) ++unit;
    divisor = (double)(1ull << (10 * (unit + 1)));
    letter = letters[unit];
  }
  xlog_raw_printf(XLOG_ATTR_ESC_VERBOSE, "%s = %.3f%s\n", name, (double)c / divisor, letter);
}

void xlog_dump_json(const char* name, const char* json) {
  std::string styled;
  // A null or unconvertible text prints an empty body with length 0.
  if (!json || !xjson_to_styled(json, styled)) styled.clear();
  xlog_raw_printf(XLOG_ATTR_ESC_INFO, "%s = [\n%s\n][%u]\n", name, styled.c_str(), (unsigned)styled.size());
}

void xlog_dump_xml(const char* name, const char* xml, xlog_attr attr, bool raw) {
  std::string text;
  pugi::xml_document doc;
  // Declarations are parsed, so a document that starts with one loads, and are then left out on
  // saving. Raw output has no indentation; otherwise tabs indent. Text that fails to parse prints
  // an empty body.
  if (xml && doc.load_string(xml, pugi::parse_default | pugi::parse_declaration)) {
    std::ostringstream out;
    doc.save(out, "\t", (raw ? pugi::format_raw : pugi::format_indent) | pugi::format_no_declaration);
    text = out.str();
  }
  xlog_raw_printf(attr, "%s = [\n%s\n][%u]\n", name, text.c_str(), (unsigned)text.size());
}

int xlog_file_dump_str(const char* path, const char* name, const char* value) {
  return xfile_append_format(path, "%s = [%s][%u]\n", name, value ? value : "NULL",
                             value ? (unsigned)strlen(value) : 0u);
}

int xlog_file_dump_str_w(const char* path, const char* name, const wchar_t* value) {
  xstr_w2a narrow(std::wstring(value ? value : L""));
  // Unlike xlog_dump_str_w, no length is written.
  return xfile_append_format(path, "%s = [%s]\n", name, narrow.c_str() ? narrow.c_str() : "");
}

int xlog_file_dump_ushort(const char* path, const char* name, uint16_t value) {
  return xfile_append_format(path, "%s = [%u]\n", name, (unsigned)value);
}
int xlog_file_dump_int(const char* path, const char* name, int value) {
  return xfile_append_format(path, "%s = [%d]\n", name, value);
}
int xlog_file_dump_uint(const char* path, const char* name, unsigned int value) {
  return xfile_append_format(path, "%s = [%u]\n", name, value);
}
int xlog_file_dump_ulong(const char* path, const char* name, uint32_t value) {
  return xfile_append_format(path, "%s = [%u]\n", name, value);
}
int xlog_file_dump_long(const char* path, const char* name, int32_t value) {
  return xfile_append_format(path, "%s = [%d]\n", name, value);
}
int xlog_file_dump_double(const char* path, const char* name, double value) {
  return xfile_append_format(path, "%s = %.7f\n", name, value);
}
int xlog_file_dump_float(const char* path, const char* name, float value) {
  return xfile_append_format(path, "%s = %.7f\n", name, (double)value);
}
int xlog_file_dump_int64(const char* path, const char* name, int64_t value) {
  return xfile_append_format(path, "%s = [%lld]\n", name, (long long)value);
}
int xlog_file_dump_uint64(const char* path, const char* name, uint64_t value) {
  return xfile_append_format(path, "%s = [%llu]\n", name, (unsigned long long)value);
}

namespace {
// The file is Windows text, like the other file dumps: line breaks are CR LF.
void put_text_lines(const std::string& t, FILE* f) {
  // Each \n gets a \r in front of it before the text is written.
  std::string out;
  out.reserve(t.size() + 64);
  for (char c : t) {
    if (c == '\n') out += '\r';
    out += c;
  }
  fputs(out.c_str(), f);
}
}  // namespace

int xlog_file_dump_hex(const char* path, const char* name, const void* bytes, uint32_t length, uint32_t per_line) {
  // Returns distinct negative codes for a null path and for a file that cannot be opened, and 0
  // otherwise.
  if (!path) return -4;
  // The path is converted from the ANSI code page and resolved through open_place for appending
  // with creation; an empty answer counts as failure to open.
  const std::string at = winport::open_place(winport::path_from_acp(path), O_RDWR | O_APPEND | O_CREAT);
  FILE* f = at.empty() ? nullptr : fopen(at.c_str(), "a+");
  if (!f) return -23;
  std::string text;
  text.reserve(4096);
  text += name ? name : "";
  text += " = ";
  // A null pointer writes "name = NULL" with no line break.
  if (!bytes) {
    text += "NULL";
    fputs(text.c_str(), f);
    fclose(f);
    return 0;
  }
  // Pieces are written with CR LF breaks as they fill, and the last part ends with the byte count
  // and a break.
  hex_text(text, static_cast<const uint8_t*>(bytes), length, per_line,
           [f](const std::string& t) { put_text_lines(t, f); });
  text += "[" + std::to_string(length) + "]\n";
  put_text_lines(text, f);
  fclose(f);
  return 0;
}
