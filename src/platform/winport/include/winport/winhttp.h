// WinHTTP over libcurl. A request runs when WinHttpReceiveResponse is called; its body is kept in
// memory and handed out by WinHttpQueryDataAvailable/WinHttpReadData. Time-outs: connect is a
// limit on establishing the connection, send and receive are inactivity limits (no byte moved for
// that long). TLS (WINHTTP_FLAG_SECURE) checks the server's identity.
#pragma once
#include "winport/types.h"

typedef WORD INTERNET_PORT;

#define WINHTTP_ACCESS_TYPE_DEFAULT_PROXY 0
#define WINHTTP_ACCESS_TYPE_NO_PROXY 1
#define WINHTTP_ACCESS_TYPE_NAMED_PROXY 3
#define WINHTTP_NO_PROXY_NAME NULL
#define WINHTTP_NO_PROXY_BYPASS NULL
#define WINHTTP_NO_REFERER NULL
#define WINHTTP_DEFAULT_ACCEPT_TYPES NULL
#define WINHTTP_NO_ADDITIONAL_HEADERS NULL
#define WINHTTP_NO_REQUEST_DATA NULL
#define WINHTTP_HEADER_NAME_BY_INDEX NULL
#define WINHTTP_NO_OUTPUT_BUFFER NULL
#define WINHTTP_NO_HEADER_INDEX NULL
#define WINHTTP_FLAG_ASYNC 0x10000000
#define WINHTTP_FLAG_SECURE 0x00800000
#define INTERNET_DEFAULT_PORT 0
#define INTERNET_DEFAULT_HTTP_PORT 80
#define INTERNET_DEFAULT_HTTPS_PORT 443

#define WINHTTP_QUERY_CONTENT_TYPE 1
#define WINHTTP_QUERY_CONTENT_LENGTH 5
#define WINHTTP_QUERY_STATUS_CODE 19
#define WINHTTP_QUERY_STATUS_TEXT 20
#define WINHTTP_QUERY_RAW_HEADERS 21
#define WINHTTP_QUERY_RAW_HEADERS_CRLF 22
#define WINHTTP_QUERY_FLAG_NUMBER 0x20000000

#define ERROR_WINHTTP_OUT_OF_HANDLES 12001
#define ERROR_WINHTTP_TIMEOUT 12002
#define ERROR_WINHTTP_INTERNAL_ERROR 12004
#define ERROR_WINHTTP_INVALID_URL 12005
#define ERROR_WINHTTP_UNRECOGNIZED_SCHEME 12006
#define ERROR_WINHTTP_NAME_NOT_RESOLVED 12007
#define ERROR_WINHTTP_INCORRECT_HANDLE_TYPE 12018
#define ERROR_WINHTTP_INCORRECT_HANDLE_STATE 12019
#define ERROR_WINHTTP_CANNOT_CONNECT 12029
#define ERROR_WINHTTP_CONNECTION_ERROR 12030
#define ERROR_WINHTTP_HEADER_NOT_FOUND 12150
#define ERROR_WINHTTP_INVALID_SERVER_RESPONSE 12152
#define ERROR_WINHTTP_SECURE_FAILURE 12175

typedef int INTERNET_SCHEME;
#define INTERNET_SCHEME_HTTP 1
#define INTERNET_SCHEME_HTTPS 2

// The parts of a URL. For each text part: a buffer with its capacity in characters (terminator
// included) receives a copy; a null pointer with a non-zero length receives a pointer into the URL;
// a zero length asks for nothing. Lengths come back without the terminator.
typedef struct {
  DWORD dwStructSize;
  LPWSTR lpszScheme;
  DWORD dwSchemeLength;
  INTERNET_SCHEME nScheme;
  LPWSTR lpszHostName;
  DWORD dwHostNameLength;
  INTERNET_PORT nPort;
  LPWSTR lpszUserName;
  DWORD dwUserNameLength;
  LPWSTR lpszPassword;
  DWORD dwPasswordLength;
  LPWSTR lpszUrlPath;
  DWORD dwUrlPathLength;
  LPWSTR lpszExtraInfo;
  DWORD dwExtraInfoLength;
} URL_COMPONENTS, *LPURL_COMPONENTS;

WINPORT_EXTERN_C WINPORT_API HINTERNET WinHttpOpen(LPCWSTR agent, DWORD access_type, LPCWSTR proxy,
                                                   LPCWSTR proxy_bypass, DWORD flags);
// Time-outs in milliseconds; 0 or -1 means no limit.
WINPORT_EXTERN_C WINPORT_API BOOL WinHttpSetTimeouts(HINTERNET h, int resolve_ms, int connect_ms, int send_ms,
                                                     int receive_ms);
WINPORT_EXTERN_C WINPORT_API HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR server, INTERNET_PORT port,
                                                      DWORD reserved);
WINPORT_EXTERN_C WINPORT_API HINTERNET WinHttpOpenRequest(HINTERNET connect, LPCWSTR verb, LPCWSTR object,
                                                          LPCWSTR version, LPCWSTR referrer,
                                                          LPCWSTR* accept_types, DWORD flags);
// `headers_len` is in characters; (DWORD)-1 means a terminated text. Header lines are separated by
// CR LF; empty lines are skipped.
WINPORT_EXTERN_C WINPORT_API BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headers_len,
                                                     LPVOID optional, DWORD optional_len, DWORD total_len,
                                                     DWORD_PTR context);
WINPORT_EXTERN_C WINPORT_API BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID reserved);
// Buffer sizes are in bytes. With a null buffer (or one too small): FALSE, ERROR_INSUFFICIENT_BUFFER
// and the bytes needed, terminator included. RAW_HEADERS gives the lines separated by a NUL and
// ended by an empty line.
WINPORT_EXTERN_C WINPORT_API BOOL WinHttpQueryHeaders(HINTERNET request, DWORD info_level, LPCWSTR name,
                                                      LPVOID buffer, LPDWORD buffer_len, LPDWORD index);
WINPORT_EXTERN_C WINPORT_API BOOL WinHttpQueryDataAvailable(HINTERNET request, LPDWORD available);
WINPORT_EXTERN_C WINPORT_API BOOL WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD to_read, LPDWORD read);
WINPORT_EXTERN_C WINPORT_API BOOL WinHttpCloseHandle(HINTERNET h);
// Splits an "http" or "https" URL (`url_len` 0: a terminated text; `flags` must be 0). The query and
// fragment are part of the path unless the extra information is asked for. A URL without a known
// scheme fails with ERROR_WINHTTP_UNRECOGNIZED_SCHEME, one without a host or with a bad port with
// ERROR_WINHTTP_INVALID_URL, a part that does not fit its buffer with ERROR_INSUFFICIENT_BUFFER.
WINPORT_EXTERN_C WINPORT_API BOOL WinHttpCrackUrl(LPCWSTR url, DWORD url_len, DWORD flags, LPURL_COMPONENTS parts);
