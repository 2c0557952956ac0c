// Self-registration: both provider names, with the image "tavi_cng.dll" and three interfaces,
// each function at the bottom of the local default context's priority list.
#include <cstdio>

#include "cng_module.h"
#include "velora/xlog.h"

namespace tavi_cng {
namespace {

// The module's interfaces, in registration order. `decides`: whether a failed removal of the
// provider from the function makes the unregistration fail (the key storage one is only printed).
struct interface_row {
  ULONG id;
  const char* label;
  const wchar_t* function;
  bool decides;
};
const interface_row kInterfaces[] = {
    {BCRYPT_HASH_INTERFACE, "BCRYPT_HASH_INTERFACE", L"SM3", true},
    {BCRYPT_CIPHER_INTERFACE, "BCRYPT_CIPHER_INTERFACE", L"SM4", true},
    {NCRYPT_KEY_STORAGE_INTERFACE, "NCRYPT_KEY_STORAGE_INTERFACE", L"KEY_STORAGE", false},
};
constexpr size_t kInterfaceCount = sizeof kInterfaces / sizeof kInterfaces[0];

bool failed(NTSTATUS st) { return st < 0; }

bool register_provider(const wchar_t* name) {
  // The registration record; the registry copies what it needs, so locals serve.
  PWSTR functions[kInterfaceCount];
  CRYPT_INTERFACE_REG interfaces[kInterfaceCount];
  PCRYPT_INTERFACE_REG interface_list[kInterfaceCount];
  for (size_t i = 0; i < kInterfaceCount; ++i) {
    functions[i] = const_cast<PWSTR>(kInterfaces[i].function);
    interfaces[i] = {kInterfaces[i].id, CRYPT_LOCAL, 1, &functions[i]};
    interface_list[i] = &interfaces[i];
  }
  CRYPT_IMAGE_REG image{const_cast<PWSTR>(kImageName), static_cast<ULONG>(kInterfaceCount), interface_list};
  CRYPT_PROVIDER_REG reg{0, nullptr, &image, nullptr};

  NTSTATUS st = BCryptRegisterProvider(name, CRYPT_OVERWRITE, &reg);
  if (failed(st)) {
    XLOG_ERROR("register_provider->BCryptRegisterProvider failed with error code 0x%08X\n", static_cast<unsigned>(st));
    return false;
  }
  for (const auto& row : kInterfaces) {
    st = BCryptAddContextFunction(CRYPT_LOCAL, nullptr, row.id, row.function, CRYPT_PRIORITY_BOTTOM);
    if (failed(st)) {
      XLOG_ERROR("register_provider->BCryptAddContextFunction [%s] failed with error code 0x%08X\n", row.label,
                 static_cast<unsigned>(st));
      return false;
    }
  }
  for (const auto& row : kInterfaces) {
    st = BCryptAddContextFunctionProvider(CRYPT_LOCAL, nullptr, row.id, row.function, name, CRYPT_PRIORITY_BOTTOM);
    if (failed(st)) {
      XLOG_ERROR("register_provider->BCryptAddContextFunctionProvider [%s] failed with error code 0x%08X\n", row.label,
                 static_cast<unsigned>(st));
      return false;
    }
  }
  return true;
}

// Every step runs; the functions added to the default context stay.
bool unregister_provider(const wchar_t* name) {
  bool ok = true;
  for (const auto& row : kInterfaces) {
    const NTSTATUS st = BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr, row.id, row.function, name);
    if (!failed(st)) continue;
    if (row.decides) {
      XLOG_ERROR("unregister_provider->BCryptRemoveContextFunctionProvider [%s] failed with error code 0x%08X\n",
                 row.label, static_cast<unsigned>(st));
      ok = false;
    } else {
      std::printf("BCryptRemoveContextFunctionProvider [%s] failed with error code 0x%08x\n", row.label,
                  static_cast<unsigned>(st));
      std::fflush(stdout);
    }
  }
  const NTSTATUS st = BCryptUnregisterProvider(name);
  if (failed(st)) {
    XLOG_ERROR("unregister_provider->BCryptUnregisterProvider failed with error code 0x%08X\n",
               static_cast<unsigned>(st));
    ok = false;
  }
  return ok;
}

}  // namespace
}  // namespace tavi_cng

// Both names are always attempted, the mobile twin first.
TAVI_CNG_EXPORT HRESULT DllRegisterServer() {
  const bool mobile = tavi_cng::register_provider(tavi_cng::kProviderNames[0]);
  const bool main = tavi_cng::register_provider(tavi_cng::kProviderNames[1]);
  return mobile && main ? S_OK : E_FAIL;
}

TAVI_CNG_EXPORT HRESULT DllUnregisterServer() {
  const bool mobile = tavi_cng::unregister_provider(tavi_cng::kProviderNames[0]);
  const bool main = tavi_cng::unregister_provider(tavi_cng::kProviderNames[1]);
  return mobile && main ? S_OK : E_FAIL;
}
