// The frame protocol and the Winsock helpers.
#include "velora/xnetwork.h"

#include <poll.h>

#include <chrono>
#include <cstring>

#include "velora/xlog.h"

bool protocol_simple::parse_header(const uint8_t* header, uint16_t* type, uint32_t* length) {
  if (!header || header[0] != 'h' || header[1] != 'x' || header[2] != '7') return false;
  if (type) *type = uint16_t(header[3] | (header[4] << 8));
  if (length) *length = uint32_t(header[5]) | (uint32_t(header[6]) << 8) | (uint32_t(header[7]) << 16) |
                        (uint32_t(header[8]) << 24);
  return true;
}

void protocol_simple::write(uint8_t* dst, uint16_t type, const void* body, uint32_t length) {
  dst[0] = 'h';
  dst[1] = 'x';
  dst[2] = '7';
  dst[3] = uint8_t(type);
  dst[4] = uint8_t(type >> 8);
  for (int i = 0; i < 4; ++i) dst[5 + i] = uint8_t(length >> (8 * i));
  if (length) std::memcpy(dst + kHeaderSize, body, length);
}

int xsocket_init_env() {
  WSADATA data;
  int rc = WSAStartup(MAKEWORD(2, 2), &data);
  if (rc != 0) {
    XLOG_ERROR("xsocket_init_env->WSAStartup WSAGetLastError=%d\n", WSAGetLastError());
    return -1;
  }
  if (data.wVersion != MAKEWORD(2, 2)) {
    WSACleanup();
    XLOG_ERROR("init_socket_env\n");
    return -1;
  }
  return 0;
}

SOCKET xsocket_create_stream() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return INVALID_SOCKET;
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return SOCKET(fd);
}

namespace {

// Waits until the connect started on `s` ends: 0 connected, -1 refused or failed, -10 time-out.
// poll() in place of select(): a descriptor above FD_SETSIZE must not overrun an fd_set.
int wait_connected(SOCKET s, int timeout_seconds) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{(int)s, POLLOUT, 0};
    int n = ::poll(&p, 1, (int)left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return xsocket_error_code(WSAGetLastError());
    if (n == 0) return XSOCKET_TIMEOUT;
    // A refused connect shows as an error, never as a connection: the socket error decides.
    int err = 0;
    socklen_t len = sizeof err;
    if (!(p.revents & POLLOUT) || ::getsockopt((int)s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -1;
    return 0;
  }
}

}  // namespace

int xsocket_connect(const char* address, uint16_t port, SOCKET s, int timeout_seconds) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  in_addr_t a = address ? ::inet_addr(address) : INADDR_NONE;
  if (a == INADDR_NONE) return -1;
  sa.sin_addr.s_addr = a;
  if (timeout_seconds >= 1) {
    ULONG on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
      XLOG_ERROR("xsocket_connect->ioctlsocket(FIONBIO, 1) WSAGetLastError=%d\n", WSAGetLastError());
      return -1;
    }
    (void)::connect((int)s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    ULONG off = 0;
    if (ioctlsocket(s, FIONBIO, &off) != 0) {
      XLOG_ERROR("xsocket_connect->ioctlsocket(FIONBIO, 0) WSAGetLastError=%d\n", WSAGetLastError());
      return -1;
    }
    return wait_connected(s, timeout_seconds);
  }
  if (::connect((int)s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    XLOG_ERROR("xsocket_connect->connect WSAGetLastError=%d\n", WSAGetLastError());
    return -1;
  }
  return 0;
}

int xsocket_recv_all(SOCKET s, void* buffer, int n) {
  int got = 0;
  while (got < n) {
    int r = recv(s, static_cast<char*>(buffer) + got, n - got, 0);
    if (r == 0) return XSOCKET_CLOSED;
    if (r < 0) {
      int e = WSAGetLastError();
      if (e == WSAEINTR) continue;
      return xsocket_error_code(e);
    }
    got += r;
  }
  return 0;
}
