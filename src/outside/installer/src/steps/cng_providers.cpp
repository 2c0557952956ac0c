// CNG providers: the suite's module is copied into the system folder, where the CNG router finds
// its registered image "tavi_cng.dll", and registers itself as the real installer has it do. The
// key storage provider's PIN dialog program goes beside it when it was built.
#include <dlfcn.h>
#include <unistd.h>

#include "installer/installer.h"
#include "winport/cng.h"
#include "winport/error.h"
#include "winport/fs.h"

namespace tavi {
namespace installer {

bool install_cng_providers(context& ctx) {
  const std::string image = winport::special_folder(CSIDL_SYSTEM) + "/libtavi_cng.so";
  if (!ctx.copy(built_lib_dir() + "/libtavi_cng.so", image, 0755)) return false;
  const std::string dialog = built_bin_dir() + "/tavi_cng_pin";
  if (::access(dialog.c_str(), X_OK) == 0 &&
      !ctx.copy(dialog, winport::special_folder(CSIDL_SYSTEM) + "/tavi_cng_pin", 0755))
    return false;
  // The module stays loaded: CNG calls later in this process use the same image.
  void* dl = ::dlopen(image.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) return ctx.fail("cannot load " + image);
  auto register_server = reinterpret_cast<HRESULT (*)()>(::dlsym(dl, "DllRegisterServer"));
  if (!register_server) return ctx.fail("DllRegisterServer missing in " + image);
  const HRESULT hr = register_server();
  if (hr != S_OK) return ctx.fail("tavi_cng DllRegisterServer " + std::to_string(hr));
  // What the module registered, for the listing.
  for (const char* name : {"TAVI USB Key RSA Full Cryptographic Provider For Mobile v1.0",
                           "TAVI USB Key RSA Full Cryptographic Provider v1.0"})
    ctx.made().registry.push_back(
        {HKEY_LOCAL_MACHINE, std::string(winport::kCngProvidersKey) + "\\" + name + "\\UM", "Image"});
  return true;
}

}  // namespace installer
}  // namespace tavi
