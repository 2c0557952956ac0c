/*
 * Narrow and wide string helpers for trimming, replacement, counting, key=value lookup, splitting,
 * formatting, version and IPv4 checks, and URL parsing. Each algorithm is a template over the
 * character type, built on overloaded primitives, so both widths behave the same. Public functions
 * mostly check for null and forward to a template. Functions that tokenize write into their text,
 * so the const-input forms work on a private copy.
 */
#include "velora/xstring.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>

namespace {

// Narrow and wide primitives used by the shared templates.
size_t len_of(const char* s) { return std::strlen(s); }
size_t len_of(const wchar_t* s) { return std::wcslen(s); }
const char* find(const char* s, const char* p) { return std::strstr(s, p); }
const wchar_t* find(const wchar_t* s, const wchar_t* p) { return std::wcsstr(s, p); }
const char* find_char(const char* s, char c) { return std::strchr(s, c); }
const wchar_t* find_char(const wchar_t* s, wchar_t c) { return std::wcschr(s, c); }
// Both tokenizers keep their position in save, so separate tokenizations do not interfere with
// each other.
char* tokenize(char* s, const char* d, char** save) { return strtok_r(s, d, save); }
wchar_t* tokenize(wchar_t* s, const wchar_t* d, wchar_t** save) { return std::wcstok(s, d, save); }

// Only spaces are skipped, not tabs; the returned pointer is inside the same buffer.
template <class Ch>
Ch* trim_left(Ch* text) {
  while (*text == ' ') ++text;
  return text;
}

// Writes a terminator right after the last non-space character; for example, "ab  " becomes "ab".
template <class Ch>
Ch* trim_right(Ch* text) {
  for (size_t i = len_of(text); i > 0; --i)
    if (text[i - 1] != ' ') {
      text[i] = 0;
      break;
    }
  return text;
}

// Overwrites the trailing run of ch with fill and returns its length; for example, "a//" with '/'
// and fill 0 becomes "a" and returns 2.
template <class Ch>
int trim_right_char(Ch* text, Ch ch, Ch fill) {
  int count = 0;
  for (size_t i = len_of(text); i > 0 && text[i - 1] == ch; --i) {
    text[i - 1] = fill;
    ++count;
  }
  return count;
}

// Counts non-overlapping matches; for example, "aa" occurs twice in "aaaa". A null argument or an
// empty pattern gives 0.
template <class Ch>
int count(const Ch* pattern, const Ch* text) {
  if (!pattern || !text || !*pattern) return 0;
  size_t plen = len_of(pattern);
  int n = 0;
  for (const Ch* p = find(text, pattern); p; p = find(p + plen, pattern)) ++n;
  return n;
}

// dst must be large enough for the replaced text; an empty from copies src unchanged.
template <class Ch>
void replace_into(const Ch* src, Ch* dst, const Ch* from, const Ch* to) {
  size_t flen = len_of(from), tlen = len_of(to);
  if (flen == 0) {
    std::memcpy(dst, src, (len_of(src) + 1) * sizeof(Ch));
    return;
  }
  Ch* out = dst;
  const Ch* p = src;
  for (const Ch* m = find(p, from); m; m = find(p, from)) {
    std::memcpy(out, p, (size_t)(m - p) * sizeof(Ch));
    out += m - p;
    std::memcpy(out, to, tlen * sizeof(Ch));
    out += tlen;
    p = m + flen;
  }
  size_t rest = len_of(p);
  std::memcpy(out, p, (rest + 1) * sizeof(Ch));
}

template <class Str, class Ch>
Str replace_counted(const Str& src, const Ch* from, const Ch* to) {
  int n = count(from, src.c_str());
  if (n == 0) return src;
  // The exact result size; for example, "a.b.c" with "." replaced by "::" has n 2, giving 5 + 4 -
  // 2 + 1 = 8.
  size_t size = src.size() + (size_t)n * len_of(to) - (size_t)n * len_of(from) + 1;
  std::unique_ptr<Ch[]> buf(new Ch[size]);
  replace_into(src.c_str(), buf.get(), from, to);
  return Str(buf.get());
}

template <class Str>
Str replace_all(const Str& src, const Str& from, const Str& to) {
  Str out = src;
  if (from.empty()) return out;
  // The search resumes after the inserted text, so a to that contains from cannot loop; for
  // example, replacing "a" with "aa" in "aa" gives "aaaa".
  for (size_t pos = out.find(from); pos != Str::npos; pos = out.find(from, pos + to.size()))
    out.replace(pos, from.size(), to);
  return out;
}

// Finds `key` in the items of `list`; on success points `value` at the value inside `copy`.
template <class Ch>
bool find_key_value(std::basic_string<Ch>& copy, const Ch* delimiters, const Ch* key, const Ch** value) {
  Ch* save = nullptr;
  for (Ch* item = tokenize(&copy[0], delimiters, &save); item; item = tokenize(nullptr, delimiters, &save)) {
    // The key is matched as a substring anywhere in the item, so key "key" also matches "mykey=3".
    // The first item that contains the key and then an '=' wins.
    const Ch* k = find(item, key);
    if (!k) continue;
    const Ch* eq = find_char(k, (Ch)'=');
    if (!eq) continue;
    // The value points into copy, so copy must outlive any use of it; spaces after '=' are
    // skipped.
    const Ch* v = eq + 1;
    while (*v == ' ') ++v;
    *value = v;
    return true;
  }
  return false;
}

// Returns -16 for null input or a missing key, and 0 otherwise; value, when given, must fit the
// rest of the item.
template <class Ch>
int get_key_value(const Ch* list, const Ch* delimiters, const Ch* key, Ch* value) {
  if (!list || !delimiters || !key) return -16;
  std::basic_string<Ch> copy(list);
  const Ch* v = nullptr;
  if (!find_key_value(copy, delimiters, key, &v)) return -16;
  if (value) std::memcpy(value, v, (len_of(v) + 1) * sizeof(Ch));
  return 0;
}

template <class Ch>
int get_key_value(const std::basic_string<Ch>& list, const Ch* key, std::basic_string<Ch>& value,
                  const Ch* delimiters) {
  // value is cleared first, so a failed lookup leaves it empty.
  value.clear();
  if (!key || !delimiters) return -16;
  std::basic_string<Ch> copy(list.c_str());
  const Ch* v = nullptr;
  if (!find_key_value(copy, delimiters, key, &v)) return -16;
  value = v;
  return 0;
}

// Tokens are appended without clearing items; empty fields between delimiters are dropped, and
// text is modified in place.
template <class Ch>
void split_into(Ch* text, const Ch* delimiters, std::vector<std::basic_string<Ch>>& items) {
  if (!text || !delimiters) return;
  Ch* save = nullptr;
  for (Ch* item = tokenize(text, delimiters, &save); item; item = tokenize(nullptr, delimiters, &save))
    items.emplace_back(item);
}

template <class Ch>
void parse_key_values(const std::basic_string<Ch>& list,
                      std::unordered_map<std::basic_string<Ch>, std::basic_string<Ch>>& items, const Ch* delimiters) {
  if (!delimiters) return;
  std::basic_string<Ch> copy(list.c_str());
  Ch* save = nullptr;
  for (Ch* item = tokenize(&copy[0], delimiters, &save); item; item = tokenize(nullptr, delimiters, &save)) {
    // Items are trimmed on both sides, split at the first '=', the key is trimmed on the right and
    // the value on the left; for example, " a = 1 " gives key "a" and value "1". Items without '='
    // are skipped.
    item = trim_left(item);
    size_t n = len_of(item);
    while (n > 0 && item[n - 1] == ' ') item[--n] = 0;
    Ch* eq = const_cast<Ch*>(find_char(item, (Ch)'='));
    if (!eq) continue;
    *eq = 0;
    size_t klen = (size_t)(eq - item);
    while (klen > 0 && item[klen - 1] == ' ') item[--klen] = 0;
    // emplace does not overwrite, so for a duplicate key the first value is kept.
    items.emplace(std::basic_string<Ch>(item), std::basic_string<Ch>(trim_left(eq + 1)));
  }
}

std::string vformat(const char* format, va_list ap) {
  if (!format) return std::string();
  va_list aq;
  // The counting pass consumes a va_list, so it works on a copy and leaves ap for the real write.
  va_copy(aq, ap);
  int n = std::vsnprintf(nullptr, 0, format, aq);
  va_end(aq);
  // A zero length or a formatting error both give an empty string.
  if (n <= 0) return std::string();
  std::string out((size_t)n, '\0');
  std::vsnprintf(&out[0], (size_t)n + 1, format, ap);
  return out;
}

std::wstring vformat_w(const wchar_t* format, va_list ap) {
  if (!format) return std::wstring();
  // vswprintf has no counting form: grow until the text fits.
  for (size_t room = 256; room <= (1u << 24); room *= 4) {
    std::wstring out(room, L'\0');
    va_list aq;
    va_copy(aq, ap);
    // A negative result means the text did not fit; the room grows from 256 by a factor of 4 up to
    // 16,777,216, and the result is empty if it still does not fit.
    int n = std::vswprintf(&out[0], room, format, aq);
    va_end(aq);
    if (n >= 0) {
      out.resize((size_t)n);
      return out;
    }
  }
  return std::wstring();
}

template <class Ch>
void parse_url(const Ch* url, std::basic_string<Ch>& host, uint16_t& port, std::basic_string<Ch>& path,
               const Ch* prefix) {
  port = 80;
  if (!url) return;
  std::basic_string<Ch> rest(url);
  size_t at = rest.find(prefix);
  if (at != std::basic_string<Ch>::npos) rest.erase(0, at + len_of(prefix));
  size_t slash = rest.find((Ch)'/');
  if (slash != std::basic_string<Ch>::npos) {
    host = rest.substr(0, slash);
    path = rest.substr(slash);
  } else {
    host = rest;
  }
  size_t colon = host.find((Ch)':');
  if (colon != std::basic_string<Ch>::npos) {
    std::string digits;
    // Non-ASCII characters are narrowed to 0x7F, which stops atoi just as any other non-digit
    // does.
    for (size_t i = colon + 1; i < host.size(); ++i) digits += (char)(host[i] < 0x80 ? host[i] : 0x7F);
    port = (uint16_t)std::atoi(digits.c_str());
    host.erase(colon);
  }
}

}  // namespace

char* xstr_trim_left(char* text) { return text ? trim_left(text) : text; }
wchar_t* xstr_trim_left_w(wchar_t* text) { return text ? trim_left(text) : text; }
char* xstr_trim_right(char* text) { return text ? trim_right(text) : text; }
wchar_t* xstr_trim_right_w(wchar_t* text) { return text ? trim_right(text) : text; }
// Trims the right side first, then returns the pointer advanced past the leading spaces.
char* xstr_trim(char* text) { return text ? trim_left(trim_right(text)) : text; }
wchar_t* xstr_trim_w(wchar_t* text) { return text ? trim_left(trim_right(text)) : text; }

void xstr_replace_char(char* text, char from, char to) {
  for (; text && *text; ++text)
    if (*text == from) *text = to;
}
void xstr_replace_char_w(wchar_t* text, wchar_t from, wchar_t to) {
  for (; text && *text; ++text)
    if (*text == from) *text = to;
}

int xstr_trim_right_char(char* text, char ch, char fill) { return text ? trim_right_char(text, ch, fill) : 0; }
int xstr_trim_right_char_w(wchar_t* text, wchar_t ch, wchar_t fill) {
  return text ? trim_right_char(text, ch, fill) : 0;
}

// Points at the last character, or returns text itself when it is null or empty.
char* xstr_last_char(char* text) {
  size_t n = text ? std::strlen(text) : 0;
  return n ? text + n - 1 : text;
}
wchar_t* xstr_last_char_w(wchar_t* text) {
  size_t n = text ? std::wcslen(text) : 0;
  return n ? text + n - 1 : text;
}

int xstr_count(const char* pattern, const char* text) { return count(pattern, text); }
int xstr_count_w(const wchar_t* pattern, const wchar_t* text) { return count(pattern, text); }

void xstr_replace(const char* src, char* dst, const char* from, const char* to) {
  if (src && dst && from && to) replace_into(src, dst, from, to);
}
void xstr_replace(const wchar_t* src, wchar_t* dst, const wchar_t* from, const wchar_t* to) {
  if (src && dst && from && to) replace_into(src, dst, from, to);
}
void xstr_replace_w(const wchar_t* src, wchar_t* dst, const wchar_t* from, const wchar_t* to) {
  xstr_replace(src, dst, from, to);
}
std::string xstr_replace(const std::string& src, const char* from, const char* to) {
  // A null from or to returns src unchanged.
  if (!from || !to) return src;
  return replace_counted(src, from, to);
}
std::wstring xstr_replace(const std::wstring& src, const wchar_t* from, const wchar_t* to) {
  if (!from || !to) return src;
  return replace_counted(src, from, to);
}
std::string xstr_replace(const std::string& src, const std::string& from, const std::string& to) {
  return replace_all(src, from, to);
}
std::wstring xstr_replace(const std::wstring& src, const std::wstring& from, const std::wstring& to) {
  return replace_all(src, from, to);
}

int xstr_get_key_value(const char* list, const char* delimiters, const char* key, char* value) {
  return get_key_value(list, delimiters, key, value);
}
int xstr_get_key_value(const wchar_t* list, const wchar_t* delimiters, const wchar_t* key, wchar_t* value) {
  return get_key_value(list, delimiters, key, value);
}
int xstr_get_key_value_w(const wchar_t* list, const wchar_t* delimiters, const wchar_t* key, wchar_t* value) {
  return get_key_value(list, delimiters, key, value);
}
int xstr_get_key_value(const std::string& list, const char* key, std::string& value, const char* delimiters) {
  return get_key_value(list, key, value, delimiters);
}
// The wide string overloads always use ",;:" as delimiters.
int xstr_get_key_value(const std::wstring& list, const wchar_t* key, std::wstring& value) {
  return get_key_value(list, key, value, L",;:");
}
int xstr_get_key_value_w(const std::wstring& list, const wchar_t* key, std::wstring& value) {
  return get_key_value(list, key, value, L",;:");
}

std::vector<std::string> xstr_split(char* text, const char* delimiters) {
  std::vector<std::string> items;
  split_into(text, delimiters, items);
  return items;
}
void xstr_split(char* text, const char* delimiters, std::vector<std::string>& items) {
  split_into(text, delimiters, items);
}
std::vector<std::string> xstr_split(const char* text, const char* delimiters) {
  std::vector<std::string> items;
  if (!text) return items;
  // The const input is copied because tokenizing writes into the text.
  std::string copy(text);
  split_into(&copy[0], delimiters, items);
  return items;
}
std::vector<std::wstring> xstr_split(wchar_t* text, const wchar_t* delimiters) {
  std::vector<std::wstring> items;
  split_into(text, delimiters, items);
  return items;
}
void xstr_split(wchar_t* text, const wchar_t* delimiters, std::vector<std::wstring>& items) {
  split_into(text, delimiters, items);
}
std::vector<std::wstring> xstr_split(const wchar_t* text, const wchar_t* delimiters) {
  std::vector<std::wstring> items;
  if (!text) return items;
  std::wstring copy(text);
  split_into(&copy[0], delimiters, items);
  return items;
}
std::vector<std::wstring> xstr_split_w(wchar_t* text, const wchar_t* delimiters) {
  return xstr_split(text, delimiters);
}
void xstr_split_w(wchar_t* text, const wchar_t* delimiters, std::vector<std::wstring>& items) {
  xstr_split(text, delimiters, items);
}
std::vector<std::wstring> xstr_split_w(const wchar_t* text, const wchar_t* delimiters) {
  return xstr_split(text, delimiters);
}

void xstr_parse_key_values(const std::string& list, std::unordered_map<std::string, std::string>& items,
                           const char* delimiters) {
  parse_key_values(list, items, delimiters);
}
void xstr_parse_key_values_w(const std::wstring& list, std::unordered_map<std::wstring, std::wstring>& items,
                             const wchar_t* delimiters) {
  parse_key_values(list, items, delimiters);
}

std::string xstr_vformat(const char* format, va_list ap) { return vformat(format, ap); }

std::string xstr_format(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string out = vformat(format, ap);
  va_end(ap);
  return out;
}
void xstr_format(std::string& out, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  out = vformat(format, ap);
  va_end(ap);
}
std::wstring xstr_format(const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::wstring out = vformat_w(format, ap);
  va_end(ap);
  return out;
}
void xstr_format(std::wstring& out, const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  out = vformat_w(format, ap);
  va_end(ap);
}
std::wstring xstr_format_w(const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::wstring out = vformat_w(format, ap);
  va_end(ap);
  return out;
}
void xstr_format_w(std::wstring& out, const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  out = vformat_w(format, ap);
  va_end(ap);
}

// Null is compared as an empty string.
int xstr_icmp(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : ""); }
int xstr_icmp_w(const wchar_t* a, const wchar_t* b) { return wcscasecmp(a ? a : L"", b ? b : L""); }

// A null or empty string counts as all digits.
bool xstr_is_digits(const char* text) {
  for (; text && *text; ++text)
    if (!std::isdigit((unsigned char)*text)) return false;
  return true;
}
bool xstr_is_digits_w(const wchar_t* text) {
  for (; text && *text; ++text)
    if (*text < L'0' || *text > L'9') return false;
  return true;
}

// Identical text gives 0. Null input, or any character other than a digit or '.', gives -2. Up to
// 10 dot-separated numbers are then compared in order.
int xstr_compare_version(const char* a, const char* b) {
  if (!a || !b) return -2;
  if (std::strcmp(a, b) == 0) return 0;
  for (const char* t : {b, a})
    for (const char* p = t; *p; ++p)
      if (!std::isdigit((unsigned char)*p) && *p != '.') return -2;
  auto numbers = [](const char* t, int out[10]) {
    for (int i = 0; i < 10; ++i) out[i] = 0;
    const char* p = t;
    for (int i = 0; i < 10 && *p; ++i) {
      char piece[32];
      size_t n = 0;
      while (*p && *p != '.') {
        if (n < sizeof(piece) - 1) piece[n++] = *p;
        ++p;
      }
      piece[n] = 0;
      out[i] = std::atoi(piece);
      if (*p == '.') ++p;
    }
  };
  int na[10], nb[10];
  numbers(a, na);
  numbers(b, nb);
  // When a's number is smaller at the first difference, the gap is returned; for example, "1.2"
  // against "1.5" gives 3. Otherwise the result is -1.
  for (int i = 0; i < 10; ++i) {
    if (na[i] < nb[i]) return nb[i] - na[i];
    if (na[i] > nb[i]) return -1;
  }
  return -1;
}

int xstr_is_ipv4(const char* text) {
  if (!text || !*text) return -1;
  int parts = 0;
  const char* p = text;
  for (;;) {
    int digits = 0, value = 0;
    while (std::isdigit((unsigned char)*p)) {
      if (++digits > 4) return -1;
      value = value * 10 + (*p - '0');
      ++p;
    }
    if (digits == 0 || value > 255) return -1;
    ++parts;
    if (*p == 0) break;
    if (*p != '.' || parts == 4) return -1;
    ++p;
  }
  return parts == 4 ? 0 : -1;
}

void xstr_parse_url(const char* url, std::string& host, uint16_t& port, std::string& path) {
  parse_url(url, host, port, path, "http://");
}
void xstr_parse_url_w(const wchar_t* url, std::wstring& host, uint16_t& port, std::wstring& path) {
  parse_url(url, host, port, path, L"http://");
}
