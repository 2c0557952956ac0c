/*
 * Keeps a fixed table of three log channels, each with its own level, outputs, header fields, file
 * naming and console settings, and writes narrow or wide lines to the console and to files. A
 * call's attribute picks the channel, level, outputs and colour. target_of drops a line early;
 * otherwise the header and the caller's before and after texts are built into a bounded front, the
 * message is formatted behind it, and write_line hands the result to the console helper and to
 * write_file. Setters call xlog_prepare first, so channels can be configured before xlog_init.
 * xlog_close sets the count to zero, and every write is dropped until the next prepare restores
 * defaults.
 */
#include "velora/xlog.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#include "velora/xstring.h"
#include "winport/fs.h"
#include "winport/handle.h"
#include "winport/log_budget.h"
#include "winport/shared_file.h"
#include "winport/text.h"
#include "winport/timing.h"
#include "xlog_internal.h"

namespace {

// xlog_printf keeps at most 511 characters of before text, header and after text; the message
// itself is not bounded by this size.
constexpr size_t kFrontSize = 512;      // narrow part in front of the message, with terminator
constexpr size_t kFrontSizeWide = 256;  // wide part in front of the message, with terminator
// g_count is always either 0 or this value, and every index check below compares against one of
// the two.
constexpr int kChannelCount = 3;

// The channel table is made at compile time and never destroyed: a module's load-time constructor
// may set it up before other statics are made, and its unload hook may close it after they are gone.
struct channel_table {
  // The anonymous union, together with the empty destructor below, means the entries' destructors
  // never run. The constexpr constructor lets the table be constant-initialised.
  union {
    xlog_channel entries[kChannelCount];
  };
  constexpr channel_table() : entries{} {}
  ~channel_table() {}
};
channel_table g_table;
// Every other function reaches the entries through this reference.
xlog_channel (&g_channels)[kChannelCount] = g_table.entries;
// This is the number of prepared channels: 0 before xlog_prepare and after xlog_close, 3 in
// between. channel_at turns every write away while it is 0.
std::atomic<int> g_count{0};
// It is recursive, so a thread holding it through xlog_lock can still write to a channel whose
// use_lock is set.
std::recursive_mutex g_lock;  // the process-wide log lock
// Only one console is opened per process, by the first channel that asks for it; xlog_close clears
// this.
bool g_console_opened = false;

// The tags are indexed by level, and levels from 5 up all print the last tag.
const char* const kTags[] = {"[VEB]", "[IFO]", "[WAR]", "[ERR]", "[FAT]", "[NAN]"};
const wchar_t* const kTagsW[] = {L"[VEB]", L"[IFO]", L"[WAR]", L"[ERR]", L"[FAT]", L"[NAN]"};

xlog_channel* channel_at(int index) {
  // The acquire load pairs with the release store in xlog_prepare, so a writer that sees the count
  // also sees the reset channel fields.
  if (index < 0 || index >= g_count.load(std::memory_order_acquire)) return nullptr;
  return &g_channels[index];
}

// Bounded append: the text stays terminated, *length never passes size - 1.
void append_v(char* buf, size_t size, size_t* length, const char* format, va_list ap) {
  // When there is no room for even one more character, the text is left as it is.
  if (*length + 1 >= size) return;
  // vsnprintf returns the full length it wanted, not what fit. For example, with size 512, length
  // 500 and a 30-character result, it writes 11 characters and the min below adds 11, making
  // length 511.
  int n = std::vsnprintf(buf + *length, size - *length, format, ap);
  // A format error cuts the text back to its old end.
  if (n < 0) {
    buf[*length] = 0;
    return;
  }
  *length += std::min<size_t>((size_t)n, size - *length - 1);
}
// The attribute lets the compiler check the format against its arguments.
void append(char* buf, size_t size, size_t* length, const char* format, ...) __attribute__((format(printf, 4, 5)));
void append(char* buf, size_t size, size_t* length, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  append_v(buf, size, length, format, ap);
  va_end(ap);
}
// Copies as much of the text as fits and keeps it terminated; a null text adds nothing.
void append_text(char* buf, size_t size, size_t* length, const char* text) {
  if (!text) return;
  size_t room = size - *length - 1;
  size_t n = std::min(std::strlen(text), room);
  std::memcpy(buf + *length, text, n);
  *length += n;
  buf[*length] = 0;
}

void append_w(wchar_t* buf, size_t size, size_t* length, const wchar_t* format, ...) {
  // Uses the same bound as append_v: when there is no room, nothing is added.
  if (*length + 1 >= size) return;
  va_list ap;
  va_start(ap, format);
  int n = std::vswprintf(buf + *length, size - *length, format, ap);
  va_end(ap);
  if (n < 0) {
    // vswprintf reports truncation as an error: keep what fits.
    buf[size - 1] = 0;
    *length += std::wcslen(buf + *length);
    return;
  }
  *length += (size_t)n;
}
void append_text_w(wchar_t* buf, size_t size, size_t* length, const wchar_t* text) {
  if (!text) return;
  size_t room = size - *length - 1;
  size_t n = std::min(std::wcslen(text), room);
  std::wmemcpy(buf + *length, text, n);
  *length += n;
  buf[*length] = 0;
}

// Returns the part after the last slash or backslash, or the whole path when it has neither.
template <class Ch>
const Ch* file_name_part(const Ch* path) {
  const Ch* name = path;
  for (const Ch* p = path; *p; ++p)
    if (*p == '\\' || *p == '/') name = p + 1;
  return name;
}

// The name is cut to 63 bytes; callers leave an empty name out of the header.
std::string user_name_acp() {
  std::string name = winport::utf8_to_acp(winport::user_name());
  if (name.size() > 63) name.resize(63);
  return name;
}

// Native name of a 936 path.
std::string native_path(const char* path) {
  // Plain ASCII paths are used as given; any byte from 0x80 up sends the whole path through
  // code-page conversion.
  for (const char* p = path; *p; ++p)
    if ((unsigned char)*p >= 0x80) return winport::path_from_acp(path);
  return path;
}

// Splits the file path into the base name and the extension kept for rolled names.
void split_file_path(xlog_channel& c) {
  // Example: "logs/app.log" gives base "logs/app" and extension ".log". The dot is looked for only
  // in the file name, so "a.b/log" has no extension and all of it is the base.
  xlog_runtime& rt = *c.runtime;
  const char* path = c.file_path;
  const char* name = file_name_part(path);
  const char* dot = std::strrchr(name, '.');
  size_t ext_len = dot ? std::strlen(dot) : 0;
  // An extension too long for its field is not kept apart, and the whole path becomes the base.
  if (ext_len >= sizeof(rt.extension)) {
    dot = nullptr;
    ext_len = 0;
  }
  size_t base_len = dot ? (size_t)(dot - path) : std::strlen(path);
  std::memcpy(rt.base_name, path, base_len);
  rt.base_name[base_len] = 0;
  std::memcpy(rt.extension, dot ? dot : "", ext_len);
  rt.extension[ext_len] = 0;
}

// The name a channel writes to now; updates `file_path` with the rolled name.
void roll_file_name(xlog_channel& c) {
  // Modes 1, 2 and 3 add the year; the year and month; or the year, month and day. Any other mode
  // keeps file_path as it is.
  if (c.roll_mode < 1 || c.roll_mode > 3) return;
  SYSTEMTIME t;
  GetLocalTime(&t);
  // Names are always built from base_name and extension, never from the last rolled name, so
  // suffixes do not pile up. For example, "logs/app" with ".log" in mode 2 gives
  // "logs/app_YYYYMM.log".
  const xlog_runtime& rt = *c.runtime;
  char name[sizeof(c.file_path)];
  int n;
  if (c.roll_mode == 1)
    n = std::snprintf(name, sizeof(name), "%s_%d%s", rt.base_name, t.wYear, rt.extension);
  else if (c.roll_mode == 2)
    n = std::snprintf(name, sizeof(name), "%s_%d%02d%s", rt.base_name, t.wYear, t.wMonth, rt.extension);
  else
    n = std::snprintf(name, sizeof(name), "%s_%d%02d%02d%s", rt.base_name, t.wYear, t.wMonth, t.wDay, rt.extension);
  // Written only when the name changes, so writers of one channel mostly just read it.
  if (n > 0 && (size_t)n < sizeof(name) && std::strcmp(c.file_path, name) != 0)
    std::memcpy(c.file_path, name, (size_t)n + 1);
}

// A log file another user planted (a link, a FIFO, a file of theirs) is not written.
FILE* open_append(const char* path) {
  // An empty path, such as after a reset, opens nothing, so the file part of the line is skipped.
  if (!path[0]) return nullptr;
  return winport::open_shared_log(native_path(path));
}

// Takes the process-wide lock only when the channel asks for it, and releases it when the scope
// ends, including on early return.
struct lock_scope {
  explicit lock_scope(bool on) : on_(on) {
    if (on_) g_lock.lock();
  }
  ~lock_scope() {
    if (on_) g_lock.unlock();
  }
  bool on_;
};

// File part of the channel writer: `write` puts the line into the open file.
template <class Fn>
void write_file(xlog_channel& c, Fn&& write) {
  // Without keep_open, the file is named, opened, written, flushed and closed for each line. This
  // is the only place a rolled name is picked up.
  if (!c.keep_open) {
    roll_file_name(c);
    FILE* f = open_append(c.file_path);
    if (!f) return;
    write(f);
    std::fflush(f);
    std::fclose(f);
    return;
  }
  // A log that reached its bound is set aside and begun anew before the line.
  if (winport::shared_log_outgrown(c.runtime->file)) {
    std::fclose(c.runtime->file);
    c.runtime->file = open_append(c.file_path);
  }
  FILE* f = c.runtime->file;
  // If the kept file failed to open, or was never opened by xlog_open_file, the file part of the
  // line is dropped.
  if (!f) return;
  write(f);
  std::fflush(f);
}

// Both the call's outputs and the channel's outputs must name a target; network bits take no part
// here.
void write_line(xlog_channel& c, int outputs, int colour, bool escapes, const char* text, size_t len) {
  // When use_lock is set, the lock covers both the console and the file part, so locked lines from
  // different threads do not interleave.
  lock_scope lock(c.use_lock);
  if (c.outputs & outputs & XLOG_OUT_CONSOLE) {
    if (escapes)
      xconsole_write_escaped(text);
    else
      xconsole_write_colored(text, colour);
  }
  if (c.outputs & outputs & XLOG_OUT_FILE) write_file(c, [&](FILE* f) { std::fwrite(text, 1, len, f); });
}

void write_line_w(xlog_channel& c, int outputs, int colour, bool escapes, const wchar_t* text, size_t len) {
  lock_scope lock(c.use_lock);
  if (c.outputs & outputs & XLOG_OUT_CONSOLE) {
    if (escapes)
      xconsole_write_escaped_w(text);
    else
      xconsole_write_colored_w(text, colour);
  }
  if (c.outputs & outputs & XLOG_OUT_FILE) {
    // Files get the 936 form of the wide text, with '?' for characters that have none.
    std::string narrow = velora_detail::wide_to_936_lossy(text, len);
    write_file(c, [&](FILE* f) { std::fwrite(narrow.data(), 1, narrow.size(), f); });
  }
}

// Channel and level test of one call; null when the line is dropped or goes nowhere.
xlog_channel* target_of(xlog_attr attr) {
  // A line is dropped when the index is outside the prepared range, when its level is below the
  // channel's level, or when the call and the channel do not both want the console or the file.
  xlog_channel* c = channel_at(xlog_attr_channel(attr));
  if (!c || xlog_attr_level(attr) < c->level) return nullptr;
  if ((c->outputs & xlog_attr_outputs(attr) & (XLOG_OUT_CONSOLE | XLOG_OUT_FILE)) == 0) return nullptr;
  return c;
}

// Formats a wide text into a growing buffer behind `front`.
std::wstring format_wide(const wchar_t* front, size_t front_len, const wchar_t* format, va_list ap) {
  // vswprintf reports no needed length, so room starts at 256 and is multiplied by 4 on each
  // failure: 256, 1024, up to 16777216, nine tries in all. If the largest room still fails, only
  // the front is returned.
  std::wstring out;
  size_t room = 256;
  for (;;) {
    out.assign(front_len + room, L'\0');
    std::wmemcpy(&out[0], front, front_len);
    va_list aq;
    va_copy(aq, ap);
    int n = std::vswprintf(&out[front_len], room, format, aq);
    va_end(aq);
    if (n >= 0) {
      out.resize(front_len + (size_t)n);
      return out;
    }
    if (room >= (1u << 24)) {  // not a size problem: the format or an argument does not convert
      out.resize(front_len);
      return out;
    }
    room *= 4;
  }
}

}  // namespace

namespace velora_detail {

// The whole text is converted at once first. Only if that fails is each character converted alone,
// so one unconvertible character costs one '?' instead of the whole line.
std::string wide_to_936_lossy(const wchar_t* text, size_t len) {
  std::string out;
  if (winport::from_wide(CP_GBK, std::wstring(text, len), out)) return out;
  out.clear();
  std::string one;
  for (size_t i = 0; i < len; ++i) {
    if (winport::from_wide(CP_GBK, std::wstring(1, text[i]), one))
      out += one;
    else
      out += '?';
  }
  return out;
}

}  // namespace velora_detail

void xlog_format_header(char* buf, size_t size, size_t* length, const xlog_channel* c, int level, const char* file,
                        int line) {
  // Nothing is added when any pointer is null, the size is 0, or the text already fills the
  // buffer.
  if (!buf || !length || !c || size == 0 || *length >= size) return;
  uint16_t flags = c->header_flags;
  if (!file) file = "";
  // Fields appear in a fixed order: level tag, time, address, user, process, thread, source path,
  // source name and line, each in brackets. For example, level plus full time gives
  // "[ERR][YYYY-MM-DD hh:mm:ss]".
  if (flags & XLOG_HDR_LEVEL) append_text(buf, size, length, kTags[level < 5 ? level : 5]);
  if (flags & (XLOG_HDR_TIME_COMPACT | XLOG_HDR_TIME)) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    // When both time flags are set, the compact form wins.
    if (flags & XLOG_HDR_TIME_COMPACT)
      append(buf, size, length, "[%d%02d%02d%02d%02d%02d]", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    else
      append(buf, size, length, "[%d-%02d-%02d %02d:%02d:%02d]", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
             t.wSecond);
  }
  if (flags & XLOG_HDR_NET_ADDRESS) append(buf, size, length, "[%s]", c->net_address);
  if (flags & XLOG_HDR_USER) {
    std::string user = user_name_acp();
    if (!user.empty()) append(buf, size, length, "[%s]", user.c_str());
  }
  if (flags & XLOG_HDR_PROCESS) append(buf, size, length, "[%u]", (unsigned)GetCurrentProcessId());
  if (flags & XLOG_HDR_THREAD) append(buf, size, length, "[%u]", (unsigned)GetCurrentThreadId());
  if (flags & XLOG_HDR_SOURCE_PATH) append(buf, size, length, "[%s]", file);
  if (flags & XLOG_HDR_SOURCE_NAME) append(buf, size, length, "[%s]", file_name_part(file));
  if (flags & XLOG_HDR_LINE) append(buf, size, length, "[%d]", line);
}

// This is the wide twin of xlog_format_header; the address and user name are converted from the
// ANSI code page first.
void xlog_format_header_w(wchar_t* buf, size_t size, size_t* length, const xlog_channel* c, int level,
                          const wchar_t* file, int line) {
  if (!buf || !length || !c || size == 0 || *length >= size) return;
  uint16_t flags = c->header_flags;
  if (!file) file = L"";
  if (flags & XLOG_HDR_LEVEL) append_text_w(buf, size, length, kTagsW[level < 5 ? level : 5]);
  if (flags & (XLOG_HDR_TIME_COMPACT | XLOG_HDR_TIME)) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    if (flags & XLOG_HDR_TIME_COMPACT)
      append_w(buf, size, length, L"[%d%02d%02d%02d%02d%02d]", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
               t.wSecond);
    else
      append_w(buf, size, length, L"[%d-%02d-%02d %02d:%02d:%02d]", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
               t.wSecond);
  }
  if (flags & XLOG_HDR_NET_ADDRESS) {
    std::wstring address = winport::acp_to_wide(c->net_address);
    append_w(buf, size, length, L"[%ls]", address.c_str());
  }
  if (flags & XLOG_HDR_USER) {
    std::wstring user = winport::acp_to_wide(user_name_acp());
    if (!user.empty()) append_w(buf, size, length, L"[%ls]", user.c_str());
  }
  if (flags & XLOG_HDR_PROCESS) append_w(buf, size, length, L"[%u]", (unsigned)GetCurrentProcessId());
  if (flags & XLOG_HDR_THREAD) append_w(buf, size, length, L"[%u]", (unsigned)GetCurrentThreadId());
  if (flags & XLOG_HDR_SOURCE_PATH) append_w(buf, size, length, L"[%ls]", file);
  if (flags & XLOG_HDR_SOURCE_NAME) append_w(buf, size, length, L"[%ls]", file_name_part(file));
  if (flags & XLOG_HDR_LINE) append_w(buf, size, length, L"[%d]", line);
}

void xlog_printf(xlog_attr attr, const char* before, const char* file, int line, const char* after, const char* format,
                 ...) {
  // The cheap checks come first, so a dropped line costs no formatting.
  xlog_channel* c = target_of(attr);
  if (!c || !format) return;
  char front[kFrontSize];
  size_t front_len = 0;
  front[0] = 0;
  append_text(front, sizeof(front), &front_len, before);
  xlog_format_header(front, sizeof(front), &front_len, c, xlog_attr_level(attr), file, line);
  append_text(front, sizeof(front), &front_len, after);

  va_list ap;
  va_start(ap, format);
  va_list aq;
  va_copy(aq, ap);
  // The first pass only measures. It uses a copy because a va_list can be read only once. A
  // failing format counts as an empty message, so the front alone is written.
  int n = std::vsnprintf(nullptr, 0, format, aq);
  va_end(aq);
  if (n < 0) n = 0;
  // The buffer is exactly front plus message plus terminator; if the allocation fails, the line is
  // dropped.
  char* line_buf = static_cast<char*>(std::malloc(front_len + (size_t)n + 1));
  if (!line_buf) {
    va_end(ap);
    return;
  }
  std::memcpy(line_buf, front, front_len);
  line_buf[front_len] = 0;
  if (n > 0) std::vsnprintf(line_buf + front_len, (size_t)n + 1, format, ap);
  va_end(ap);
  write_line(*c, xlog_attr_outputs(attr), xlog_attr_colour(attr), xlog_attr_escapes(attr), line_buf,
             front_len + (size_t)n);
  std::free(line_buf);
}

void xlog_printf_w(xlog_attr attr, const wchar_t* before, const wchar_t* file, int line, const wchar_t* after,
                   const wchar_t* format, ...) {
  xlog_channel* c = target_of(attr);
  if (!c || !format) return;
  wchar_t front[kFrontSizeWide];
  size_t front_len = 0;
  front[0] = 0;
  append_text_w(front, kFrontSizeWide, &front_len, before);
  xlog_format_header_w(front, kFrontSizeWide, &front_len, c, xlog_attr_level(attr), file, line);
  append_text_w(front, kFrontSizeWide, &front_len, after);
  va_list ap;
  va_start(ap, format);
  // Unlike the narrow path, the message is not measured first: format_wide grows its buffer until
  // the text fits.
  std::wstring text = format_wide(front, front_len, format, ap);
  va_end(ap);
  write_line_w(*c, xlog_attr_outputs(attr), xlog_attr_colour(attr), xlog_attr_escapes(attr), text.c_str(), text.size());
}

// Writes the formatted text with no front or header, after the same drop test as the other
// writers.
void xlog_raw_printf(xlog_attr attr, const char* format, ...) {
  xlog_channel* c = target_of(attr);
  if (!c || !format) return;
  int outputs = xlog_attr_outputs(attr);
  // When use_lock is set, the lock is held across both outputs.
  lock_scope lock(c->use_lock);
  va_list ap;
  va_start(ap, format);
  if (c->outputs & outputs & XLOG_OUT_CONSOLE) {
    va_list aq;
    va_copy(aq, ap);
    // Console text is formatted into an exact buffer; a format error or failed allocation skips
    // only the console part.
    int n = std::vsnprintf(nullptr, 0, format, aq);
    va_end(aq);
    if (n >= 0) {
      char* buf = static_cast<char*>(std::malloc((size_t)n + 1));
      if (buf) {
        va_copy(aq, ap);
        std::vsnprintf(buf, (size_t)n + 1, format, aq);
        va_end(aq);
        if (xlog_attr_escapes(attr))
          xconsole_write_escaped(buf);
        else
          xconsole_write_colored(buf, xlog_attr_colour(attr));
        std::free(buf);
      }
    }
  }
  if (c->outputs & outputs & XLOG_OUT_FILE) {
    // The file part formats straight into the stream from its own copy of the arguments, because
    // ap is still needed for va_end.
    write_file(*c, [&](FILE* f) {
      va_list aq;
      va_copy(aq, ap);
      std::vfprintf(f, format, aq);
      va_end(aq);
    });
  }
  va_end(ap);
}

void xlog_raw_printf_w(xlog_attr attr, const wchar_t* format, ...) {
  xlog_channel* c = target_of(attr);
  if (!c || !format) return;
  va_list ap;
  va_start(ap, format);
  // Wide raw text uses format_wide with an empty front and then the wide line writer, so its file
  // part is converted to 936 as well.
  std::wstring text = format_wide(L"", 0, format, ap);
  va_end(ap);
  write_line_w(*c, xlog_attr_outputs(attr), xlog_attr_colour(attr), xlog_attr_escapes(attr), text.c_str(), text.size());
}

namespace {

// The process's one budget for lines other users cause; its counts are said on channel 0. Never
// destroyed: a line may come from a library's unload hook after the statics are gone.
winport::log_budget& other_users_lines() {
  // C++ constructs a function-local static once, even with concurrent first callers. Each report
  // the budget makes becomes an error line through xlog_printf.
  static winport::log_budget* budget = new winport::log_budget(
      [](const std::string& line) { xlog_printf(XLOG_ATTR_ERROR, "", __FILE__, __LINE__, "", "%s\n", line.c_str()); });
  return *budget;
}

}  // namespace

bool xlog_for_user(xlog_attr attr, uint32_t uid, const char* cause) {
  // The budget is consulted only when the line would be written at all, so dropped lines never use
  // it; a null cause counts as an empty one.
  return target_of(attr) && other_users_lines().may(uid, cause ? cause : "");
}

// Configuration.

void xlog_channel_reset(xlog_channel* c) {
  // Any open kept file is closed and a new runtime replaces the old one, so a reset channel holds
  // no file.
  if (!c) return;
  c->outputs = 0;
  // The defaults are: no outputs, error level, no rolling, no file path, console colours 10 on 0,
  // and fixed network settings.
  c->level = XLOG_LEVEL_ERROR;
  c->roll_mode = 0;
  c->console_foreground = 10;
  c->console_background = 0;
  c->header_flags = XLOG_HDR_DEFAULT;
  c->file_path[0] = 0;
  c->net_protocol = 1;
  std::strcpy(c->net_address, "127.0.0.1");
  c->net_port = 1777;
  c->net_value1 = 1;
  c->net_value2 = 10;
  c->net_value3 = 1;
  std::strcpy(c->console_title, "Console");
  c->keep_open = false;
  if (c->runtime && c->runtime->file) std::fclose(c->runtime->file);
  c->runtime.reset(new xlog_runtime());
  c->use_lock = false;
}

int xlog_prepare() {
  // The reset runs only while the count is 0. Repeated calls therefore keep the settings, and a
  // call after xlog_close starts again from defaults.
  if (g_count.load(std::memory_order_acquire) == 0) {
    for (xlog_channel& c : g_channels) xlog_channel_reset(&c);
    g_count.store(kChannelCount, std::memory_order_release);
  }
  return g_count.load(std::memory_order_acquire);
}

namespace {
xlog_channel* configure(int index) {
  // Every setter goes through here, so channels may be set before xlog_init.
  xlog_prepare();
  return channel_at(index);
}
}  // namespace

void xlog_set_flags(int index, uint8_t outputs) {
  if (xlog_channel* c = configure(index)) c->outputs = outputs;
}

void xlog_set_level(int level) {
  // Only channel 0's level is set; the other channels keep theirs.
  if (xlog_channel* c = configure(0)) c->level = level;
}

void xlog_set_roll_mode(int index, int mode) {
  if (xlog_channel* c = configure(index)) {
    c->roll_mode = mode;
    // Rolled names are chosen only when the file is opened per line, so setting a roll mode turns
    // keep_open off.
    c->keep_open = false;
  }
}

void xlog_set_console_foreground(int index, int colour) {
  if (xlog_channel* c = configure(index)) c->console_foreground = colour;
}

void xlog_set_console_background(int index, int colour) {
  if (xlog_channel* c = configure(index)) c->console_background = colour;
}

void xlog_set_header_flags(int index, uint16_t flags) {
  if (xlog_channel* c = configure(index)) c->header_flags = flags;
}

void xlog_set_file(int index, const char* path) {
  xlog_channel* c = configure(index);
  if (!c || !path) return;
  std::string expanded;
  // An empty result for a non-empty path counts as a failed expansion.
  xstr_get_real_path(path, expanded);
  if (!expanded.empty() || !*path) {                      // a failed expansion keeps the path as it was
    if (expanded.size() >= sizeof(c->file_path)) return;  // refused: the file output stays as it was
    // An empty path clears file_path, which leaves file output on but with nothing to open.
    std::memcpy(c->file_path, expanded.c_str(), expanded.size() + 1);
  }
  // File output is turned on even when the expansion failed and the old path was kept.
  c->outputs |= XLOG_OUT_FILE;
  // Base name and extension are taken again from the current path for rolling.
  split_file_path(*c);
}

void xlog_set_file_w(const wchar_t* path) {
  if (!path) return;
  xlog_prepare();
  // This always sets channel 0. Paths of MAX_PATH or more wide characters, and paths that cannot
  // be converted to the ANSI code page, change nothing.
  if (std::wcslen(path) >= MAX_PATH) return;  // refused
  std::string narrow;
  if (!winport::from_wide(CP_ACP, path, narrow)) return;
  xlog_set_file(0, narrow.c_str());
}

void xlog_set_console_title(int index, const char* title) {
  xlog_channel* c = configure(index);
  if (!c || !title) return;
  size_t n = std::min(std::strlen(title), sizeof(c->console_title) - 1);
  std::memcpy(c->console_title, title, n);
  c->console_title[n] = 0;
  // Setting a title turns on console output for every prepared channel, not only this one.
  for (int i = 0; i < g_count.load(); ++i) g_channels[i].outputs |= XLOG_OUT_CONSOLE;
}

void xlog_set_console_title_w(int index, const wchar_t* title) {
  xlog_channel* c = configure(index);
  if (!c || !title) return;
  std::string narrow;
  // A title that fails to convert or does not fit keeps the old one; this channel's console output
  // is turned on either way.
  if (winport::from_wide(CP_ACP, title, narrow) && narrow.size() < sizeof(c->console_title))
    std::memcpy(c->console_title, narrow.c_str(), narrow.size() + 1);
  c->outputs |= XLOG_OUT_CONSOLE;
}

void xlog_set_keep_open(int index, bool keep) {
  if (xlog_channel* c = configure(index)) c->keep_open = keep;
}

void xlog_set_locked(int index, bool locked) {
  if (xlog_channel* c = configure(index)) c->use_lock = locked;
}

bool xlog_set_channel(const xlog_channel* src, int index) {
  if (!src || index < 0 || index >= kChannelCount) return false;
  xlog_prepare();
  xlog_channel& c = g_channels[index];
  // Copying a channel onto itself changes nothing and counts as success.
  if (&c == src) return true;
  // The channel keeps its own run-time state; the names for rolling follow the copied path.
  c.outputs = src->outputs;
  c.level = src->level;
  c.roll_mode = src->roll_mode;
  c.console_foreground = src->console_foreground;
  c.console_background = src->console_background;
  c.header_flags = src->header_flags;
  std::memcpy(c.file_path, src->file_path, sizeof(c.file_path));
  // Each copied text is terminated at its last byte, in case the source is not.
  c.file_path[sizeof(c.file_path) - 1] = 0;
  c.net_protocol = src->net_protocol;
  std::memcpy(c.net_address, src->net_address, sizeof(c.net_address));
  c.net_address[sizeof(c.net_address) - 1] = 0;
  c.net_port = src->net_port;
  c.net_value1 = src->net_value1;
  c.net_value2 = src->net_value2;
  c.net_value3 = src->net_value3;
  std::memcpy(c.console_title, src->console_title, sizeof(c.console_title));
  c.console_title[sizeof(c.console_title) - 1] = 0;
  c.keep_open = src->keep_open;
  c.use_lock = src->use_lock;
  split_file_path(c);
  return true;
}

xlog_channel* xlog_get_channel(int index) {
  // The pointer stays valid for the life of the process because the table is never destroyed;
  // changes through it act on the live channel.
  if (index < 0 || index >= kChannelCount) return nullptr;
  xlog_prepare();
  return &g_channels[index];
}

// Only the range is checked; the channel may still be unprepared.
bool xlog_is_channel(int index) { return index >= 0 && index < kChannelCount; }

void xlog_set_net_protocol(int index, int protocol) {
  if (xlog_channel* c = configure(index)) {
    c->net_protocol = protocol;
    // Protocol 0 turns on XLOG_OUT_NET and any other value turns on XLOG_OUT_NET_OTHER; neither is
    // turned off here.
    c->outputs |= protocol == 0 ? XLOG_OUT_NET : XLOG_OUT_NET_OTHER;
  }
}

void xlog_set_net_address(int index, const char* address) {
  xlog_channel* c = configure(index);
  if (!c || !address) return;
  size_t n = std::min(std::strlen(address), sizeof(c->net_address) - 1);
  std::memcpy(c->net_address, address, n);
  c->net_address[n] = 0;
}

void xlog_set_net_address_w(int index, const wchar_t* address) {
  if (!address) return;
  std::string narrow;
  if (!winport::from_wide(CP_GBK, address, narrow)) return;
  xlog_set_net_address(index, narrow.c_str());
}

void xlog_set_net_port(int index, uint16_t port) {
  if (xlog_channel* c = configure(index)) c->net_port = port;
}

void xlog_set_net_value1(int index, int value) {
  if (xlog_channel* c = configure(index)) {
    c->net_value1 = value;
    c->outputs |= XLOG_OUT_NET;
  }
}

void xlog_set_net_value2(int index, int value) {
  if (xlog_channel* c = configure(index)) {
    c->net_value2 = value;
    c->outputs |= XLOG_OUT_NET;
  }
}

void xlog_set_net_value3(int index, int value) {
  if (xlog_channel* c = configure(index)) {
    c->net_value3 = value;
    c->outputs |= XLOG_OUT_NET;
  }
}

// Opening and closing.

void xlog_open_console(xlog_channel* c) {
  // The first channel that opens the console sets the colours and title for the process; later
  // calls do nothing.
  if (!c || g_console_opened) return;
  xconsole_open(c->console_foreground, c->console_background, c->console_title);
  g_console_opened = true;
  if (c->runtime) c->runtime->console = stdout;
}

void xlog_open_file(xlog_channel* c) {
  // Only channels with keep_open hold a file. A file already held is closed first, so repeated
  // calls do not leave two open.
  if (!c || !c->keep_open || !c->runtime) return;
  if (c->runtime->file) {
    std::fclose(c->runtime->file);
    c->runtime->file = nullptr;
  }
  // file_path is used as it is; no rolled name is chosen here.
  c->runtime->file = open_append(c->file_path);
}

void xlog_open() {
  // Channels are visited in order, so the lowest-numbered channel that wants the console opens it.
  for (int i = 0; i < g_count.load(); ++i) {
    xlog_channel& c = g_channels[i];
    if ((c.outputs & XLOG_OUT_CONSOLE) && !g_console_opened) xlog_open_console(&c);
    if ((c.outputs & XLOG_OUT_FILE) && c.keep_open) xlog_open_file(&c);
  }
}

void xlog_init() {
  xlog_prepare();
  xlog_open();
}

void xlog_close() {
  // The count drops to 0 before anything is closed, so channel_at turns new writes away while the
  // runtimes are released.
  int count = g_count.exchange(0);
  for (int i = 0; i < count; ++i) {
    xlog_channel& c = g_channels[i];
    if ((c.outputs & XLOG_OUT_CONSOLE) && !velora_detail::console_had_own()) xconsole_free();
    if (c.runtime && c.runtime->file) std::fclose(c.runtime->file);
    // After this, the channel has no runtime until the next xlog_prepare resets it.
    c.runtime.reset();
  }
  // The terminal gets its own colours back.
  if (g_console_opened) xconsole_free();
  g_console_opened = false;
}

// Takes the same lock as channels with use_lock, so a caller can keep several lines together.
void xlog_lock() { g_lock.lock(); }
void xlog_unlock() { g_lock.unlock(); }

int xlog_load_config(const char*) { return -1; }
int xlog_load_config_w(const wchar_t* path) {
  std::string narrow;
  if (path) winport::from_wide(CP_ACP, path, narrow);
  return -1;
}
bool xlog_net_connect() { return false; }
void xlog_net_disconnect() {}
