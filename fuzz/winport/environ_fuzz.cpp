// Environment blocks of other processes (/proc/<pid>/environ, written by whoever runs them):
// the first line is the variable asked for, the rest the block. A value found is the text after
// "name=" up to the end of its entry.
#include <cstdint>
#include <cstdlib>
#include <string>

// The reader is file-local: the toolhelp source is built into this fuzzer.
#include "../../src/platform/winport/src/process/toolhelp.cpp"  // NOLINT(bugprone-suspicious-include)

// The process table is the runtime library's own; the reader never reaches it.
namespace winport {
std::shared_ptr<proc_record> record_of(HANDLE, DWORD) { return nullptr; }
bool process_owner(pid_t, uid_t&) { return false; }
}  // namespace winport

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t eol = in.find('\n');
  const std::string name = eol == std::string::npos ? "HOME" : in.substr(0, eol);
  const std::string block = eol == std::string::npos ? in : in.substr(eol + 1);
  std::string value = "\x01";
  if (!winport::env_block_var(block, name, value)) {
    if (value != "\x01") std::abort();
    return 0;
  }
  // Some whole entry of the block is "name=value".
  const std::string entry = name + "=" + value;
  size_t at = block.find(entry);
  while (at != std::string::npos && !((at == 0 || block[at - 1] == '\0') &&
                                      (at + entry.size() == block.size() || block[at + entry.size()] == '\0')))
    at = block.find(entry, at + 1);
  if (at == std::string::npos) std::abort();
  return 0;
}
