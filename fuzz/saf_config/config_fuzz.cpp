// The SAF configuration file's reader over any bytes.
#include <cstddef>
#include <cstdint>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavi_saf::config cfg;
  if (tavi_saf::parse_config(reinterpret_cast<const char*>(data), size, cfg) &&
      (cfg.device_libs.size() > 128 || cfg.roots.size() > 16 || cfg.cas.size() > 16))
    __builtin_trap();
  return 0;
}
