// The installed version files: the client's {commonappdata}\<MainSoftName>\softinfo\softinfo.dat,
// and the middleware's {commonappdata}\TaviMiddleware\softinfo\softinfo.dat, which the library's
// product information falls back to when the client-information file is missing.
#include "installer/installer.h"
#include "winport/text.h"

namespace tavi {
namespace installer {

namespace {

// The programs read it as narrow text in the ANSI code page.
bool softinfo(context& ctx, const std::string& folder, const std::string& name_utf8) {
  const std::string dir = ctx.paths().common_data + "/" + folder + "/softinfo";
  std::string text = "[softinfo]\r\nsoftVersion=" + ctx.opt().soft_version + "\r\nsoftName=" +
                     winport::utf8_to_acp(name_utf8) + "\r\n";
  return ctx.folder(ctx.paths().common_data + "/" + folder, 0755) && ctx.folder(dir, 0755) &&
         ctx.file(dir + "/softinfo.dat", text, 0644);
}

}  // namespace

bool install_soft_info(context& ctx) {
  return softinfo(ctx, ctx.opt().main_soft_name, ctx.opt().soft_name) &&
         softinfo(ctx, "TaviMiddleware", ctx.opt().middleware_name);
}

}  // namespace installer
}  // namespace tavi
