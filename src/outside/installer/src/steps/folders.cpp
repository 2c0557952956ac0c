// The product folders: the installation root with the product and middleware folders, and the
// data folders under the common application-data folder.
#include "installer/installer.h"

namespace tavi {
namespace installer {

bool install_folders(context& ctx) {
  const layout& p = ctx.paths();
  // Programs are installed by the administrator and only read by users.
  bool ok = ctx.folder(p.install_root, 0755) && ctx.folder(p.product, 0755) && ctx.folder(p.middleware, 0755);
  // Root's settings and logs: only root makes names here. Another user's programs keep what they
  // write at these paths in their own place (winport::open_place), as in Windows' virtual store.
  ok = ok && ctx.folder(p.data, 0755) && ctx.folder(p.data + "/config", 0755) && ctx.folder(p.data + "/log", 0755);
  // Root's temporary folder; every other user's is in its profile.
  ok = ok && ctx.folder(p.root + "/Temp", 0755);
  // The user-action folder itself is root's: only its record and upload folders are shared.
  ok = ok && ctx.folder(p.common_data + "/Tuaa", 0755) && ctx.folder(p.common_data + "/Tuaa/acts", 01777) &&
       ctx.folder(p.common_data + "/Tuaa/uploaded", 01777);
  // The neighbours whose installation folders the registry names.
  ok = ok && ctx.folder(p.program_files + "/CertoraUpdateService", 0755) && ctx.folder(p.program_files + "/Quelby", 0755);
  return ok;
}

}  // namespace installer
}  // namespace tavi
