// The stand-in's log, in the caller's own place, and where root's upload server listens.
#define NUBIT_LOG_TEMPLATE "{commonappdata}/TAVI/log/tavi_user_act.log"
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "nubit/basic.h"
#include "upload.h"
#include "winport/fs.h"
#include "winport/text.h"

namespace ua_upload {

void log_line(int line, const char* format, ...) {
  static std::once_flag placed;
  std::call_once(placed, [] {
    // Root's log is the installer's; another user writes its own copy below its profile, whose
    // folders its first line makes.
    char path[XLOG_PATH_SIZE] = {};
    if (xstr_get_real_path(NUBIT_LOG_TEMPLATE, path, sizeof path) != 0) return;
    const std::string native = winport::path_from_acp(path);
    const std::string own = winport::make_own_place(native);
    const std::string acp = winport::wide_to_acp(winport::utf8_to_wide(own));
    if (!own.empty() && acp.size() < sizeof nubit_log_path) std::memcpy(nubit_log_path, acp.c_str(), acp.size() + 1);
  });
  FILE* f = xlog_open_line(XLOG_LEVEL_ERR, line, "tavi_user_act");
  if (!f) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(f, format, ap);
  va_end(ap);
  std::fclose(f);
}

std::string server_socket_path() { return winport::runtime_dir_of(winport::root()) + "/user_act"; }

}  // namespace ua_upload
