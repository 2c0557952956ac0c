/*
 * Keeps a single Unix-socket connection per process to the update service and exchanges
 * length-framed JSON over it. us_init reads the socket's folder from the registry, retries the
 * connect every 50 ms for up to 3 s, sends the opening text and parses the first reply as a
 * number; only 0 keeps the connection. us_request and us_wait borrow the descriptor through
 * acquire and release, which count users under g_lock so that I/O runs without the lock held.
 * us_clean, or a lost connection, shuts the socket down, and the last user to release it closes
 * it.
 */
#include "tavi_us_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "us_frame.h"
#include "winport/registry.h"
#include "winport/text.h"

namespace {

constexpr int kConnectTryMs = 3000;
constexpr int kWaitMs = 60000;
constexpr int kReplyMs = 30000;

// The one connection. Reads and writes run outside the lock, so us_clean can end a connection
// that a us_wait is blocked on (the wait then ends with US_ERR_LOST).
std::mutex g_lock;
int g_fd = -1;
// Counts the exchanges currently using g_fd, so that the descriptor is not closed under them.
int g_users = 0;
// Set once the socket is shut down while still in use; acquire refuses any new exchange while it
// is set.
bool g_closing = false;

// Shuts the connection down; the last user closes it.
void end_locked() {
  // Shutting down wakes any blocked poll or recv with end of stream. Closing waits for the last
  // user, so the descriptor number cannot be reused while a reader still holds it.
  if (g_fd < 0) return;
  ::shutdown(g_fd, SHUT_RDWR);
  g_closing = true;
  if (g_users == 0) {
    ::close(g_fd);
    g_fd = -1;
    g_closing = false;
  }
}

// The open connection for one exchange, or -1.
int acquire() {
  std::lock_guard<std::mutex> l(g_lock);
  if (g_fd < 0 || g_closing) return -1;
  ++g_users;
  return g_fd;
}

void release(bool lost) {
  std::lock_guard<std::mutex> l(g_lock);
  --g_users;
  // When the connection is lost or being closed, this calls end_locked again, and the final user
  // to release it closes the descriptor.
  if (lost || g_closing) end_locked();
}

std::string service_socket() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\CertoraUpdateService", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::string();
  wchar_t folder[1024] = {};
  // Leaves the last wide character of the zeroed buffer unwritten, so the text always stays
  // terminated.
  DWORD size = sizeof folder - sizeof(wchar_t), type = 0;
  LONG rc = RegQueryValueExW(key, L"InstallDir", nullptr, &type, reinterpret_cast<BYTE*>(folder), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::string();
  std::string path = winport::wide_to_utf8(folder);
  // For example, folder /opt/cu gives /opt/cu/CertoraUpdate.sock. An empty result makes every
  // connect attempt fail.
  if (!path.empty() && path.back() != '/') path += '/';
  return path + us_frame::kSocketName;
}

int connect_once(const std::string& path) {
  sockaddr_un a{};
  // sun_path must also hold the terminating zero, which is why a path of exactly its size is
  // refused.
  if (path.empty() || path.size() >= sizeof a.sun_path) return -1;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one frame into `buffer` (capacity `*length`); a frame that does not fit is read and dropped.
int receive(int fd, char* buffer, int* length, int wait_ms, bool& lost) {
  std::string frame;
  int rc = us_frame::read(fd, frame, wait_ms);
  if (rc == us_frame::kTimeout) return US_ERR_TIMEOUT;
  if (rc != 0) {
    lost = true;
    return US_ERR_LOST;
  }
  // The oversized frame has already been read in full, so the stream stays aligned on the next
  // frame.
  if (frame.size() > static_cast<size_t>(*length)) {
    *length = 0;
    return US_ERR_TOO_LONG;
  }
  if (!frame.empty()) std::memcpy(buffer, frame.data(), frame.size());
  *length = static_cast<int>(frame.size());
  return 0;
}

}  // namespace

extern "C" int us_init(const char* json) {
  if (!json) return US_ERR_NOT_OPEN;
  {
    std::lock_guard<std::mutex> l(g_lock);
    // Ends any current connection first. If a user still holds it, g_fd stays open and init
    // refuses.
    end_locked();
    if (g_fd >= 0) return US_ERR_NOT_OPEN;  // the old connection is still being read
  }
  const std::string path = service_socket();
  int fd;
  // Attempts run at 0, 50, …, 3000 ms of waiting, which is 61 tries before US_ERR_CONNECT.
  for (int waited = 0; (fd = connect_once(path)) < 0; waited += 50) {
    if (waited >= kConnectTryMs) return US_ERR_CONNECT;
    ::usleep(50000);
  }
  std::string answer;
  // A timeout on the opening reply is treated as a failure to connect.
  if (us_frame::write(fd, json, std::strlen(json)) != 0 || us_frame::read(fd, answer, kReplyMs) != 0) {
    ::close(fd);
    return US_ERR_CONNECT;
  }
  // A reply that does not start with a number parses as 0 and is accepted.
  const int code = static_cast<int>(std::strtol(answer.c_str(), nullptr, 10));
  if (code != 0) {
    ::close(fd);
    return code;
  }
  std::lock_guard<std::mutex> l(g_lock);
  // The lock is dropped while connecting, so another us_init may have finished first; that
  // thread's connection is kept.
  if (g_fd >= 0) {  // another thread opened one meanwhile
    ::close(fd);
    return US_ERR_NOT_OPEN;
  }
  g_fd = fd;
  return 0;
}

extern "C" int us_request(const char* json, int length, char* reply, int* reply_length) {
  if (!json || length < 0 || !reply || !reply_length || *reply_length < 0) return US_ERR_NOT_OPEN;
  const int fd = acquire();
  if (fd < 0) return US_ERR_NOT_OPEN;
  bool lost = us_frame::write(fd, json, static_cast<size_t>(length)) != 0;
  // A timeout does not mark the connection lost, so it stays open for later calls.
  const int rc = lost ? US_ERR_LOST : receive(fd, reply, reply_length, kReplyMs, lost);
  release(lost);
  return rc;
}

extern "C" int us_wait(char* buffer, int* length) {
  if (!buffer || !length || *length < 0) return US_ERR_NOT_OPEN;
  const int fd = acquire();
  if (fd < 0) return US_ERR_NOT_OPEN;
  bool lost = false;
  // After 60 s with nothing received, the call returns US_ERR_TIMEOUT and the connection remains
  // open.
  const int rc = receive(fd, buffer, length, kWaitMs, lost);
  release(lost);
  return rc;
}

// The name is ignored; the process's only connection is ended.
extern "C" int us_clean(const char*) {
  std::lock_guard<std::mutex> l(g_lock);
  end_locked();
  return 0;
}
