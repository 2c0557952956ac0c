/*
 * Exercises the Winsock layer from winport/net.h over loopback TCP. The tests cover startup and
 * cleanup counting, send and recv, error codes through WSAGetLastError, receive timeouts,
 * non-blocking connect with select, name lookup and winport_peer_uid. `listen_loopback` binds port
 * 0 so the system picks a free port, then reads it back. `connect_loopback` turns a failed connect
 * into INVALID_SOCKET and leaves the error for the caller to read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "winport/net.h"

namespace {

// A listening socket on 127.0.0.1 with its port.
SOCKET listen_loopback(unsigned short* port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_port is 0 and bind picks an ephemeral port. None of these calls'
  // results are checked here.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  bind(s, (sockaddr*)&a, sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, (sockaddr*)&a, &len);
  *port = ntohs(a.sin_port);
  listen(s, 4);
  return s;
}

SOCKET connect_loopback(unsigned short port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  if (connect(s, (sockaddr*)&a, sizeof(a)) != 0) {
    // RefusedConnectAndUnknownSocket expects the connect error to still be readable after this
    // close.
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

}  // namespace

TEST(Winsock, StartupGrantsUpTo22AndCleanupCounts) {
  WSADATA d;
  // Two startups followed by two cleanups succeed, and the third cleanup fails. Each startup is
  // counted, and 1.0 is refused.
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &d));
  EXPECT_EQ(MAKEWORD(2, 2), d.wVersion);
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 0), &d));
  EXPECT_EQ(MAKEWORD(2, 0), d.wVersion);
  EXPECT_EQ(WSAVERNOTSUPPORTED, WSAStartup(MAKEWORD(1, 0), &d));
  EXPECT_EQ(0, WSACleanup());
  EXPECT_EQ(0, WSACleanup());
  EXPECT_EQ(SOCKET_ERROR, WSACleanup());
  EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());
}

TEST(Winsock, SendRecvAndPeerClose) {
  unsigned short port;
  SOCKET l = listen_loopback(&port);
  SOCKET c = connect_loopback(port);
  ASSERT_NE(INVALID_SOCKET, c);
  SOCKET a = accept(l, nullptr, nullptr);
  ASSERT_NE(INVALID_SOCKET, a);
  EXPECT_EQ(5, send(c, "hello", 5, 0));
  char buf[16] = {};
  EXPECT_EQ(5, recv(a, buf, sizeof(buf), 0));
  EXPECT_STREQ("hello", buf);
  // A peer that has gone: sending fails with an error, and the process lives on (no SIGPIPE).
  closesocket(a);
  int rc = 0;
  // The first sends after the peer closes can still be accepted locally, so this retries up to 50
  // times until one reports the reset.
  for (int i = 0; i < 50 && rc != SOCKET_ERROR; ++i) rc = send(c, "x", 1, 0);
  EXPECT_EQ(SOCKET_ERROR, rc);
  EXPECT_EQ(WSAECONNRESET, WSAGetLastError());
  closesocket(c);
  closesocket(l);
}

TEST(Winsock, RefusedConnectAndUnknownSocket) {
  unsigned short port;
  SOCKET l = listen_loopback(&port);
  closesocket(l);  // nothing listens there now
  EXPECT_EQ(INVALID_SOCKET, connect_loopback(port));
  EXPECT_EQ(WSAECONNREFUSED, WSAGetLastError());
  char b;
  // 100000 is a socket value never returned by socket() here.
  EXPECT_EQ(SOCKET_ERROR, recv((SOCKET)100000, &b, 1, 0));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
}

TEST(Winsock, ReceiveTimeoutInMillisecondsGivesTimedOut) {
  unsigned short port;
  SOCKET l = listen_loopback(&port);
  SOCKET c = connect_loopback(port);
  DWORD ms = 200;
  // The timeout is a DWORD in milliseconds, as in Winsock. The 150 ms bound below leaves slack
  // under the 200 set.
  ASSERT_EQ(0, setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, (const char*)&ms, sizeof(ms)));
  char b;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(SOCKET_ERROR, recv(c, &b, 1, 0));
  EXPECT_EQ(WSAETIMEDOUT, WSAGetLastError());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  closesocket(c);
  closesocket(l);
}

TEST(Winsock, NonBlockingConnectAndSelect) {
  unsigned short port;
  SOCKET l = listen_loopback(&port);
  // The first pass connects to the listener; the second runs after it is closed, so the connect is
  // refused.
  for (bool refused : {false, true}) {
    if (refused) closesocket(l);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    ULONG on = 1;
    ASSERT_EQ(0, ioctlsocket(s, FIONBIO, &on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    // On loopback a non-blocking connect may complete at once, so the error is only checked when
    // it fails.
    if (connect(s, (sockaddr*)&a, sizeof(a)) == SOCKET_ERROR) {
      EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
    }
    fd_set w, e;
    FD_ZERO(&w);
    FD_ZERO(&e);
    FD_SET(s, &w);
    FD_SET(s, &e);
    timeval tv{2, 0};
    // The first argument is ignored, as in Winsock. A result of 1 means exactly one set holds the
    // socket.
    EXPECT_EQ(1, select(0, nullptr, &w, &e, &tv));
    EXPECT_EQ(!refused, FD_ISSET(s, &w) != 0) << refused;
    EXPECT_EQ(refused, FD_ISSET(s, &e) != 0) << refused;
    closesocket(s);
  }
}

TEST(Winsock, NamesAndAddresses) {
  EXPECT_EQ(htonl(0x7F000001), inet_addr("127.0.0.1"));
  EXPECT_EQ(INADDR_NONE, inet_addr("not an address"));
  hostent* h = gethostbyname("localhost");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(AF_INET, h->h_addrtype);
}

TEST(Winsock, PeerOwnerOfALoopbackConnection) {
  unsigned short port;
  SOCKET l = listen_loopback(&port);
  SOCKET c = connect_loopback(port);
  ASSERT_NE(INVALID_SOCKET, c);
  // Both ends are found, before and after the accept.
  uint32_t uid = 12345;
  // The client end already finds its peer while the connection waits in the backlog.
  ASSERT_EQ(0, winport_peer_uid(c, &uid));
  EXPECT_EQ(uint32_t(geteuid()), uid);
  SOCKET a = accept(l, nullptr, nullptr);
  uid = 12345;
  ASSERT_EQ(0, winport_peer_uid(a, &uid));
  EXPECT_EQ(uint32_t(geteuid()), uid);
  // A socket that is not connected has no peer.
  SOCKET lone = socket(AF_INET, SOCK_STREAM, 0);
  // With no connection there is no peer to look up.
  EXPECT_EQ(SOCKET_ERROR, winport_peer_uid(lone, &uid));
  closesocket(lone);
  closesocket(a);
  closesocket(c);
  closesocket(l);
}
