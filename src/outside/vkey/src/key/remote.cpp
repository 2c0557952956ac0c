#include "remote.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "winport/device.h"

namespace vkey::detail {

bool out_of_reach(const std::string& id) {
  if (!valid_id(id)) return false;
  const std::string file = keys_dir() + "/" + id + "/key.db";
  return ::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM);
}

std::unique_ptr<link> link::open(const std::string& id, uint64_t gen) {
  // The store's folder says whose key it is (its parent is readable by all): only a server of
  // that user is believed.
  struct stat st;
  if (!valid_id(id) || ::lstat((keys_dir() + "/" + id).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  for (const auto& e : winport::hub_list()) {
    if (e.id != id || (gen != 0 && e.generation != gen)) continue;
    const int fd = winport::hub_key_connect(e, wire::socket_name, SOCK_STREAM);
    if (fd < 0) continue;
    ucred cr{};
    socklen_t len = sizeof cr;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0 && cr.uid == st.st_uid)
      return std::make_unique<link>(fd);
    ::close(fd);
  }
  return nullptr;
}

link::~link() {
  if (fd_ >= 0) ::close(fd_);
}

void link::cut() {
  std::lock_guard<std::mutex> g(lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool link::exchange(bytes& request, bytes& answer) {
  std::lock_guard<std::mutex> g(lock_);
  if (fd_ < 0) {
    wire::wipe(request);
    return false;
  }
  return wire::send_message(fd_, request) && wire::recv_message(fd_, answer);
}

int remote_load(const std::string& id, key_info& out) {
  auto l = link::open(id, 0);
  if (!l) return no_such_key;
  return l->call<wire::op_load>(out) == k_ok ? ok : no_such_key;
}

}  // namespace vkey::detail
