// The SOF library's check for signed attributes in a signed message a caller hands it: any bytes
// are refused or walked within their length.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sof_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> msg(data, data + size);  // exactly the input, so reads past it are caught
  bool present = false;
  sof::signed_attributes_present(msg.data(), uint32_t(msg.size()), &present);
  return 0;
}
