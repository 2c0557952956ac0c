/*
 * Implements the writer and the cursor reader declared in der.h. Writers build each element as a
 * new byte vector and nest by concatenation. reader::any is the only parsing step, and next,
 * enter, small_integer and whole_element add tag and shape checks on top of it.
 */
#include "der.h"

#include <cstring>

namespace tavi_saf {
namespace der {

bool span::equals(const bytes& b) const { return n == b.size() && (n == 0 || std::memcmp(p, b.data(), n) == 0); }

bytes tlv(uint8_t tag, const uint8_t* content, size_t n) {
  bytes out;
  out.reserve(n + 6);
  out.push_back(tag);
  // Short form below 128; otherwise 0x80 | octet count, then the big-endian length, e.g. 300 gives
  // 82 01 2C.
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else {
    uint8_t len[sizeof(size_t)];
    int octets = 0;
    for (size_t v = n; v; v >>= 8) len[octets++] = uint8_t(v);
    out.push_back(uint8_t(0x80 | octets));
    while (octets) out.push_back(len[--octets]);
  }
  if (n) out.insert(out.end(), content, content + n);
  return out;
}

bytes join(std::initializer_list<const bytes*> parts) {
  size_t n = 0;
  for (const bytes* p : parts) n += p->size();
  bytes out;
  out.reserve(n);
  for (const bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

bytes wrap(uint8_t tag, std::initializer_list<const bytes*> parts) { return tlv(tag, join(parts)); }

bytes integer(unsigned value) {
  uint8_t v[5];
  int n = 0;
  // A do-while, so zero still yields one content octet: 02 01 00.
  do v[n++] = uint8_t(value), value >>= 8;
  while (value);
  // For example, 128 gives v = {80}, then the 00 prefix makes 02 02 00 80.
  if (v[n - 1] & 0x80) v[n++] = 0;  // stays non-negative
  uint8_t content[5];
  for (int i = 0; i < n; ++i) content[i] = v[n - 1 - i];
  return tlv(kInteger, content, size_t(n));
}

bytes null_value() { return bytes{kNull, 0}; }

bool reader::any(uint8_t& tag, span& content, span* whole) {
  const uint8_t* p = rest_.p;
  size_t n = rest_.n;
  // Low-tag-number form only; the length in at most four octets, never indefinite.
  if (n < 2 || (p[0] & 0x1F) == 0x1F) return false;
  size_t len = p[1], header = 2;
  if (len & 0x80) {
    size_t octets = len & 0x7F;
    // A count of 0 is the indefinite form and more than four is refused; the bounds check runs
    // before the length octets are read.
    if (octets == 0 || octets > 4 || n - 2 < octets) return false;
    len = 0;
    for (size_t i = 0; i < octets; ++i) len = len << 8 | p[2 + i];
    header += octets;
  }
  // Compared against what remains rather than header + len, so the sum cannot wrap.
  if (len > n - header) return false;
  tag = p[0];
  content = span{p + header, len};
  if (whole) *whole = span{p, header + len};
  rest_ = span{p + header + len, n - header - len};
  return true;
}

bool reader::next(uint8_t tag, span& content, span* whole) {
  // On a tag mismatch the cursor stays put, though content and whole may already hold the probed
  // element.
  reader probe = *this;
  uint8_t got = 0;
  if (!probe.any(got, content, whole) || got != tag) return false;
  *this = probe;
  return true;
}

bool reader::enter(uint8_t tag, reader& inner, span* whole) {
  span content;
  if (!next(tag, content, whole)) return false;
  inner = reader(content);
  return true;
}

bool reader::small_integer(unsigned& value) {
  span c;
  // Five octets allow a leading 00 before a high bit; a set high bit in the first octet means
  // negative.
  if (!next(kInteger, c) || c.n == 0 || c.n > 5 || (c.p[0] & 0x80)) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < c.n; ++i) v = v << 8 | c.p[i];
  if (v >= (uint64_t(1) << 31)) return false;
  value = unsigned(v);
  return true;
}

bool whole_element(const uint8_t* p, size_t n, uint8_t tag, span& content) {
  if (!p) return false;
  reader r(p, n);
  return r.next(tag, content) && r.empty();
}

}  // namespace der
}  // namespace tavi_saf
