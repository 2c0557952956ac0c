/*
 * Tests the HTTP helpers against a local test server that records every request it receives.
 * xhttp_request is the low-level call: it fills a caller's byte buffer and sets the length, given
 * a URL, an optional body, a time-out in seconds, a content-type code and a method code.
 * http::request wraps the same call with xbuffer objects for the body and the response. The
 * remaining tests cover the header-block builders, URL decoding and check_url. Failures are
 * checked through the text that log_capture collects, so each such test opens its capture before
 * the call that fails.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "log_capture.h"
#include "velora/xhttp.h"
#include "winport/test_http_server.h"

using winport_test::http_server;

TEST(XHttp, ContentTypesAndMethods) {
  // Each row pairs the content-type and method codes passed in with the method and Content-Type
  // line the server must see. Method code 1 sends GET with no body, and both 0 and 2 post. For
  // example, row {2, 0} still arrives as POST with the multipart header.
  struct row {
    int content_type, method;
    const char* method_sent;
    const char* header;  // nullptr: no content type at all
  } rows[] = {
      {0, 1, "GET", nullptr},
      {1, 2, "POST", "Content-Type:application/json;"},
      {2, 0, "POST", "Content-Type:multipart/form-data;"},
      {3, 2, "POST", "Content-Type:application/x-www-form-urlencoded;"},
      {4, 2, "POST", "Content-Type:application/octet-stream;"},
      {5, 2, "POST", "Content-Type:text/html;"},
      {6, 2, "POST", "Content-Type:application/timestamp-query;"},
  };
  for (const auto& r : rows) {
    // Each row gets a fresh server, so requests() holds only this row's request and the size check
    // below can demand exactly one.
    http_server server("200 OK", "reply");
    uint8_t out[64];
    uint32_t len = 0;
    const uint8_t body[] = "abc";
    // The GET row passes a null body and length 0. The other rows post 3 bytes, so the terminating
    // zero of body is never sent.
    ASSERT_EQ(0, xhttp_request(out, sizeof(out), &len, server.url("/p").c_str(), r.method == 1 ? nullptr : body,
                               r.method == 1 ? 0 : 3, 5, r.content_type, r.method))
        << r.content_type;
    EXPECT_EQ("reply", std::string((char*)out, len));
    auto reqs = server.requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(r.method_sent, reqs[0].method);
    EXPECT_EQ("/p", reqs[0].path);
    if (r.header) {
      // The expected header is searched with CRLF on both sides, so a match must be a whole header
      // line and not part of another one.
      EXPECT_NE(std::string::npos, reqs[0].head.find(std::string("\r\n") + r.header + "\r\n")) << reqs[0].head;
      EXPECT_EQ("abc", reqs[0].body);
    } else {
      EXPECT_EQ(std::string::npos, reqs[0].head.find("Content-Type"));
    }
    EXPECT_NE(std::string::npos, reqs[0].head.find("User-Agent: Microsoft Internet Explorer"));
  }
}

TEST(XHttp, UnknownContentTypeSendsNothing) {
  velora_test::log_capture log;
  http_server server;
  uint8_t out[16];
  uint32_t len = 0;
  // Content-type code 7 lies past the 0–6 range in the table above. The call returns -1 before any
  // connection is made, so the server sees nothing and the log line names the code.
  EXPECT_EQ(-1, xhttp_request(out, sizeof(out), &len, server.url().c_str(), nullptr, 0, 5, 7, 1));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(log.contains("xhttp_request->unsupport content type 7\n"));
}

TEST(XHttp, ErrorStatusIsAResponse) {
  http_server server("404 Not Found", "<html>missing</html>");
  xbuffer response(256);
  // A 404 still returns 0 and copies its body. The capacity stays 256, so the body fits into the
  // storage the xbuffer already has.
  ASSERT_EQ(0, http::request(std::string(), response, server.url("/x").c_str(), 5, 0, 1));
  EXPECT_EQ("<html>missing</html>", std::string((char*)response.data(), response.length()));
  EXPECT_EQ(256u, response.capacity());
}

TEST(XHttp, BodyNeverPassesTheCapacity) {
  std::string big(5000, 'z');
  http_server server("200 OK", big);
  velora_test::log_capture log;
  xbuffer small(100);
  // A 5000-byte body into a 100-byte xbuffer fails with -1. The wrapper logs the inner return
  // value, and the response length stays 0.
  EXPECT_EQ(-1, http::request(xbuffer(), small, server.url().c_str(), 5, 0, 1));
  EXPECT_TRUE(log.contains("http::request->xhttp_request xrv = -1\n"));
  EXPECT_EQ(0u, small.length());

  xbuffer exact(5000);
  // A capacity equal to the body size is enough, so the limit allows a body exactly as long as the
  // capacity.
  ASSERT_EQ(0, http::request(xbuffer(), exact, server.url().c_str(), 5, 0, 1));
  EXPECT_EQ(big, std::string((char*)exact.data(), exact.length()));
}

TEST(XHttp, XbufferBodyIsPosted) {
  http_server server("200 OK", "ok");
  xbuffer body;
  body.assign("payload", 7);
  xbuffer response(16);
  // Content-type code 4 is the octet-stream row of the first table, and method 2 posts. The
  // xbuffer's 7 bytes reach the server unchanged.
  ASSERT_EQ(0, http::request(body, response, server.url("/post").c_str(), 5, 4, 2));
  ASSERT_EQ(1u, server.requests().size());
  EXPECT_EQ("payload", server.requests()[0].body);
  EXPECT_EQ(2u, response.length());
}

TEST(XHttp, SilentServerTimesOut) {
  velora_test::log_capture log;
  // The true argument keeps the server silent. With a 1 s time-out the call gives up with -1, and
  // the receive step logs code 12002.
  http_server server("200 OK", "", true);
  uint8_t out[16];
  uint32_t len = 0;
  EXPECT_EQ(-1, xhttp_request(out, sizeof(out), &len, server.url().c_str(), nullptr, 0, 1, 0, 1));
  EXPECT_TRUE(log.contains("xhttp_request->WinHttpReceiveResponse 12002\n")) << log.text();
}

TEST(XHttp, ReceiveTimeOutIsTheLongestSilence) {
  // A 3 s time-out: a server that goes quiet ends the call after 3 s and well before twice that; one
  // that sends a byte every half second never does, though the whole answer takes longer than 3 s.
  struct Case {
    const char* what;
    size_t body_first;
    int byte_interval_ms;
    bool times_out;
  } cases[] = {
      {"quiet after the headers", 0, 0, true},
      {"quiet after part of the body", 2, 0, true},
      {"a byte every half second", 0, 500, false},
  };
  const std::string body = "abcdefghij";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http_server server("200 OK", body);
    // The cases give the number of body bytes sent at once and the gap between later bytes. A zero
    // gap with 0 or 2 bytes leaves the server quiet after that point.
    server.set_pacing(c.body_first, c.byte_interval_ms);
    velora_test::log_capture log;
    uint8_t out[16];
    uint32_t len = 0;
    auto start = std::chrono::steady_clock::now();
    // In the paced case, 10 bytes at 500 ms each take at least 4500 ms in total, which is longer
    // than the 3 s time-out. The call still succeeds, so the time-out bounds each silence and not
    // the whole exchange.
    int rc = xhttp_request(out, sizeof(out), &len, server.url().c_str(), nullptr, 0, 3, 0, 1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (c.times_out) {
      EXPECT_EQ(-1, rc);
      EXPECT_TRUE(log.contains("xhttp_request->WinHttpReceiveResponse 12002\n")) << log.text();
      EXPECT_GE(ms, 3000);
      EXPECT_LT(ms, 6000);
    } else {
      EXPECT_EQ(0, rc);
      EXPECT_EQ(body, std::string(reinterpret_cast<char*>(out), len));
      EXPECT_GE(ms, 4500);
    }
  }
}

TEST(XHttp, NothingListeningFails) {
  unsigned short port;
  { http_server gone; port = gone.port(); }
  velora_test::log_capture log;
  uint8_t out[16];
  uint32_t len = 0;
  std::string url = "127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(-1, xhttp_request(out, sizeof(out), &len, url.c_str(), nullptr, 0, 2, 0, 1));
  // A refused connection is also reported from the receive step, this time with code 12029.
  EXPECT_TRUE(log.contains("xhttp_request->WinHttpReceiveResponse 12029\n")) << log.text();
}

TEST(XHttp, CheckUrlUsesPort80) {
  // Whatever port the address names, the check goes to port 80, where nothing of ours listens.
  http_server server;
  // check_url returns false and no request reaches the test server, even though the URL names the
  // server's own port.
  EXPECT_FALSE(http::check_url(server.url("/x").c_str()));
  EXPECT_TRUE(server.requests().empty());
}

TEST(XHttp, HeaderBlocks) {
  // Each block starts with CRLF and ends with a blank line. The form header adds a Range line only
  // for a non-zero offset: 1024 gives "Range: bytes=1024-", and 0 leaves the line out.
  EXPECT_EQ("\r\nReferer: r\r\nContent-Type: application/json\r\nAccept: */*\r\nConnection: Keep-Alive\r\n\r\n",
            xhttp_make_json_header("r"));
  EXPECT_EQ(L"\r\nReferer: r\r\nContent-Type: application/json\r\nAccept: */*\r\nConnection: Keep-Alive\r\n\r\n",
            xhttp_make_json_header_w(L"r"));
  EXPECT_EQ(
      "\r\nReferer: h\r\nContent-Type: application/x-www-form-urlencoded\r\nAccept: */*\r\nRange: bytes=1024-"
      "\r\nConnection: Keep-Alive\r\n\r\n",
      xhttp_make_form_header(1024, "h"));
  EXPECT_EQ(
      "\r\nReferer: h\r\nContent-Type: application/x-www-form-urlencoded\r\nAccept: */*\r\nConnection: "
      "Keep-Alive\r\n\r\n",
      xhttp_make_form_header(0, "h"));
  EXPECT_EQ(
      L"\r\nReferer: h\r\nContent-Type: application/x-www-form-urlencoded\r\nAccept: */*\r\nConnection: "
      L"Keep-Alive\r\n\r\n",
      xhttp_make_form_header_w(L"h"));
}

TEST(XHttp, UrlDecode) {
  struct row {
    const char* in;
    std::string out;
  } rows[] = {
      {"a%20b+c", "a b c"}, {"100%", "100%"}, {"x%4", "x%4"}, {"%zz1", "%zz1"}, {"%41%42", "AB"},
      {"ab%00cd", "ab"},    {"", ""},         {"%2b", "+"},
  };
  // The rows show the decoding rules. "+" becomes a space, and %XX with two hex digits is decoded.
  // A cut-off or non-hex escape such as "100%", "x%4" or "%zz1" is kept as it stands. "%00" ends
  // the result, so "ab%00cd" gives "ab".
  for (const auto& r : rows) EXPECT_EQ(r.out, xhttp_url_decode(r.in)) << r.in;
}
