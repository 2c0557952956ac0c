// Drives the provider core's key-blob import over arbitrary blobs (and their public-key exports
// back) with a context whose exchange pair is 1,024 bits; no key is present, so a SIMPLEBLOB that
// passes its length check ends at the device.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "realcsp/devkeyfull.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("WINPORT_HIDRAW", "0", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CSP_ProvContext ctx;
  ctx.container.dwFlags = CSP_EXCH_PAIR;
  ctx.container.exch.bits = 1024;
  const std::vector<uint8_t> blob(data, data + size);
  HCRYPTKEY key = 0;
  if (!DevKeyFullCPImportKey(reinterpret_cast<HCRYPTPROV>(&ctx), blob.data(), DWORD(blob.size()), 0, 0, &key))
    return 0;
  std::vector<uint8_t> out(4096 + 20);
  DWORD n = DWORD(out.size());
  if (DevKeyFullCPExportKey(reinterpret_cast<HCRYPTPROV>(&ctx), key, 0, PUBLICKEYBLOB, 0, out.data(), &n) &&
      (n > out.size() || n > size))
    std::abort();
  DevKeyFullCPDestroyKey(reinterpret_cast<HCRYPTPROV>(&ctx), key);
  return 0;
}
