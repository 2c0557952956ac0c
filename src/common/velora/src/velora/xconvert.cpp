/*
 * Converts binary data to and from hexadecimal text, converts double-byte text between half-width
 * and full-width forms, writes an amount of money in capital numerals and hashes a file with MD5.
 * Every hex writer goes through write_hex, which fills a caller buffer. The string-returning forms
 * use hex_string, which sizes a string for write_hex and trims its terminator. The wide
 * half/full-width forms go through via_936, which narrows with xstr_w2a, runs the byte-level
 * converter and widens the result with xstr_a2w. An empty result at any of these steps gives an
 * empty string.
 */
#include "velora/xconvert.h"

#include <fcntl.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <vector>

#include "velora/exception.h"
#include "velora/xencoding.h"
#include "velora/xhash.h"
#include "winport/fs.h"

namespace velora {
namespace conv {
namespace {

const char kHex[] = "0123456789ABCDEF";

// Writes two uppercase digits per byte, plus a space after every byte when spaced (a trailing one
// included), then a terminator. out needs length*2+1 or length*3+1 characters. Example: {0xAB,
// 0x01} spaced gives "AB 01 ".
template <class Ch>
Ch* write_hex(const void* data, uint32_t length, Ch* out, bool spaced) {
  const auto* p = static_cast<const uint8_t*>(data);
  Ch* w = out;
  for (uint32_t i = 0; i < length; ++i) {
    *w++ = static_cast<Ch>(kHex[p[i] >> 4]);
    *w++ = static_cast<Ch>(kHex[p[i] & 15]);
    if (spaced) *w++ = static_cast<Ch>(' ');
  }
  *w = 0;
  return out;
}

template <class Str>
Str hex_string(const void* data, uint32_t length, bool spaced) {
  Str s;
  if (!data || length == 0) return s;
  // The extra character holds the terminator that write_hex writes, and pop_back removes it;
  // spaced strings keep their trailing space.
  s.resize(static_cast<size_t>(length) * (spaced ? 3 : 2) + 1);
  write_hex(data, length, &s[0], spaced);
  s.pop_back();
  return s;
}

// Digits map to 0-9, and any other character is lowercased and counted from 'a', so 'F' gives 15.
int nibble_lower(char c) {
  int l = std::tolower(static_cast<unsigned char>(c));
  int v = l - '0';
  return v <= 9 ? v : l - 'a' + 10;
}

template <class Ch>
int nibble_upper(Ch c) {
  int u = (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : static_cast<int>(c);
  // Characters below ':' count as digits, and the rest are uppercased and counted from 'A'.
  return u < ':' ? u - '0' : u - 'A' + 10;
}

template <class Ch>
uint32_t decode_hex(const Ch* text, size_t n, uint8_t* out) {
  // Odd-length text decodes nothing and returns 0. Otherwise out must hold n/2 bytes. Example:
  // "0aFF" gives {0x0A, 0xFF} and returns 2.
  if (n % 2) return 0;
  for (size_t i = 0; i < n; i += 2)
    out[i / 2] = static_cast<uint8_t>(nibble_upper(text[i]) * 16 + nibble_upper(text[i + 1]));
  return static_cast<uint32_t>(n / 2);
}

std::string half_to_full(const uint8_t* t, uint32_t n) {
  // Each input byte yields at most two output bytes, so 2n bytes suffice, and the zeroed tail
  // serves as the terminator.
  std::vector<uint8_t> buf(2 * static_cast<size_t>(n) + 2, 0);
  size_t w = 0;
  for (uint32_t i = 0; i < n;) {
    uint8_t c = t[i];
    uint8_t next = i + 1 < n ? t[i + 1] : 0;
    // Bytes from 0xA3 up, and the pairs A1A1 to A1A3, are copied as two-byte characters. A space
    // becomes A1A1, and any other byte becomes A3 followed by byte+0x80. Example: 'A' (0x41)
    // becomes A3 C1.
    if (c >= 0xA3) {
      buf[w++] = c;
      buf[w++] = next;
      i += 2;
    } else if (c == 0xA1 && (next == 0xA1 || next == 0xA2 || next == 0xA3)) {
      buf[w++] = c;
      buf[w++] = next;
      i += 2;
    } else if (c == 0x20) {
      buf[w++] = 0xA1;
      buf[w++] = 0xA1;
      i += 1;
    } else {
      buf[w++] = 0xA3;
      buf[w++] = static_cast<uint8_t>(c + 0x80);
      i += 1;
    }
  }
  // The result is built as a C string, so it ends at the first zero byte.
  return std::string(reinterpret_cast<const char*>(buf.data()));
}

std::string full_to_half(const uint8_t* t, uint32_t n) {
  // Output is never longer than the input, so n bytes plus a terminator suffice.
  std::vector<uint8_t> buf(static_cast<size_t>(n) + 1, 0);
  size_t w = 0;
  for (uint32_t i = 0; i < n;) {
    uint8_t c = t[i];
    uint8_t next = i + 1 < n ? t[i + 1] : 0;
    // A3 xx goes back to the single byte xx-0x80, A1A1 becomes a space, A1A2 and A1A3 stay, other
    // bytes below 0xA4 are copied singly, and higher lead bytes are copied with their trail byte.
    if (c == 0xA3) {
      buf[w++] = static_cast<uint8_t>(next - 0x80);
      i += 2;
    } else if (c == 0xA1 && next == 0xA1) {
      buf[w++] = ' ';
      i += 2;
    } else if (c == 0xA1 && (next == 0xA2 || next == 0xA3)) {
      buf[w++] = c;
      buf[w++] = next;
      i += 2;
    } else if (c < 0xA4) {
      buf[w++] = c;
      i += 1;
    } else {
      buf[w++] = c;
      buf[w++] = next;
      i += 2;
    }
  }
  return std::string(reinterpret_cast<const char*>(buf.data()));
}

template <class Fn>
std::wstring via_936(const wchar_t* text, uint32_t length, Fn fn) {
  if (!text || length == 0) return std::wstring();
  xstr_w2a narrow(text, length);
  if (!narrow.buffer || narrow.length == 0) return std::wstring();
  std::string converted = fn(reinterpret_cast<const uint8_t*>(narrow.buffer), narrow.length);
  if (converted.empty()) return std::wstring();
  xstr_a2w wide(converted.c_str(), static_cast<uint32_t>(converted.size()));
  return wide.buffer ? std::wstring(wide.buffer) : std::wstring();
}

}  // namespace

char* bin2hex(const void* data, uint32_t length, char* out) {
  return length ? write_hex(data, length, out, false) : out;
}

char* bin2hex_spaced(const void* data, uint32_t length, char* out) {
  return length ? write_hex(data, length, out, true) : out;
}

wchar_t* bin2hex(const void* data, uint32_t length, wchar_t* out, bool with_spaces) {
  return length ? write_hex(data, length, out, with_spaces) : out;
}

std::string bin2hex(const xbuffer& data) { return hex_string<std::string>(data.data(), data.length(), true); }

std::string bin2hex(const void* data, uint32_t length) { return hex_string<std::string>(data, length, true); }

void bin2hex(const void* data, uint32_t length, std::string& out) {
  out = hex_string<std::string>(data, length, true);
}

std::wstring bin2hex_w(const xbuffer& data) { return hex_string<std::wstring>(data.data(), data.length(), false); }

std::wstring bin2hex_w(const void* data, uint32_t length) {
  return hex_string<std::wstring>(data, length, false);
}

void bin2hex_w(const void* data, uint32_t length, std::wstring& out, bool with_spaces) {
  out = hex_string<std::wstring>(data, length, with_spaces);
}

// Always reads exactly two characters from pair.
uint8_t hex2byte(const char* pair) {
  return static_cast<uint8_t>(nibble_lower(pair[0]) * 16 + nibble_lower(pair[1]));
}

uint32_t hex2bin(const char* text, uint8_t* out) { return decode_hex(text, std::strlen(text), out); }

uint32_t hex2bin(const wchar_t* text, uint8_t* out) { return decode_hex(text, std::wcslen(text), out); }

void half2full(const char* text, uint32_t length, std::string& out) {
  out = (!text || length == 0) ? std::string() : half_to_full(reinterpret_cast<const uint8_t*>(text), length);
}

std::string half2full(const char* text, uint32_t length) {
  std::string out;
  half2full(text, length, out);
  return out;
}

void half2full(const wchar_t* text, uint32_t length, std::wstring& out) { out = via_936(text, length, half_to_full); }

std::wstring half2full(const wchar_t* text, uint32_t length) { return via_936(text, length, half_to_full); }

void full2half(const char* text, uint32_t length, std::string& out) {
  out = (!text || length == 0) ? std::string() : full_to_half(reinterpret_cast<const uint8_t*>(text), length);
}

std::string full2half(const char* text, uint32_t length) {
  std::string out;
  full2half(text, length, out);
  return out;
}

void full2half(const wchar_t* text, uint32_t length, std::wstring& out) { out = via_936(text, length, full_to_half); }

std::wstring full2half(const wchar_t* text, uint32_t length) { return via_936(text, length, full_to_half); }

std::wstring money2caps(double amount) {
  static const wchar_t* const kDigits[10] = {L"零", L"壹", L"贰", L"叁", L"肆", L"伍", L"陆", L"柒", L"捌", L"玖"};
  static const wchar_t* const kUnits[4] = {L"元", L"拾", L"佰", L"仟"};
  static const wchar_t* const kGroups[3] = {L"", L"万", L"亿"};
  // Texts after the numerals.
  static const wchar_t kUnitsWhole[] = L"元整";
  static const wchar_t kUnitsFraction[] = L"元";
  static const wchar_t kTenths[] = L"角";
  static const wchar_t kHundredths[] = L"分";
  static const wchar_t kClosing[] = L"";

  // The whole part is truncated toward zero, and the fraction is used only when above 0.01.
  // Example: 12.5 gives whole 12 and fraction 0.5.
  const int32_t whole = static_cast<int32_t>(amount);
  const double fraction = amount - whole;
  const bool has_fraction = fraction > 0.01;
  char digits[16];
  std::snprintf(digits, sizeof(digits), "%d", whole);
  for (const char* c = digits; *c; ++c) {
    // A negative amount prints a '-', which throws here.
    if (*c < '0' || *c > '9') VELORA_THROW("velora::conv::money2caps", xcat_money, 0, "not digit");
  }
  std::wstring out;
  const size_t n = std::strlen(digits);
  // Walks the digits from the most significant. r is the power of ten, and g is the position
  // within a four-digit group. A zero is written only when the next digit in its group is nonzero,
  // so runs of zeros collapse. Example: 1005 gives the numeral for 1 with the thousands unit, one
  // zero, then 5 and kUnitsWhole.
  for (size_t i = 0; i < n; ++i) {
    const int d = digits[i] - '0';
    const size_t r = n - 1 - i;
    const size_t g = r % 4;
    if (d != 0) {
      out += kDigits[d];
      if (g != 0) out += kUnits[g];
    } else if (g != 0 && i + 1 < n && digits[i + 1] != '0') {
      out += kDigits[0];
    }
    if (g == 0) {
      if (r != 0) {
        // The group index is capped at 2, so digits above the eighth all reuse kGroups[2]; an
        // int32_t has at most ten digits.
        out += kGroups[r / 4 < 3 ? r / 4 : 2];
      } else {
        out += has_fraction ? kUnitsFraction : kUnitsWhole;
      }
    }
  }
  if (has_fraction) {
    // Tenths and hundredths are truncated from the fraction, and a zero digit is left out.
    // Example: fraction 0.5 gives tenths 5 and hundredths 0, so only kTenths is written.
    const int tenths = static_cast<int>(fraction * 10);
    if (tenths != 0) {
      out += kDigits[tenths % 10];
      out += kTenths;
    }
    const int hundredths = static_cast<int>(fraction * 100) % 10;
    if (hundredths != 0) {
      out += kDigits[hundredths];
      out += kHundredths;
    }
  }
  out += kClosing;
  return out;
}

int file_md5(const char* path, uint32_t block_size, char* out) {
  // -29 means a null argument, -30 a zero block size and -23 a failure to open.
  if (!path || !out) return -29;
  if (block_size == 0) return -30;
  FILE* f = std::fopen(winport::open_place(winport::path_from_acp(path), O_RDONLY).c_str(), "rb");
  if (!f) return -23;
  std::vector<char> block(block_size);
  xmd5 md5;
  size_t got = 0;
  while ((got = std::fread(block.data(), 1, block_size, f)) > 0) md5.update(block.data(), static_cast<uint32_t>(got));
  std::fclose(f);
  std::string text = md5.to_string();
  // out must hold the MD5 text plus its terminator.
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

}  // namespace conv
}  // namespace velora
