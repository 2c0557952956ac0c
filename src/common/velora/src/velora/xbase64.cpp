/*
 * Encodes and decodes Base64 with the standard alphabet and '=' padding. Encoding runs through
 * encode_into, which writes unbroken four-character groups and a terminating zero; the size
 * functions still reserve room for a CR LF every 76 characters plus a terminator. Decoding runs
 * through decode_core, which either counts or writes bytes using a reverse table built on first
 * use. The many overloads differ only in where the text comes from (C string, std::string,
 * xbuffer, _bstr_t) and where the bytes go. Decoding into an xbuffer sizes it to at least the text
 * length and fails when nothing decodes.
 */
#include "velora/xbase64.h"

#include "winport/com.h"

#include <cstdlib>
#include <cstring>

namespace {

const char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its 6-bit value and records whether the decoder uses it; bytes that are
// not accepted are skipped, so whitespace and line breaks in the text are ignored.
struct reverse_table {
  uint8_t value[256];
  bool accepted[256];
  reverse_table() {
    std::memset(value, 0, sizeof value);
    std::memset(accepted, 0, sizeof accepted);
    for (int i = 0; i < 64; ++i) {
      value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
      accepted[static_cast<uint8_t>(kAlphabet[i])] = true;
    }
    // A '=' inside a group counts with its character code's table value, 61.
    value[static_cast<uint8_t>('=')] = 61;
    accepted[static_cast<uint8_t>('=')] = true;
  }
};

const reverse_table& table() {
  // Built on first use; a function-local static is initialized exactly once even when threads
  // reach it together.
  static const reverse_table t;
  return t;
}

// Four characters per started group of three bytes: 1 byte gives 4 characters, 3 bytes give 4, and
// 4 bytes give 8.
uint32_t encoded_length(uint32_t n) { return 4u * ((n + 2u) / 3u); }

void encode_into(const uint8_t* in, uint32_t n, char* out) {
  uint32_t i = 0;
  char* p = out;
  // Each whole group packs 24 bits and splits them into four 6-bit indices; the bytes 'M','a','n'
  // give v = 0x4D616E and the text TWFu.
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  // Two bytes left over give three characters and one '='; one byte left over gives two characters
  // and '=='. out must hold encoded_length(n) + 1 characters to fit the terminator.
  if (n - i == 2) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = '=';
  } else if (n - i == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  }
  *p = 0;
}

// Decodes `len` characters; with `out` null only counts. Characters outside the alphabet and '='
// are skipped. Decoding stops at the end of the text: a final group of 2 or 3 characters (trailing
// '=' not counted) gives 1 or 2 bytes, a single leftover character is dropped.
uint32_t decode_core(const char* text, size_t len, uint8_t* out) {
  const reverse_table& t = table();
  uint32_t count = 0;
  uint8_t group[4];
  char chars[4];
  // k counts accepted characters in the current group of four; chars keeps the raw characters so
  // padding can still be recognized after the table lookup.
  int k = 0;
  for (size_t i = 0; i < len; ++i) {
    auto c = static_cast<uint8_t>(text[i]);
    if (!t.accepted[c]) continue;
    chars[k] = static_cast<char>(c);
    group[k] = t.value[c];
    if (++k < 4) continue;
    k = 0;
    uint32_t v = (uint32_t(group[0]) << 18) | (uint32_t(group[1]) << 12) | (uint32_t(group[2]) << 6) | group[3];
    int n = 3;
    // A group ending in '=' yields 2 bytes and one ending in '==' yields 1; an '=' in the third
    // place without one in the fourth still yields 3 bytes.
    if (chars[3] == '=') n = chars[2] == '=' ? 1 : 2;
    if (out) {
      out[count] = static_cast<uint8_t>(v >> 16);
      if (n > 1) out[count + 1] = static_cast<uint8_t>(v >> 8);
      if (n > 2) out[count + 2] = static_cast<uint8_t>(v);
    }
    count += n;
  }
  while (k > 0 && chars[k - 1] == '=') --k;
  if (k >= 2) {
    if (k == 2) group[2] = 0;
    uint32_t v = (uint32_t(group[0]) << 18) | (uint32_t(group[1]) << 12) | (uint32_t(group[2]) << 6);
    if (out) {
      out[count] = static_cast<uint8_t>(v >> 16);
      if (k == 3) out[count + 1] = static_cast<uint8_t>(v >> 8);
    }
    count += k - 1;
  }
  return count;
}

// Decodes `len` characters into the target, whose capacity is first made at least `need`.
bool decode_to_buffer(const char* text, size_t len, size_t need, xbuffer& target) {
  // An xbuffer's capacity is 32-bit, so longer texts are refused outright.
  if (need > UINT32_MAX) return false;
  // need is the text length, which is never less than the decoded size; when alloc runs it
  // discards the old content, otherwise the old bytes are overwritten in place.
  if (target.capacity() < need) target.alloc(static_cast<uint32_t>(need));
  uint32_t n = decode_core(text, len, target.data());
  // An empty text, or one whose characters are all skipped, decodes to nothing and reports failure
  // without changing the target's length.
  if (n == 0) return false;
  target.set_length(n);
  return true;
}

}  // namespace

uint32_t xbase64_encode_size(uint32_t n) {
  uint32_t e = encoded_length(n);
  // Reserves a CR LF pair per 76 characters plus a terminator: 100 bytes encode to 136 characters,
  // plus 2 × 1 + 1, giving 139.
  return e + 2u * (e / 76u) + 1u;
}

uint32_t xbase64_encode_alloc(uint32_t n, char** out) {
  uint32_t size = xbase64_encode_size(n);
  // calloc zeroes the area, so it is terminated whatever gets written; the caller frees it with
  // free, and the size is returned even when out is null.
  if (out) *out = static_cast<char*>(std::calloc(size, 1));
  return size;
}

int xbase64_encode(uint32_t count, const void* bytes, char* out) {
  // The whole reserved size is zeroed first, so out must hold xbase64_encode_size(count) bytes,
  // not just the encoded length.
  std::memset(out, 0, xbase64_encode_size(count));
  encode_into(static_cast<const uint8_t*>(bytes), count, out);
  return 0;
}

void xbase64_encode(const void* bytes, uint32_t count, std::string& out) {
  std::string work(xbase64_encode_size(count), '\0');
  encode_into(static_cast<const uint8_t*>(bytes), count, &work[0]);
  // Assigning through c_str stops at encode_into's terminator, which drops the spare zeros the
  // work string was sized with.
  out.assign(work.c_str());
}

std::string xbase64_encode(const void* bytes, uint32_t count) {
  std::string out;
  xbase64_encode(bytes, count, out);
  return out;
}

void xbase64_encode(const std::string& in, std::string& out) {
  xbase64_encode(in.data(), static_cast<uint32_t>(in.size()), out);
}

std::string xbase64_encode(const std::string& in) { return xbase64_encode(in.data(), static_cast<uint32_t>(in.size())); }

void xbase64_encode(const xbuffer& in, std::string& out) { xbase64_encode(in.data(), in.length(), out); }

std::string xbase64_encode(const xbuffer& in) { return xbase64_encode(in.data(), in.length()); }

uint32_t xbase64_decode_size(const char* text) {
  if (!text) return 0;
  size_t len = std::strlen(text);
  // Estimates from whole groups minus trailing '=': 'QQ==' gives 3 − 2 = 1.
  int64_t size = 3 * static_cast<int64_t>(len / 4);
  if (len >= 1 && text[len - 1] == '=') {
    size -= 1;
    if (len >= 2 && text[len - 2] == '=') size -= 1;
  }
  // Never report less than the decoder writes (unpadded or irregular texts).
  int64_t exact = decode_core(text, len, nullptr);
  if (size < exact) size = exact;
  return static_cast<uint32_t>(size);
}

uint32_t xbase64_decode_alloc(const char* text, uint8_t** out) {
  // Adds one spare zeroed byte past the decoded size, so the decoded bytes can also be read as a C
  // string.
  uint32_t size = xbase64_decode_size(text) + 1;
  if (out) *out = static_cast<uint8_t*>(std::calloc(size, 1));
  return size;
}

bool xbase64_decode(const char* text, void* out, uint32_t* out_len) {
  if (!text || !out) return false;
  // decode_core writes with no limit of its own, so out must hold at least
  // xbase64_decode_size(text) bytes.
  uint32_t n = decode_core(text, std::strlen(text), static_cast<uint8_t*>(out));
  if (n == 0) return false;
  if (out_len) *out_len = n;
  return true;
}

bool xbase64_decode(const char* text, xbuffer& target) {
  if (!text) return false;
  size_t len = std::strlen(text);
  return decode_to_buffer(text, len, len, target);
}

bool xbase64_decode(const std::string& text, xbuffer& target) {
  // strlen stops at an embedded zero, so only the text before it is decoded.
  size_t len = std::strlen(text.c_str());
  return decode_to_buffer(text.c_str(), len, len, target);
}

bool xbase64_decode(const xbuffer& text, xbuffer& target) {
  const char* p = reinterpret_cast<const char*>(text.data());
  // strnlen keeps the scan inside the buffer's length when its bytes carry no terminator.
  size_t len = p ? strnlen(p, text.length()) : 0;
  // When text and target are the same buffer, the text is read from a copy, so writing decoded
  // bytes cannot disturb characters still to be read.
  if (&text == &target) {
    xbuffer copy(text);
    return decode_to_buffer(reinterpret_cast<const char*>(copy.data()), len, len, target);
  }
  return decode_to_buffer(p, len, len, target);
}

bool xbase64_decode(const char* text, const std::shared_ptr<xbuffer>& target) {
  // A null target fails without reading the text.
  return target && xbase64_decode(text, *target);
}

bool xbase64_decode(const std::string& text, const std::shared_ptr<xbuffer>& target) {
  return target && xbase64_decode(text, *target);
}

xbuffer xbase64_decode(const std::string& text) {
  xbuffer out;
  xbase64_decode(text, out);
  return out;
}

bool xbase64_decode(const _bstr_t& text, xbuffer& target) {
  const wchar_t* wide = text;
  std::string ascii;
  // Characters at or above 0x80 cannot be Base64 and are dropped; the capacity is still sized from
  // the full wide length.
  for (const wchar_t* p = wide; p && *p; ++p)
    if (static_cast<uint32_t>(*p) < 0x80) ascii.push_back(static_cast<char>(*p));
  return decode_to_buffer(ascii.data(), ascii.size(), text.length(), target);
}

bool xbase64_decode(const _bstr_t& text, const std::shared_ptr<xbuffer>& target) {
  return target && xbase64_decode(text, *target);
}
