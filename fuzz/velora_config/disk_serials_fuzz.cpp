// The disk-serial answer of the machine-identity query, of any content: the serials taken are
// pieces of the answer, each at most 127 bytes, joined by '|'.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "velora/xsystem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  std::string out;
  if (xsys_parse_disk_serials(answer, out) != 0) {
    if (!out.empty()) std::abort();
    return 0;
  }
  size_t start = 0;
  while (start <= out.size()) {
    size_t end = out.find('|', start);
    if (end == std::string::npos) end = out.size();
    if (end - start > 127) std::abort();
    start = end + 1;
  }
  return 0;
}
