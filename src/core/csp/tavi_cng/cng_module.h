// The tavi_cng module: its entry, log and exports. The module holds the CNG providers (the SM4
// cipher provider; "SM3" is registered for the hash interface but never served) and registers them
// in the CNG configuration when the installer calls DllRegisterServer.
#pragma once
#include "winport/cng.h"

#define TAVI_CNG_EXPORT extern "C" __attribute__((visibility("default")))

namespace tavi_cng {

// The provider names the module registers, the mobile twin first.
extern const wchar_t* const kProviderNames[2];
// The image name it registers under.
extern const wchar_t* const kImageName;

// The module's instance handle, kept by the entry.
HMODULE module_instance();

}  // namespace tavi_cng
