// The user-action log: the poster with the upload library in the middleware folder (tavi_ua
// starts InstallDir + "tavi_ua_post.exe"), root's upload server registered as a service that
// starts at boot, and root's own files of the record library, the poster and the upload store.
// Another user's records, settings and logs lie in its own copies below its profile, which its
// programs make: it writes nothing here.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "installer/installer.h"
#include "winport/fs.h"
#include "winport/service.h"

namespace tavi {
namespace installer {

namespace {

constexpr const wchar_t* kServerService = L"TaviUserAct";
constexpr const char* kServerKey = "SYSTEM\\CurrentControlSet\\Services\\TaviUserAct";

// A folder of root's with exactly `mode`. One that is not (an older layout's, shared with every
// user) is moved aside whole, with whatever other users put in it, and made anew: a folder or file
// other users could once open is replaced, never narrowed.
bool root_folder(context& ctx, const std::string& path, unsigned mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 &&
      !(S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == mode)) {
    const std::string aside = path + ".moved-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(::getpid());
    if (::rename(path.c_str(), aside.c_str()) != 0) return ctx.fail("cannot move aside " + path);
  }
  return ctx.folder(path, mode);
}

// A file of root's with exactly `mode`, kept when it is one (root's programs add to it); anything
// else at the name is replaced by a new file.
bool root_file(context& ctx, const std::string& path, const std::string& bytes, unsigned mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777) == mode) {
    ctx.made().files.push_back(path);
    return true;
  }
  return ctx.file(path, bytes, mode);
}

}  // namespace

bool install_user_action(context& ctx) {
  const layout& p = ctx.paths();
  const std::string tuaa = p.common_data + "/Tuaa";
  const std::string server = p.middleware + "/tavi_user_act_server";
  // Root's records and the upload store lie in folders no other user enters, so no one else can
  // open (and lock) a file there; the settings file beside them is root's poster's. The upload
  // stand-in's log (root's posts and the server write it) is made here before any user could make
  // the name in the shared log folder; tavi_ua logs into LocalLow/TAVI of its caller's own profile
  // (root's made here).
  return ctx.copy(built_bin_dir() + "/tavi_ua_post", p.middleware + "/tavi_ua_post", 0755) &&
         ctx.copy(built_lib_dir() + "/libtavi_user_act.so", p.middleware + "/libtavi_user_act.so", 0755) &&
         ctx.copy(built_bin_dir() + "/tavi_user_act_server", server, 0755) && root_folder(ctx, tuaa, 0755) &&
         root_folder(ctx, tuaa + "/acts", 0700) && root_folder(ctx, tuaa + "/uploaded", 0700) &&
         root_file(ctx, tuaa + "/acts/clients.txt", "", 0644) &&
         root_file(ctx, tuaa + "/acts/actions_v2.txt", "", 0644) &&
         root_file(ctx, tuaa + "/tavi_user_act.ini", "[main]\r\nlast_delay=0\r\n", 0644) &&
         root_file(ctx, tuaa + "/uploaded/actions.txt", "", 0644) &&
         root_file(ctx, tuaa + "/uploaded/calls.txt", "", 0644) &&
         root_file(ctx, p.data + "/log/tavi_user_act.log", "", 0644) &&
         ctx.folder(winport::special_folder(CSIDL_LOCAL_APPDATA) + "Low/TAVI", 0700) &&
         register_service(ctx, kServerService, kServerKey, server, SERVICE_AUTO_START);
}

}  // namespace installer
}  // namespace tavi
