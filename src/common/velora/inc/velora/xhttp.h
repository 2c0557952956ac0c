// Small synchronous HTTP client: one request per call, plain HTTP, the whole body copied into the
// caller's memory.
#pragma once
#include <cstdint>
#include <string>

#include "velora/xbuffer.h"

// Content types of xhttp_request.
enum {
  XHTTP_CONTENT_NONE = 0,
  XHTTP_CONTENT_JSON = 1,
  XHTTP_CONTENT_MULTIPART = 2,
  XHTTP_CONTENT_FORM = 3,
  XHTTP_CONTENT_OCTET_STREAM = 4,
  XHTTP_CONTENT_HTML = 5,
  XHTTP_CONTENT_TIMESTAMP_QUERY = 6,
};
// Method selector: 1 is GET, every other value POST.
enum { XHTTP_METHOD_GET = 1, XHTTP_METHOD_POST = 2 };

// Sends one request and copies the response body into `response` (at most `capacity` bytes);
// `*response_length` receives the body's length. 0 when a response was received (whatever its
// status), -1 otherwise, also when the body does not fit `capacity`.
int xhttp_request(uint8_t* response, uint32_t capacity, uint32_t* response_length, const char* url,
                  const uint8_t* body, uint32_t body_length, int timeout_seconds, int content_type, int method);

namespace http {
// The response xbuffer receives at most its capacity; its length is set on success.
int request(const xbuffer& body, xbuffer& response, const char* url, int timeout_seconds, int content_type,
            int method);
int request(const std::string& body, xbuffer& response, const char* url, int timeout_seconds, int content_type,
            int method);
// True when the server (always on port 80) answers with a status line without "404".
bool check_url(const wchar_t* url);
bool check_url(const char* url);
}  // namespace http

// Request-header blocks.
std::string xhttp_make_json_header(const char* referer);
std::wstring xhttp_make_json_header_w(const wchar_t* referer);
std::string xhttp_make_form_header(int range_start, const char* referer);
std::wstring xhttp_make_form_header_w(const wchar_t* referer);

// Undoes form/URL encoding ('+' and %XX).
std::string xhttp_url_decode(const std::string& text);
