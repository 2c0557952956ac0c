// A process's requests to root's upload server: its records, its posts' notes and its
// registrations in the machine's client list.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "upload.h"
#include "winport/shared_file.h"

namespace ua_upload {
namespace {

using clock_type = std::chrono::steady_clock;

// A server that is starting again (or has just ended) is waited for this long; an answer too.
constexpr auto kServerWait = std::chrono::seconds(5);
// Bounds the whole answer to one request, counted once from the first wait in receive rather than
// per read, so a server that sends its answer a byte at a time still gives up after 20 s.
constexpr auto kAnswerWait = std::chrono::seconds(20);

}  // namespace

// Reuses an open connection when there is one; any failed step closes it, and with try_again the
// whole request is sent again on a new connection every 20 ms until 5 s after the first try.
bool server_link::exchange(const request& q, const char* payload, answer& a, bool try_again) {
  const auto give_up = clock_type::now() + kServerWait;
  for (;;) {
    if ((fd_ >= 0 || connect()) && send_all(&q, sizeof q) && send_all(payload, q.length) && receive(a)) return true;
    drop();
    if (!try_again || clock_type::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool server_link::connect() {
  const std::string path = server_socket_path();
  const std::string folder = path.substr(0, path.rfind('/'));
  struct stat st;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Only root makes names in its runtime folder: a socket there is root's server's.
  if (::lstat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0 || path.size() >= sizeof sa.sun_path)
    return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int rc;
  do rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  while (rc != 0 && errno == EINTR);
  ucred cr{};
  socklen_t len = sizeof cr;
  // Besides the folder check, the peer's credentials must be root's, so a listener run by another
  // user is never sent records.
  if (rc != 0 || ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || cr.uid != 0) {
    drop();
    return false;
  }
  return true;
}

void server_link::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Loops over partial sends; a zero-byte send counts as failure, and MSG_NOSIGNAL turns a closed
// peer into an error instead of SIGPIPE.
bool server_link::send_all(const void* bytes, size_t n) {
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    const ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool server_link::receive(answer& a) {
  char* p = reinterpret_cast<char*>(&a);
  size_t got = 0;
  const auto give_up = clock_type::now() + kAnswerWait;
  while (got < sizeof a) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - clock_type::now()).count();
    pollfd pf{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&pf, 1, static_cast<int>(left)) == 0) return false;
    const ssize_t k = ::recv(fd_, p + got, sizeof a - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  // Only an answer that carries kAnswerMagic counts; any other is returned as a failure with the
  // connection left open.
  return a.magic == kAnswerMagic;
}

bool lock_byte(int fd, short type, off_t at, int wait_ms) { return winport::lock_shared_byte(fd, type, at, wait_ms); }

// Refuses an oversized entry before connecting, tries once only, and returns EIO when no answer
// comes; any other status is the server's own (EINVAL, EDQUOT or EIO).
int register_entry(const std::string& entry, int& id) {
  if (entry.size() > kRegisterMax) return EINVAL;
  server_link link;
  request q;
  q.op = kRegister;
  q.length = static_cast<uint32_t>(entry.size());
  answer a;
  if (!link.exchange(q, entry.data(), a, false)) return EIO;
  if (a.status != 0) return a.status;
  id = static_cast<int>(a.to);
  return 0;
}

}  // namespace ua_upload
