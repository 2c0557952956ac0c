// The product folders: the installation root with the product and middleware folders, and the
// data folders under the common application-data folder.
#include "installer/installer.h"

namespace tavi {
namespace installer {

bool install_folders(context& ctx) {
  const layout& p = ctx.paths();
  // Programs are installed by the administrator and only read by users.
  bool ok = ctx.folder(p.install_root, 0755) && ctx.folder(p.product, 0755) && ctx.folder(p.middleware, 0755);
  // Services and the users' programs both write configuration and logs here: shared like a
  // temporary folder, so nobody removes another's files.
  ok = ok && ctx.folder(p.data, 0755) && ctx.folder(p.data + "/config", 01777) && ctx.folder(p.data + "/log", 01777);
  // The neighbours whose installation folders the registry names.
  ok = ok && ctx.folder(p.program_files + "/CertoraUpdateService", 0755) && ctx.folder(p.program_files + "/Quelby", 0755);
  return ok;
}

}  // namespace installer
}  // namespace tavi
