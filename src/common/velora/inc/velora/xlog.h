// The logger: three channels per process, each writing to the console, a file or both.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>

#include "winport/types.h"

// Attribute word of one call:
// bits 0-3 level, 4-7 channel, 8-11 outputs, 17-21 console colour, 22 colour escapes in the text.
typedef uint32_t xlog_attr;

enum xlog_level : int {
  XLOG_LEVEL_VERBOSE = 0,
  XLOG_LEVEL_INFO = 1,
  XLOG_LEVEL_WARNING = 2,
  XLOG_LEVEL_ERROR = 3,
  XLOG_LEVEL_FATAL = 4,
};

// Output bits (channel `outputs` and attribute bits 8-11).
enum : uint8_t {
  XLOG_OUT_CONSOLE = 0x01,
  XLOG_OUT_FILE = 0x02,
  XLOG_OUT_NET = 0x04,
  XLOG_OUT_NET_OTHER = 0x08,
};

// Header flags.
enum : uint16_t {
  XLOG_HDR_LEVEL = 0x001,
  XLOG_HDR_TIME_COMPACT = 0x002,
  XLOG_HDR_TIME = 0x004,
  XLOG_HDR_NET_ADDRESS = 0x010,
  XLOG_HDR_USER = 0x020,
  XLOG_HDR_PROCESS = 0x040,
  XLOG_HDR_THREAD = 0x080,
  XLOG_HDR_SOURCE_PATH = 0x100,
  XLOG_HDR_SOURCE_NAME = 0x200,
  XLOG_HDR_LINE = 0x400,
  XLOG_HDR_DEFAULT = 0x605,
};

// Attribute words used by the library and the programs.
constexpr xlog_attr XLOG_ATTR_ERROR = 0x191F03;         // error, all outputs, light red
constexpr xlog_attr XLOG_ATTR_WARNING = 0x1D1F02;       // warning, all outputs, yellow
constexpr xlog_attr XLOG_ATTR_VERBOSE = 0x1D1F00;       // verbose, all outputs, yellow
constexpr xlog_attr XLOG_ATTR_ESC_ERROR = 0xE11F03;     // error, all outputs, escapes
constexpr xlog_attr XLOG_ATTR_ESC_INFO = 0xE11F01;      // information, all outputs, escapes
constexpr xlog_attr XLOG_ATTR_ESC_VERBOSE = 0xE11F00;   // verbose, all outputs, escapes
constexpr xlog_attr XLOG_ATTR_DUMP_CONSOLE = 0xE10D00;  // verbose, console, escapes
constexpr xlog_attr XLOG_ATTR_DUMP_FILE = 0xE10200;     // verbose, file
constexpr xlog_attr XLOG_ATTR_FILE_TRACE = 0x210200;    // verbose, file, colour 16

// Builds an attribute word.
constexpr xlog_attr xlog_make_attr(int level, int channel, int outputs, int colour = 0, bool escapes = false) {
  return (xlog_attr)((level & 0xF) | ((channel & 0xF) << 4) | ((outputs & 0xF) << 8) | ((colour & 0x1F) << 17) |
                     (escapes ? (1u << 22) : 0u));
}
constexpr int xlog_attr_level(xlog_attr a) { return (int)(a & 0xF); }
constexpr int xlog_attr_channel(xlog_attr a) { return (int)((a >> 4) & 0xF); }
constexpr int xlog_attr_outputs(xlog_attr a) { return (int)((a >> 8) & 0xF); }
constexpr int xlog_attr_colour(xlog_attr a) { return (int)((a >> 17) & 0x1F); }
constexpr bool xlog_attr_escapes(xlog_attr a) { return ((a >> 22) & 1) != 0; }

// Run-time state of one channel.
struct xlog_runtime {
  FILE* file = nullptr;      // kept-open mode only
  char base_name[260] = {};  // folder and file name without extension
  char extension[11] = {};   // with its dot
  FILE* console = nullptr;   // console output
};

// Configuration of one channel. Every member has an initializer, so the channel table is
// initialised at compile time and a library's load-time constructor may already log.
struct xlog_channel {
  uint8_t outputs = 0;
  int level = 0;
  int roll_mode = 0;  // 0 one file, 1 a year, 2 a month, 3 a day
  int console_foreground = 0;
  int console_background = 0;
  uint16_t header_flags = 0;
  char file_path[260] = {};
  int net_protocol = 0;
  char net_address[16] = {};
  uint16_t net_port = 0;
  int net_value1 = 0;
  int net_value2 = 0;
  int net_value3 = 0;
  char console_title[64] = {};
  bool keep_open = false;
  std::unique_ptr<xlog_runtime> runtime;
  bool use_lock = false;
};

// Writing. The logger adds no line break.
void xlog_printf(xlog_attr attr, const char* before, const char* file, int line, const char* after, const char* format,
                 ...) __attribute__((format(printf, 6, 7)));
void xlog_printf_w(xlog_attr attr, const wchar_t* before, const wchar_t* file, int line, const wchar_t* after,
                   const wchar_t* format, ...);
void xlog_raw_printf(xlog_attr attr, const char* format, ...) __attribute__((format(printf, 2, 3)));
void xlog_raw_printf_w(xlog_attr attr, const wchar_t* format, ...);

// Appends the header fields of `flags` at buffer + *length, bounded by `size` (the text stays
// terminated); advances *length.
void xlog_format_header(char* buffer, size_t size, size_t* length, const xlog_channel* channel, int level,
                        const char* file, int line);
void xlog_format_header_w(wchar_t* buffer, size_t size, size_t* length, const xlog_channel* channel, int level,
                          const wchar_t* file, int line);

// Configuration; each creates the channels first.
int xlog_prepare();
void xlog_channel_reset(xlog_channel* channel);
void xlog_set_flags(int index, uint8_t outputs);
void xlog_set_level(int level);  // channel 0
void xlog_set_roll_mode(int index, int mode);
void xlog_set_console_foreground(int index, int colour);
void xlog_set_console_background(int index, int colour);
void xlog_set_header_flags(int index, uint16_t flags);
void xlog_set_file(int index, const char* path);
void xlog_set_file_w(const wchar_t* path);  // channel 0
void xlog_set_console_title(int index, const char* title);
void xlog_set_console_title_w(int index, const wchar_t* title);
void xlog_set_keep_open(int index, bool keep);
void xlog_set_locked(int index, bool locked);
bool xlog_set_channel(const xlog_channel* channel, int index);
xlog_channel* xlog_get_channel(int index);
bool xlog_is_channel(int index);
void xlog_set_net_protocol(int index, int protocol);
void xlog_set_net_address(int index, const char* address);
void xlog_set_net_address_w(int index, const wchar_t* address);
void xlog_set_net_port(int index, uint16_t port);
void xlog_set_net_value1(int index, int value);
void xlog_set_net_value2(int index, int value);
void xlog_set_net_value3(int index, int value);

// Opening and closing.
void xlog_open();
void xlog_init();
void xlog_open_console(xlog_channel* channel);
void xlog_open_file(xlog_channel* channel);
void xlog_close();
void xlog_lock();
void xlog_unlock();

// Reserved entry points without effect (no network output exists).
int xlog_load_config(const char* path);
int xlog_load_config_w(const wchar_t* path);
bool xlog_net_connect();
void xlog_net_disconnect();

// Console helper. Colours are Windows console colours (1 blue, 2 green, 4 red, 8 bright), shown
// as ANSI escapes when standard output is a terminal.
struct xconsole_info {
  int16_t columns;
  int16_t rows;
  int16_t cursor_column;
  int16_t cursor_row;
  uint16_t attributes;
  int16_t left, top, right, bottom;  // window
};

int xconsole_open(int foreground, int background, const char* title);
int xconsole_open_w(int foreground, int background, const wchar_t* title, bool topmost);
int xconsole_free();
int xconsole_clear();
int xconsole_set_topmost(bool topmost);
int xconsole_set_window(int x, int y, int width, int height);
int xconsole_set_colors(int foreground, int background);
int xconsole_set_foreground(int foreground);
void xconsole_get_colors(int* foreground, int* background);
int xconsole_set_title(const char* title);
int xconsole_set_title_w(const wchar_t* title);
int xconsole_set_buffer_size(int columns, int rows);
int xconsole_get_buffer_info(xconsole_info* info);
int xconsole_set_window_info(bool absolute, const int16_t rect[4]);
int xconsole_set_cursor(int column, int row);
void xconsole_write_escaped(const char* text);
void xconsole_write_escaped_w(const wchar_t* text);
void xconsole_write_colored(const char* text, int colour);
void xconsole_write_colored_w(const wchar_t* text, int colour);

// Log macros: the library's own lines, with the source file and line of the call. The
// XLOG_INFO words carry colour escapes: the console shows a text that does not begin with "`"
// only up to its first "`".
#define XLOG_WIDEN2(x) L##x
#define XLOG_WIDEN(x) XLOG_WIDEN2(x)
#define XLOG_AT(attr, ...) xlog_printf((attr), "", __FILE__, __LINE__, "", __VA_ARGS__)
#define XLOG_AT_W(attr, ...) xlog_printf_w((attr), L"", XLOG_WIDEN(__FILE__), __LINE__, L"", __VA_ARGS__)
#define XLOG_ERROR(...) XLOG_AT(XLOG_ATTR_ERROR, __VA_ARGS__)
#define XLOG_ERROR_W(...) XLOG_AT_W(XLOG_ATTR_ERROR, __VA_ARGS__)
#define XLOG_WARNING(...) XLOG_AT(XLOG_ATTR_WARNING, __VA_ARGS__)
#define XLOG_WARNING_W(...) XLOG_AT_W(XLOG_ATTR_WARNING, __VA_ARGS__)
#define XLOG_VERBOSE(...) XLOG_AT(XLOG_ATTR_VERBOSE, __VA_ARGS__)
#define XLOG_VERBOSE_W(...) XLOG_AT_W(XLOG_ATTR_VERBOSE, __VA_ARGS__)
#define XLOG_INFO(...) XLOG_AT(XLOG_ATTR_ESC_INFO, __VA_ARGS__)
#define XLOG_INFO_W(...) XLOG_AT_W(XLOG_ATTR_ESC_INFO, __VA_ARGS__)

// Whether a line of `attr` written because of what the user `uid` did (winport::kUnknownUser when
// it cannot be told) may go into the log now: within that user's budget for `cause`, the process's
// one log budget (winport/log_budget.h: 3 lines per user and cause a minute, then one line with the
// count left out). A line the channel would not write anyway counts nothing.
bool xlog_for_user(xlog_attr attr, uint32_t uid, const char* cause);
// A line for another user's doing: every line a service writes because of what a peer or another
// user did goes through these.
#define XLOG_FOR(attr, uid, cause, ...)                                   \
  do {                                                                    \
    if (xlog_for_user((attr), (uid), (cause))) XLOG_AT(attr, __VA_ARGS__); \
  } while (0)
#define XLOG_ERROR_FOR(uid, cause, ...) XLOG_FOR(XLOG_ATTR_ERROR, uid, cause, __VA_ARGS__)
#define XLOG_WARNING_FOR(uid, cause, ...) XLOG_FOR(XLOG_ATTR_WARNING, uid, cause, __VA_ARGS__)
