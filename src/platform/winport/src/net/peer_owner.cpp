// The owner of the other end of a loopback TCP connection, through the kernel's socket diagnostics.
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <string.h>

#include "winport/net.h"

namespace {

struct fd_holder {
  int fd;
  ~fd_holder() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

WINPORT_EXTERN_C WINPORT_API int winport_peer_uid(SOCKET s, uint32_t* uid) {
  sockaddr_in mine, theirs;
  socklen_t n1 = sizeof mine, n2 = sizeof theirs;
  if (!uid || ::getsockname((int)s, reinterpret_cast<sockaddr*>(&mine), &n1) != 0 ||
      ::getpeername((int)s, reinterpret_cast<sockaddr*>(&theirs), &n2) != 0)
    return SOCKET_ERROR;
  if (mine.sin_family != AF_INET || theirs.sin_family != AF_INET) {
    errno = EAFNOSUPPORT;
    return SOCKET_ERROR;
  }
  fd_holder nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return SOCKET_ERROR;
  timeval tv{2, 0};
  ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // The peer's own socket: its local end is our remote end and the other way round.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } q;
  memset(&q, 0, sizeof q);
  q.header.nlmsg_len = sizeof q;
  q.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.header.nlmsg_flags = NLM_F_REQUEST;
  q.header.nlmsg_seq = 1;
  q.req.sdiag_family = AF_INET;
  q.req.sdiag_protocol = IPPROTO_TCP;
  q.req.idiag_states = ~0u;
  q.req.id.idiag_sport = theirs.sin_port;
  q.req.id.idiag_dport = mine.sin_port;
  q.req.id.idiag_src[0] = theirs.sin_addr.s_addr;
  q.req.id.idiag_dst[0] = mine.sin_addr.s_addr;
  q.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  q.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel;
  memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &q, sizeof q, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return SOCKET_ERROR;

  alignas(nlmsghdr) char buf[8192];
  ssize_t got = ::recv(nl.fd, buf, sizeof buf, 0);
  if (got < 0) return SOCKET_ERROR;
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, (size_t)got); h = NLMSG_NEXT(h, got)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        int e = reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        errno = e < 0 ? -e : ENOENT;
      } else {
        errno = EPROTO;
      }
      return SOCKET_ERROR;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (m->id.idiag_sport != theirs.sin_port || m->id.idiag_dport != mine.sin_port ||
        m->id.idiag_src[0] != theirs.sin_addr.s_addr || m->id.idiag_dst[0] != mine.sin_addr.s_addr)
      continue;
    *uid = m->idiag_uid;
    return 0;
  }
  errno = ENOENT;
  return SOCKET_ERROR;
}
