// The owner of the other end of a loopback TCP connection, through the kernel's socket diagnostics.
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <string.h>

#include <initializer_list>

#include "winport/net.h"

namespace {

struct fd_holder {
  int fd;
  ~fd_holder() {
    if (fd >= 0) ::close(fd);
  }
};

// A socket-diagnostics socket on which the request for TCP sockets of `family` in `states` (one
// socket by `id`, else a dump of those whose local port is `port`, in network order, which the
// kernel picks: no other socket is sent) has been sent; -1 on failure.
int diag_query(int family, uint32_t states, const inet_diag_sockid* id, uint16_t port = 0) {
  fd_holder nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return -1;
  timeval tv{2, 0};
  ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } q;
  memset(&q, 0, sizeof q);
  q.header.nlmsg_len = sizeof q;
  q.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.header.nlmsg_flags = uint16_t(NLM_F_REQUEST | (id ? 0 : NLM_F_DUMP));
  q.header.nlmsg_seq = 1;
  q.req.sdiag_family = uint8_t(family);
  q.req.sdiag_protocol = IPPROTO_TCP;
  q.req.idiag_states = states;
  if (id)
    q.req.id = *id;
  else
    q.req.id.idiag_sport = port;
  sockaddr_nl kernel;
  memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &q, sizeof q, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return -1;
  int fd = nl.fd;
  nl.fd = -1;
  return fd;
}

// The kernel's entry for the other end of `s`: its owner and its socket inode (0 when the end has
// no open socket behind it: a connection waiting in a listener's queue, closed or timing out).
int peer_entry(SOCKET s, uint32_t* uid, uint32_t* inode) {
  sockaddr_in mine, theirs;
  socklen_t n1 = sizeof mine, n2 = sizeof theirs;
  if (!uid || ::getsockname((int)s, reinterpret_cast<sockaddr*>(&mine), &n1) != 0 ||
      ::getpeername((int)s, reinterpret_cast<sockaddr*>(&theirs), &n2) != 0)
    return SOCKET_ERROR;
  if (mine.sin_family != AF_INET || theirs.sin_family != AF_INET) {
    errno = EAFNOSUPPORT;
    return SOCKET_ERROR;
  }
  // The peer's own socket: its local end is our remote end and the other way round.
  inet_diag_sockid id;
  memset(&id, 0, sizeof id);
  id.idiag_sport = theirs.sin_port;
  id.idiag_dport = mine.sin_port;
  id.idiag_src[0] = theirs.sin_addr.s_addr;
  id.idiag_dst[0] = mine.sin_addr.s_addr;
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  fd_holder nl{diag_query(AF_INET, ~0u, &id)};
  if (nl.fd < 0) return SOCKET_ERROR;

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
    *inode = m->idiag_inode;
    return 0;
  }
  errno = ENOENT;
  return SOCKET_ERROR;
}

}  // namespace

WINPORT_EXTERN_C WINPORT_API int winport_peer_uid(SOCKET s, uint32_t* uid) {
  uint32_t inode = 0;
  return peer_entry(s, uid, &inode);
}

WINPORT_EXTERN_C WINPORT_API int winport_open_peer_uid(SOCKET s, uint32_t* uid) {
  uint32_t owner = 0, inode = 0;
  if (!uid || peer_entry(s, &owner, &inode) != 0) return SOCKET_ERROR;
  if (inode == 0) {
    errno = ENOTCONN;
    return SOCKET_ERROR;
  }
  *uid = owner;
  return 0;
}

WINPORT_EXTERN_C WINPORT_API int winport_loopback_listener_uids(uint16_t port, uint32_t* uids, int max) {
  if (!uids || max <= 0) {
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  int count = 0;
  for (int family : {AF_INET, AF_INET6}) {
    fd_holder nl{diag_query(family, 1u << 10 /* TCP_LISTEN */, nullptr, htons(port))};
    if (nl.fd < 0) return SOCKET_ERROR;
    for (bool done = false; !done;) {
      alignas(nlmsghdr) char buf[16384];
      ssize_t got = ::recv(nl.fd, buf, sizeof buf, 0);
      if (got <= 0) return SOCKET_ERROR;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, (size_t)got); h = NLMSG_NEXT(h, got)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          errno = EPROTO;
          return SOCKET_ERROR;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (m->id.idiag_sport != htons(port)) continue;
        // Listeners that take connections to 127.0.0.1: bound to it or to every address (an IPv6
        // one may take IPv4 connections too).
        const uint32_t* a = m->id.idiag_src;
        bool reaches;
        if (family == AF_INET)
          reaches = a[0] == 0 || a[0] == htonl(INADDR_LOOPBACK);
        else
          reaches = (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) ||
                    (a[0] == 0 && a[1] == 0 && a[2] == htonl(0xFFFF) && a[3] == htonl(INADDR_LOOPBACK));
        if (!reaches) continue;
        if (count < max) uids[count] = m->idiag_uid;
        ++count;
      }
    }
  }
  return count;
}
