// Console helper: Windows console colours shown as ANSI escapes when standard output is a terminal.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "velora/xlog.h"
#include "winport/text.h"
#include "xlog_internal.h"

namespace {

// Process-wide colour state. The public functions lock g_con_lock before touching it, and the
// helpers in this namespace expect their caller to hold it already.
struct console_state {
  bool had_own = false;  // the process had its standard output before it was opened
  // Colours use the Windows 4-bit layout (1 blue, 2 green, 4 red, 8 bright), and a full attribute
  // byte is foreground + 16 * background.
  int foreground = 2;
  int background = 0;
  bool colours_set = false;  // false: the terminal's own colours are in force
};

console_state g_con;
std::mutex g_con_lock;

bool out_valid() {
  int fd = fileno(stdout);
  // A closed descriptor makes fcntl fail with -1, so this tells apart a missing standard output
  // from a working one.
  return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

bool out_tty() { return isatty(fileno(stdout)) == 1; }

// Windows colour bits (1 blue, 2 green, 4 red, 8 bright) to the ANSI colour index.
int ansi_index(int c) { return ((c & 4) ? 1 : 0) | ((c & 2) ? 2 : 0) | ((c & 1) ? 4 : 0); }

// Splits the attribute byte into its low foreground nibble and high background nibble and emits
// one SGR sequence; the bright bit picks the 90/100 ranges. Example: 0x1E has foreground 14,
// giving ansi_index 3 and code 93, and background 1, giving ansi_index 4 and code 44, so
// "\033[93;44m".
void emit_attr(int attr) {
  int fg = attr & 0xF;
  int bg = (attr >> 4) & 0xF;
  std::fprintf(stdout, "\033[%d;%dm", ((fg & 8) ? 90 : 30) + ansi_index(fg), ((bg & 8) ? 100 : 40) + ansi_index(bg));
}

void emit_reset() { std::fputs("\033[0m", stdout); }

// Puts the stored colours (or the terminal's own) in force again.
void emit_stored(bool tty) {
  // Redirected output gets no escapes, so files and pipes receive only the text.
  if (!tty) return;
  // When no colours were ever stored, the terminal's defaults are restored instead of emitting the
  // initial 2/0 values.
  if (g_con.colours_set)
    emit_attr((g_con.foreground & 0xF) + 16 * (g_con.background & 0xF));
  else
    emit_reset();
}

bool is_ascii(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if ((unsigned char)p[i] >= 0x80) return false;
  return true;
}

// Writes narrow (code page 936) text; the terminal gets UTF-8, text that does not convert goes as is.
void put_narrow(const char* p, size_t n) {
  if (n == 0) return;
  // ASCII bytes are the same in both encodings, so pure ASCII skips the two conversions.
  if (!is_ascii(p, n)) {
    std::wstring wide;
    // Goes narrow to wide to UTF-8; if either step fails, control falls through and the original
    // bytes are written unchanged.
    if (winport::to_wide(CP_GBK, std::string(p, n), wide)) {
      std::string utf8;
      if (winport::from_wide(CP_UTF8, wide, utf8)) {
        std::fwrite(utf8.data(), 1, utf8.size(), stdout);
        return;
      }
    }
  }
  std::fwrite(p, 1, n, stdout);
}

void put_wide(const wchar_t* p, size_t n) {
  if (n == 0) return;
  std::string utf8;
  // When the whole string fails to convert, each unit is converted on its own and any that fails
  // becomes "?", so one bad unit does not lose the rest.
  if (!winport::from_wide(CP_UTF8, std::wstring(p, n), utf8)) {
    utf8.clear();
    std::string one;
    for (size_t i = 0; i < n; ++i) utf8 += winport::from_wide(CP_UTF8, std::wstring(1, p[i]), one) ? one : "?";
  }
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
}

int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Colour of the first two characters of an escape piece (as far as they are hexadecimal).
template <class Ch>
int piece_colour(const Ch* p, size_t n) {
  // Reads at most two hexadecimal digits and stops at the first other character. Examples: "0C..."
  // gives 12, "4Z..." gives 4, and a piece shorter than one digit gives 0.
  int v = 0;
  for (size_t i = 0; i < 2 && i < n; ++i) {
    int d = hex_digit((int)p[i]);
    if (d < 0) break;
    v = v * 16 + d;
  }
  return v;
}

// Text that does not start with a backtick is written only up to its first backtick, with no
// colour change. Otherwise the text is split on backticks, and each piece's first two characters
// set the foreground for the rest of that piece. Example: "`0Chello`07 world" prints "hello" in
// colour 12, then " world" in colour 7.
template <class Ch, class Put>
void write_escaped(const Ch* text, Put put) {
  if (!text || !*text) return;
  // The lock covers the whole write, so escapes and text from concurrent writers cannot
  // interleave.
  std::lock_guard<std::mutex> lock(g_con_lock);
  const Ch* end = text;
  while (*end) ++end;
  if (*text != '`') {
    const Ch* stop = text;
    while (stop < end && *stop != '`') ++stop;
    put(text, (size_t)(stop - text));
    std::fflush(stdout);
    return;
  }
  bool tty = out_tty();
  // The state is saved here and restored after the loop, so the per-piece colours never outlive
  // this call.
  console_state before = g_con;
  const Ch* p = text + 1;
  for (;;) {
    const Ch* stop = p;
    while (stop < end && *stop != '`') ++stop;
    size_t n = (size_t)(stop - p);
    g_con.foreground = piece_colour(p, n);
    g_con.colours_set = true;
    if (tty) emit_attr((g_con.foreground + 16 * g_con.background) & 0xFF);
    if (n > 2) put(p + 2, n - 2);
    if (stop == end) break;
    p = stop + 1;
  }
  g_con = before;
  emit_stored(tty);
  std::fflush(stdout);
}

// Replaces only the foreground nibble of the current attribute and keeps the background. When no
// colours were stored, the base is 0x07. Example: with background 1 stored and colour 0xE, the
// attribute is 0x1E.
template <class Ch, class Put>
void write_colored(const Ch* text, size_t n, int colour, Put put) {
  std::lock_guard<std::mutex> lock(g_con_lock);
  bool tty = out_tty();
  if (tty) {
    int current = g_con.colours_set ? (g_con.foreground & 0xF) + 16 * (g_con.background & 0xF) : 0x07;
    emit_attr(((current & ~0xF) | colour) & 0xFF);
  }
  put(text, n);
  emit_stored(tty);
  std::fflush(stdout);
}

// The caller holds the lock. Returns 3 without changing any state when standard output is
// unusable; otherwise it stores both colours and puts them in force.
int set_colours(int foreground, int background) {
  if (!out_valid()) return 3;
  g_con.foreground = foreground;
  g_con.background = background;
  g_con.colours_set = true;
  emit_stored(out_tty());
  std::fflush(stdout);
  return 0;
}

// Sends the OSC 0 title sequence with a BEL terminator, and put_title writes the title text
// between them. Output that is not a terminal receives nothing but still succeeds.
template <class Put>
int set_title(Put put_title) {
  if (!out_valid()) return 4;
  if (out_tty()) {
    std::fputs("\033]0;", stdout);
    put_title();
    std::fputs("\007", stdout);
    std::fflush(stdout);
  }
  return 0;
}

// had_own records whether standard output was usable at open time, and xconsole_free reads it
// back.
int open_console(int foreground, int background) {
  if (!out_valid()) {
    // No standard output, and no console can be created for the process.
    g_con.had_own = false;
    return 3;
  }
  g_con.had_own = true;
  return set_colours(foreground, background);
}

}  // namespace

namespace velora_detail {
bool console_had_own() {
  std::lock_guard<std::mutex> lock(g_con_lock);
  return g_con.had_own;
}
}  // namespace velora_detail

int xconsole_open(int foreground, int background, const char* title) {
  std::lock_guard<std::mutex> lock(g_con_lock);
  int r = open_console(foreground, background);
  if (r) return r;
  // The lambda runs inside set_title while the lock taken above is still held; a null title
  // becomes an empty one.
  if (set_title([&] { put_narrow(title ? title : "", title ? std::strlen(title) : 0); })) return 4;
  return 0;  // the window is never top-most
}

int xconsole_open_w(int foreground, int background, const wchar_t* title, bool topmost) {
  std::lock_guard<std::mutex> lock(g_con_lock);
  int r = open_console(foreground, background);
  if (r) return r;
  if (set_title([&] { put_wide(title ? title : L"", title ? std::wcslen(title) : 0); })) return 4;
  return 0;
}

int xconsole_free() {
  std::lock_guard<std::mutex> lock(g_con_lock);
  // The reset is sent only when colours were stored. Clearing colours_set afterwards makes later
  // emit_stored calls reset as well.
  if (out_valid() && out_tty() && g_con.colours_set) {
    emit_reset();
    std::fflush(stdout);
  }
  g_con.colours_set = false;
  return g_con.had_own || out_valid() ? 0 : -1;
}

int xconsole_clear() {
  std::lock_guard<std::mutex> lock(g_con_lock);
  if (!out_valid()) return -1;
  if (out_tty()) {
    // Clears the whole screen, then moves the cursor home.
    std::fputs("\033[2J\033[H", stdout);
    std::fflush(stdout);
  }
  return 0;
}

int xconsole_set_topmost(bool) { return out_valid() ? 0 : 5; }

int xconsole_set_window(int, int, int, int) { return out_valid() ? 0 : -1; }

int xconsole_set_colors(int foreground, int background) {
  std::lock_guard<std::mutex> lock(g_con_lock);
  return set_colours(foreground, background);
}

int xconsole_set_foreground(int foreground) {
  std::lock_guard<std::mutex> lock(g_con_lock);
  return set_colours(foreground, g_con.background);
}

void xconsole_get_colors(int* foreground, int* background) {
  std::lock_guard<std::mutex> lock(g_con_lock);
  if (foreground) *foreground = g_con.foreground;
  if (background) *background = g_con.background;
}

int xconsole_set_title(const char* title) {
  std::lock_guard<std::mutex> lock(g_con_lock);
  return set_title([&] { put_narrow(title ? title : "", title ? std::strlen(title) : 0); });
}

int xconsole_set_title_w(const wchar_t* title) {
  std::lock_guard<std::mutex> lock(g_con_lock);
  return set_title([&] { put_wide(title ? title : L"", title ? std::wcslen(title) : 0); });
}

int xconsole_set_buffer_size(int, int) { return out_valid() ? 0 : -1; }

// The size comes from TIOCGWINSZ, which fails when standard output is not a terminal. right and
// bottom are the last column and row indexes. Example: 80x24 gives right 79 and bottom 23, and a
// zero size gives 0.
int xconsole_get_buffer_info(xconsole_info* info) {
  if (!info) return -1;
  winsize ws{};
  if (ioctl(fileno(stdout), TIOCGWINSZ, &ws) != 0) return -1;
  std::lock_guard<std::mutex> lock(g_con_lock);
  std::memset(info, 0, sizeof(*info));
  info->columns = (int16_t)ws.ws_col;
  info->rows = (int16_t)ws.ws_row;
  info->attributes = (uint16_t)((g_con.foreground & 0xF) + 16 * (g_con.background & 0xF));
  info->right = (int16_t)(ws.ws_col ? ws.ws_col - 1 : 0);
  info->bottom = (int16_t)(ws.ws_row ? ws.ws_row - 1 : 0);
  return 0;
}

int xconsole_set_window_info(bool, const int16_t*) { return out_valid() ? 0 : -1; }

int xconsole_set_cursor(int column, int row) {
  std::lock_guard<std::mutex> lock(g_con_lock);
  // Unlike the other setters, this returns 1 on success and 0 when standard output is unusable.
  if (!out_valid()) return 0;
  if (out_tty()) {
    // ANSI positions count from 1, so column 0, row 0 becomes "\033[1;1H".
    std::fprintf(stdout, "\033[%d;%dH", row + 1, column + 1);
    std::fflush(stdout);
  }
  return 1;
}

void xconsole_write_escaped(const char* text) { write_escaped(text, put_narrow); }

void xconsole_write_escaped_w(const wchar_t* text) { write_escaped(text, put_wide); }

void xconsole_write_colored(const char* text, int colour) {
  if (!text) return;
  write_colored(text, std::strlen(text), colour, put_narrow);
}

void xconsole_write_colored_w(const wchar_t* text, int colour) {
  if (!text) return;
  write_colored(text, std::wcslen(text), colour, put_wide);
}
