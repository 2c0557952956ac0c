// The SOF library's certificate walk over caller bytes: the public key it finds must lie inside
// the bytes given, and the algorithm decision must end in one of its codes.
#include <cstddef>
#include <cstdint>

#include "sof_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t len = uint32_t(size);
  const uint8_t* key = nullptr;
  uint32_t key_len = 0;
  if (sof::cert_public_key(data, len, &key, &key_len) == 0 &&
      (key < data || key + key_len > data + size || key_len > sof::kMaxPublicKey))
    __builtin_trap();
  uint32_t code = 99;
  int rc = sof::cert_key_algorithm(data, len, &code);
  if (rc == 0 && code != 0 && code != 10 && code != 40) __builtin_trap();
  if (rc != 0 && rc != sof::kCertMalformed && rc != sof::kKeyLengthUnknown) __builtin_trap();
  return 0;
}
