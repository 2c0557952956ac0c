// The adapter service program's command line, as whoever starts the program writes it. The first
// byte picks the form: even, UTF-8 (the program's arguments, joined by blanks); odd, wide units of
// any value, four bytes each (little-endian).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "command_line.h"
#include "winport/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  const uint8_t* p = data + 1;
  const size_t n = size - 1;
  std::wstring line;
  if (data[0] % 2 == 0) {
    line = winport::utf8_to_wide(std::string(reinterpret_cast<const char*>(p), n));
  } else {
    for (size_t i = 0; i + 3 < n; i += 4)
      line.push_back(static_cast<wchar_t>(uint32_t(p[i]) | uint32_t(p[i + 1]) << 8 | uint32_t(p[i + 2]) << 16 |
                                          uint32_t(p[i + 3]) << 24));
  }
  const adapter_service::CommandLine parsed = adapter_service::parse_command_line(line);
  if (parsed.verb != adapter_service::Verb::kService) {
    if (!parsed.dependencies.empty()) std::abort();
    return 0;
  }
  // Names, each with its zero, come from the line after "-service"; one more zero ends the list.
  if (parsed.dependencies.empty() || parsed.dependencies.back() != L'\0' ||
      parsed.dependencies.size() > 2 * line.size())
    std::abort();
  return 0;
}
