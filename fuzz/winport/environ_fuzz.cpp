// Environment blocks of other processes (/proc/<pid>/environ, written by whoever runs them):
// the first line is the variable asked for, the rest the block. A value found is the text after
// "name=" up to the end of its entry.
#include <cstdint>
#include <cstdlib>
#include <string>

// The reader is file-local: the toolhelp source is built into this fuzzer.
#include "../../src/platform/winport/src/process/toolhelp.cpp"  // NOLINT(bugprone-suspicious-include)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t eol = in.find('\n');
  const std::string name = eol == std::string::npos ? "HOME" : in.substr(0, eol);
  const std::string block = eol == std::string::npos ? in : in.substr(eol + 1);
  std::string value = "\x01";
  if (!winport::find_var(block, name, value)) {
    if (value != "\x01") std::abort();
    return 0;
  }
  const std::string entry = name + "=" + value;
  const size_t at = block.find(entry);
  if (at == std::string::npos || (at + entry.size() != block.size() && block[at + entry.size()] != '\0'))
    std::abort();
  return 0;
}
