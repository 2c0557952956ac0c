#include "vkey/vpcd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace vkey {

bytes default_atr() { return {0x3B, 0x80, 0x80, 0x01, 0x01}; }

bool vpcd_frames::next(bytes& msg) {
  if (buf_.size() < 2) return false;
  size_t n = size_t(buf_[0]) << 8 | buf_[1];
  if (buf_.size() < 2 + n) return false;
  msg.assign(buf_.begin() + 2, buf_.begin() + 2 + n);
  buf_.erase(buf_.begin(), buf_.begin() + 2 + n);
  return true;
}

bytes vpcd_frame(const bytes& payload) {
  bytes out(2 + payload.size());
  out[0] = uint8_t(payload.size() >> 8), out[1] = uint8_t(payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + 2);
  return out;
}

bool vpcd_card::handle(const bytes& msg, bytes& reply) const {
  reply.clear();
  if (msg.empty()) return false;
  if (msg.size() == 1) {
    switch (msg[0]) {
      case 0:  // power off
      case 1:  // power on
      case 2:  // reset
        if (reset) reset();
        return false;
      case 4:
        reply = atr;
        return true;
      default:
        return false;
    }
  }
  if (!apdu) return false;
  reply = apdu(msg);
  return !reply.empty();
}

bool vpcd_link::configure(const std::string& where) {
  std::string host = "127.0.0.1", port = where;
  auto colon = where.rfind(':');
  if (colon != std::string::npos) host = where.substr(0, colon), port = where.substr(colon + 1);
  char* end = nullptr;
  unsigned long p = std::strtoul(port.c_str(), &end, 10);
  in_addr a{};
  if (port.empty() || *end || p == 0 || p > 65535 || ::inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  host_ = host, port_ = uint16_t(p);
  return true;
}

bool vpcd_link::connect() {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close();
    return false;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  return true;
}

bool vpcd_link::serve(const vpcd_card& card) {
  uint8_t buf[4096];
  ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
    close();
    return false;
  }
  if (r < 0) return true;
  // The reader writes length and payload separately: acknowledge at once, or its Nagle wait meets
  // our delayed acknowledgement on every message.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  in_.feed(buf, size_t(r));
  bytes msg, reply;
  while (in_.next(msg)) {
    if (!card.handle(msg, reply)) continue;
    bytes out = vpcd_frame(reply);
    for (size_t off = 0; off < out.size();) {
      ssize_t w = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        close();
        return false;
      }
      off += size_t(w);
    }
  }
  return true;
}

void vpcd_link::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
}

}  // namespace vkey
