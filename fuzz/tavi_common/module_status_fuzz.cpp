// A process's module status block as another process may have left it in shared memory: the
// input is the block's "used" count (4 bytes, little-endian) and text, written into the mapping
// the library made, then read and rewritten by the library.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tavi_common.h"
#include "winport/mapping.h"
#include "winport/process.h"

namespace {

constexpr size_t kBlockSize = 10240;

unsigned char* the_block() {
  if (tvc_module_status_init(1) != 0) std::abort();
  char name[64];
  std::snprintf(name, sizeof name, "tvsm_mi_%u", static_cast<unsigned>(GetCurrentProcessId()));
  HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
  void* view = h ? MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
  if (!view) std::abort();
  return static_cast<unsigned char*>(view);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned char* block = the_block();
  if (size < 4 || size > kBlockSize - 4) return 0;
  std::memset(block + 8, 0, kBlockSize - 8);
  std::memcpy(block + 4, data, size);  // "used", then the text
  int value = 0;
  for (const char* name : {"skf", "csp", "a", ""}) tvc_module_status_get(name, &value);
  tvc_module_status_set("skf", 7);
  tvc_module_status_set("csp", -1);
  tvc_module_status_get("csp", &value);
  return 0;
}
