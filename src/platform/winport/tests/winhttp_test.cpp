/*
 * Exercises the WinHttp functions against a local test HTTP server on 127.0.0.1. Each test starts
 * a winport_test::http_server with a canned status and body, then opens session, connection and
 * request handles through the inet helper. It sends the request, receives the response, and checks
 * both what the client read back and what the server recorded (method, path, head, body). Other
 * tests cover header queries with their size probes and index rules, the raw header layout,
 * timeouts, connect failures and wrong handles. The last ones cover how WinHttpCrackUrl splits a
 * URL and which URLs it refuses.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "winport/error.h"
#include "winport/text.h"
#include "winport/test_http_server.h"
#include "winport/winhttp.h"

namespace {

// Holds the three handles of one request, each opened from the one before. The constructor checks
// none of them, so a null from any step is left for the test to notice.
struct inet {
  HINTERNET session = nullptr, connection = nullptr, request = nullptr;
  inet(unsigned short port, const wchar_t* verb, const wchar_t* path, int timeout_ms = 5000) {
    session = WinHttpOpen(L"agent-x", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
    // Connect, send and receive all get timeout_ms; SilentServerTimesOut depends on the 1000 ms
    // receive bound it passes here.
    WinHttpSetTimeouts(session, 0, timeout_ms, timeout_ms, timeout_ms);
    connection = WinHttpConnect(session, L"127.0.0.1", port, 0);
    request = WinHttpOpenRequest(connection, verb, path, nullptr, nullptr, nullptr, 0);
  }
  // Closes in the reverse of the opening order: the request before its connection, the connection
  // before its session.
  ~inet() {
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connection);
    WinHttpCloseHandle(session);
  }
  // Drains the response in rounds sized by WinHttpQueryDataAvailable, appending only the bytes
  // actually read. It stops on a report of 0 bytes, a failed query or a failed read, and returns
  // what was gathered so far.
  std::string body() {
    std::string out;
    DWORD avail = 0;
    while (WinHttpQueryDataAvailable(request, &avail) && avail > 0) {
      std::vector<char> b(avail);
      DWORD got = 0;
      if (!WinHttpReadData(request, b.data(), avail, &got)) break;
      out.append(b.data(), got);
    }
    return out;
  }
};

}  // namespace

TEST(WinHttp, PostWithHeadersAndBody) {
  winport_test::http_server server("201 Created", "answer");
  inet h(server.port(), L"POST", L"/submit?x=1");
  ASSERT_NE(nullptr, h.request);
  // The first header has no space after the colon and ends in a semicolon; the server-side checks
  // below expect it to arrive exactly as written.
  std::wstring headers = L"Content-Type:application/json;\r\nX-Extra: 1\r\n";
  char data[] = "{\"a\":1}";
  // (DWORD)-1 makes the header length come from the terminating NUL. The body is passed as 7 bytes
  // for both the optional and total length: the 7 characters of {"a":1} without the array's NUL.
  ASSERT_TRUE(WinHttpSendRequest(h.request, headers.c_str(), (DWORD)-1, data, 7, 7, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));
  EXPECT_EQ("answer", h.body());
  auto reqs = server.requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("POST", reqs[0].method);
  EXPECT_EQ("/submit?x=1", reqs[0].path);
  EXPECT_EQ("{\"a\":1}", reqs[0].body);
  EXPECT_NE(std::string::npos, reqs[0].head.find("Content-Type:application/json;"));
  EXPECT_NE(std::string::npos, reqs[0].head.find("X-Extra: 1"));
  // The user agent given to WinHttpOpen is sent, and no Accept header appears because no accept
  // types were passed when opening the request.
  EXPECT_NE(std::string::npos, reqs[0].head.find("User-Agent: agent-x"));
  EXPECT_EQ(std::string::npos, reqs[0].head.find("Accept:"));

  // With WINHTTP_QUERY_FLAG_NUMBER the value is written as a DWORD, so the buffer is one DWORD and
  // size is its byte count.
  DWORD code = 0, size = sizeof(code);
  ASSERT_TRUE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &code,
                                  &size, nullptr));
  EXPECT_EQ(201u, code);
}

TEST(WinHttp, HeaderIndexMovesOnlyWhenTheHeaderIsHandedOut) {
  winport_test::http_server server("200 OK", "body");
  inet h(server.port(), L"GET", L"/");
  ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));
  DWORD index = 0, size = 0;
  // A size probe with no buffer fails with ERROR_INSUFFICIENT_BUFFER and sets size in bytes. It
  // leaves index at 0, so the next call returns the same header.
  EXPECT_FALSE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_CONTENT_LENGTH, nullptr, nullptr, &size, &index));
  EXPECT_EQ((DWORD)ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ(0u, index);
  // size is in bytes, so dividing by sizeof(WCHAR) gives the character count for the buffer.
  std::vector<WCHAR> text(size / sizeof(WCHAR));
  ASSERT_TRUE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_CONTENT_LENGTH, nullptr, text.data(), &size, &index));
  EXPECT_EQ(std::wstring(L"4"), text.data());
  // Only a call that hands the header out advances the index, here from 0 to 1.
  EXPECT_EQ(1u, index);
  DWORD number = 0;
  size = sizeof number;
  // At index 1 there is no second Content-Length, so the query fails and the index stays at 1.
  EXPECT_FALSE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                                   &number, &size, &index));
  EXPECT_EQ((DWORD)ERROR_WINHTTP_HEADER_NOT_FOUND, GetLastError());
  EXPECT_EQ(1u, index);
}

// A POST with neither headers nor body must not carry a Content-Type header of its own.
TEST(WinHttp, PostWithoutBodySendsNoContentType) {
  winport_test::http_server server;
  inet h(server.port(), L"POST", L"/");
  ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));
  auto reqs = server.requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("POST", reqs[0].method);
  EXPECT_EQ(std::string::npos, reqs[0].head.find("Content-Type"));
}

TEST(WinHttp, RawHeadersWithSizeQuery) {
  winport_test::http_server server("404 Not Found", "missing");
  inet h(server.port(), L"GET", L"/nothing");
  ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));
  DWORD size = 0;
  EXPECT_FALSE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_RAW_HEADERS, nullptr, nullptr, &size, nullptr));
  EXPECT_EQ((DWORD)ERROR_INSUFFICIENT_BUFFER, GetLastError());
  ASSERT_GT(size, 0u);
  // The reported size is in bytes and always a whole number of WCHARs.
  EXPECT_EQ(0u, size % sizeof(WCHAR));
  std::vector<WCHAR> buf(size / sizeof(WCHAR));
  ASSERT_TRUE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_RAW_HEADERS, nullptr, buf.data(), &size, nullptr));
  // Building a wstring from the buffer stops at the first NUL, so only the status line is
  // compared.
  EXPECT_EQ(std::wstring(L"HTTP/1.1 404 Not Found"), std::wstring(buf.data()));
  // NUL-separated lines ending with an empty one.
  EXPECT_EQ(L'\0', buf[buf.size() - 1]);
  EXPECT_EQ(L'\0', buf[buf.size() - 2]);
  EXPECT_EQ("missing", h.body());

  // After a successful copy, size holds the byte count without the terminator: "404" gives 3 × 2 =
  // 6 bytes.
  WCHAR text[8];
  size = sizeof(text);
  ASSERT_TRUE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_STATUS_CODE, nullptr, text, &size, nullptr));
  EXPECT_EQ(std::wstring(L"404"), text);
  EXPECT_EQ(3 * sizeof(WCHAR), size);
}

TEST(WinHttp, SilentServerTimesOut) {
  winport_test::http_server server("200 OK", "", true);
  inet h(server.port(), L"GET", L"/", 1000);
  // The server here never answers, so the failure must surface at WinHttpReceiveResponse as a
  // timeout.
  ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(WinHttpReceiveResponse(h.request, nullptr));
  EXPECT_EQ((DWORD)ERROR_WINHTTP_TIMEOUT, GetLastError());
  // A loose 10-second ceiling against the 1000 ms timeout: a slow machine still passes, while a
  // hang does not.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  DWORD avail;
  // Once the receive has failed, the request yields no data.
  EXPECT_FALSE(WinHttpQueryDataAvailable(h.request, &avail));
}

TEST(WinHttp, ConnectFailuresAndHandles) {
  unsigned short port;
  { winport_test::http_server gone; port = gone.port(); }
  // The port comes from a server destroyed at the end of the block above, so nothing listens on
  // it.
  inet h(port, L"GET", L"/");
  // Sending succeeds even so; the connect failure is reported only by WinHttpReceiveResponse.
  ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
  EXPECT_FALSE(WinHttpReceiveResponse(h.request, nullptr));
  EXPECT_EQ((DWORD)ERROR_WINHTTP_CANNOT_CONNECT, GetLastError());

  // The address of a local variable is not a handle and is rejected with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(WinHttpCloseHandle((HINTERNET)&port));
  EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
  // A session handle where a connection handle is expected is rejected for its type.
  EXPECT_EQ(nullptr, WinHttpOpenRequest(h.session, L"GET", L"/", nullptr, nullptr, nullptr, 0));
  EXPECT_EQ((DWORD)ERROR_WINHTTP_INCORRECT_HANDLE_TYPE, GetLastError());
}

// Parts asking for the host and the path in buffers of 260 and 1,300 characters.
static URL_COMPONENTS host_and_path(wchar_t (&host)[260], wchar_t (&path)[1300]) {
  // Zeroing the struct leaves every other component length at 0, so WinHttpCrackUrl is not asked
  // for scheme, user, password or extra info.
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host;
  parts.dwHostNameLength = 260;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 1300;
  return parts;
}

// The rows show that a missing port becomes 80 or 443 by scheme and that the scheme is matched
// regardless of case. User info is stripped from the host, a URL with no path gives an empty path,
// and IPv6 brackets stay in the host.
TEST(WinHttp, CrackUrlSplitsIntoBuffersOrPointers) {
  struct {
    const wchar_t* url;
    INTERNET_SCHEME scheme;
    const wchar_t* host;
    INTERNET_PORT port;
    const wchar_t* path;  // the query stays in the path when the extra part is not asked for
  } rows[] = {
      {L"http://example.cn/a/b.html", INTERNET_SCHEME_HTTP, L"example.cn", 80, L"/a/b.html"},
      {L"HTTPS://example.cn:8443/p?q=1#f", INTERNET_SCHEME_HTTPS, L"example.cn", 8443, L"/p?q=1#f"},
      {L"https://user:pw@127.0.0.1", INTERNET_SCHEME_HTTPS, L"127.0.0.1", 443, L""},
      {L"http://[::1]:81/x", INTERNET_SCHEME_HTTP, L"[::1]", 81, L"/x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(winport::wide_to_utf8(r.url));
    wchar_t host[260], path[1300];
    URL_COMPONENTS parts = host_and_path(host, path);
    ASSERT_TRUE(WinHttpCrackUrl(r.url, 0, 0, &parts));
    EXPECT_EQ(parts.nScheme, r.scheme);
    EXPECT_EQ(std::wstring(host), r.host);
    // On success the host length becomes the copied character count without the NUL, e.g. 10 for
    // "example.cn".
    EXPECT_EQ(parts.dwHostNameLength, wcslen(r.host));
    EXPECT_EQ(parts.nPort, r.port);
    EXPECT_EQ(std::wstring(path), r.path);
  }
  // Pointers into the URL, and the extra part asked for on its own.
  const wchar_t* url = L"http://u:p@h:1/p?q";
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A nonzero length with a null pointer asks for pointers into the URL rather than copies, which
  // is why each part is rebuilt from pointer and length. Because extra info is asked for, "?q"
  // comes out apart from "/p".
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUserNameLength = parts.dwPasswordLength =
      parts.dwUrlPathLength = parts.dwExtraInfoLength = 1;
  ASSERT_TRUE(WinHttpCrackUrl(url, 0, 0, &parts));
  auto part = [](const wchar_t* p, DWORD n) { return std::wstring(p, n); };
  EXPECT_EQ(part(parts.lpszScheme, parts.dwSchemeLength), L"http");
  EXPECT_EQ(part(parts.lpszUserName, parts.dwUserNameLength), L"u");
  EXPECT_EQ(part(parts.lpszPassword, parts.dwPasswordLength), L"p");
  EXPECT_EQ(part(parts.lpszHostName, parts.dwHostNameLength), L"h");
  EXPECT_EQ(part(parts.lpszUrlPath, parts.dwUrlPathLength), L"/p");
  EXPECT_EQ(part(parts.lpszExtraInfo, parts.dwExtraInfoLength), L"?q");
}

// The rows cover a missing or unsupported scheme (unrecognized), an empty host, a port over 65535
// or with a non-digit (invalid URL), and a path of "/" plus 1300 characters, one more than the
// 1300-character path buffer holds.
TEST(WinHttp, CrackUrlRefusesWhatItCannotSplit) {
  const std::wstring long_path = L"http://h/" + std::wstring(1300, L'a');
  struct {
    std::wstring url;
    DWORD error;
  } rows[] = {
      {L"www.example.cn/index.html", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
      {L"ftp://example.cn/", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
      {L"http:///path", ERROR_WINHTTP_INVALID_URL},
      {L"http://h:99999/", ERROR_WINHTTP_INVALID_URL},
      {L"http://h:8x/", ERROR_WINHTTP_INVALID_URL},
      {long_path, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(winport::wide_to_utf8(r.url));
    wchar_t host[260], path[1300];
    URL_COMPONENTS parts = host_and_path(host, path);
    EXPECT_FALSE(WinHttpCrackUrl(r.url.c_str(), 0, 0, &parts));
    EXPECT_EQ(GetLastError(), r.error);
  }
}
