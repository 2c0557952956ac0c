// The installing user's product keys, which the programs open for writing without creating them.
#include "installer/installer.h"

namespace tavi {
namespace installer {

bool install_user_registry(context& ctx) {
  return ctx.key(HKEY_CURRENT_USER, std::string(kProductKey) + "\\SysSetup") &&
         ctx.key(HKEY_CURRENT_USER, std::string(kProductKey) + "\\VersionControl");
}

}  // namespace installer
}  // namespace tavi
