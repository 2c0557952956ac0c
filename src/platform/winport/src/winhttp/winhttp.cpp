// WinHTTP over libcurl.
#include "winport/winhttp.h"

#include <curl/curl.h>
#include <string.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "winport/error.h"
#include "winport/text.h"

namespace {

// Each object carries its kind so that find can refuse a live handle of the wrong kind with
// ERROR_WINHTTP_INCORRECT_HANDLE_TYPE instead of casting it to the wrong type.
enum class kind { session, connection, request };

struct inet_object {
  explicit inet_object(kind k) : type(k) {}
  virtual ~inet_object() = default;
  kind type;
};

// Limits are in milliseconds, where 0 means no limit. Connections and requests keep their own copy
// of these settings, taken when they are made, so later changes to the session do not reach them.
struct session_object : inet_object {
  session_object() : inet_object(kind::session) {}
  std::string agent;
  std::string proxy;
  int resolve_ms = 0, connect_ms = 60000, send_ms = 30000, receive_ms = 30000;
};

// A port of 0 is kept here and only turned into 80 or 443 by WinHttpOpenRequest, once the secure
// flag is known.
struct connection_object : inet_object {
  connection_object() : inet_object(kind::connection) {}
  session_object settings;
  std::string host;
  INTERNET_PORT port = 0;
};

// When a byte last moved, for the send and receive limits.
struct activity {
  // Stamped by the body and header callbacks, and by on_progress whenever a byte count changes;
  // run_transfer measures quiet time from it.
  std::chrono::steady_clock::time_point last;
  // Stays false until libcurl reports a connect time, so the idle clock never runs while the
  // connection is still being made.
  bool connected = false;
  // Cumulative counts from the last progress call; a change in either one means a byte moved.
  curl_off_t down = 0, up = 0;
};

// sent is set by WinHttpSendRequest and cleared by WinHttpReceiveResponse. received is set only by
// a successful perform, and the query and read calls require it.
struct request_object : inet_object {
  request_object() : inet_object(kind::request) {}
  session_object settings;
  std::string host;
  INTERNET_PORT port = 0;
  std::string verb, path, referrer;
  bool secure = false;
  std::vector<std::string> headers;
  std::string body;
  bool sent = false, received = false;
  std::vector<std::string> response_lines;  // status line and header lines of the last response
  std::string response_body;
  // How many bytes of response_body WinHttpReadData has already handed out.
  size_t read_offset = 0;
  activity moved;
};

// Guards the set of live handles only, not the fields of the objects in it.
std::mutex g_lock;
// A handle is valid only while its pointer is in this set, so a closed or unknown pointer is
// rejected by the lookup before anything dereferences it.
std::set<inet_object*> g_objects;

std::once_flag g_curl_once;

// The object's own address is the HINTERNET given to the caller.
HINTERNET insert(inet_object* o) {
  std::lock_guard<std::mutex> l(g_lock);
  g_objects.insert(o);
  return o;
}

// Looks the handle up under the lock. It fails with ERROR_INVALID_HANDLE when the handle is not
// live, and with the type error when it is live but of another kind.
template <class T>
T* find(HINTERNET h, kind k) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_objects.find(static_cast<inet_object*>(h));
  if (it == g_objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((*it)->type != k) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return static_cast<T*>(*it);
}

// A null string gives an empty string, so optional wide arguments can be passed straight in.
std::string narrow(LPCWSTR s) { return s ? winport::wide_to_utf8(s) : std::string(); }

// Splits on CRLF and drops empty lines. With "A: 1\r\nB: 2" it takes "A: 1", sets pos to 6, then
// finds no CRLF, takes "B: 2" up to the end and sets pos to 12, which ends the loop.
void split_headers(const std::string& block, std::vector<std::string>& out) {
  size_t pos = 0;
  while (pos <= block.size()) {
    size_t end = block.find("\r\n", pos);
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(pos, end - pos);
    if (!line.empty()) out.push_back(line);
    pos = end + 2;
  }
}

// Appends the whole chunk. Returning size * n tells libcurl that every byte was taken, so the
// transfer goes on.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<request_object*>(user);
  r->moved.last = std::chrono::steady_clock::now();
  r->response_body.append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line. The trailing CR and LF are stripped, and the blank line
// that ends the headers is not stored.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<request_object*>(user);
  r->moved.last = std::chrono::steady_clock::now();
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // A status line starts a new response, so after a redirect or a 100 Continue only the final
  // response's lines remain.
  if (line.compare(0, 5, "HTTP/") == 0) r->response_lines.clear();  // a new response (redirect, 100)
  if (!line.empty()) r->response_lines.push_back(line);
  return size * n;
}

// Bytes of the request body going out count as activity too.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* a = static_cast<activity*>(user);
  if (down != a->down || up != a->up) {
    a->down = down;
    a->up = up;
    a->last = std::chrono::steady_clock::now();
  }
  return 0;
}

// Runs one transfer. Once the connection stands, `idle_ms` (0: no limit) without a byte in either
// direction ends it with a time-out; libcurl's own low-speed check averages over whole seconds and
// so lets a stalled transfer run several times the limit.
CURLcode run_transfer(CURL* c, int idle_ms, activity& moved) {
  // The multi interface is used so that the loop wakes at least once a second to check the idle
  // clock between socket events.
  CURLM* m = curl_multi_init();
  if (!m) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(m, c) != CURLM_OK) {
    curl_multi_cleanup(m);
    return CURLE_OUT_OF_MEMORY;
  }
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
    // If libcurl leaves no CURLMSG_DONE message with a result, the transfer counts as a receive
    // error.
    if (running == 0) {
      rc = CURLE_RECV_ERROR;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      break;
    }
    int wait_ms = 1000;
    if (idle_ms > 0) {
      auto now = std::chrono::steady_clock::now();
      curl_off_t connect_us = 0;
      // A connect time above zero means the connection is up. The clock starts from then, so time
      // spent connecting never counts as quiet.
      if (!moved.connected && curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_us) == CURLE_OK &&
          connect_us > 0) {
        moved.connected = true;
        if (moved.last < now) moved.last = now;
      }
      if (moved.connected) {
        long long quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - moved.last).count();
        if (quiet >= idle_ms) {
          rc = CURLE_OPERATION_TIMEDOUT;
          break;
        }
        // Sleeps no longer than the time left until the limit: with idle_ms 30000 and quiet 29400,
        // the wait becomes min(1000, 600) = 600.
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, idle_ms - quiet));
      } else {
        wait_ms = 50;  // the connect limit is libcurl's; look again soon to start the idle clock
      }
    }
    // Returns early when a socket is ready, otherwise after wait_ms.
    curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
  }
  curl_multi_remove_handle(m, c);
  curl_multi_cleanup(m);
  return rc;
}

// Any code not listed here becomes ERROR_WINHTTP_CONNECTION_ERROR.
DWORD win_error_from_curl(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return ERROR_WINHTTP_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT: return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_URL_MALFORMAT: return ERROR_WINHTTP_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL: return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_WEIRD_SERVER_REPLY: return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_OUT_OF_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_WINHTTP_CONNECTION_ERROR;
  }
}

// A case-insensitive prefix match. The names passed in include the colon, so "Accept:" does not
// match "Accept-Encoding:".
bool has_header(const std::vector<std::string>& headers, const char* name) {
  size_t n = strlen(name);
  for (const auto& h : headers)
    if (h.size() >= n && strncasecmp(h.c_str(), name, n) == 0) return true;
  return false;
}

BOOL perform(request_object* r) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::string host = r->host;
  // An IPv6 literal contains ':' and needs brackets in a URL, so "::1" becomes "[::1]"; a host
  // that already starts with '[' is left alone.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string path = r->path.empty() ? "/" : r->path;
  if (path.front() != '/') path = "/" + path;
  std::string url = (r->secure ? "https://" : "http://") + host + ":" + std::to_string(r->port) + path;

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // A redirect from an https request may only go to https.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, r->secure ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!r->settings.agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, r->settings.agent.c_str());
  if (!r->settings.proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, r->settings.proxy.c_str());
  else curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (!r->referrer.empty()) curl_easy_setopt(c, CURLOPT_REFERER, r->referrer.c_str());
  if (r->settings.connect_ms > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, (long)r->settings.connect_ms);
  // Send and receive limits: once connected, no byte for that long ends the transfer.
  int idle_ms = r->settings.receive_ms > 0 ? r->settings.receive_ms : 0;
  // The larger of the send and receive limits is used, and 0 only when both are 0: send 30000 with
  // receive 5000 gives 30000, and receive 0 with send 10000 gives 10000.
  if (r->settings.send_ms > 0 && (idle_ms == 0 || r->settings.send_ms > idle_ms)) idle_ms = r->settings.send_ms;
  r->moved = activity();
  r->moved.last = std::chrono::steady_clock::now();
  // The transfer-info callback is called only when progress reporting is switched on.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &r->moved);

  // A GET that carries a body does not take this branch. It is sent by the last branch, with the
  // custom verb "GET".
  if (r->verb == "GET" && r->body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (r->verb == "HEAD") {
    // For HEAD no body is asked for, and any body given is not sent.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl reads the body straight from r->body. This works because the transfer ends before
    // perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r->body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)r->body.size());
    if (r->verb != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r->verb.c_str());
  }

  struct curl_slist* list = nullptr;
  for (const auto& h : r->headers) list = curl_slist_append(list, h.c_str());
  // Only what the caller asked for: no default content type, accept or expect lines.
  if (!has_header(r->headers, "Content-Type:")) list = curl_slist_append(list, "Content-Type:");
  if (!has_header(r->headers, "Accept:")) list = curl_slist_append(list, "Accept:");
  if (!has_header(r->headers, "Expect:")) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, r);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, r);

  // The callbacks append to these, so they are emptied first.
  r->response_lines.clear();
  r->response_body.clear();
  r->read_offset = 0;
  CURLcode rc = run_transfer(c, idle_ms, r->moved);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    // A failed transfer keeps no partial response, and received stays false as WinHttpSendRequest
    // left it.
    r->response_lines.clear();
    r->response_body.clear();
    SetLastError(win_error_from_curl(rc));
    return FALSE;
  }
  r->received = true;
  return TRUE;
}

// The size needed counts the terminating wide zero. On success len is reported without it: "200"
// needs (3 + 1) * sizeof(WCHAR) bytes and reports 3 * sizeof(WCHAR).
BOOL give_text(const std::wstring& text, LPVOID buffer, LPDWORD len) {
  DWORD need = (DWORD)((text.size() + 1) * sizeof(WCHAR));
  if (!buffer || *len < need) {
    *len = need;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(buffer, text.c_str(), need);
  *len = need - sizeof(WCHAR);
  return TRUE;
}

}  // namespace

WINPORT_EXTERN_C WINPORT_API HINTERNET WinHttpOpen(LPCWSTR agent, DWORD access_type, LPCWSTR proxy,
                                                   LPCWSTR proxy_bypass, DWORD flags) {
  // Only synchronous use is handled; every call below finishes its work before it returns.
  if (flags & WINHTTP_FLAG_ASYNC) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto* s = new session_object;
  s->agent = narrow(agent);
  // A proxy is taken only for the named-proxy access type; any other type leaves proxy empty,
  // which means a direct connection.
  if (access_type == WINHTTP_ACCESS_TYPE_NAMED_PROXY) s->proxy = narrow(proxy);
  SetLastError(ERROR_SUCCESS);
  return insert(s);
}

WINPORT_EXTERN_C WINPORT_API BOOL WinHttpSetTimeouts(HINTERNET h, int resolve_ms, int connect_ms, int send_ms,
                                                     int receive_ms) {
  // -1 is accepted, and it and any other negative value become 0, meaning no limit; values below
  // -1 are refused.
  if (resolve_ms < -1 || connect_ms < -1 || send_ms < -1 || receive_ms < -1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_objects.find(static_cast<inet_object*>(h));
  if (it == g_objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  session_object* s = nullptr;
  // Whatever kind the handle is, its own copy of the settings is changed, and this is done under
  // g_lock.
  if ((*it)->type == kind::session) s = static_cast<session_object*>(*it);
  else if ((*it)->type == kind::connection) s = &static_cast<connection_object*>(*it)->settings;
  else s = &static_cast<request_object*>(*it)->settings;
  auto norm = [](int v) { return v < 0 ? 0 : v; };
  s->resolve_ms = norm(resolve_ms);
  s->connect_ms = norm(connect_ms);
  s->send_ms = norm(send_ms);
  s->receive_ms = norm(receive_ms);
  return TRUE;
}

WINPORT_EXTERN_C WINPORT_API HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR server, INTERNET_PORT port,
                                                      DWORD) {
  auto* s = find<session_object>(session, kind::session);
  if (!s) return nullptr;
  if (!server || !*server) {
    SetLastError(ERROR_WINHTTP_INVALID_URL);
    return nullptr;
  }
  auto* c = new connection_object;
  // The session's settings are copied as they stand now.
  c->settings = *s;
  c->host = narrow(server);
  c->port = port;
  return insert(c);
}

WINPORT_EXTERN_C WINPORT_API HINTERNET WinHttpOpenRequest(HINTERNET connect, LPCWSTR verb, LPCWSTR object,
                                                          LPCWSTR, LPCWSTR referrer, LPCWSTR*, DWORD flags) {
  auto* c = find<connection_object>(connect, kind::connection);
  if (!c) return nullptr;
  auto* r = new request_object;
  r->settings = c->settings;
  r->host = c->host;
  r->secure = (flags & WINHTTP_FLAG_SECURE) != 0;
  // Port 0 picks the default port for the scheme the flags choose.
  r->port = c->port ? c->port : (r->secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
  r->verb = verb && *verb ? narrow(verb) : "GET";
  r->path = narrow(object);
  r->referrer = narrow(referrer);
  return insert(r);
}

WINPORT_EXTERN_C WINPORT_API BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headers_len,
                                                     LPVOID optional, DWORD optional_len, DWORD, DWORD_PTR) {
  auto* r = find<request_object>(request, kind::request);
  if (!r) return FALSE;
  r->headers.clear();
  if (headers) {
    // A length of (DWORD)-1 means the header text ends at a zero.
    std::wstring h = headers_len == (DWORD)-1 ? std::wstring(headers) : std::wstring(headers, headers_len);
    split_headers(winport::wide_to_utf8(h), r->headers);
  }
  // The body is copied, so the caller's buffer need not outlive this call. Nothing is sent until
  // WinHttpReceiveResponse.
  r->body.assign(optional ? static_cast<const char*>(optional) : "", optional ? optional_len : 0);
  r->sent = true;
  r->received = false;
  return TRUE;
}

WINPORT_EXTERN_C WINPORT_API BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID) {
  auto* r = find<request_object>(request, kind::request);
  if (!r) return FALSE;
  if (!r->sent) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  // sent is cleared before the transfer, so a second receive without a new send fails with the
  // state error, even when the transfer fails.
  r->sent = false;
  return perform(r);
}

WINPORT_EXTERN_C WINPORT_API BOOL WinHttpQueryHeaders(HINTERNET request, DWORD info_level, LPCWSTR name,
                                                      LPVOID buffer, LPDWORD buffer_len, LPDWORD index) {
  auto* r = find<request_object>(request, kind::request);
  if (!r) return FALSE;
  if (!buffer_len) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!r->received || r->response_lines.empty()) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  // The low 16 bits choose what to query; the upper bits are modifiers such as the number flag.
  const DWORD level = info_level & 0xFFFF;
  const bool number = (info_level & WINHTTP_QUERY_FLAG_NUMBER) != 0;
  const std::string& status = r->response_lines.front();
  std::string value;
  bool found = true;
  if (level == WINHTTP_QUERY_RAW_HEADERS || level == WINHTTP_QUERY_RAW_HEADERS_CRLF) {
    std::wstring text;
    for (const auto& line : r->response_lines) {
      text += winport::utf8_to_wide(line);
      if (level == WINHTTP_QUERY_RAW_HEADERS) text.push_back(L'\0');
      else text += L"\r\n";
    }
    // Each line is followed by a zero or by CRLF, and one more ends the block. Unlike give_text,
    // the size reported includes that terminator.
    if (level == WINHTTP_QUERY_RAW_HEADERS) text.push_back(L'\0');
    else text += L"\r\n";
    DWORD need = (DWORD)(text.size() * sizeof(WCHAR));
    if (!buffer || *buffer_len < need) {
      *buffer_len = need;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    memcpy(buffer, text.data(), need);
    *buffer_len = need;
    return TRUE;
  } else if (level == WINHTTP_QUERY_STATUS_CODE || level == WINHTTP_QUERY_STATUS_TEXT) {
    // "HTTP/1.1 404 Not Found" gives sp1 = 8 and sp2 = 12, so the code is "404" and the text "Not
    // Found". "HTTP/2 200" has no second space, so the code is "200" and the text is empty.
    size_t sp1 = status.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : status.find(' ', sp1 + 1);
    if (sp1 == std::string::npos) found = false;
    else if (level == WINHTTP_QUERY_STATUS_CODE) value = status.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
    else value = sp2 == std::string::npos ? std::string() : status.substr(sp2 + 1);
  } else {
    const char* wanted = nullptr;
    std::string custom;
    if (level == WINHTTP_QUERY_CONTENT_TYPE) wanted = "Content-Type";
    else if (level == WINHTTP_QUERY_CONTENT_LENGTH) wanted = "Content-Length";
    else if (level == 0xFFFF && name) wanted = (custom = narrow(name)).c_str();
    found = false;
    if (wanted) {
      DWORD skip = index ? *index : 0;
      size_t n = strlen(wanted);
      // The search starts at 1 to skip the status line.
      for (size_t i = 1; i < r->response_lines.size(); ++i) {
        const auto& line = r->response_lines[i];
        // The name must be followed directly by ':' and is compared without case, so
        // "Content-Length" does not match a "Content-Lengths:" line.
        if (line.size() > n && line[n] == ':' && strncasecmp(line.c_str(), wanted, n) == 0) {
          // index counts matching lines to pass over: with two Set-Cookie lines, an index of 1
          // gives the second.
          if (skip--) continue;
          value = line.substr(n + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          found = true;
          break;
        }
      }
    }
  }
  if (!found) {
    SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
    return FALSE;
  }
  // The index moves past the header only once it was handed out, not on a size query.
  const bool given_by_name = level != WINHTTP_QUERY_STATUS_CODE && level != WINHTTP_QUERY_STATUS_TEXT;
  if (number) {
    if (!buffer || *buffer_len < sizeof(DWORD)) {
      *buffer_len = sizeof(DWORD);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    // Parsed as decimal; text that does not start with digits gives 0.
    DWORD v = (DWORD)strtoul(value.c_str(), nullptr, 10);
    memcpy(buffer, &v, sizeof(v));
    *buffer_len = sizeof(DWORD);
    if (index && given_by_name) ++*index;
    return TRUE;
  }
  if (!give_text(winport::utf8_to_wide(value), buffer, buffer_len)) return FALSE;
  if (index && given_by_name) ++*index;
  return TRUE;
}

WINPORT_EXTERN_C WINPORT_API BOOL WinHttpQueryDataAvailable(HINTERNET request, LPDWORD available) {
  auto* r = find<request_object>(request, kind::request);
  if (!r) return FALSE;
  if (!r->received) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  // The whole body is already in memory, so this is what is left of it, capped at the largest
  // DWORD; 0 means it has all been read.
  size_t left = r->response_body.size() - r->read_offset;
  if (available) *available = left > 0xFFFFFFFFu ? 0xFFFFFFFFu : (DWORD)left;
  return TRUE;
}

WINPORT_EXTERN_C WINPORT_API BOOL WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD to_read, LPDWORD read) {
  auto* r = find<request_object>(request, kind::request);
  if (!r) return FALSE;
  if (!r->received) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  if (!buffer && to_read) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size_t left = r->response_body.size() - r->read_offset;
  // A read of 0 bytes tells the caller the body is finished. A null buffer is allowed only when
  // to_read is 0.
  size_t n = to_read < left ? to_read : left;
  if (n) memcpy(buffer, r->response_body.data() + r->read_offset, n);
  r->read_offset += n;
  if (read) *read = (DWORD)n;
  return TRUE;
}

WINPORT_EXTERN_C WINPORT_API BOOL WinHttpCloseHandle(HINTERNET h) {
  inet_object* o = static_cast<inet_object*>(h);
  {
    std::lock_guard<std::mutex> l(g_lock);
    // The handle leaves the set under the lock before the delete, so find cannot return it
    // afterwards.
    if (!g_objects.erase(o)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  delete o;
  return TRUE;
}

namespace {

// Hands one part out as the caller asked (see URL_COMPONENTS); false when its buffer is too small.
bool give_part(const wchar_t* begin, size_t len, LPWSTR& text, DWORD& text_len) {
  if (text_len == 0) return true;
  if (!text) {
    text = const_cast<LPWSTR>(begin);
    text_len = static_cast<DWORD>(len);
    return true;
  }
  if (len + 1 > text_len) {
    text_len = static_cast<DWORD>(len + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  if (len) wmemcpy(text, begin, len);
  text[len] = L'\0';
  text_len = static_cast<DWORD>(len);
  return true;
}

BOOL crack_failure(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

WINPORT_EXTERN_C WINPORT_API BOOL WinHttpCrackUrl(LPCWSTR url, DWORD url_len, DWORD flags, LPURL_COMPONENTS parts) {
  if (!url || !parts || flags != 0 || parts->dwStructSize != sizeof(URL_COMPONENTS))
    return crack_failure(ERROR_INVALID_PARAMETER);
  // A url_len of 0 means the URL ends at a zero.
  const std::wstring text = url_len ? std::wstring(url, url_len) : std::wstring(url);
  // Offsets in text match offsets in url, so parts handed out as pointers point into the caller's
  // string.
  const wchar_t* base = url;
  const size_t colon = text.find(L"://");
  if (colon == std::wstring::npos) return crack_failure(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  std::wstring scheme = text.substr(0, colon);
  for (auto& ch : scheme) ch = static_cast<wchar_t>(towlower(ch));
  INTERNET_SCHEME kind;
  INTERNET_PORT port;
  if (scheme == L"http") {
    kind = INTERNET_SCHEME_HTTP;
    port = INTERNET_DEFAULT_HTTP_PORT;
  } else if (scheme == L"https") {
    kind = INTERNET_SCHEME_HTTPS;
    port = INTERNET_DEFAULT_HTTPS_PORT;
  } else {
    return crack_failure(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  }
  const size_t authority = colon + 3;
  size_t path = text.find_first_of(L"/?#", authority);
  if (path == std::wstring::npos) path = text.size();
  // user[:password]@host[:port]
  size_t host = authority, user_end = authority, password = authority, password_end = authority;
  const size_t at = text.rfind(L'@', path);
  if (at != std::wstring::npos && at >= authority) {
    const size_t split = text.find(L':', authority);
    user_end = split != std::wstring::npos && split < at ? split : at;
    password = user_end < at ? user_end + 1 : at;
    password_end = at;
    host = at + 1;
  }
  size_t host_end = path;
  // A bracketed IPv6 host keeps its brackets in the host name.
  if (host < path && text[host] == L'[') {
    const size_t close = text.find(L']', host);
    if (close == std::wstring::npos || close >= path) return crack_failure(ERROR_WINHTTP_INVALID_URL);
    host_end = close + 1;
  } else {
    const size_t split = text.find(L':', host);
    if (split != std::wstring::npos && split < path) host_end = split;
  }
  if (host_end == host) return crack_failure(ERROR_WINHTTP_INVALID_URL);
  if (host_end < path) {
    // After the host only ":port" may follow; for example "[::1]x" is refused.
    if (text[host_end] != L':') return crack_failure(ERROR_WINHTTP_INVALID_URL);
    const std::wstring digits = text.substr(host_end + 1, path - host_end - 1);
    // One to five digits, then no more than 65535: ":" and ":99999" are both refused.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of(L"0123456789") != std::wstring::npos)
      return crack_failure(ERROR_WINHTTP_INVALID_URL);
    const unsigned long value = std::wcstoul(digits.c_str(), nullptr, 10);
    if (value > 65535) return crack_failure(ERROR_WINHTTP_INVALID_URL);
    port = static_cast<INTERNET_PORT>(value);
  }
  const bool want_extra = parts->dwExtraInfoLength != 0;
  size_t path_end = text.size();
  // Query and fragment are split off only when the caller asks for extra info; otherwise they stay
  // in the path.
  if (want_extra) {
    const size_t extra = text.find_first_of(L"?#", path);
    if (extra != std::wstring::npos) path_end = extra;
  }
  URL_COMPONENTS out = *parts;
  // Parts are handed out in this order, and the first one that does not fit stops the call, with
  // ERROR_INSUFFICIENT_BUFFER already set by give_part.
  if (!give_part(base, colon, out.lpszScheme, out.dwSchemeLength) ||
      !give_part(base + host, host_end - host, out.lpszHostName, out.dwHostNameLength) ||
      !give_part(base + authority, user_end - authority, out.lpszUserName, out.dwUserNameLength) ||
      !give_part(base + password, password_end - password, out.lpszPassword, out.dwPasswordLength) ||
      !give_part(base + path, path_end - path, out.lpszUrlPath, out.dwUrlPathLength) ||
      !give_part(base + path_end, text.size() - path_end, out.lpszExtraInfo, out.dwExtraInfoLength)) {
    return FALSE;
  }
  out.nScheme = kind;
  out.nPort = port;
  *parts = out;
  return TRUE;
}
