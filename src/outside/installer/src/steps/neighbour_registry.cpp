// Machine values of the products installed beside the suite.
#include "installer/installer.h"

namespace tavi {
namespace installer {

bool install_neighbour_registry(context& ctx) {
  const layout& p = ctx.paths();
  return ctx.set_string(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tuaa", "ActionSwitch", ctx.opt().action_switch) &&
         ctx.set_string(HKEY_LOCAL_MACHINE, "SOFTWARE\\CertoraUpdateService", "InstallDir",
                        p.program_files + "/CertoraUpdateService/") &&
         ctx.set_string(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quelby", "InstallDir", p.program_files + "/Quelby/");
}

}  // namespace installer
}  // namespace tavi
