/*
 * Serves one loopback connection at a time on its own thread. run accepts a connection, and serve
 * reads 9-byte headers and their bodies and records each frame under the mutex. The script then
 * chooses a delay, a close or the reply bytes. The destructor sets stop_ and writes one byte to
 * the wake pipe, which every poll in the thread also watches, so blocked waits and delays end and
 * the thread can be joined. The free helpers build bodies and type-100 frames with the codec and
 * set up the ini and log paths.
 */
#include "fake_adapter.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "velora/xnetwork.h"
#include "velora/xstring.h"

namespace fake {

namespace {

// Loops until n bytes have arrived. A closed peer (0) or an error fails, and any bytes already
// read are dropped.
bool read_exactly(int fd, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, static_cast<char*>(buf) + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

}  // namespace

// Port 0 lets the kernel pick a free port, which getsockname reads back into port_. The thread
// starts last, so it sees every member already set.
Adapter::Adapter(Script script, uint16_t port) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  ::listen(listener_, 8);
  // If the pipe cannot be made, both ends are -1, and poll ignores negative descriptors.
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { run(); });
}

// stop_ is set before the wake byte, so the woken thread finds it when its loop checks again.
Adapter::~Adapter() {
  stop_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<Frame> Adapter::frames() const {
  std::lock_guard<std::mutex> l(m_);
  return frames_;
}

bool Adapter::wait_readable(int fd, int timeout_ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  int n = ::poll(p, 2, timeout_ms);
  // The wake byte is never read, so once it is written every later wait returns false.
  return n > 0 && !(p[1].revents & POLLIN) && (p[0].revents & (POLLIN | POLLHUP | POLLERR));
}

void Adapter::run() {
  while (!stop_) {
    if (!wait_readable(listener_, -1)) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    serve(fd);
    ::close(fd);
  }
}

void Adapter::serve(int fd) {
  while (!stop_) {
    if (!wait_readable(fd, -1)) return;
    uint8_t header[9];
    // A read that fails at a header boundary counts as the client ending the connection.
    if (!read_exactly(fd, header, 9)) {
      ++ended_;
      return;
    }
    bytes_ += 9;
    Frame f;
    uint32_t length = 0;
    // A header that parse_header rejects drops the connection without counting it as ended.
    if (!protocol_simple().parse_header(header, &f.type, &length)) return;
    f.body.resize(length);
    if (length && !read_exactly(fd, f.body.data(), length)) {
      ++ended_;
      return;
    }
    bytes_ += length;
    {
      // The frame is recorded before the script runs, so frames() shows it even when the answer is
      // silence or a close.
      std::lock_guard<std::mutex> l(m_);
      frames_.push_back(f);
    }
    Action a = script_(f);
    if (a.delay_ms > 0) {
      pollfd p{wake_[0], POLLIN, 0};
      // The delay waits on the wake pipe, so the destructor cuts it short and the connection is
      // dropped unanswered.
      if (::poll(&p, 1, a.delay_ms) > 0) return;
    }
    if (a.close) return;
    if (!a.bytes.empty()) ::send(fd, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
  }
}

std::vector<uint8_t> body_of(const adapter::ArgList& list) {
  xbuffer b;
  adapter::ArgCodec::Serialize(list, b);
  return std::vector<uint8_t>(b.data(), b.data() + b.length());
}

std::vector<uint8_t> reply_frame(const adapter::ArgList& list) {
  std::vector<uint8_t> body = body_of(list);
  std::vector<uint8_t> out(9 + body.size());
  protocol_simple().write(out.data(), 100, body.data(), uint32_t(body.size()));
  return out;
}

void write_adapter_ini(uint16_t port, const std::string& extra) {
  std::string folder = xstr_get_real_path("{commonappdata}/TAVI/config");
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(xstr_get_real_path("{commonappdata}/TAVI/log"));
  // The log folder is created too; adapter_log_path points into it.
  std::ofstream(folder + "/tavi_api_adapter.ini") << "[main]\nport = " << port << "\n" << extra;
}

std::string adapter_log_path() { return xstr_get_real_path("{commonappdata}/TAVI/log/tavi_api_adapter.log"); }

}  // namespace fake
