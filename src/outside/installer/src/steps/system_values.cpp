// Values that Windows keeps from its own installation; set only where still missing.
#include <ctime>

#include "installer/installer.h"

namespace tavi {
namespace installer {

bool install_system_values(context& ctx) {
  return ctx.keep_dword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "InstallDate",
                        static_cast<DWORD>(::time(nullptr)));
}

}  // namespace installer
}  // namespace tavi
