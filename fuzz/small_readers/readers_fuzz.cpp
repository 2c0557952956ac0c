// Small readers of text another user or program hands over, one per value of the first byte:
// command lines of programs and services (split into words, and the device-watch service's
// switches), "key=value" lists of certificate subjects (narrow and wide), and the SOF user list
// the key test tool reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "KeyCheck.h"
#include "device_watch/service.h"
#include "velora/xstring.h"
#include "winport/process.h"

namespace {

// UTF-16 units, two bytes each (little-endian), as a wide text.
std::wstring units(const uint8_t* data, size_t size) {
  std::wstring out;
  for (size_t i = 0; i + 1 < size; i += 2) out.push_back(wchar_t(data[i] | data[i + 1] << 8));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const uint8_t* p = data + 1;
  const size_t n = size - 1;
  const std::string text(reinterpret_cast<const char*>(p), n);
  switch (data[0] % 5) {
    case 0: {
      const std::wstring line = units(p, n);
      size_t total = 0;
      for (const std::wstring& w : winport::split_command_line(line)) total += w.size();
      if (total > line.size()) std::abort();
      break;
    }
    case 1:
      device_watch::parse_command_line(units(p, n));
      break;
    case 2: {
      std::unordered_map<std::string, std::string> items;
      for (const char* delimiters : {",;:", ",", ";", "\n"}) xstr_parse_key_values(text, items, delimiters);
      break;
    }
    case 3: {
      std::unordered_map<std::wstring, std::wstring> items;
      xstr_parse_key_values_w(units(p, n), items, L",;:");
      break;
    }
    default: {
      std::vector<std::string> list;
      ParseSofUserList(text.c_str(), list);
      if (list.size() > 1) std::abort();
      break;
    }
  }
  return 0;
}
