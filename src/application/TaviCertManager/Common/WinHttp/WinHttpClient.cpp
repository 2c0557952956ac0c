/*
 * Fetches a URL over WinHTTP in two ways. One sends the same GET request handle several times and
 * keeps the last status code it read. The other sends a GET or POST, keeps the raw headers, picks
 * the body's decoding from the charset in them and accepts the first body long enough. Both go
 * through Open, which builds the session, connection and request handles in that order and stops
 * at the first failure. A failed step in either method retries on the same request handle rather
 * than opening a new one.
 */
#include "WinHttp/WinHttpClient.h"

#include <cwctype>
#include <memory>
#include <vector>

#include "winport/error.h"
#include "winport/text.h"
#include "winport/winhttp.h"

namespace {

// The user agent string WinHttpOpen sends with each request.
const wchar_t kUserAgent[] = L"WinHttpClient";
// Buffer sizes in characters for the host and path that WinHttpCrackUrl writes into.
constexpr DWORD kHostChars = 260;
constexpr DWORD kPathChars = 1300;
// The number of send passes GetStatusCode makes and the most attempts Request makes.
constexpr int kPasses = 3;
// A body must be longer than this many wide characters before Request reports success.
constexpr size_t kMinimumBody = 300;

// Lets unique_ptr close WinHTTP handles. It skips null, because a failed open leaves the pointer
// empty.
struct InternetCloser {
  void operator()(void* h) const {
    if (h) WinHttpCloseHandle(h);
  }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

// The handles of one request to the URL; `request` is empty when any step failed.
struct Exchange {
  // Members are destroyed in reverse order, so the request closes before its connection and the
  // connection before its session.
  InternetHandle session, connection, request;
};

// Each step needs the handle made by the step before it. The first failure returns the Exchange
// with the handles opened so far and `request` empty, which is the only thing callers test.
Exchange Open(const std::wstring& url, const wchar_t* verb, std::wstring& host) {
  Exchange x;
  x.session.reset(WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
  if (!x.session) return x;
  wchar_t hostName[kHostChars] = {};
  wchar_t path[kPathChars] = {};
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = hostName;
  parts.dwHostNameLength = kHostChars;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = kPathChars;
  // Passing 0 as the length means the URL is null-terminated. The host and path are copied into
  // the local buffers, whose capacities were set just above.
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return x;
  // The host is stored as soon as the URL is cracked, even when connecting fails afterwards.
  host = hostName;
  x.connection.reset(WinHttpConnect(x.session.get(), hostName, parts.nPort, 0));
  if (!x.connection) return x;
  // Only an https scheme sets the secure flag, so every other scheme is opened without TLS.
  const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  x.request.reset(WinHttpOpenRequest(x.connection.get(), verb, path, nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  return x;
}

// One header as text: the size first, then the text.
bool QueryText(HINTERNET request, DWORD level, std::wstring& out) {
  // The first call passes no buffer so that WinHTTP fails with ERROR_INSUFFICIENT_BUFFER and
  // reports the size needed in bytes. Any other outcome, or a size of 0, means there is no header
  // to read.
  DWORD size = 0;
  WinHttpQueryHeaders(request, level, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return false;
  // The size is in bytes. Dividing by sizeof(wchar_t) gives characters, and one more is added for
  // a terminator.
  std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, level, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return false;
  // `size` now holds the bytes actually written. Trailing nulls are trimmed so the string ends at
  // the text.
  out.assign(text.data(), size / sizeof(wchar_t));
  while (!out.empty() && out.back() == L'\0') out.pop_back();
  return true;
}

std::wstring Lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

}  // namespace

WinHttpClient::WinHttpClient(const std::wstring& url) : url_(url) {}

int32_t WinHttpClient::GetStatusCode() {
  int32_t status = -1;
  Exchange x = Open(url_, L"GET", host_);
  if (!x.request) return status;
  // Every pass sends on the same request handle. A pass whose send or receive fails is skipped,
  // and a later successful pass overwrites `status`.
  for (int pass = 0; pass < kPasses; ++pass) {
    if (!WinHttpSendRequest(x.request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(x.request.get(), nullptr))
      continue;
    std::wstring code;
    if (QueryText(x.request.get(), WINHTTP_QUERY_STATUS_CODE, code))
      status = static_cast<int32_t>(std::wcstol(code.c_str(), nullptr, 10));
  }
  return status;
}

bool WinHttpClient::Request(const std::wstring& method, const std::string& postData) {
  // Only "post" and "get", compared ignoring case, are accepted. Any other method returns false
  // before a handle is opened.
  const std::wstring verb = Lower(method) == L"post" ? L"POST" : Lower(method) == L"get" ? L"GET" : L"";
  if (verb.empty()) return false;
  Exchange x = Open(url_, verb.c_str(), host_);
  if (!x.request) return false;
  for (int attempt = 0; attempt < kPasses; ++attempt) {
    // An empty body is sent as WINHTTP_NO_REQUEST_DATA with a size of 0, and the data pointer is
    // never written to.
    void* data = postData.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(postData.data());
    const DWORD size = static_cast<DWORD>(postData.size());
    if (!WinHttpSendRequest(x.request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, size, size, 0) ||
        !WinHttpReceiveResponse(x.request.get(), nullptr))
      continue;
    // An attempt whose raw headers cannot be read is retried. In that case the body and charset
    // keep the values from the previous attempt.
    if (!QueryText(x.request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, headers_)) continue;
    const std::wstring lower = Lower(headers_);
    const size_t at = lower.find(L"charset=");
    // Takes the text after "charset=" up to a space, semicolon or line break. For example,
    // "Content-Type: text/html; charset=UTF-8\r\n" gives "utf-8". When no terminator follows,
    // find_first_of returns npos and substr takes the rest of the headers.
    charset_ = at == std::wstring::npos ? std::wstring()
                                        : lower.substr(at + 8, lower.find_first_of(L" ;\r\n", at + 8) - at - 8);
    // Any charset that contains "utf-8" is decoded as UTF-8. Everything else, including a missing
    // charset, is decoded with the ANSI code page.
    const bool utf8 = charset_.find(L"utf-8") != std::wstring::npos;
    // Each attempt starts from an empty body, so a short body from an earlier attempt is not kept.
    body_.clear();
    DWORD available = 0;
    // Reads until WinHTTP reports no more data, a query fails, or a read returns 0 bytes. Each
    // block is decoded on its own and appended.
    while (WinHttpQueryDataAvailable(x.request.get(), &available) && available > 0) {
      std::string block(available, '\0');
      DWORD read = 0;
      if (!WinHttpReadData(x.request.get(), &block[0], available, &read) || read == 0) break;
      block.resize(read);
      body_ += utf8 ? winport::utf8_to_wide(block) : winport::acp_to_wide(block);
    }
    if (body_.size() > kMinimumBody) return true;
  }
  return false;
}
