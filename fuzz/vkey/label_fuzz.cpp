// The label record decoder over any bytes (a device library may write any class-3 file).
#include <cstddef>
#include <cstdint>

#include "vkey/key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkey::label_record r;
  if (vkey::decode_label(data, size, r)) {
    // What decodes must fit in what it came from and encode back to its prefix.
    if (6 + r.text.size() + r.value.size() > size) __builtin_trap();
    vkey::bytes again = vkey::encode_label(r);
    for (size_t i = 0; i < again.size(); ++i)
      if (again[i] != data[i]) __builtin_trap();
  }
  return 0;
}
