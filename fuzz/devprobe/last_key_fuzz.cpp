// The key table entries that the driver service and the installers write to the machine's
// registry (one key per "Vid_xxxx&Pid_xxxx", any value types and sizes), as the last-key queries
// read them. The first line is the entry's key name; then each value is a name byte (which of the
// values the reader asks for), a type byte, a length byte and the data.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

// The readers are file-local: the source is built into this fuzzer.
#include "../../src/core/device/devprobe/src/LastKeyType.cpp"  // NOLINT(bugprone-suspicious-include)
#include "fuzz_support.h"
#include "winport/fs.h"
#include "winport/registry.h"

namespace {
const char* const kValues[] = {"Invalid", "DeviceName", "DeviceName0", "DeviceType", "DeviceType0", "TaviCSP",
                               "TaviCSP0", "Other"};
const DWORD kTypes[] = {REG_DWORD, REG_SZ, REG_BINARY, REG_EXPAND_SZ, REG_MULTI_SZ, REG_QWORD};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool rooted = [] {
    winport::set_root(fuzz_support::temp_folder());
    return true;
  }();
  (void)rooted;
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t eol = in.find('\n');
  std::string name = eol == std::string::npos ? "Vid_096e&Pid_0803" : in.substr(0, eol);
  name = name.c_str();  // a key name ends at its terminator
  unsigned vid = 0, pid = 0;
  if (devprobe::entry_ids(name.c_str(), &vid, &pid) && (vid > 0xFFFF || pid > 0xFFFF)) std::abort();

  const std::string table = std::string(devprobe::kTableRoot) + "\\Vid_096e&Pid_0803";
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, devprobe::kTableRoot);
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, table.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    std::abort();
  size_t at = eol == std::string::npos ? size : eol + 1;
  while (at + 3 <= size) {
    const char* value = kValues[data[at] % (sizeof kValues / sizeof kValues[0])];
    const DWORD type = kTypes[data[at + 1] % (sizeof kTypes / sizeof kTypes[0])];
    const size_t len = std::min<size_t>(data[at + 2] * 2u, size - at - 3);
    RegSetValueExA(key, value, 0, type, data + at + 3, DWORD(len));
    at += 3 + len;
  }
  RegCloseKey(key);
  DeviceRecord rec;
  std::memset(&rec, 0x5A, sizeof rec);
  rec.DeviceName[sizeof rec.DeviceName - 1] = 0;
  if (devprobe::read_entry("fuzz", "Vid_096e&Pid_0803", &rec) == 0 &&
      std::memchr(rec.DeviceName, 0, sizeof rec.DeviceName) == nullptr)
    std::abort();
  return 0;
}
