// /proc/<pid>/stat texts: the command name in them is chosen by the process, another user's
// too, and may hold ')', spaces and newlines. A name read is the text between the first '(' and the
// last ')'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "winport/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<winport::proc_stat> st = winport::parse_proc_stat(text);
  if (!st) return 0;
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      text.substr(open + 1, close - open - 1) != st->name)
    std::abort();
  return 0;
}
