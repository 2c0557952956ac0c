// The key settings file of any content: the [transport] section's "Name = HEX" lines, and every
// value as the readers take it (an exact count of hexadecimal digits or nothing).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "keywire/cmdmac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz_support::temp_folder() + "/keys.ini";
  fuzz_support::write_file(path, data, size);
  for (const auto& [name, value] : keywire::read_ini_section(path, "transport")) {
    if (name.size() + value.size() > size) std::abort();
    for (size_t n : {size_t(8), size_t(16), value.size() / 2}) {
      uint8_t out[256 + 1];
      if (n > 256) continue;
      std::memset(out, 0xA5, sizeof out);
      const bool ok = keywire::parse_hex(value, out, n);
      if (out[n] != 0xA5 || (ok && value.size() != 2 * n)) std::abort();
      if (!ok)
        for (size_t i = 0; i < n; ++i)
          if (out[i] != 0xA5) std::abort();
    }
  }
  return 0;
}
