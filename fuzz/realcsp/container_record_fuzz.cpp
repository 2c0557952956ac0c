// Drives the provider core's readers of bytes from the key and from callers: the stored container
// record (its form must come back unchanged when it reads) and the certificate length header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "realcsp/provider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CSP_ContainerInfo record;
  if (CSP_UnpackContainer(data, uint32_t(size), &record) == 0) {
    uint8_t again[64 + CSP_MAX_CONTAINER_NAME];
    const uint32_t n = CSP_PackContainer(&record, again);
    if (n > size || std::memcmp(again, data, n) != 0) std::abort();
  }
  // The length header is read from at most its first six bytes.
  std::vector<uint8_t> head(data, data + size);
  head.resize(size < 6 ? 6 : size, 0);
  uint32_t total = 0;
  if (CSP_DerLength(head.data(), CSP_MAX_CERTIFICATE, &total) == 0 && (total < 2 || total > CSP_MAX_CERTIFICATE))
    std::abort();
  return 0;
}
