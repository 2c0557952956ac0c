// Registry values as the readers find them, whatever type and bytes the writer gave: the first
// byte picks the type, the rest is the value's data, read back by every reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "velora/xbuffer.h"
#include "velora/xregistry.h"
#include "winport/registry.h"

namespace {

const wchar_t kKey[] = L"SOFTWARE\\TAVI\\FuzzValues";
const DWORD kTypes[] = {REG_SZ, REG_BINARY, REG_DWORD, REG_EXPAND_SZ, REG_MULTI_SZ, REG_QWORD};

HKEY open_key() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    std::abort();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HKEY key = open_key();
  if (size < 1 || size > 4096) return 0;
  const DWORD type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  if (RegSetValueExW(key, L"v", 0, type, data + 1, DWORD(size - 1)) != ERROR_SUCCESS) return 0;

  char narrow[256];
  // Filling with 0x5A, a nonzero byte, means any zero found below must have been written by the
  // reader, so a reported success has to leave a terminator inside the 256 bytes.
  std::memset(narrow, 0x5A, sizeof narrow);
  if (xreg_query_string(HKEY_LOCAL_MACHINE, "SOFTWARE\\TAVI\\FuzzValues", "v", narrow) == xreg_ok &&
      !std::memchr(narrow, 0, sizeof narrow))
    std::abort();
  wchar_t wide[128];
  // Same rule for the wide reader: success must leave a zero within the 128 characters.
  if (xreg_query_string_w(kKey, L"v", wide) == xreg_ok && !std::wmemchr(wide, 0, 128)) std::abort();
  uint8_t bytes[64];
  // room starts at the buffer's full 64 bytes; the result goes unchecked, so only memory errors
  // count here.
  DWORD room = sizeof bytes;
  xreg_query_binary_w(HKEY_LOCAL_MACHINE, kKey, L"v", &room, bytes);

  std::string s;
  std::wstring w;
  DWORD number = 0;
  xbuffer b;
  // Exceptions from the readers are swallowed; a run fails only by abort or a memory error.
  try {
    velora::registry::query(HKEY_LOCAL_MACHINE, "SOFTWARE\\TAVI\\FuzzValues", "v", s);
  } catch (...) {
  }
  try {
    velora::registry::query(HKEY_LOCAL_MACHINE, kKey, L"v", w);
  } catch (...) {
  }
  try {
    velora::registry::query(HKEY_LOCAL_MACHINE, kKey, L"v", number);
  } catch (...) {
  }
  try {
    velora::registry::query(HKEY_LOCAL_MACHINE, kKey, L"v", b);
    // A binary read must give back exactly the size - 1 bytes written.
    if (b.length() != size - 1) std::abort();
  } catch (...) {
  }
  auto r = xregistry_create();
  // The object reader opens read-only and reuses s, w, number and b.
  if (r->open(kKey, KEY_READ, HKEY_LOCAL_MACHINE)) {
    r->query(L"v", w);
    r->query("v", s);
    r->query("v", number);
    r->query("v", b);
  }
  return 0;
}
