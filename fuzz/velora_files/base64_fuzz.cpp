// Base64 decoding of arbitrary text: the decoder never writes past the decode size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velora/xbase64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  uint8_t* out = nullptr;
  // `room` is what `xbase64_decode_alloc` returns for the buffer it allocates; a successful decode
  // must leave `len` below it.
  uint32_t room = xbase64_decode_alloc(text.c_str(), &out);
  uint32_t len = 0;
  if (xbase64_decode(text.c_str(), out, &len) && len >= room) std::abort();
  std::free(out);
  xbuffer target;
  if (xbase64_decode(text, target) && target.length() > target.capacity()) std::abort();
  // The round trip runs only when the first decode produced bytes; encoding `target` and decoding
  // it again must give back the same length and bytes.
  if (len) {
    xbuffer again = xbase64_decode(xbase64_encode(target));
    if (again.length() != target.length() || std::memcmp(again.data(), target.data(), len) != 0) std::abort();
  }
  return 0;
}
