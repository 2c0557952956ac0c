// Drives the information system's reply payload reading: any text must parse or be refused
// without a fault, and a refused text leaves the items as they were.
#include <cstddef>
#include <cstdint>
#include <string>

#include "InfoSystem/InfoSystemPayload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  InfoSystemPayload p;
  p.items["\x01"] = "\x01";
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!p.FromXml(text) && (p.items.size() != 1 || p.items["\x01"] != "\x01")) __builtin_trap();
  return 0;
}
