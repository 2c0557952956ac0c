// A small HTTP client over WinHTTP. The certificate manager asks it only for the status code of a
// GET; `Request` fetches a page whole but nothing calls it.
#pragma once
#include <cstdint>
#include <string>

class WinHttpClient {
 public:
  explicit WinHttpClient(const std::wstring& url);

  // The status of the last of three GET passes on one request that obtained one (all three are
  // sent), or -1 when none did or the URL cannot be opened. Sets the host.
  int32_t GetStatusCode();
  // A GET or POST (method compared ignoring case) in up to three attempts: keeps the raw headers,
  // the charset named in them and the body decoded by it; true once a body of more than 300
  // characters arrived.
  bool Request(const std::wstring& method, const std::string& postData = std::string());

  std::wstring GetHeaders() const { return headers_; }
  std::wstring GetBody() const { return body_; }
  std::wstring GetCharset() const { return charset_; }
  std::wstring GetHost() const { return host_; }

 private:
  std::wstring url_;
  std::wstring headers_;
  std::wstring body_;
  std::wstring charset_;
  std::wstring host_;
};
