// The product's machine values under HKLM SOFTWARE\TAVI\trustPLX.
#include "installer/installer.h"

namespace tavi {
namespace installer {

bool install_product_registry(context& ctx) {
  const layout& p = ctx.paths();
  const std::string sys = std::string(kProductKey) + "\\SysSetup";
  const std::string versions = std::string(kProductKey) + "\\VersionControl";
  // Folder values end with a separator: readers append file names directly.
  return ctx.set_string(HKEY_LOCAL_MACHINE, kProductKey, "MainSoftName", ctx.opt().main_soft_name) &&
         ctx.set_binary(HKEY_LOCAL_MACHINE, sys, "Grant", std::string("\x01\x00\x00\x00", 4)) &&
         ctx.set_dword(HKEY_LOCAL_MACHINE, sys, "AutoRun", 1) &&
         ctx.set_dword(HKEY_LOCAL_MACHINE, sys, "AutoRegister", 1) &&
         ctx.set_string(HKEY_LOCAL_MACHINE, versions + "\\CertMGR", "InstallDir", p.product + "/") &&
         ctx.set_string(HKEY_LOCAL_MACHINE, versions + "\\TaviMiddleware", "InstallDir", p.middleware + "/");
}

}  // namespace installer
}  // namespace tavi
