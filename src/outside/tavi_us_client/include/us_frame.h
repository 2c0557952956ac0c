// The frames between the update client and the service: a 32-bit little-endian length, then that
// many bytes of JSON text (at most kMaxFrame).
#pragma once
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace us_frame {

constexpr const char* kSocketName = "CertoraUpdate.sock";
constexpr uint32_t kMaxFrame = 64 * 1024;
constexpr int kTimeout = 1;

// Reads exactly `size` bytes; each wait for data is bounded by `wait_ms`. 0, kTimeout, or -1 when
// the connection ended.
inline int read_exact(int fd, char* out, size_t size, int wait_ms) {
  for (size_t got = 0; got < size;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return kTimeout;
    if (ready < 0) return -1;
    ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }
  return 0;
}

// 0, kTimeout (before the first byte only), or -1 (ended, or a length over kMaxFrame).
inline int read(int fd, std::string& frame, int wait_ms) {
  unsigned char head[4];
  int rc = read_exact(fd, reinterpret_cast<char*>(head), 4, wait_ms);
  if (rc != 0) return rc;
  const uint32_t size = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
  if (size > kMaxFrame) return -1;
  frame.assign(size, '\0');
  return size && read_exact(fd, &frame[0], size, wait_ms) != 0 ? -1 : 0;
}

inline int write(int fd, const char* data, size_t size) {
  if (size > kMaxFrame) return -1;
  std::string out(4 + size, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(size >> (8 * i));
  if (size) out.replace(4, size, data, size);
  for (size_t sent = 0; sent < out.size();) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    sent += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace us_frame
