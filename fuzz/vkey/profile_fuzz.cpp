// The profile loader over any text; file references point at a folder that does not exist.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vkey/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkey::profile p;
  std::string error;
  vkey::parse_profile(std::string(reinterpret_cast<const char*>(data), size), "/nonexistent-fuzz", p, error);
  return 0;
}
