// Drives the update client's reply parser: any bytes of up to the reply buffer's size must parse
// or be refused without a fault.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Task/TaskTaviUpdateService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  std::vector<char> buffer(data, data + size);
  UsReply out;
  const int rv = TaskTaviUpdateService::ParseUsReply(buffer.data(), static_cast<int>(buffer.size()), out);
  if (rv != 0 && rv != -1) __builtin_trap();
  return 0;
}
