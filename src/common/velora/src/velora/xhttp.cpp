// HTTP client over WinHTTP.
#include "velora/xhttp.h"

#include <cstring>
#include <vector>

#include "velora/xencoding.h"
#include "velora/xlog.h"
#include "velora/xstring.h"
#include "winport/error.h"
#include "winport/winhttp.h"

namespace {

// Starting read block of 1 MiB; it grows when the server reports a larger amount available.
constexpr DWORD kTransferBlock = 1048576;

// Closes the request, connection and session handles on every way out.
struct inet_handles {
  HINTERNET session = nullptr, connection = nullptr, request = nullptr;
  // Handles close child before parent: request, then connection, then session.
  ~inet_handles() {
    if (request) WinHttpCloseHandle(request);
    if (connection) WinHttpCloseHandle(connection);
    if (session) WinHttpCloseHandle(session);
  }
};

// Maps the content_type argument to a header value. Codes 1 to 6 are known, and any other nonzero
// code makes xhttp_request fail before it connects.
const wchar_t* content_type_value(int code) {
  switch (code) {
    case 1: return L"application/json;";
    case 2: return L"multipart/form-data;";
    case 3: return L"application/x-www-form-urlencoded;";
    case 4: return L"application/octet-stream;";
    case 5: return L"text/html;";
    case 6: return L"application/timestamp-query;";
    default: return nullptr;
  }
}

// Returns the value of one hex digit, in either case, or -1.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Sends one GET (method 1) or POST (any other method) and copies the response body into response.
// It returns 0 and sets *response_length on success, and -1 on any failure with the reason logged.
int xhttp_request(uint8_t* response, uint32_t capacity, uint32_t* response_length, const char* url,
                  const uint8_t* body, uint32_t body_length, int timeout_seconds, int content_type, int method) {
  inet_handles h;
  h.session = WinHttpOpen(L"Microsoft Internet Explorer", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
  if (!h.session) {
    XLOG_ERROR("xhttp_request->WinHttpOpen %d\n", (int)GetLastError());
    return -1;
  }
  const int ms = timeout_seconds * 1000;
  // Name resolution gets 0, which WinHTTP treats as no limit; connect, send and receive each get
  // timeout_seconds converted to milliseconds.
  if (!WinHttpSetTimeouts(h.session, 0, ms, ms, ms)) {
    XLOG_ERROR("xhttp_request->WinHttpSetTimeouts %d\n", (int)GetLastError());
    return -1;
  }
  xstr_a2w wide_url(url ? url : "");
  std::wstring host, path;
  // 80 is kept when the URL names no port.
  uint16_t port = 80;
  xstr_parse_url_w(wide_url.c_str(), host, port, path);

  std::wstring header;
  // Content type 0 means no extra header is sent.
  if (content_type != 0) {
    const wchar_t* value = content_type_value(content_type);
    if (!value) {
      XLOG_ERROR("xhttp_request->unsupport content type %d\n", content_type);
      return -1;
    }
    header = std::wstring(L"Content-Type:") + value;
  }

  h.connection = WinHttpConnect(h.session, host.c_str(), port, 0);
  if (!h.connection) {
    XLOG_ERROR_W(L"xhttp_request->WinHttpConnect [%ls] %d\n", host.c_str(), (int)GetLastError());
    return -1;
  }
  h.request = WinHttpOpenRequest(h.connection, method == 1 ? L"GET" : L"POST", path.c_str(), nullptr,
                                 WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
  if (!h.request) {
    XLOG_ERROR_W(L"xhttp_request->WinHttpOpenRequest [%ls] %d\n", path.c_str(), (int)GetLastError());
    return -1;
  }
  // The body goes as optional data, and its length is also the total length, so everything is sent
  // in this one call.
  if (!WinHttpSendRequest(h.request, content_type == 0 ? WINHTTP_NO_ADDITIONAL_HEADERS : header.c_str(),
                          content_type == 0 ? 0 : (DWORD)header.size(), const_cast<uint8_t*>(body), body_length,
                          body_length, 0)) {
    XLOG_ERROR_W(L"xhttp_request->WinHttpSendRequest header:[%ls] length:[%u] LastError:%d\n", header.c_str(),
                 body_length, (int)GetLastError());
    return -1;
  }
  if (!WinHttpReceiveResponse(h.request, nullptr)) {
    XLOG_ERROR("xhttp_request->WinHttpReceiveResponse %d\n", (int)GetLastError());
    return -1;
  }

  std::vector<uint8_t> block(kTransferBlock);
  uint32_t offset = 0;
  DWORD available = 0;
  while (WinHttpQueryDataAvailable(h.request, &available) && available > 0) {
    // available can exceed the block, so the block grows to fit before the read.
    if (available > block.size()) block.resize(available);
    DWORD got = 0;
    if (!WinHttpReadData(h.request, block.data(), available, &got)) break;
    // Example: with capacity 100, offset 90 and 20 bytes received, 10 bytes are copied,
    // *response_length becomes 100, and the call returns -1.
    if (got > capacity - offset) {
      // The caller's buffer ends here: keep what fits and fail.
      if (response) memcpy(response + offset, block.data(), capacity - offset);
      offset = capacity;
      if (response_length) *response_length = offset;
      XLOG_ERROR("xhttp_request->response larger than buffer %u\n", capacity);
      return -1;
    }
    if (got) memcpy(response + offset, block.data(), got);
    offset += got;
  }
  if (response_length) *response_length = offset;
  return 0;
}

namespace http {

int request(const xbuffer& body, xbuffer& response, const char* url, int timeout_seconds, int content_type,
            int method) {
  uint32_t length = 0;
  int xrv = xhttp_request(response.data(), response.capacity(), &length, url, body.data(), body.length(),
                          timeout_seconds, content_type, method);
  if (xrv != 0) {
    XLOG_ERROR("http::request->xhttp_request xrv = %d\n", xrv);
    return xrv;
  }
  // On success the length never exceeds the capacity passed in, so the response buffer gets its
  // length set.
  if (length <= response.capacity()) response.set_length(length);
  return 0;
}

int request(const std::string& body, xbuffer& response, const char* url, int timeout_seconds, int content_type,
            int method) {
  uint32_t length = 0;
  int xrv = xhttp_request(response.data(), response.capacity(), &length, url,
                          reinterpret_cast<const uint8_t*>(body.data()), (uint32_t)body.size(), timeout_seconds,
                          content_type, method);
  if (xrv != 0) {
    XLOG_ERROR("http::request->xhttp_request(string) xrv = %d\n", xrv);
    return xrv;
  }
  if (length <= response.capacity()) response.set_length(length);
  return 0;
}

// Sends a GET with 5-second timeouts. The result is false on any failure, and otherwise true
// unless the raw response headers contain "404".
bool check_url(const wchar_t* url) {
  inet_handles h;
  h.session = WinHttpOpen(L"Microsoft Internet Explorer", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
  if (!h.session) {
    XLOG_ERROR("http::check_url->WinHttpOpen %d\n", (int)GetLastError());
    return false;
  }
  if (!WinHttpSetTimeouts(h.session, 0, 5000, 5000, 5000)) return false;
  std::wstring host, path;
  uint16_t port = 80;
  xstr_parse_url_w(url ? url : L"", host, port, path);
  h.connection = WinHttpConnect(h.session, host.c_str(), 80, 0);
  if (!h.connection) {
    XLOG_ERROR_W(L"http::check_url->WinHttpConnect [%ls] %d\n", host.c_str(), (int)GetLastError());
    return false;
  }
  h.request = WinHttpOpenRequest(h.connection, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
  if (!h.request) {
    XLOG_ERROR_W(L"http::check_url->WinHttpOpenRequest [%ls] %d\n", path.c_str(), (int)GetLastError());
    return false;
  }
  std::wstring header = xhttp_make_form_header_w(host.c_str());
  // A length of -1 makes WinHTTP treat the header string as null-terminated.
  if (!WinHttpSendRequest(h.request, header.c_str(), (DWORD)-1, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    XLOG_ERROR_W(L"http::check_url->WinHttpSendRequest [%ls] %d\n", host.c_str(), (int)GetLastError());
    return false;
  }
  if (!WinHttpReceiveResponse(h.request, nullptr)) {
    XLOG_ERROR("http::check_url->WinHttpReceiveResponse %d\n", (int)GetLastError());
    return false;
  }
  DWORD size = 0;
  // The first query, with no buffer, is expected to fail with ERROR_INSUFFICIENT_BUFFER and report
  // the size needed in bytes.
  WinHttpQueryHeaders(h.request, WINHTTP_QUERY_RAW_HEADERS, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return false;
  // The byte size is turned into wide characters, plus one zero so that wcsstr stops at the end.
  std::vector<wchar_t> raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(h.request, WINHTTP_QUERY_RAW_HEADERS, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return false;
  // The match looks at the whole header block, so "404" anywhere in it, not just in the status
  // line, gives false.
  return wcsstr(raw.data(), L"404") == nullptr;
}

bool check_url(const char* url) {
  xstr_a2w wide(url ? url : "");
  return check_url(wide.c_str());
}

}  // namespace http

std::string xhttp_make_json_header(const char* referer) {
  // The leading CR LF ends whatever header text comes before this string; the trailing blank line
  // ends the header block.
  std::string s = "\r\nReferer: ";
  s += referer ? referer : "";
  s += "\r\nContent-Type: application/json\r\nAccept: */*\r\nConnection: Keep-Alive\r\n\r\n";
  return s;
}

std::wstring xhttp_make_json_header_w(const wchar_t* referer) {
  std::wstring s = L"\r\nReferer: ";
  s += referer ? referer : L"";
  s += L"\r\nContent-Type: application/json\r\nAccept: */*\r\nConnection: Keep-Alive\r\n\r\n";
  return s;
}

std::string xhttp_make_form_header(int range_start, const char* referer) {
  std::string s = "\r\nReferer: ";
  s += referer ? referer : "";
  s += "\r\nContent-Type: application/x-www-form-urlencoded\r\nAccept: */*";
  // An open-ended range starting at range_start, for example "bytes=500-"; 0 adds no Range line.
  if (range_start != 0) s += "\r\nRange: bytes=" + std::to_string(range_start) + "-";
  s += "\r\nConnection: Keep-Alive\r\n\r\n";
  return s;
}

std::wstring xhttp_make_form_header_w(const wchar_t* referer) {
  std::wstring s = L"\r\nReferer: ";
  s += referer ? referer : L"";
  s += L"\r\nContent-Type: application/x-www-form-urlencoded\r\nAccept: */*\r\nConnection: Keep-Alive\r\n\r\n";
  return s;
}

// '+' becomes a space and %XY with two hex digits becomes one byte, while a malformed escape stays
// as written. Example: "a+b%41%zz" becomes "a bA%zz".
std::string xhttp_url_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < n && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back((char)(hex_digit(text[i + 1]) << 4 | hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // A decoded %00 ends the result there, so "x%00y" gives "x".
  size_t zero = out.find('\0');
  if (zero != std::string::npos) out.resize(zero);
  return out;
}
