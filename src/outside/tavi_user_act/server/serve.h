// Root's upload server of the stand-in (tavi_user_act_server).
#pragma once
#include <atomic>

namespace ua_upload {

// Listens on server_socket_path() and serves until `stop` is set or the runtime folder goes; the
// program's exit code. Returns at once (0) when another server serves the machine root.
int serve(const std::atomic<bool>& stop);

}  // namespace ua_upload
