// Drives devprobe's reply reassembly with reports made from the input: the first two bytes choose
// the buffer and the caller's capacity, then every 65 bytes are one report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hidframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t buffer = (data[0] & 1) ? 4096 : 3000;
  size_t capacity = size_t(data[1]) * 32 + 1;
  devprobe::reply_assembler as(buffer, capacity);
  data += 2, size -= 2;
  while (size > 0) {
    size_t n = size < 65 ? size : 65;
    std::vector<uint8_t> report(data, data + n);  // exact size, so a read past it is caught
    auto s = as.feed(report.data(), report.size());
    data += n, size -= n;
    if (s == devprobe::reply_assembler::refused) return 0;
    if (s == devprobe::reply_assembler::done) {
      if (as.length() > capacity || as.length() > buffer) __builtin_trap();
      std::vector<uint8_t> reply(as.length());
      std::memcpy(reply.data(), as.data(), as.length());
      return 0;
    }
  }
  return 0;
}
