// The device record's certificate-list reader over any block.
#include <cstddef>
#include <cstdint>

#include "bean/Device.h"
#include "velora/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Device d;
  try {
    d.LoadCerts(data, uint32_t(size));
  } catch (const velora::exception&) {
    // Bytes that are not a certificate: the reader stops there.
  }
  return 0;
}
