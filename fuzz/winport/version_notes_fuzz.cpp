// Program and library files of any content asked for their version (the note our build links in):
// the version block is found or the file refused, and the block fits the size announced.
#include <cstdint>
#include <cstdio>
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
  if (FILE* f = std::fopen(native.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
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
  return 0;
}
