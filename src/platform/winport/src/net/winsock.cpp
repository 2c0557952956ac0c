// Winsock names over BSD sockets.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>

#include <atomic>

#include "winport/error.h"
#include "winport/net.h"

#undef select

namespace {

std::atomic<int> g_startups{0};

// Each errno value maps to one Winsock code, and anything not listed becomes WSAEINVAL.
// EINPROGRESS from a nonblocking connect is reported as WSAEWOULDBLOCK, and EPIPE as
// WSAECONNRESET. Zero maps to zero, so WSAGetLastError reports no error when errno is clear.
int wsa_from_errno(int e) {
  switch (e) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
    // This label is compiled only where EWOULDBLOCK differs from EAGAIN, because two equal case
    // labels would not compile.
    case EWOULDBLOCK:
#endif
    case EAGAIN: case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: case EPIPE: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: case EHOSTDOWN: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
  }
}

// A blocking socket that gives EAGAIN ran into its SO_RCVTIMEO/SO_SNDTIMEO.
void note_timeout(SOCKET s) {
  // Only a blocking socket is changed, so a nonblocking one keeps EAGAIN and WSAGetLastError gives
  // WSAEWOULDBLOCK. A blocking socket whose receive or send timer ran out gets ETIMEDOUT instead,
  // which maps to WSAETIMEDOUT.
  if (errno != EAGAIN && errno != EWOULDBLOCK) return;
  int fl = fcntl((int)s, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) errno = ETIMEDOUT;
}

// Scans descriptors 0 to upto-1 and keeps the last one set. It returns -1 for a null or empty set,
// so top + 1 in the select wrapper becomes 0.
int highest_fd(const fd_set* set, int upto) {
  int top = -1;
  if (!set) return top;
  for (int fd = 0; fd < upto; ++fd)
    if (FD_ISSET(fd, set)) top = fd;
  return top;
}

}  // namespace

WINPORT_EXTERN_C WINPORT_API int WSAStartup(WORD version, LPWSADATA data) {
  // The low byte is the major version and the high byte the minor one. Requests below 1.1 fail
  // with the code as the return value, and nothing is counted. A request above 2.2 is granted 2.2:
  // for example 3.0 gives 2.2, while 1.1 or 2.0 is granted as asked.
  BYTE major = LOBYTE(version), minor = HIBYTE(version);
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  WORD granted = (major > 2 || (major == 2 && minor > 2)) ? MAKEWORD(2, 2) : version;
  if (data) {
    memset(data, 0, sizeof(*data));
    data->wVersion = granted;
    data->wHighVersion = MAKEWORD(2, 2);
    strcpy(data->szDescription, "WinSock 2.0");
    strcpy(data->szSystemStatus, "Running");
  }
  // Only successful startups are counted, so WSACleanup can match them one for one.
  ++g_startups;
  return 0;
}

WINPORT_EXTERN_C WINPORT_API int WSACleanup(void) {
  // On failure compare_exchange_weak reloads n, so the loop ends either after a decrement from a
  // positive count or once it sees 0. An unmatched cleanup leaves the count at 0 and fails with
  // WSANOTINITIALISED.
  int n = g_startups.load();
  while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 0) {
    errno = 0;
    WSASetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
  }
  return 0;
}

namespace {
// A code set explicitly on this thread. It is reported only while errno stays 0, so any later
// failing call that sets errno takes precedence.
thread_local int t_wsa_override = 0;
}

WINPORT_EXTERN_C WINPORT_API int WSAGetLastError(void) {
  // Returns the explicit code only if errno is 0; otherwise the code is derived from errno.
  if (t_wsa_override && errno == 0) return t_wsa_override;
  return wsa_from_errno(errno);
}

WINPORT_EXTERN_C WINPORT_API void WSASetLastError(int code) {
  t_wsa_override = code;
  errno = 0;
}

WINPORT_EXTERN_C WINPORT_API int closesocket(SOCKET s) { return close((int)s) == 0 ? 0 : SOCKET_ERROR; }

WINPORT_EXTERN_C WINPORT_API int ioctlsocket(SOCKET s, LONG cmd, ULONG* arg) {
  // Taken as an unsigned DWORD so that either of two numeric codes for the same request compares
  // equal, whatever sign the LONG had.
  const DWORD c = (DWORD)cmd;
  if (!arg) {
    errno = EFAULT;
    return SOCKET_ERROR;
  }
  if (c == 0x5421u || c == 0x8004667Eu) {  // FIONBIO
    int fl = fcntl((int)s, F_GETFL);
    if (fl < 0) return SOCKET_ERROR;
    // Any nonzero *arg turns on O_NONBLOCK, and zero turns it off. The other file status flags are
    // kept.
    fl = *arg ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return fcntl((int)s, F_SETFL, fl) == 0 ? 0 : SOCKET_ERROR;
  }
  if (c == 0x541Bu || c == 0x4004667Fu) {  // FIONREAD
    int n = 0;
    // The kernel fills an int, which is then widened into the caller's ULONG.
    if (ioctl((int)s, FIONREAD, &n) != 0) return SOCKET_ERROR;
    *arg = (ULONG)n;
    return 0;
  }
  errno = EINVAL;
  return SOCKET_ERROR;
}

// As in Winsock, the count argument is ignored. The bound comes from the highest descriptor in any
// of the three sets.
WINPORT_EXTERN_C WINPORT_API int winport_select(int, fd_set* read_fds, fd_set* write_fds, fd_set* except_fds,
                                                const struct timeval* timeout) {
  int top = highest_fd(read_fds, FD_SETSIZE);
  int w = highest_fd(write_fds, FD_SETSIZE), e = highest_fd(except_fds, FD_SETSIZE);
  if (w > top) top = w;
  if (e > top) top = e;
  // A copy of the caller's write set, taken before select narrows write_fds down to the ready
  // descriptors.
  fd_set asked_w;
  FD_ZERO(&asked_w);
  if (write_fds) asked_w = *write_fds;
  struct timeval tv, *ptv = nullptr;
  if (timeout) {
    // Linux select may rewrite the timeout it is given, so a local copy keeps the caller's const
    // struct unchanged.
    tv = *timeout;
    ptv = &tv;
  }
  int n = ::select(top + 1, read_fds, write_fds, except_fds, ptv);
  if (n <= 0 || !write_fds) return n;
  // Windows shows a failed connect as an exception, not as writable.
  for (int fd = 0; fd <= top; ++fd) {
    if (!FD_ISSET(fd, write_fds)) continue;
    int err = 0;
    socklen_t len = sizeof(err);
    // A writable socket with a pending SO_ERROR moves to the exception set. If it is already
    // there, or no exception set was given, n drops by one, because select counts each set bit.
    // For example, fd 5 writable after ECONNREFUSED with an exception set given: n stays the same
    // and fd 5 is in the exception set only.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
      FD_CLR(fd, write_fds);
      if (except_fds && FD_ISSET(fd, &asked_w)) {
        if (!FD_ISSET(fd, except_fds)) FD_SET(fd, except_fds);
        else --n;
      } else {
        --n;
      }
      errno = err;  // what SO_ERROR reported
    }
  }
  return n;
}

WINPORT_EXTERN_C WINPORT_API int winport_send(SOCKET s, const char* buf, int len, int flags) {
  // Rejected before the cast to size_t, which would turn -1 into a huge length.
  if (len < 0) {
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  // With MSG_NOSIGNAL, writing to a closed peer fails with EPIPE (reported as WSAECONNRESET)
  // instead of raising SIGPIPE.
  ssize_t n = ::send((int)s, (const void*)buf, (size_t)len, flags | MSG_NOSIGNAL);
  if (n < 0) {
    note_timeout(s);
    return SOCKET_ERROR;
  }
  return (int)n;
}

WINPORT_EXTERN_C WINPORT_API int winport_recv(SOCKET s, char* buf, int len, int flags) {
  if (len < 0) {
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  ssize_t n = ::recv((int)s, (void*)buf, (size_t)len, flags);
  if (n < 0) {
    note_timeout(s);
    return SOCKET_ERROR;
  }
  return (int)n;
}

// Winsock gives these timeouts as a DWORD in milliseconds. For example, 2500 becomes 2 s and
// 500000 µs. A shorter value is passed through unchanged.
WINPORT_EXTERN_C WINPORT_API int winport_setsockopt(SOCKET s, int level, int name, const char* value, int len) {
  if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO) && value &&
      len >= (int)sizeof(DWORD)) {
    DWORD ms;
    memcpy(&ms, value, sizeof(ms));
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return ::setsockopt((int)s, level, name, &tv, sizeof(tv)) == 0 ? 0 : SOCKET_ERROR;
  }
  // Rejected before the cast to socklen_t would turn a negative length into a huge one.
  if (len < 0) {
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  return ::setsockopt((int)s, level, name, (const void*)value, (socklen_t)len) == 0 ? 0 : SOCKET_ERROR;
}
