// The user-action log: the poster with the upload library in the middleware folder (tavi_ua
// starts InstallDir + "tavi_ua_post.exe"), and the shared files of the record library and the
// poster, which the programs of every user and the services add to.
#include "installer/installer.h"
#include "winport/fs.h"

namespace tavi {
namespace installer {

bool install_user_action(context& ctx) {
  const layout& p = ctx.paths();
  const std::string tuaa = p.common_data + "/Tuaa";
  // Made by the folder's owner and writable by all, like a file under a Windows folder that
  // grants its users modify rights; a file another user made could not be opened for adding. The
  // upload files and the log are made here too, before any user's program could make them first;
  // root's posts move record files aside into "posting", which only root writes. The upload
// stand-in's log is root's; tavi_ua logs into LocalLow/TAVI of its caller's own profile (root's
// made here, another user's own 0700 profile by its first line).
  return ctx.copy(built_bin_dir() + "/tavi_ua_post", p.middleware + "/tavi_ua_post", 0755) &&
         ctx.copy(built_lib_dir() + "/libtavi_user_act.so", p.middleware + "/libtavi_user_act.so", 0755) &&
         ctx.keep_file(tuaa + "/acts/clients.txt", "", 0666) &&
         ctx.keep_file(tuaa + "/acts/actions_v2.txt", "", 0666) &&
         ctx.keep_file(tuaa + "/tavi_user_act.ini", "[main]\r\nlast_delay=0\r\n", 0666) &&
         ctx.keep_file(tuaa + "/uploaded/actions.txt", "", 0666) &&
         ctx.keep_file(tuaa + "/uploaded/calls.txt", "", 0666) && ctx.folder(tuaa + "/posting", 0700) &&
         ctx.keep_file(p.data + "/log/tavi_user_act.log", "", 0644) &&
         ctx.folder(winport::special_folder(CSIDL_LOCAL_APPDATA) + "Low/TAVI", 0700);
}

}  // namespace installer
}  // namespace tavi
