// The SAF stand-in's Base64 decoder over any text: one shot and in two chunks agree, and what
// decodes encodes and decodes back to itself.
#include <cstddef>
#include <cstdint>

#include "base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavi_saf;
  bytes whole;
  bool ok = b64_decode(data, size, whole);
  if (ok && whole.size() > size / 4 * 3 + 2) __builtin_trap();
  size_t cut = size ? data[0] % (size + 1) : 0;
  b64_decoder s;
  bytes chunked;
  bool ok2 = b64_decode_update(s, data, cut, chunked) && b64_decode_update(s, data + cut, size - cut, chunked) &&
             b64_decode_final(s, chunked);
  if (ok != ok2 || (ok && whole != chunked)) __builtin_trap();
  if (ok) {
    std::string text = b64_encode(whole.data(), whole.size());
    bytes again;
    if (!b64_decode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), again) || again != whole)
      __builtin_trap();
  }
  return 0;
}
