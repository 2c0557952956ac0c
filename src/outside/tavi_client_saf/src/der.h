// The library's DER: a writer that nests values by concatenation and a strict reader that walks a
// cursor over caller bytes. The reader takes single-octet tags and definite lengths only, and checks
// every length against the bytes left, so nothing past the caller's buffer is ever read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "saf_internal.h"

namespace tavi_saf {
namespace der {

enum : uint8_t {
  kInteger = 0x02,
  kBitString = 0x03,
  kOctetString = 0x04,
  kNull = 0x05,
  kOid = 0x06,
  kSequence = 0x30,
  kSet = 0x31,
  kContext0 = 0x80,      // [0] IMPLICIT, primitive
  kContext0Cons = 0xA0,  // [0], constructed
  kContext1Cons = 0xA1,
};

// Bytes of the caller, seen in place.
struct span {
  const uint8_t* p = nullptr;
  size_t n = 0;
  bytes copy() const { return p ? bytes(p, p + n) : bytes(); }
  bool equals(const bytes& b) const;
};

// ---- Writer ----
// tag, definite length, content.
bytes tlv(uint8_t tag, const uint8_t* content, size_t n);
inline bytes tlv(uint8_t tag, const bytes& content) { return tlv(tag, content.data(), content.size()); }
// The parts one after another, then wrapped in `tag` (a SEQUENCE by default).
bytes join(std::initializer_list<const bytes*> parts);
bytes wrap(uint8_t tag, std::initializer_list<const bytes*> parts);
// A non-negative small INTEGER.
bytes integer(unsigned value);
bytes null_value();

// ---- Reader ----
class reader {
 public:
  reader() = default;
  reader(const uint8_t* p, size_t n) : rest_{p, n} {}
  explicit reader(span s) : rest_(s) {}
  bool empty() const { return rest_.n == 0; }
  // True when the next element has this tag (nothing is consumed).
  bool peek(uint8_t tag) const { return rest_.n && rest_.p[0] == tag; }
  // The next element, whatever its tag: its tag, content and whole encoding.
  bool any(uint8_t& tag, span& content, span* whole = nullptr);
  // The next element when its tag is `tag`.
  bool next(uint8_t tag, span& content, span* whole = nullptr);
  bool enter(uint8_t tag, reader& inner, span* whole = nullptr);
  // A non-negative INTEGER below 2^31.
  bool small_integer(unsigned& value);
  // What is left to read.
  span rest() const { return rest_; }

 private:
  span rest_;
};

// The element that opens `p` as one whole value: false when bytes follow it or it is malformed.
bool whole_element(const uint8_t* p, size_t n, uint8_t tag, span& content);

}  // namespace der
}  // namespace tavi_saf
