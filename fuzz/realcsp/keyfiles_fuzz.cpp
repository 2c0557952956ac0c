// The files on the key as the provider core reads them through the device library: the global
// file's counters and flags, container records, certificates and labels, and the card
// certificate rebuild from two labels. The key is a device library that serves the input's files
// (fake_dal.cpp: 8 bytes of the global file, then class, number, 2-byte length and bytes).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "realcsp/keyfiles.h"
#include "realcsp/keylib.h"
#include "winport/fs.h"
#include "winport/module.h"
#include "winport/registry.h"

namespace {

using load_fn = void (*)(const uint8_t*, size_t);

// The mobile key's device table names the fuzzer's device library.
load_fn prepare() {
  const std::string folder = fuzz_support::temp_folder() + "/install";
  winport::make_dirs(folder);
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quelby", 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                      nullptr, &key, nullptr) != ERROR_SUCCESS ||
      RegSetValueExA(key, "InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                     DWORD(folder.size() + 1)) != ERROR_SUCCESS)
    std::abort();
  RegCloseKey(key);
  const std::string ini = "[Support Device]\r\nMobile=1\r\n\r\n[Mobile]\r\nDevice Type=12\r\nDevice Library=" +
                          std::string(TAVI_FUZZ_DAL) + "\r\n";
  fuzz_support::write_file(folder + "/tavi_device.ini", ini.data(), ini.size());
  CSP_SetMobileMode(1);
  HMODULE dal = LoadLibraryA(TAVI_FUZZ_DAL);  // held for the process: the core's reloads keep its files
  auto load = dal ? reinterpret_cast<load_fn>(reinterpret_cast<void*>(GetProcAddress(dal, "fuzz_dal_load"))) : nullptr;
  if (!load) std::abort();
  return load;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const load_fn load = prepare();
  if (size > 0x20000) return 0;
  load(data, size);
  uint32_t n = 0, flag = 0, count = 0;
  TAVIIC_GetContainerNum(&n);
  TAVIIC_GetLabelCount(&count);
  TAVIIC_IsThereNewTaviKey(&flag, &count);
  for (uint32_t id = 0; id < 3; ++id) {
    for (uint32_t room : {0u, 16u, 4096u}) {
      std::vector<uint8_t> buffer(room);  // exact size, so a write past it is caught
      uint32_t length = room;
      if (TAVIIC_ReadContainerInfo(id, room ? buffer.data() : nullptr, &length) == 0 && length > room) std::abort();
      length = room;
      if (TAVIIC_ReadCertificate(id, room ? buffer.data() : nullptr, &length) == 0 && length > room) std::abort();
      std::vector<char> text(255);
      uint32_t text_length = 0, kind = 0, access = 0;
      length = room;
      if (TAVIIC_GetNextLabel(id, text.data(), &text_length, &kind, &access, room ? buffer.data() : nullptr,
                              &length) == 0 &&
          (length > room || text_length > text.size()))
        std::abort();
    }
    for (int mode : {0, 1}) {
      std::vector<uint8_t> out(8192);
      uint32_t length = uint32_t(out.size());
      if (Do_Card_ReBuildCert(mode, id, id + 1, out.data(), &length) == 0 && length > out.size()) std::abort();
    }
  }
  return 0;
}
