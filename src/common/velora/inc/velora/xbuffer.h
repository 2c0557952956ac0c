// Growable byte buffer (data, capacity, length). Growth is exact: no spare room is reserved.
#pragma once
#include <cstdint>

namespace velora {

class xbuffer {
 public:
  xbuffer() = default;
  explicit xbuffer(uint32_t size);
  explicit xbuffer(const char* text);
  xbuffer(const xbuffer& other);
  xbuffer& operator=(const xbuffer& other);
  xbuffer(xbuffer&& other) noexcept;
  xbuffer& operator=(xbuffer&& other) noexcept;
  ~xbuffer();

  void assign(const void* bytes, uint32_t n);
  void assign(const char* text);
  void append(const void* bytes, uint32_t n);
  // The bytes in use as a terminated text; grows the area by one when it is full.
  const char* c_str();
  void set_length(uint32_t n);
  void clear();
  // Drops the contents and allocates exactly n bytes; empty (no data, capacity 0) when that fails.
  void alloc(uint32_t n);
  bool empty() const { return capacity_ == 0; }

  uint8_t* data() const { return data_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t length() const { return length_; }
  uint8_t* at(uint32_t i) const { return data_ + i; }

 private:
  uint8_t* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t length_ = 0;
};

xbuffer operator+(const xbuffer& a, const xbuffer& b);

}  // namespace velora

using velora::xbuffer;
