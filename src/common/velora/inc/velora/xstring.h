// String helpers on narrow (code page 936) and wide texts, and path placeholder expansion.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// Trimming and single characters. A space is 0x20 only.
char* xstr_trim_left(char* text);
wchar_t* xstr_trim_left_w(wchar_t* text);
char* xstr_trim_right(char* text);
wchar_t* xstr_trim_right_w(wchar_t* text);
char* xstr_trim(char* text);
wchar_t* xstr_trim_w(wchar_t* text);
void xstr_replace_char(char* text, char from, char to);
void xstr_replace_char_w(wchar_t* text, wchar_t from, wchar_t to);
int xstr_trim_right_char(char* text, char ch, char fill);
int xstr_trim_right_char_w(wchar_t* text, wchar_t ch, wchar_t fill);
// The last character; the text itself when it is empty.
char* xstr_last_char(char* text);
wchar_t* xstr_last_char_w(wchar_t* text);

// Counting and replacing (non-overlapping, left to right). An empty pattern counts 0 and
// replaces nothing.
int xstr_count(const char* pattern, const char* text);
int xstr_count_w(const wchar_t* pattern, const wchar_t* text);
// `dst` holds strlen(src) + count * (strlen(to) - strlen(from)) + 1 characters.
void xstr_replace(const char* src, char* dst, const char* from, const char* to);
void xstr_replace(const wchar_t* src, wchar_t* dst, const wchar_t* from, const wchar_t* to);
void xstr_replace_w(const wchar_t* src, wchar_t* dst, const wchar_t* from, const wchar_t* to);
std::string xstr_replace(const std::string& src, const char* from, const char* to);
std::wstring xstr_replace(const std::wstring& src, const wchar_t* from, const wchar_t* to);
// Searching resumes after the inserted text.
std::string xstr_replace(const std::string& src, const std::string& from, const std::string& to);
std::wstring xstr_replace(const std::wstring& src, const std::wstring& from, const std::wstring& to);

// Key/value lookup in delimited lists (the key matches as a substring of an item).
// 0 when found, -16 when not (value untouched).
int xstr_get_key_value(const char* list, const char* delimiters, const char* key, char* value);
int xstr_get_key_value(const wchar_t* list, const wchar_t* delimiters, const wchar_t* key, wchar_t* value);
int xstr_get_key_value_w(const wchar_t* list, const wchar_t* delimiters, const wchar_t* key, wchar_t* value);
// String forms: `value` is emptied when nothing is found; same result codes.
int xstr_get_key_value(const std::string& list, const char* key, std::string& value, const char* delimiters);
int xstr_get_key_value(const std::wstring& list, const wchar_t* key, std::wstring& value);
int xstr_get_key_value_w(const std::wstring& list, const wchar_t* key, std::wstring& value);  // ",;:"

// Splitting; runs of delimiters count as one. The char* forms cut the caller's text up.
std::vector<std::string> xstr_split(char* text, const char* delimiters);
void xstr_split(char* text, const char* delimiters, std::vector<std::string>& items);
std::vector<std::string> xstr_split(const char* text, const char* delimiters);
std::vector<std::wstring> xstr_split(wchar_t* text, const wchar_t* delimiters);
void xstr_split(wchar_t* text, const wchar_t* delimiters, std::vector<std::wstring>& items);
std::vector<std::wstring> xstr_split(const wchar_t* text, const wchar_t* delimiters);
std::vector<std::wstring> xstr_split_w(wchar_t* text, const wchar_t* delimiters);
void xstr_split_w(wchar_t* text, const wchar_t* delimiters, std::vector<std::wstring>& items);
std::vector<std::wstring> xstr_split_w(const wchar_t* text, const wchar_t* delimiters);

// key=value items into a map (not emptied first; the first value of a key stays).
void xstr_parse_key_values(const std::string& list, std::unordered_map<std::string, std::string>& items,
                           const char* delimiters);
void xstr_parse_key_values_w(const std::wstring& list, std::unordered_map<std::wstring, std::wstring>& items,
                             const wchar_t* delimiters);

// printf-style formatting (portable dialect: %lld, %ls for wide texts in narrow formats).
std::string xstr_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
void xstr_format(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::wstring xstr_format(const wchar_t* format, ...);
void xstr_format(std::wstring& out, const wchar_t* format, ...);
std::wstring xstr_format_w(const wchar_t* format, ...);
void xstr_format_w(std::wstring& out, const wchar_t* format, ...);
// The same for an argument list taken from a printf-style caller.
std::string xstr_vformat(const char* format, va_list ap);

// Tests and comparisons.
int xstr_icmp(const char* a, const char* b);
int xstr_icmp_w(const wchar_t* a, const wchar_t* b);
bool xstr_is_digits(const char* text);
bool xstr_is_digits_w(const wchar_t* text);
// 0 equal; > 0 `b` newer; -1 `a` newer or equal numbers in different texts; -2 not digits and dots.
int xstr_compare_version(const char* a, const char* b);
// 0 for a dotted IPv4 address, -1 otherwise.
int xstr_is_ipv4(const char* text);

// "http://host:port/path": port 80 when none; `path` keeps its value when the URL has none.
void xstr_parse_url(const char* url, std::string& host, uint16_t& port, std::string& path);
void xstr_parse_url_w(const wchar_t* url, std::wstring& host, uint16_t& port, std::wstring& path);

// Path placeholders "{commonappdata}", "{tmp}" and "{locallow}" (one kind per call, in that
// order). 0 or -21 (folder not found; `dst` not written, or emptied for "{locallow}").
int xstr_get_real_path(const char* src, char* dst);
int xstr_get_real_path(const wchar_t* src, wchar_t* dst);
// Empty when the expansion fails.
std::string xstr_get_real_path(const char* src);
std::wstring xstr_get_real_path(const wchar_t* src);
void xstr_get_real_path(const char* src, std::string& out);
void xstr_get_real_path(const wchar_t* src, std::wstring& out);
