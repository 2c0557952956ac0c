// The stand-in's log, in the caller's own place, and where root's upload server listens.
#define NUBIT_LOG_TEMPLATE "{commonappdata}/TAVI/log/tavi_user_act.log"
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
  va_list ap;
  va_start(ap, format);
  xlog_vwrite(XLOG_LEVEL_ERR, line, "tavi_user_act", format, ap);
  va_end(ap);
}

std::string server_socket_path() { return winport::runtime_dir_of(winport::root()) + "/user_act"; }

bool server_listens() {
  const std::string path = server_socket_path();
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace ua_upload
