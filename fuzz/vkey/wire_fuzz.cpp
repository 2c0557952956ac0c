// The key server's request decoder (what another user sends) and the client's answer decoder, over
// any bytes. The first byte picks the side; an answer's row number follows it (u16, little-endian).
// What decodes must encode back to the very bytes it came from.
#include <cstddef>
#include <cstdint>

#include "vkey/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  vkey::bytes again;
  const uint8_t* body = data + 1;
  size_t n = size - 1;
  if (data[0] % 2 == 0) {
    uint16_t number = 0;
    if (vkey::wire::decode_request(body, n, number, again) && again != vkey::bytes(body, body + n)) __builtin_trap();
    return 0;
  }
  if (n < 2) return 0;
  const uint16_t number = uint16_t(body[0] | body[1] << 8);
  if (vkey::wire::decode_answer(number, body + 2, n - 2, again) && again != vkey::bytes(body + 2, body + n))
    __builtin_trap();
  return 0;
}
