// Test support: a one-thread HTTP server on 127.0.0.1 that records each request and answers with a
// fixed response (or, for a path given its own, that path's), or never answers at all.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace winport_test {

class http_server {
 public:
  struct request {
    std::string method, path, head, body;  // head: request line and header lines
  };

  // `silent`: accept and read, never answer.
  explicit http_server(std::string status = "200 OK", std::string body = "hello", bool silent = false)
      : status_(std::move(status)), body_(std::move(body)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { run(); });
  }
  ~http_server() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  http_server(const http_server&) = delete;
  http_server& operator=(const http_server&) = delete;

  unsigned short port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<request> requests() {
    std::lock_guard<std::mutex> l(lock_);
    return requests_;
  }
  void set_extra_headers(const std::string& lines) { extra_ = lines; }
  // Answers requests for `path` (the request target as sent) with this status and body.
  void set_route(const std::string& path, std::string status, std::string body) {
    std::lock_guard<std::mutex> l(lock_);
    routes_[path] = {std::move(status), std::move(body)};
  }
  void clear_requests() {
    std::lock_guard<std::mutex> l(lock_);
    requests_.clear();
  }
  // Sends the headers and the first `body_first` bytes of the body at once, then one more byte
  // every `byte_interval_ms`; with an interval of 0 or less the rest never comes (the connection
  // stays open).
  void set_pacing(size_t body_first, int byte_interval_ms) {
    paced_ = true;
    body_first_ = body_first;
    byte_interval_ms_ = byte_interval_ms;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
    }
  }

  void serve(int c) {
    std::string data;
    char buf[65536];
    size_t head_end = std::string::npos, need = 0;
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      data.append(buf, (size_t)n);
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        need = head_end + 4 + content_length(data.substr(0, head_end));
      }
      if (data.size() >= need) break;
    }
    if (head_end == std::string::npos) {
      ::close(c);
      return;
    }
    request r;
    r.head = data.substr(0, head_end);
    r.body = data.substr(head_end + 4);
    size_t sp = r.head.find(' ');
    r.method = r.head.substr(0, sp);
    r.path = r.head.substr(sp + 1, r.head.find(' ', sp + 1) - sp - 1);
    std::string status = status_, body = body_;
    {
      std::lock_guard<std::mutex> l(lock_);
      requests_.push_back(r);
      auto route = routes_.find(r.path);
      if (route != routes_.end()) status = route->second.first, body = route->second.second;
    }
    if (silent_) {
      held_.push_back(c);
      return;
    }
    std::string out = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_ +
                      "Connection: close\r\n\r\n" + (r.method == "HEAD" ? std::string() : body);
    size_t now = paced_ ? out.size() - body.size() + std::min(body_first_, body.size()) : out.size();
    if (!send_all(c, out.data(), now)) {
      ::close(c);
      return;
    }
    if (now < out.size() && byte_interval_ms_ <= 0) {
      held_.push_back(c);
      return;
    }
    for (size_t off = now; off < out.size() && !stop_; ++off) {
      // Paced by the clock, not by counting sleeps: on a loaded machine each short sleep runs long.
      auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(byte_interval_ms_);
      while (!stop_ && std::chrono::steady_clock::now() < due) ::usleep(10000);
      if (!send_all(c, out.data() + off, 1)) break;
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  static bool send_all(int c, const char* data, size_t size) {
    for (size_t off = 0; off < size;) {
      ssize_t n = ::send(c, data + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += (size_t)n;
    }
    return true;
  }

  static size_t content_length(const std::string& head) {
    std::string lower = head;
    for (auto& ch : lower) ch = (char)tolower((unsigned char)ch);
    size_t p = lower.find("\r\ncontent-length:");
    return p == std::string::npos ? 0 : (size_t)strtoul(head.c_str() + p + 17, nullptr, 10);
  }

  std::string status_, body_, extra_;
  bool silent_;
  bool paced_ = false;
  size_t body_first_ = 0;
  int byte_interval_ms_ = 0;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<request> requests_;
  std::map<std::string, std::pair<std::string, std::string>> routes_;  // path -> status, body
  std::vector<int> held_;
};

}  // namespace winport_test
