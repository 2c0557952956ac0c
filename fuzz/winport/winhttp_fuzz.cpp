// HTTP responses as the WinHTTP calls receive them: the input is what a server sends on the
// connection before it ends its side. The status, headers and body are then read through
// WinHttpQueryHeaders and WinHttpReadData; each answer keeps to the sizes it gives. Every request
// goes through a proxy of this process, so a redirect never leaves it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "winport/error.h"
#include "winport/winhttp.h"

namespace {

// Answers every connection with the current input, then ends its side and waits for the client's.
class Server {
 public:
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    std::thread([this] { serve(); }).detach();  // serves until the process ends
  }
  uint16_t port() const { return port_; }
  void answer(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(m_);
    reply_.assign(reinterpret_cast<const char*>(data), size);
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The request head first, so the client is not reset while it still sends.
      std::string head;
      char buf[4096];
      pollfd p{c, POLLIN, 0};
      while (head.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 5000) > 0) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, size_t(n));
      }
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(m_);
        reply = reply_;
      }
      for (size_t sent = 0; sent < reply.size();) {
        ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
      }
      ::shutdown(c, SHUT_WR);
      while (::poll(&p, 1, 5000) > 0 && ::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex m_;
  std::string reply_;
};

constexpr DWORD kByName = 0xFFFF;  // the header the name gives

// A text answer: asked for its size first (which moves no index), then read into exactly that room.
bool query_text(HINTERNET r, DWORD level, LPCWSTR name, DWORD* index) {
  DWORD need = 0;
  const DWORD at = index ? *index : 0;
  if (WinHttpQueryHeaders(r, level, name, nullptr, &need, index)) std::abort();
  if (index && *index != at) std::abort();
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
  std::vector<uint8_t> room(need);  // exact size, so a write past it is caught
  DWORD len = need;
  if (!WinHttpQueryHeaders(r, level, name, room.data(), &len, index)) std::abort();
  if (len > need || (index && *index != at + 1)) std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  static Server* server = new Server();
  static const std::wstring proxy = L"127.0.0.1:" + std::to_wstring(server->port());
  server->answer(data, size);
  HINTERNET session = WinHttpOpen(L"fuzz", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(), nullptr, 0);
  WinHttpSetTimeouts(session, 1000, 1000, 5000, 5000);
  HINTERNET connection = WinHttpConnect(session, L"ca.tavi.example", 80, 0);
  HINTERNET request = WinHttpOpenRequest(connection, L"GET", L"/crl/list.crl", nullptr, nullptr, nullptr, 0);
  if (!request) std::abort();
  if (WinHttpSendRequest(request, L"Accept: */*\r\n", DWORD(-1), nullptr, 0, 0, 0) &&
      WinHttpReceiveResponse(request, nullptr)) {
    query_text(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, nullptr);
    query_text(request, WINHTTP_QUERY_RAW_HEADERS, nullptr, nullptr);
    query_text(request, WINHTTP_QUERY_STATUS_TEXT, nullptr, nullptr);
    query_text(request, WINHTTP_QUERY_CONTENT_TYPE, nullptr, nullptr);
    DWORD index = 0;
    for (int i = 0; i < 4 && query_text(request, kByName, L"Set-Cookie", &index); ++i) {
    }
    DWORD number = 0, len = sizeof number;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &number, &len,
                        nullptr);
    len = sizeof number;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &number, &len,
                        nullptr);
    DWORD available = 0;
    uint8_t chunk[100];
    while (WinHttpQueryDataAvailable(request, &available) && available) {
      DWORD read = 0;
      if (!WinHttpReadData(request, chunk, sizeof chunk, &read) || read == 0 || read > sizeof chunk) std::abort();
    }
  }
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connection);
  WinHttpCloseHandle(session);
  return 0;
}
