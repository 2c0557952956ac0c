// Program and library files of any content asked for their version (the notes our build links in:
// the four numbers and the module's strings): the version block is found or the file refused, the
// block fits the size announced and every value read from it lies inside it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "winport/fs.h"
#include "winport/text.h"
#include "winport/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::wstring path = [] {
    winport::set_root(fuzz_support::temp_folder());
    return winport::utf8_to_wide(fuzz_support::temp_folder() + "/module.so");
  }();
  const std::string native = winport::wide_to_utf8(path);
  fuzz_support::write_file(native, data, size);
  DWORD handle = 1;
  const DWORD n = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (handle != 0) std::abort();
  if (n == 0) return 0;
  std::vector<uint8_t> block(n);  // exact size, so a write past it is caught
  if (!GetFileVersionInfoW(path.c_str(), 0, n, block.data())) std::abort();
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &len) || len != sizeof *fixed ||
      reinterpret_cast<uint8_t*>(fixed) + len > block.data() + n)
    std::abort();
  // Every value answered lies inside the block: the translation (bytes) and the strings (characters).
  void* value = nullptr;
  if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &len) &&
      (static_cast<uint8_t*>(value) < block.data() || static_cast<uint8_t*>(value) + len > block.data() + n))
    std::abort();
  for (const wchar_t* name : {L"\\StringFileInfo\\080404b0\\FileVersion", L"\\StringFileInfo\\080404B0\\CompanyName",
                              L"\\StringFileInfo\\080404b0\\ProductName", L"\\StringFileInfo\\080404b0\\Other"}) {
    if (!VerQueryValueW(block.data(), name, &value, &len)) continue;
    const auto* text = static_cast<const uint8_t*>(value);
    if (len == 0 || text < block.data() || text + size_t(len) * sizeof(WCHAR) > block.data() + n ||
        reinterpret_cast<const WCHAR*>(text)[len - 1] != 0)
      std::abort();
  }
  return 0;
}
