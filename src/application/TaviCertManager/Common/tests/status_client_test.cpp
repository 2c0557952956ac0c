// The status client and the web-file task against a loopback server that answers its script of
// statuses, one per connection, and then refuses further connections.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "Task/GetWebFileTask.h"
#include "WinHttp/WinHttpClient.h"
#include "loopback_socket.h"
#include "task_support.h"
#include "winport/test_http_server.h"
#include "winport/text.h"

namespace {

using task_test::pump_until;
using task_test::qt_core;

// Plays a script of HTTP statuses over loopback, one status per accepted connection. The serving
// thread is started last, after the listening socket is bound and `port_` has been passed to
// `bind_socket`, so `url()` and the thread see the same port.
class scripted_server {
 public:
  explicit scripted_server(std::vector<std::string> statuses) : statuses_(std::move(statuses)) {
    fd_ = loopback::bind_socket(SOCK_STREAM, port_);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting `stop_` ends `serve` within one 50 ms poll. `join` must come before the close because
  // `serve` may already have closed `fd_` and set it to -1; the check then avoids a second close.
  ~scripted_server() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::wstring url(const std::string& path = "/index.html") const {
    return winport::utf8_to_wide("http://127.0.0.1:" + std::to_string(port_) + path);
  }
  int requests() const { return requests_.load(); }
  // Copied under `lock_` because `serve` writes `head_` on its own thread.
  std::string last_head() {
    std::lock_guard<std::mutex> l(lock_);
    return head_;
  }

 private:
  void serve() {
    // The loop runs until the script is used up or `stop_` is set. An empty script accepts
    // nothing: the socket is closed at once, so every client connection is refused.
    for (size_t next = 0; next < statuses_.size() && !stop_;) {
      pollfd p{fd_, POLLIN, 0};
      // A 50 ms poll lets `stop_` be seen regularly; a timeout or a poll error just loops.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string data;
      char buf[4096];
      // Anything but HTTP (a TLS hello) is dropped at once and not counted.
      while (data.find("\r\n\r\n") == std::string::npos && (data.empty() || std::isalpha(
                                                                     static_cast<unsigned char>(data[0])))) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // The peer closed or failed before a full head arrived; the check below drops the
        // connection.
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      // No blank line ended the head, as with a TLS hello or an early close, so the connection is
      // dropped without using a status or counting a request.
      if (data.find("\r\n\r\n") == std::string::npos) {
        ::close(c);
        continue;
      }
      {
        std::lock_guard<std::mutex> l(lock_);
        // Only the request line and headers are kept, without the terminating blank line.
        head_ = data.substr(0, data.find("\r\n\r\n"));
      }
      ++requests_;
      // Every reply carries the 2-byte body "ok" with `Connection: close`, so each pass of the
      // client needs a fresh connection and takes the next status.
      std::string out = "HTTP/1.1 " + statuses_[next++] + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      // `MSG_NOSIGNAL` makes a send to a vanished peer return an error instead of raising SIGPIPE;
      // the result is ignored.
      ssize_t sent = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      (void)sent;
      ::close(c);
    }
    // The script is over: later connections are refused.
    ::close(fd_);
    // -1 tells the destructor the socket is already closed.
    fd_ = -1;
  }

  std::vector<std::string> statuses_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex lock_;
  std::string head_;
  std::thread thread_;
};

TEST(StatusClient, SendsThreePassesAndKeepsTheLastStatus) {
  struct {
    const char* what;
    std::vector<std::string> script;
    int requests;
    int32_t status;
  } rows[] = {
      {"every pass answered", {"200 OK", "200 OK", "200 OK"}, 3, 200},
      {"the last answer wins", {"200 OK", "404 Not Found", "503 Service Unavailable"}, 3, 503},
      {"answers stop after the first", {"200 OK"}, 1, 200},
      {"answers stop after the second", {"302 Found", "404 Not Found"}, 2, 404},
      {"no answer at all", {}, 0, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row gets its own server. Refused later passes leave the last status received: {"200
    // OK"} gives 200 with 1 request, and an empty script gives -1.
    scripted_server server(r.script);
    WinHttpClient client(server.url());
    EXPECT_EQ(client.GetStatusCode(), r.status);
    EXPECT_EQ(server.requests(), r.requests);
    EXPECT_EQ(client.GetHost(), L"127.0.0.1");
  }
  // Each pass is a plain GET of the path with the client's agent.
  scripted_server server({"200 OK", "200 OK", "200 OK"});
  WinHttpClient client(server.url("/a/b.html?x=1"));
  EXPECT_EQ(client.GetStatusCode(), 200);
  const std::string head = server.last_head();
  // 28 is the length of "GET /a/b.html?x=1 HTTP/1.1\r\n": 4 + 13 + 9 + 2. The query stays in the
  // request line.
  EXPECT_EQ(head.compare(0, 28, "GET /a/b.html?x=1 HTTP/1.1\r\n"), 0) << head;
  EXPECT_NE(head.find("User-Agent: WinHttpClient"), std::string::npos) << head;
}

TEST(StatusClient, UrlsThatCannotBeOpenedGiveMinusOne) {
  scripted_server server({"200 OK", "200 OK", "200 OK"});
  const std::wstring plain = server.url();
  std::wstring secure = plain;
  // Replaces the 4 characters "http" with "https", keeping host, port and path.
  secure.replace(0, 4, L"https");
  struct {
    const char* what;
    std::wstring url;
  } rows[] = {
      {"no scheme", L"127.0.0.1/index.html"},
      {"a path over 1,300 characters", plain + std::wstring(1300, L'a')},
      {"https to a server without TLS", secure},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    WinHttpClient client(r.url);
    EXPECT_EQ(client.GetStatusCode(), -1);
  }
  // None of the three reached the server. The TLS hello is dropped by `serve` without being
  // counted.
  EXPECT_EQ(server.requests(), 0);
}

TEST(StatusClient, RequestReadsAndDecodesAPage) {
  // A page of more than 300 characters in the charset its headers name.
  std::string page = "<html>";
  // 60 × 5 characters give 300, and the tags take the page past 300.
  for (int i = 0; i < 60; ++i) page += "证书客户端";
  page += "</html>";
  winport_test::http_server server("200 OK", page);
  server.set_extra_headers("Content-Type: text/html; Charset=UTF-8\r\n");
  WinHttpClient client(winport::utf8_to_wide(server.url("/p.html")));
  ASSERT_TRUE(client.Request(L"get"));
  EXPECT_EQ(client.GetBody(), winport::utf8_to_wide(page));
  // The header's "Charset=UTF-8" comes back lowercased.
  EXPECT_EQ(client.GetCharset(), L"utf-8");
  EXPECT_NE(client.GetHeaders().find(L"HTTP/1.1 200 OK\r\n"), std::wstring::npos);
  EXPECT_EQ(server.requests().size(), 1u);

  // A short page is tried three times and fails; a POST carries its data; other methods are refused.
  winport_test::http_server short_page("200 OK", "<html>short</html>");
  WinHttpClient poster(winport::utf8_to_wide(short_page.url("/post")));
  EXPECT_FALSE(poster.Request(L"POST", "a=1"));
  ASSERT_EQ(short_page.requests().size(), 3u);
  EXPECT_EQ(short_page.requests()[0].method, "POST");
  EXPECT_EQ(short_page.requests()[0].body, "a=1");
  EXPECT_FALSE(WinHttpClient(winport::utf8_to_wide(short_page.url())).Request(L"PUT"));
  // PUT is refused before any connection, so the count stays at three.
  EXPECT_EQ(short_page.requests().size(), 3u);
}

// The web-file task: the flag is (status == 200), kept until the next run.
TEST(WebFileTask, FlagsOnlyStatus200) {
  // The task reports through Qt signals, which need the application object and `pump_until` to be
  // delivered.
  qt_core();
  struct {
    std::vector<std::string> script;
    bool flag;
  } rows[] = {
      {{"200 OK", "200 OK", "200 OK"}, true},
      {{"404 Not Found", "404 Not Found", "404 Not Found"}, false},
      {{"200 OK"}, true},
      {{"200 OK", "200 OK", "500 Internal Server Error"}, false},
  };
  for (const auto& r : rows) {
    scripted_server server(r.script);
    GetWebFileTask task;
    task.SetUrl(server.url());
    int ends = 0;
    // An idle report marks the end of a run, so `ends == 1` means the task finished once.
    QObject::connect(&task, &TaskBase::sigStatusUpdate, [&](TaskStatus st) { ends += st == kTaskIdle; });
    task.Start();
    ASSERT_TRUE(pump_until([&] { return ends == 1; }));
    // The last status counts: {"200 OK"} followed by refused passes gives true, while a final 500
    // gives false.
    EXPECT_EQ(task.GetResult(), r.flag);
    task.Reset();
    // `Reset` leaves the result of the finished run in place.
    EXPECT_EQ(task.GetResult(), r.flag);
  }
}

}  // namespace
