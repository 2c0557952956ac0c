// The peer of a connection as the service learns it at accept.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "file_rights.h"
#include "loopback_socket.h"

namespace {

using adapter_service::find_peer;

// A listener and one client connection to it, accepted after `before_accept` ran on the client.
template <class F>
adapter_service::Peer peer_after(F before_accept) {
  unsigned short port = 0;
  const int listener = loopback::bind_socket(SOCK_STREAM, port);
  EXPECT_EQ(0, ::listen(listener, 4));
  const int client = loopback::connect_to(port);
  EXPECT_GE(client, 0);
  before_accept(client);
  const int accepted = ::accept(listener, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  const adapter_service::Peer peer = find_peer(SOCKET(accepted));
  ::close(accepted);
  ::close(listener);
  return peer;
}

TEST(Peer, AnOpenPeerIsKnownAClosedOneIsNot) {
  int kept = -1;
  const adapter_service::Peer open = peer_after([&](int c) { kept = c; });
  EXPECT_TRUE(open.known);
  EXPECT_EQ(::geteuid(), open.uid);
  ::close(kept);
  // A client that sent its request and closed at once: its end no longer tells its owner.
  const adapter_service::Peer gone = peer_after([](int c) {
    (void)!::send(c, "hx7", 3, MSG_NOSIGNAL);
    ::close(c);
  });
  EXPECT_FALSE(gone.known);
}

}  // namespace
