// Narrow (code page 936) / wide / UTF-8 conversions. Nothing here touches the C locale.
#include "velora/xencoding.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "velora/exception.h"
#include "winport/text.h"

namespace {

// Narrow text of `n` bytes to wide; false when it does not convert.
bool a2w(const char* text, size_t n, std::wstring& out) { return winport::to_wide(CP_GBK, std::string(text, n), out); }

// Counterpart of a2w: exactly n wide characters to narrow text in the same code page; false when
// it does not convert.
bool w2a(const wchar_t* text, size_t n, std::string& out) {
  return winport::from_wide(CP_GBK, std::wstring(text, n), out);
}

// Stops at the first null or at length, whichever comes first; for L"ab" with length 5 the result
// is 2, so the terminator is never counted.
size_t bounded_len(const wchar_t* text, uint32_t length) {
  size_t n = 0;
  while (n < length && text[n]) ++n;
  return n;
}

// Two-step conversion through UTF-16 with the size protocol.
int convert_via_wide(UINT from, UINT to, const char* src, char* dst, int* size) {
  // With dst null, *size receives the byte count including the terminator; with dst set, *size is
  // its capacity on entry and the text length on exit. For "ab", m is 3: a call with *size 2
  // returns -14 and sets *size to 3, while a call with 3 writes and sets *size to 2.
  if (!src || !size) return -6;
  // A length of -1 makes this count, and m below, include the terminator.
  int n = MultiByteToWideChar(from, 0, src, -1, nullptr, 0);
  if (n == 0) return -1;
  // n already counts the terminator; the extra zeroed slot is spare room.
  wchar_t* tmp = static_cast<wchar_t*>(std::calloc((size_t)n + 1, sizeof(wchar_t)));
  if (!tmp) return -5;
  int result = 0;
  if (MultiByteToWideChar(from, 0, src, -1, tmp, n) == 0) {
    result = -1;
  } else {
    int m = WideCharToMultiByte(to, 0, tmp, -1, nullptr, 0, nullptr, nullptr);
    if (m == 0) {
      result = -1;
    } else if (!dst) {
      *size = m;
    } else if (*size < m) {
      *size = m;
      result = -14;
    } else if (WideCharToMultiByte(to, 0, tmp, -1, dst, *size, nullptr, nullptr) == 0) {
      result = -1;
    } else {
      *size = m - 1;
    }
  }
  // Every path after the allocation reaches this free, which is why the errors above set result
  // instead of returning.
  std::free(tmp);
  return result;
}

// String form of a narrow-to-narrow conversion: size query, then the conversion.
template <class Fn>
int to_string(const std::string& src, std::string& out, Fn convert) {
  out.clear();
  int size = 0;
  // The query reports m bytes including the terminator; buf holds m + 1, and the second call
  // rewrites size to m - 1, the length copied into out. A failing second call leaves out empty yet
  // still returns 0.
  int r = convert(src.c_str(), nullptr, &size);
  if (r != 0) return r;
  std::string buf((size_t)size + 1, '\0');
  if (convert(src.c_str(), &buf[0], &size) == 0) out.assign(buf.c_str(), (size_t)size);
  return 0;
}

}  // namespace

// A zero len means the length comes from strlen; otherwise at most len bytes are read, stopping
// early at a null through strnlen.
xstr_a2w::xstr_a2w(const char* text, uint32_t len) {
  if (!text) return;
  length = len ? len : (uint32_t)std::strlen(text);
  capacity = length + 1;
  buffer = static_cast<wchar_t*>(std::calloc(capacity, sizeof(wchar_t)));
  if (!buffer) return;
  size_t n = ::strnlen(text, length);
  std::wstring wide;
  // When conversion fails or would not fit, buffer stays zeroed, so the object holds an empty
  // string; length keeps the narrow byte count either way.
  if (a2w(text, n, wide) && wide.size() < capacity) std::wmemcpy(buffer, wide.c_str(), wide.size());
}

xstr_a2w::~xstr_a2w() {
  std::free(buffer);
  buffer = nullptr;
}

xstr_w2a::xstr_w2a(const wchar_t* text, uint32_t len) { convert(text, len); }

xstr_w2a::xstr_w2a(const std::wstring& text) { convert(text.c_str(), (uint32_t)text.size()); }

xstr_w2a::~xstr_w2a() { clear(); }

// Resetting all three fields lets convert start from an empty object each time, including after a
// failed allocation.
void xstr_w2a::clear() {
  std::free(buffer);
  buffer = nullptr;
  length = 0;
  capacity = 0;
}

void xstr_w2a::convert(const wchar_t* text, uint32_t len) {
  clear();
  if (!text) return;
  // Two bytes per wide character plus two: len 3 gives 8 bytes. A result of capacity bytes or more
  // is dropped, leaving length 0 and an all-zero buffer.
  capacity = 2 * len + 2;
  buffer = static_cast<char*>(std::calloc(capacity, 1));
  if (!buffer) {
    capacity = 0;
    return;
  }
  std::string narrow;
  if (w2a(text, bounded_len(text, len), narrow) && narrow.size() < capacity) {
    std::memcpy(buffer, narrow.data(), narrow.size());
    length = (uint32_t)narrow.size();
  }
}

xstr_a2a::xstr_a2a(const char* text) {
  if (!text) return;
  length = (uint32_t)std::strlen(text);
  capacity = length + 1;
  buffer = static_cast<char*>(std::malloc(capacity));
  // capacity includes the terminator, so it is copied along with the text.
  if (buffer) std::memcpy(buffer, text, capacity);
}

xstr_a2a::~xstr_a2a() {
  std::free(buffer);
  buffer = nullptr;
}

xstr_w2w::xstr_w2w(const wchar_t* text) {
  if (!text) return;
  length = (uint32_t)std::wcslen(text);
  capacity = length + 1;
  buffer = static_cast<wchar_t*>(std::malloc(capacity * sizeof(wchar_t)));
  // wmemcpy counts characters, so capacity here is characters while malloc was given bytes.
  if (buffer) std::wmemcpy(buffer, text, capacity);
}

xstr_w2w::~xstr_w2w() {
  std::free(buffer);
  buffer = nullptr;
}

// dst is written only when the whole text plus its terminator fits in size bytes; otherwise it is
// left untouched.
void xstr_wcs_to_mbs(const wchar_t* src, char* dst, uint32_t size) {
  if (!src || !dst) return;
  std::string narrow;
  if (!w2a(src, std::wcslen(src), narrow) || narrow.size() >= size) return;
  std::memcpy(dst, narrow.c_str(), narrow.size() + 1);
}

bool xstr_mbs_to_wcs(const char* src, wchar_t* dst, uint32_t size) {
  // size is in bytes with one character kept for the terminator: 10 bytes allow 4 characters.
  if (!src || !dst || size < sizeof(wchar_t)) return false;  // no room even for the terminator
  size_t max_chars = size / sizeof(wchar_t) - 1;
  std::wstring wide;
  if (!a2w(src, std::strlen(src), wide) || wide.size() > max_chars) return false;
  std::wmemcpy(dst, wide.c_str(), wide.size() + 1);
  return true;
}

bool xstr_append_w2a(const wchar_t* src, char* dst) {
  if (!src || !dst) return false;
  std::string narrow;
  if (!w2a(src, std::wcslen(src), narrow)) return false;
  // dst must already hold a terminated string with room for these bytes, since strcat does no
  // bounds check.
  std::strcat(dst, narrow.c_str());
  return true;
}

int xencoding_ansi_to_utf8(const char* src, char* dst, int* size) {
  return convert_via_wide(CP_ACP, CP_UTF8, src, dst, size);
}

int xencoding_utf8_to_ansi(const char* src, char* dst, int* size) {
  return convert_via_wide(CP_UTF8, CP_ACP, src, dst, size);
}

// Same size protocol as convert_via_wide, from wide text straight to CP_GBK bytes without a
// temporary buffer.
int xencoding_unicode_to_gbk(char* dst, const wchar_t* src, int* size) {
  if (!src || !size) return -6;
  int m = WideCharToMultiByte(CP_GBK, 0, src, -1, nullptr, 0, nullptr, nullptr);
  if (m == 0) return -1;
  if (!dst) {
    *size = m;
    return 0;
  }
  if (*size < m) {
    *size = m;
    return -14;
  }
  if (WideCharToMultiByte(CP_GBK, 0, src, -1, dst, *size, nullptr, nullptr) == 0) return -1;
  *size = m - 1;
  return 0;
}

// Here *size counts wide characters; unlike the narrow conversions, a successful write leaves it
// including the terminator instead of subtracting one.
int xencoding_utf8_to_unicode(wchar_t* dst, const char* src, int* size) {
  if (!src || !size) return -6;
  int n = MultiByteToWideChar(CP_UTF8, 0, src, -1, nullptr, 0);
  if (n == 0) return -1;
  if (!dst) {
    *size = n;
    return 0;
  }
  if (*size < n) {
    *size = n;
    return -14;
  }
  int written = MultiByteToWideChar(CP_UTF8, 0, src, -1, dst, *size);
  if (written == 0) return -1;
  *size = written;  // with the terminator
  return 0;
}

// Unknown types map to an empty string rather than null.
const char* xencoding_name(int type) {
  switch (type) {
    case XENCODING_UTF8:
      return "UTF-8";
    case XENCODING_UTF16:
      return "UTF-16";
    case XENCODING_GB18030:
      return "GB18030";
    case XENCODING_BIG5:
      return "BIG-5";
    case XENCODING_ASCII:
      return "ASCII";
    case XENCODING_CP1252:
      return "CP1252";
    default:
      return "";
  }
}

std::string xencoding_ansi_to_utf8(const std::string& src) {
  std::string out;
  xencoding_ansi_to_utf8(src, out);
  return out;
}

int xencoding_ansi_to_utf8(const std::string& src, std::string& out) {
  return to_string(src, out, [](const char* s, char* d, int* n) { return xencoding_ansi_to_utf8(s, d, n); });
}

std::string xencoding_utf8_to_ansi(const std::string& src) {
  std::string out;
  xencoding_utf8_to_ansi(src, out);
  return out;
}

int xencoding_utf8_to_ansi(const std::string& src, std::string& out) {
  return to_string(src, out, [](const char* s, char* d, int* n) { return xencoding_utf8_to_ansi(s, d, n); });
}

std::wstring xencoding_utf8_to_unicode(const std::string& src) {
  std::wstring out;
  xencoding_utf8_to_unicode(src, out);
  return out;
}

void xencoding_utf8_to_unicode(const std::string& src, std::wstring& out) {
  out.clear();
  int size = 0;
  if (xencoding_utf8_to_unicode(nullptr, src.c_str(), &size) != 0) return;
  std::wstring buf((size_t)size + 1, L'\0');
  // assign(c_str) stops at the first null, so the terminator included in size is not copied into
  // out.
  if (xencoding_utf8_to_unicode(&buf[0], src.c_str(), &size) == 0) out.assign(buf.c_str());
}

std::string xencoding_unicode_to_gbk(const std::wstring& src) {
  std::string out;
  xencoding_unicode_to_gbk(src, out);
  return out;
}

void xencoding_unicode_to_gbk(const std::wstring& src, std::string& out) {
  out.clear();
  int size = 0;
  if (xencoding_unicode_to_gbk(nullptr, src.c_str(), &size) != 0) return;
  std::string buf((size_t)size + 1, '\0');
  if (xencoding_unicode_to_gbk(&buf[0], src.c_str(), &size) == 0) out.assign(buf.c_str(), (size_t)size);
}

// These conversions always return -31 and write nothing through their arguments.
int xencoding_gb18030_to_utf8(const char*, char*, int*) { return -31; }
int xencoding_utf8_to_gb18030(const char*, char*, int*) { return -31; }
int xencoding_big5_to_unicode(wchar_t*, const char*, int*) { return -31; }
int xencoding_unicode_to_big5(char*, const wchar_t*, int*) { return -31; }
int xencoding_cp1252_to_unicode(wchar_t*, const char*, int*) { return -31; }

namespace velora {
namespace encoding {
// detect always throws through VELORA_THROW and never returns.
void detect(const void*, size_t) { VELORA_THROW("velora::encoding::detect", xcat_encoding, 0, "xencoding_detect"); }
}  // namespace encoding
}  // namespace velora
