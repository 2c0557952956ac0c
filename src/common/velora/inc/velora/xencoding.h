// Text encodings: narrow (code page 936) / wide holders, buffer conversions and xencoding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Conversion holders. `buffer` is malloc'ed, terminated and owned by the holder.
class xstr_a2w {
 public:
  // `length` 0 means strlen(text). A failed conversion leaves a zero-filled buffer.
  explicit xstr_a2w(const char* text, uint32_t length = 0);
  ~xstr_a2w();
  xstr_a2w(const xstr_a2w&) = delete;
  xstr_a2w& operator=(const xstr_a2w&) = delete;
  const wchar_t* c_str() const { return buffer; }
  operator const wchar_t*() const { return buffer; }

  wchar_t* buffer = nullptr;
  uint32_t length = 0;    // bytes of the narrow source
  uint32_t capacity = 0;  // characters of `buffer`
};

class xstr_w2a {
 public:
  xstr_w2a(const wchar_t* text, uint32_t length);
  explicit xstr_w2a(const std::wstring& text);
  ~xstr_w2a();
  xstr_w2a(const xstr_w2a&) = delete;
  xstr_w2a& operator=(const xstr_w2a&) = delete;
  void clear();
  const char* c_str() const { return buffer; }
  operator const char*() const { return buffer; }

  char* buffer = nullptr;
  uint32_t length = 0;    // bytes of the result without the terminator
  uint32_t capacity = 0;  // bytes of `buffer`

 private:
  void convert(const wchar_t* text, uint32_t length);
};

class xstr_a2a {
 public:
  explicit xstr_a2a(const char* text);
  ~xstr_a2a();
  xstr_a2a(const xstr_a2a&) = delete;
  xstr_a2a& operator=(const xstr_a2a&) = delete;
  const char* c_str() const { return buffer; }
  operator const char*() const { return buffer; }

  char* buffer = nullptr;
  uint32_t length = 0;
  uint32_t capacity = 0;
};

class xstr_w2w {
 public:
  explicit xstr_w2w(const wchar_t* text);
  ~xstr_w2w();
  xstr_w2w(const xstr_w2w&) = delete;
  xstr_w2w& operator=(const xstr_w2w&) = delete;
  const wchar_t* c_str() const { return buffer; }
  operator const wchar_t*() const { return buffer; }

  wchar_t* buffer = nullptr;
  uint32_t length = 0;
  uint32_t capacity = 0;
};

// Small buffer conversions (code page 936). `size` of xstr_wcs_to_mbs is in bytes, of
// xstr_mbs_to_wcs in bytes of wchar_t. `dst` is untouched when the text does not convert or fit.
void xstr_wcs_to_mbs(const wchar_t* src, char* dst, uint32_t size);
bool xstr_mbs_to_wcs(const char* src, wchar_t* dst, uint32_t size);
// Appends the narrow form of `src` to the text in `dst` (sized by the caller); false when `src`
// does not convert (then `dst` is unchanged).
bool xstr_append_w2a(const wchar_t* src, char* dst);

enum xencoding_type : int {
  XENCODING_UTF8 = 1,
  XENCODING_UTF16 = 2,
  XENCODING_GB18030 = 3,
  XENCODING_BIG5 = 4,
  XENCODING_ASCII = 5,
  XENCODING_CP1252 = 6,
};

// Size protocol: `size` in: capacity of `dst` (bytes; wide target: characters). A null `dst`
// asks for the size (set with the terminator, result 0). Too small: -14 and the needed size.
// Success: 0 and the length written without the terminator (xencoding_utf8_to_unicode: with it).
// -6 null `src` or `size`; -5 no memory; -1 the text does not convert.
int xencoding_ansi_to_utf8(const char* src, char* dst, int* size);
int xencoding_utf8_to_ansi(const char* src, char* dst, int* size);
int xencoding_unicode_to_gbk(char* dst, const wchar_t* src, int* size);
int xencoding_utf8_to_unicode(wchar_t* dst, const char* src, int* size);
const char* xencoding_name(int type);

// String forms: empty when any step fails.
std::string xencoding_ansi_to_utf8(const std::string& src);
int xencoding_ansi_to_utf8(const std::string& src, std::string& out);
std::string xencoding_utf8_to_ansi(const std::string& src);
int xencoding_utf8_to_ansi(const std::string& src, std::string& out);
std::wstring xencoding_utf8_to_unicode(const std::string& src);
void xencoding_utf8_to_unicode(const std::string& src, std::wstring& out);
std::string xencoding_unicode_to_gbk(const std::wstring& src);
void xencoding_unicode_to_gbk(const std::wstring& src, std::string& out);

// Reserved conversions: not supported (-31).
int xencoding_gb18030_to_utf8(const char* src, char* dst, int* size);
int xencoding_utf8_to_gb18030(const char* src, char* dst, int* size);
int xencoding_big5_to_unicode(wchar_t* dst, const char* src, int* size);
int xencoding_unicode_to_big5(char* dst, const wchar_t* src, int* size);
int xencoding_cp1252_to_unicode(wchar_t* dst, const char* src, int* size);

namespace velora {
namespace encoding {
// Encodings are not detected: always throws velora::exception ("xencoding_detect", category 1).
[[noreturn]] void detect(const void* data, size_t size);
}  // namespace encoding
}  // namespace velora
