/*
 * A heap byte buffer allocated with malloc and freed with free. It tracks a capacity (bytes
 * allocated) and a length (bytes in use), and length never exceeds capacity. Copies duplicate the
 * whole allocated area, while moves hand the pointer over and leave the source empty. assign and
 * alloc replace the area, and append grows it to fit exactly. c_str writes a terminator past the
 * used bytes, growing the area by one byte when there is no spare room.
 */
#include "velora/xbuffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace velora {

// Only the capacity is set; length stays 0 until set_length or a write changes it.
xbuffer::xbuffer(uint32_t size) {
  if (size) {
    data_ = static_cast<uint8_t*>(std::malloc(size));
    capacity_ = size;
  }
}

xbuffer::xbuffer(const char* text) { assign(text); }

xbuffer::xbuffer(const xbuffer& o) : capacity_(o.capacity_), length_(o.length_) {
  if (o.capacity_) {
    data_ = static_cast<uint8_t*>(std::malloc(o.capacity_));
    std::memcpy(data_, o.data_, o.capacity_);
  }
}

xbuffer& xbuffer::operator=(const xbuffer& o) {
  if (this != &o) {
    // Builds the copy first and then moves it in, so the old area is freed only after the new one
    // exists.
    xbuffer copy(o);
    *this = std::move(copy);
  }
  return *this;
}

xbuffer::xbuffer(xbuffer&& o) noexcept : data_(o.data_), capacity_(o.capacity_), length_(o.length_) {
  o.data_ = nullptr;
  o.capacity_ = o.length_ = 0;
}

xbuffer& xbuffer::operator=(xbuffer&& o) noexcept {
  if (this != &o) {
    std::free(data_);
    data_ = o.data_;
    capacity_ = o.capacity_;
    length_ = o.length_;
    o.data_ = nullptr;
    o.capacity_ = o.length_ = 0;
  }
  return *this;
}

xbuffer::~xbuffer() { std::free(data_); }

void xbuffer::assign(const void* bytes, uint32_t n) {
  // A null source or a zero count leaves the buffer unchanged rather than emptying it.
  if (!bytes || n == 0) return;
  auto* area = static_cast<uint8_t*>(std::malloc(n));
  std::memcpy(area, bytes, n);
  std::free(data_);
  data_ = area;
  capacity_ = length_ = n;
}

void xbuffer::assign(const char* text) {
  // Unlike the byte overload, a null or empty text empties the buffer.
  std::free(data_);
  data_ = nullptr;
  capacity_ = length_ = 0;
  size_t n = text ? std::strlen(text) : 0;
  if (n) {
    data_ = static_cast<uint8_t*>(std::malloc(n));
    std::memcpy(data_, text, n);
  }
  capacity_ = length_ = static_cast<uint32_t>(n);
}

void xbuffer::append(const void* bytes, uint32_t n) {
  if (n == 0) return;
  // Spare capacity is used in place with no reallocation: with capacity 10 and length 4, six more
  // bytes fit exactly.
  if (capacity_ - length_ >= n) {
    std::memcpy(data_ + length_, bytes, n);
    length_ += n;
    return;
  }
  // Growth stays exact; a length past 32 bits, or an area that cannot be had, leaves the buffer as
  // it was. The area may move: bytes taken from the buffer itself are found again in the new one.
  if (n > UINT32_MAX - length_) return;
  const auto* from = static_cast<const uint8_t*>(bytes);
  const bool inside = data_ && from >= data_ && from < data_ + capacity_;
  // The offset is taken before realloc, because the old pointer is no longer valid once the area
  // moves.
  const size_t offset = inside ? static_cast<size_t>(from - data_) : 0;
  auto* area = static_cast<uint8_t*>(std::realloc(data_, static_cast<size_t>(length_) + n));
  if (!area) return;
  std::memcpy(area + length_, inside ? area + offset : from, n);
  data_ = area;
  capacity_ = length_ = length_ + n;
}

const char* xbuffer::c_str() {
  // When there is spare room, the terminator goes in place and length stays unchanged, so the zero
  // is not part of the content.
  if (length_ < capacity_) {
    data_[length_] = 0;
    return reinterpret_cast<const char*>(data_);
  }
  // When there is no spare room, the capacity grows by one byte to hold the terminator; an empty
  // buffer gets a one-byte area.
  auto* area = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity_) + 1));
  if (length_) std::memcpy(area, data_, length_);
  area[length_] = 0;
  std::free(data_);
  data_ = area;
  capacity_ += 1;
  return reinterpret_cast<const char*>(data_);
}

void xbuffer::set_length(uint32_t n) {
  // A length beyond capacity is ignored without any signal.
  if (n <= capacity_) length_ = n;
}

void xbuffer::clear() {
  std::free(data_);
  data_ = nullptr;
  capacity_ = length_ = 0;
}

void xbuffer::alloc(uint32_t n) {
  clear();
  if (n) {
    data_ = static_cast<uint8_t*>(std::malloc(n));
    if (data_) capacity_ = n;  // a failed allocation leaves an empty buffer, never a capacity without data
  }
}

xbuffer operator+(const xbuffer& a, const xbuffer& b) {
  // The result is sized to the sum of the lengths, and each part is copied only when non-empty,
  // which keeps memcpy away from the null data of empty buffers.
  xbuffer out(a.length() + b.length());
  if (a.length()) std::memcpy(out.data(), a.data(), a.length());
  if (b.length()) std::memcpy(out.data() + a.length(), b.data(), b.length());
  out.set_length(a.length() + b.length());
  return out;
}

}  // namespace velora
