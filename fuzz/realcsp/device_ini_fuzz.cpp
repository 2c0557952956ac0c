// Drives the reader of tavi_device.ini with any text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "realcsp/device_ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<realcsp::device_entry> table;
  realcsp::parse_device_table(std::string(reinterpret_cast<const char*>(data), size), table);
  return 0;
}
