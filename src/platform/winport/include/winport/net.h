// Winsock on BSD sockets.
//
// The BSD calls that Winsock shares with glibc (socket, connect, recv, bind, listen, accept,
// getsockopt, gethostbyname, gethostbyaddr, gethostname, inet_addr, htons...) are glibc's own: this
// header includes glibc's socket headers and does not redeclare them. It adds what glibc lacks
// (WSAStartup, WSACleanup, WSAGetLastError, closesocket, ioctlsocket, the WSAE* numbers) and
// C++ overloads taking a SOCKET where Windows behaves differently:
//   send        never raises SIGPIPE (MSG_NOSIGNAL);
//   recv        a time-out (SO_RCVTIMEO) reads as WSAETIMEDOUT, not as a would-block;
//   setsockopt  SO_RCVTIMEO/SO_SNDTIMEO take a DWORD of milliseconds.
// `select` ignores its first argument as on Windows, and a socket whose connect failed is reported
// in the except set instead of the write set; it is a function-like macro over winport_select.
#pragma once
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "winport/types.h"

#define INVALID_SOCKET ((SOCKET)(~0))
#define SOCKET_ERROR (-1)

#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAEOPNOTSUPP 10045
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTUNREACH 10065
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

// glibc's ioctl numbers (ioctlsocket also takes the Windows ones).
#ifndef FIONBIO
#define FIONBIO 0x5421
#endif
#ifndef FIONREAD
#define FIONREAD 0x541B
#endif

typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

typedef struct sockaddr SOCKADDR;
typedef struct sockaddr* PSOCKADDR;
typedef struct sockaddr* LPSOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN;
typedef struct sockaddr_in* PSOCKADDR_IN;
typedef struct sockaddr_in* LPSOCKADDR_IN;
typedef struct hostent HOSTENT;
typedef struct hostent* PHOSTENT;
typedef struct hostent* LPHOSTENT;
typedef struct timeval TIMEVAL;
typedef struct linger LINGER;

// Grants the asked version up to 2.2; 0, or WSAVERNOTSUPPORTED for versions below 1.1.
WINPORT_EXTERN_C WINPORT_API int WSAStartup(WORD version, LPWSADATA data);
// 0, or SOCKET_ERROR with WSANOTINITIALISED when there was no matching WSAStartup.
WINPORT_EXTERN_C WINPORT_API int WSACleanup(void);
// The thread's last socket error as a WSAE* number (from errno).
WINPORT_EXTERN_C WINPORT_API int WSAGetLastError(void);
WINPORT_EXTERN_C WINPORT_API void WSASetLastError(int code);
WINPORT_EXTERN_C WINPORT_API int closesocket(SOCKET s);
// FIONBIO switches non-blocking mode (*arg non-zero) on and off; FIONREAD gives the bytes queued.
WINPORT_EXTERN_C WINPORT_API int ioctlsocket(SOCKET s, LONG cmd, ULONG* arg);
// Windows select: `nfds` is ignored; failed connects appear in `except_fds`.
WINPORT_EXTERN_C WINPORT_API int winport_select(int nfds, fd_set* read_fds, fd_set* write_fds, fd_set* except_fds,
                                                const struct timeval* timeout);
WINPORT_EXTERN_C WINPORT_API int winport_send(SOCKET s, const char* buf, int len, int flags);
WINPORT_EXTERN_C WINPORT_API int winport_recv(SOCKET s, char* buf, int len, int flags);
WINPORT_EXTERN_C WINPORT_API int winport_setsockopt(SOCKET s, int level, int name, const char* value, int len);
// The user owning the other end of a connected loopback TCP socket (IPv4), found through the
// kernel's socket diagnostics: 0 and *uid, or SOCKET_ERROR (WSAGetLastError tells why).
WINPORT_EXTERN_C WINPORT_API int winport_peer_uid(SOCKET s, uint32_t* uid);
// As winport_peer_uid, for a peer whose socket is open: an end without one (closed, timing out,
// not yet accepted) reports no owner, so it fails.
WINPORT_EXTERN_C WINPORT_API int winport_open_peer_uid(SOCKET s, uint32_t* uid);
// The owners of the TCP sockets listening on `port` (host order) that take connections to
// 127.0.0.1 (bound to it or to every IPv4 or IPv6 address): the number of such listeners, with up
// to `max` of their uids in `uids`, or SOCKET_ERROR.
WINPORT_EXTERN_C WINPORT_API int winport_loopback_listener_uids(uint16_t port, uint32_t* uids, int max);

#ifdef __cplusplus
#include <type_traits>
namespace winport {
// The Windows forms are chosen only when the first argument is a SOCKET; calls with an int
// descriptor keep glibc's functions.
template <class S>
using if_socket = std::enable_if_t<std::is_same<S, SOCKET>::value, int>;
}  // namespace winport
template <class S, class B, class L, class F, winport::if_socket<S> = 0>
inline int send(S s, const B* buf, L len, F flags) {
  return winport_send(s, reinterpret_cast<const char*>(buf), (int)len, (int)flags);
}
template <class S, class B, class L, class F, winport::if_socket<S> = 0>
inline int recv(S s, B* buf, L len, F flags) {
  return winport_recv(s, reinterpret_cast<char*>(buf), (int)len, (int)flags);
}
template <class S, class V, class L, winport::if_socket<S> = 0>
inline int setsockopt(S s, int level, int name, const V* value, L len) {
  return winport_setsockopt(s, level, name, reinterpret_cast<const char*>(value), (int)len);
}
#endif
#define select(nfds, r, w, e, t) winport_select((nfds), (r), (w), (e), (t))
