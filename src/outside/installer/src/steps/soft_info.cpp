// The installed client's version file: {commonappdata}\<MainSoftName>\softinfo\softinfo.dat.
#include "installer/installer.h"
#include "winport/text.h"

namespace tavi {
namespace installer {

bool install_soft_info(context& ctx) {
  const std::string dir = ctx.paths().common_data + "/" + ctx.opt().main_soft_name + "/softinfo";
  // The programs read it as narrow text in the ANSI code page.
  std::string text = "[softinfo]\r\nsoftVersion=" + ctx.opt().soft_version + "\r\nsoftName=" +
                     winport::utf8_to_acp(ctx.opt().soft_name) + "\r\n";
  return ctx.folder(ctx.paths().common_data + "/" + ctx.opt().main_soft_name, 0755) && ctx.folder(dir, 0755) &&
         ctx.file(dir + "/softinfo.dat", text, 0644);
}

}  // namespace installer
}  // namespace tavi
