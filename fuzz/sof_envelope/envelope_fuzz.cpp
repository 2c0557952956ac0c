// The SOF library's envelope version probe over caller bytes: it reads only inside them and
// answers a version byte or the unreadable code with the step that stopped it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "envelope_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sof::EnvelopeProbeFailure failure;
  int v = sof::envelope_version(data, uint32_t(size), &failure);
  if (v == sof::kEnvelopeUnreadable) {
    if (!failure.step || (failure.tag != 0x30 && failure.tag != 0x06 && failure.tag != 0xA0 && failure.tag != 0x02))
      __builtin_trap();
  } else if (v < 0 || v > 255) {
    __builtin_trap();
  }
  return 0;
}
