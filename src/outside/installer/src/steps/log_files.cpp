// Root's log files: every name root's services and programs log to in the machine's folders is
// made here, root's (0644), before any user's program runs. The folders are root's alone, so no
// other user can make a name there; a file an older installation left open to others, or another
// user's, is replaced.
#include "installer/installer.h"

namespace tavi {
namespace installer {

bool install_log_files(context& ctx) {
  const layout& p = ctx.paths();
  // The services' own logs, the logs of the libraries they load and those of the programs the
  // device-watch starts for a console user that is root.
  const char* const in_log_folder[] = {"tavi_client_service.log", "tavi_api_adapter_svc.log", "tavi_api_adapter.log",
                                       "tavi_common.log", "tavi_certmgr.log"};
  const char* const in_data_folder[] = {"tavi_sof_client.log", "tavi_skf_csp.log", "tavi_reg_certs.log",
                                        "tavi_ft_command_sm2.log"};
  bool ok = true;
  for (const char* name : in_log_folder) ok = ok && ctx.keep_file(p.data + "/log/" + name, "", 0644);
  for (const char* name : in_data_folder) ok = ok && ctx.keep_file(p.data + "/" + name, "", 0644);
  // The crypto wrapper's log, at the root of the machine's drive.
  return ok && ctx.folder(p.root + "/drive_c", 0755) && ctx.keep_file(p.root + "/drive_c/tavi_openssl_api.log", "", 0644);
}

}  // namespace installer
}  // namespace tavi
