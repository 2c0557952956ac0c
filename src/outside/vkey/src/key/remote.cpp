#include "remote.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "winport/device.h"

namespace vkey::detail {

namespace {

bool send_all(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t s = ::send(fd, p, n, MSG_NOSIGNAL);
    if (s < 0 && errno == EINTR) continue;
    if (s <= 0) return false;
    p += s, n -= size_t(s);
  }
  return true;
}

bool recv_all(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r, n -= size_t(r);
  }
  return true;
}

}  // namespace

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
  bytes frame(4 + request.size());
  for (int i = 0; i < 4; ++i) frame[size_t(i)] = uint8_t(request.size() >> (8 * i));
  if (!request.empty()) std::copy(request.begin(), request.end(), frame.begin() + 4);
  wire::wipe(request);
  const bool sent = fd_ >= 0 && send_all(fd_, frame.data(), frame.size());
  wire::wipe(frame);
  uint8_t head[4];
  if (!sent || !recv_all(fd_, head, 4)) return false;
  const size_t n = size_t(head[0]) | size_t(head[1]) << 8 | size_t(head[2]) << 16 | size_t(head[3]) << 24;
  if (n > wire::max_message) return false;
  answer.resize(n);
  return recv_all(fd_, answer.data(), n);
}

int remote_load(const std::string& id, key_info& out) {
  auto l = link::open(id, 0);
  if (!l) return no_such_key;
  return l->call<wire::op_load>(out) == k_ok ? ok : no_such_key;
}

}  // namespace vkey::detail
