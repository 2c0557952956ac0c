// The user-action log: the poster with the upload library in the middleware folder (tavi_ua
// starts InstallDir + "tavi_ua_post.exe"), root's upload server registered as a service that
// starts at boot, and root's own files of the record library, the poster and the upload store.
// Another user's records, settings and logs lie in its own copies below its profile, which its
// programs make: it writes nothing here.
#include "installer/installer.h"
#include "winport/fs.h"
#include "winport/service.h"

namespace tavi {
namespace installer {

constexpr const wchar_t* kServerService = L"TaviUserAct";
constexpr const char* kServerKey = "SYSTEM\\CurrentControlSet\\Services\\TaviUserAct";

bool install_user_action(context& ctx) {
  const layout& p = ctx.paths();
  const std::string tuaa = p.common_data + "/Tuaa";
  const std::string server = p.middleware + "/tavi_user_act_server";
  // Root's records and the upload store lie in folders no other user enters, so no one else can
  // open (and lock) a file there; the settings file beside them is root's poster's. The upload
  // stand-in's log is among root's log files; tavi_ua logs into LocalLow/TAVI of its caller's own
  // profile (root's made here).
  return ctx.copy(built_bin_dir() + "/tavi_ua_post", p.middleware + "/tavi_ua_post", 0755) &&
         ctx.copy(built_lib_dir() + "/libtavi_user_act.so", p.middleware + "/libtavi_user_act.so", 0755) &&
         ctx.copy(built_bin_dir() + "/tavi_user_act_server", server, 0755) && ctx.folder(tuaa, 0755) &&
         ctx.folder(tuaa + "/acts", 0700) && ctx.folder(tuaa + "/uploaded", 0700) &&
         ctx.keep_file(tuaa + "/acts/clients.txt", "", 0644) &&
         ctx.keep_file(tuaa + "/acts/actions_v2.txt", "", 0644) &&
         ctx.keep_file(tuaa + "/tavi_user_act.ini", "[main]\r\nlast_delay=0\r\n", 0644) &&
         ctx.keep_file(tuaa + "/uploaded/actions.txt", "", 0644) &&
         ctx.keep_file(tuaa + "/uploaded/calls.txt", "", 0644) &&
         ctx.folder(winport::special_folder(CSIDL_LOCAL_APPDATA) + "Low/TAVI", 0700) &&
         register_service(ctx, kServerService, kServerKey, server, SERVICE_AUTO_START);
}

}  // namespace installer
}  // namespace tavi
