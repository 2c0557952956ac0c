// The TCP client session and its Winsock helpers against small loopback peers.
#include <gtest/gtest.h>

#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "loopback_socket.h"
#include "velora/xnetwork.h"
#include "winport/testing.h"

namespace {

// Opens a TCP listener on loopback port 0, so the kernel picks a free port, reads the chosen port
// back into *port through getsockname, and returns the descriptor. A backlog of 0 is what
// ConnectWithoutAnswerTimesOut uses to keep the accept queue tiny.
int listen_on(uint16_t* port, int backlog = 4) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, (sockaddr*)&a, sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, (sockaddr*)&a, &len);
  *port = ntohs(a.sin_port);
  ::listen(fd, backlog);
  return fd;
}

// A stream socket may hand back fewer bytes than asked, so recv is repeated until all n arrived.
// The result is false on an orderly close (0) or an error (negative), and buf is then partly
// filled.
bool read_exactly(int fd, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, (char*)buf + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// Builds one wire frame: protocol_simple writes the 9-byte header and the body into a buffer of 9
// + body size, and then the first 3 bytes are overwritten with magic. The tests treat hx7 as the
// accepted magic, so hx8 or xx7 forges a header the receiver must refuse. For example, frame(100,
// "abc") is 12 bytes.
std::string frame(uint16_t type, const std::string& body, const char* magic = "hx7") {
  std::string out(9 + body.size(), '\0');
  protocol_simple().write((uint8_t*)out.data(), type, body.data(), uint32_t(body.size()));
  std::memcpy(&out[0], magic, 3);
  return out;
}

// A peer that accepts one connection and runs `script` on it in a thread of its own.
class Peer {
 public:
  // The listener is open before the thread starts, so a client can connect as soon as port() is
  // read. The thread blocks in accept, runs the script on the accepted socket, then closes that
  // socket.
  explicit Peer(std::function<void(int fd)> script) {
    listener_ = listen_on(&port_);
    thread_ = std::thread([this, script] {
      int fd = ::accept(listener_, nullptr, nullptr);
      // A failed accept, such as one ended by the destructor's shutdown, ends the thread without
      // running the script.
      if (fd < 0) return;
      script(fd);
      ::close(fd);
    });
  }
  // The listener is shut down first, so join does not wait on an accept no client will satisfy; a
  // script that is still running is waited for. The listener is closed only after the thread has
  // ended.
  ~Peer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Reads one request frame; its type and body.
bool read_request(int fd, uint16_t* type, std::string* body) {
  // parse_header checks the 9-byte header and yields the frame type and body length n; a header it
  // refuses ends the read with false.
  uint8_t h[9];
  uint32_t n = 0;
  if (!read_exactly(fd, h, 9) || !protocol_simple().parse_header(h, type, &n)) return false;
  // A zero-length body needs no recv, and &(*body)[0] is taken only when n is nonzero.
  body->resize(n);
  return n == 0 || read_exactly(fd, &(*body)[0], n);
}

// Collects every (event, code) pair a session reports, under a mutex, because the session may
// report from a thread other than the test's. has() answers whether a given pair was seen at least
// once.
struct Events {
  std::mutex m;
  std::vector<std::pair<int, int>> seen;
  // The handler captures this, so the Events must outlive any session it is given to; the session
  // argument is ignored.
  xtcp_event_handler handler() {
    return [this](xtcp_event_t e, std::shared_ptr<xtcp_session>, int code) {
      std::lock_guard<std::mutex> l(m);
      seen.emplace_back(int(e), code);
    };
  }
  bool has(int event, int code) {
    std::lock_guard<std::mutex> l(m);
    for (auto& s : seen)
      if (s.first == event && s.second == code) return true;
    return false;
  }
};

// Turns the receive thread off, the mode that request() needs (see
// RequestNeedsASessionWithoutReceiveThread), and routes events to ev.
std::shared_ptr<xtcp_session> sync_session(Events& ev) {
  auto s = xtcp_session_create();
  s->set_receive_thread(false);
  s->set_event_handler(ev.handler());
  return s;
}

TEST(TcpSession, RequestReadsTheWholeReplyIntoAnExactBuffer) {
  const std::string big(100000, 'r');
  // The peer answers only a request of type 107 with body ping; for anything else the script
  // returns and the connection closes unanswered.
  Peer peer([&](int fd) {
    uint16_t type;
    std::string body;
    if (read_request(fd, &type, &body) && type == 107 && body == "ping") {
      std::string f = frame(100, big);
      ::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
    }
  });
  Events ev;
  auto s = sync_session(ev);
  // The output buffer starts at this size: ReplyOverTheBodyCapIsNotRead finds capacity 64 after a
  // refusal. Here it has to grow from 64 to the 100000-byte body.
  s->set_read_buffer_size(64);
  ASSERT_TRUE(s->connect("127.0.0.1", peer.port()));
  xbuffer out;
  uint16_t type = 0;
  ASSERT_TRUE(s->request(107, "ping", 4, &type, out, 5000));
  EXPECT_EQ(100, type);
  ASSERT_EQ(big.size(), out.length());
  EXPECT_EQ(big.size(), out.capacity());  // grown to exactly the body
  EXPECT_EQ(big, std::string((const char*)out.data(), out.length()));
  s->close();
}

TEST(TcpSession, RequestNeedsASessionWithoutReceiveThread) {
  auto s = xtcp_session_create();  // receive thread on by default
  // The outputs are preset to values a refused request must leave alone: length 3 in a 16-byte
  // buffer, and type 55.
  xbuffer out(16);
  out.set_length(3);
  uint16_t type = 55;
  EXPECT_FALSE(s->request(102, "x", 1, &type, out, 100));
  EXPECT_EQ(55, type);
  EXPECT_EQ(3u, out.length());
}

TEST(TcpSession, WrongMagicFailsWithErrorEventCodeZero) {
  Peer peer([](int fd) {
    uint16_t type;
    std::string body;
    if (read_request(fd, &type, &body)) {
      // An hx8 header with a valid length, which the client must refuse on the magic alone.
      std::string f = frame(100, "abc", "hx8");
      ::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
      // Holding the socket open until the client closes makes the failure come from the magic, not
      // from a close, which would report XTCP_EVENT_CLOSED instead.
      char c;
      ::recv(fd, &c, 1, 0);  // until the client goes
    }
  });
  Events ev;
  auto s = sync_session(ev);
  ASSERT_TRUE(s->connect("127.0.0.1", peer.port()));
  xbuffer out(16);
  out.set_length(5);
  uint16_t type = 9;
  EXPECT_FALSE(s->request(102, "x", 1, &type, out, 5000));
  EXPECT_TRUE(ev.has(XTCP_EVENT_ERROR, 0));
  // Unlike a close, a refused header resets the outputs: the type and the length both become 0.
  EXPECT_EQ(0, type);
  EXPECT_EQ(0u, out.length());
  s->close();
}

TEST(TcpSession, PeerClosingDuringRequestLeavesTheOutputs) {
  Peer peer([](int fd) {
    uint16_t type;
    std::string body;
    read_request(fd, &type, &body);
  });
  Events ev;
  auto s = sync_session(ev);
  ASSERT_TRUE(s->connect("127.0.0.1", peer.port()));
  // A close in the middle of a request must leave length 5 and type 9 as they were, while the
  // session falls back to XTCP_STATE_IDLE.
  xbuffer out(0x8000);
  out.set_length(5);
  uint16_t type = 9;
  EXPECT_FALSE(s->request(102, "x", 1, &type, out, 5000));
  EXPECT_TRUE(ev.has(XTCP_EVENT_CLOSED, 0));
  EXPECT_EQ(XTCP_STATE_IDLE, s->get_state());
  EXPECT_EQ(9, type);
  EXPECT_EQ(5u, out.length());
}

TEST(TcpSession, SilentPeerGivesAReceiveTimeout) {
  std::atomic<bool> done{false};
  Peer peer([&](int fd) {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  Events ev;
  auto s = sync_session(ev);
  ASSERT_TRUE(s->connect("127.0.0.1", peer.port()));
  xbuffer out;
  uint16_t type = 1;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s->request(102, "x", 1, &type, out, 200));
  // The 20-second bound only checks that the 200 ms receive time-out ends the call, and leaves
  // room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_TRUE(ev.has(XTCP_EVENT_RECV_TIMEOUT, 0));
  // The Peer destructor joins a thread that loops until done, so without this the test would hang
  // at scope exit.
  done = true;
  s->close();
}

TEST(TcpSession, ReplyOverTheBodyCapIsNotRead) {
  Peer peer([](int fd) {
    uint16_t type;
    std::string body;
    if (read_request(fd, &type, &body)) {
      std::string f = frame(100, std::string(2000, 'x'));
      ::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
    }
  });
  Events ev;
  auto s = sync_session(ev);
  // A 1000-byte cap against a 2000-byte reply: the length in the header is enough to refuse it,
  // which is reported as an error with code 0.
  s->set_max_body(1000);
  s->set_read_buffer_size(64);
  ASSERT_TRUE(s->connect("127.0.0.1", peer.port()));
  xbuffer out;
  uint16_t type = 0;
  EXPECT_FALSE(s->request(102, "x", 1, &type, out, 5000));
  EXPECT_EQ(64u, out.capacity());  // never grown for the refused body
  EXPECT_TRUE(ev.has(XTCP_EVENT_ERROR, 0));
  s->close();
}

TEST(TcpSession, ConnectWhereNothingListens) {
  const loopback::reserved_port reserved;  // nothing listens there, nor may another program
  const uint16_t port = reserved.port();
  ASSERT_NE(0, port);
  Events ev;
  auto s = sync_session(ev);
  // A refusal ends the connect at once: its time-out is a bound only a wait for it reaches.
  s->set_connect_timeout(60);
  // Timed so that a connect which waited for its time-out, instead of ending on the refusal,
  // exceeds the bound checked below.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s->connect("127.0.0.1", port));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  // A refusal is reported as an error event with code 65535, not as a connect time-out.
  EXPECT_TRUE(ev.has(XTCP_EVENT_ERROR, 65535));
  EXPECT_FALSE(ev.has(XTCP_EVENT_CONNECT_TIMEOUT, 0));
  // A host string that is not an address also makes connect return false.
  EXPECT_FALSE(s->connect("not an address", port));
}

TEST(TcpSession, ConnectWithoutAnswerTimesOut) {
  uint16_t port;
  int fd = listen_on(&port, 0);
  // Fill the accept queue: further connection requests go unanswered.
  std::vector<int> fillers;
  // With a backlog of 0, two connects fill the accept queue. They are non-blocking, so each
  // returns at once instead of waiting for an accept that never comes.
  for (int i = 0; i < 2; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(c, (sockaddr*)&a, sizeof a);
    fillers.push_back(c);
  }
  // Lets the fillers' handshakes settle before the session's own attempt.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Events ev;
  auto s = sync_session(ev);
  // A time-out of 1 keeps the test short; the unanswered attempt has to end with
  // XTCP_EVENT_CONNECT_TIMEOUT.
  s->set_connect_timeout(1);
  EXPECT_FALSE(s->connect("127.0.0.1", port));
  EXPECT_TRUE(ev.has(XTCP_EVENT_CONNECT_TIMEOUT, 0));
  for (int c : fillers) ::close(c);
  ::close(fd);
}

TEST(TcpSession, ReceiveThreadDeliversFramesAndSkipsABadHeader) {
  Peer peer([](int fd) {
    // Three frames go out in one send. The middle one is a bare 9-byte header with a foreign magic
    // and an empty body, so the next valid header starts right after it.
    std::string out = frame(120, "one") + frame(1, "", "xx7") + frame(121, "two");
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    char c;
    ::recv(fd, &c, 1, 0);
  });
  std::mutex m;
  std::vector<std::pair<uint16_t, std::string>> got;
  auto s = xtcp_session_create();
  // The handler runs on the session's receive thread and is handed the same session object the
  // test created.
  s->set_message_handler([&](std::shared_ptr<xtcp_session> self, uint16_t type, const uint8_t* data, uint32_t n) {
    EXPECT_EQ(self.get(), s.get());
    std::lock_guard<std::mutex> l(m);
    got.emplace_back(type, std::string((const char*)data, n));
  });
  ASSERT_TRUE(s->connect("127.0.0.1", peer.port()));
  // With the receive thread on, a successful connect leaves the session receiving.
  EXPECT_EQ(XTCP_STATE_RECEIVING, s->get_state());
  // Polls under m until two messages or 20 seconds have passed, and sleeps outside the lock so the
  // handler can append meanwhile.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    {
      std::lock_guard<std::mutex> l(m);
      if (got.size() >= 2 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  s->close();
  EXPECT_EQ(XTCP_STATE_IDLE, s->get_state());
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(120, got[0].first);
  EXPECT_EQ("one", got[0].second);
  EXPECT_EQ(121, got[1].first);  // the bad header cost 9 bytes, no more
  EXPECT_EQ("two", got[1].second);
}

TEST(TcpSession, RawModeHandsOverChunksAndReportsTheClose) {
  // The peer sends 9 bytes and returns, which closes its socket, so the session then sees the
  // close.
  Peer peer([](int fd) { ::send(fd, "raw bytes", 9, MSG_NOSIGNAL); });
  std::mutex m;
  std::string got;
  Events ev;
  auto s = xtcp_session_create();
  s->set_mode(XTCP_MODE_RAW);
  s->set_event_handler(ev.handler());
  // In raw mode each handler call carries type 0 and a chunk of the stream, so the chunks are
  // appended in case the 9 bytes come split.
  s->set_message_handler([&](std::shared_ptr<xtcp_session>, uint16_t type, const uint8_t* data, uint32_t n) {
    EXPECT_EQ(0, type);
    std::lock_guard<std::mutex> l(m);
    got.append((const char*)data, n);
  });
  ASSERT_TRUE(s->connect("127.0.0.1", peer.port()));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for the close event, which follows the peer's single send and its close.
  while (!ev.has(XTCP_EVENT_CLOSED, 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ev.has(XTCP_EVENT_CLOSED, 0));
  s->close();
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ("raw bytes", got);
}

TEST(TcpSession, IdsFollowEachOtherAndTimeoutsNeedASocket) {
  auto a = xtcp_session_create();
  auto b = xtcp_session_create();
  // Session ids are handed out in creation order, one apart.
  EXPECT_EQ(a->get_id() + 1, b->get_id());
  a->set_recv_timeout(10);  // no socket yet: nothing happens
  a->set_send_timeout(10);
  EXPECT_EQ(XTCP_STATE_IDLE, a->get_state());
}

TEST(XSocket, RecvAllOfNothingReadsNothing) {
  // A zero-length read returns 0, without needing a valid socket or buffer.
  EXPECT_EQ(0, xsocket_recv_all(INVALID_SOCKET, nullptr, 0));
  // error_of maps -1 to 65535, the code the refused connect reports, and it inverts error_code for
  // a real error number.
  EXPECT_EQ(65535, xsocket_error_of(-1));
  EXPECT_EQ(WSAECONNRESET, xsocket_error_of(xsocket_error_code(WSAECONNRESET)));
}

// ---- the Boost.Asio server ----

using loopback::closed_by_peer;
using loopback::connect_to;
using loopback::reserved_port;

// True only when a single send call took every byte. MSG_NOSIGNAL turns a closed peer into a
// failed return instead of SIGPIPE.
bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// A server whose sessions echo each frame back with type 100, and what it saw.
struct EchoServer {
  // port is initialised from reserved, which is declared first and so is already constructed.
  // Reordering the two members would read a reserved_port that is not yet built.
  explicit EchoServer(uint32_t max_body = 0xFFFFFFFFu, int send_timeout_ms = 0) : port(reserved.port()) {
    server = xtcp_server_create(XTCP_SERVER_ASIO, port);
    // Records every event. On XTCP_EVENT_CONNECTED it also keeps a weak reference to the session,
    // applies the body cap and send time-out, and installs the echoing message handler.
    server->set_event_handler([this, max_body, send_timeout_ms](xtcp_event_t e, std::shared_ptr<xtcp_session> s,
                                                                int code) {
      std::lock_guard<std::mutex> l(m);
      events.emplace_back(int(e), code);
      if (e != XTCP_EVENT_CONNECTED) return;
      sessions.push_back(s);
      s->set_max_body(max_body);
      s->set_send_timeout(send_timeout_ms);
      s->set_message_handler([this](std::shared_ptr<xtcp_session> self, uint16_t type, const uint8_t* data,
                                    uint32_t length) {
        {
          std::lock_guard<std::mutex> l(m);
          bodies.emplace_back((const char*)data, length);
          types.push_back(type);
        }
        // on_message runs outside m, so a hook that blocks does not hold up count() or messages()
        // on the test thread.
        if (on_message) on_message(data, length);
        // The body and type are recorded before the echo goes out, so once a client has read an
        // echo, messages() already counts it.
        self->send_message(100, data, length);
      });
    });
    // Two I/O threads, which TwoSessionsAreServedAtTheSameTime relies on.
    server->run(2);
  }
  ~EchoServer() { server->stop(); }
  int count(int event) {
    std::lock_guard<std::mutex> l(m);
    int n = 0;
    for (auto& e : events) n += e.first == event;
    return n;
  }
  size_t messages() {
    std::lock_guard<std::mutex> l(m);
    return bodies.size();
  }
  std::shared_ptr<xtcp_session> session(size_t i) {
    std::lock_guard<std::mutex> l(m);
    // The result is nullptr both for an index past the table and for a session that has already
    // been destroyed.
    return i < sessions.size() ? sessions[i].lock() : nullptr;
  }

  const reserved_port reserved;
  uint16_t port;
  std::shared_ptr<xtcp_server> server;
  std::mutex m;
  std::vector<std::pair<int, int>> events;
  // Weak references, so the table never keeps a session alive; APeerThatClosesEndsItsSessionOnce
  // waits for one to expire.
  std::vector<std::weak_ptr<xtcp_session>> sessions;
  std::vector<std::string> bodies;
  std::vector<uint16_t> types;
  // Tests assign it before any client connects, since the message handler reads it without taking
  // m.
  std::function<void(const uint8_t*, uint32_t)> on_message;
};

TEST(TcpServer, ServesFramesInOneCallEachAndSkipsEmptyBodies) {
  EchoServer srv;
  int fd = connect_to(srv.port);
  ASSERT_GE(fd, 0);
  const std::string big(100000, 'b');
  // Three frames in one send. The empty type-7 body is skipped, neither echoed nor counted, so
  // only 161 and 9 reach the handler.
  ASSERT_TRUE(send_all(fd, frame(7, "") + frame(161, "abc") + frame(9, big)));
  uint16_t type = 0;
  std::string body;
  ASSERT_TRUE(read_request(fd, &type, &body));
  EXPECT_EQ(100, type);
  EXPECT_EQ("abc", body);
  ASSERT_TRUE(read_request(fd, &type, &body));
  EXPECT_EQ(big, body);
  ASSERT_EQ(2u, srv.messages());
  EXPECT_EQ(161, srv.types[0]);
  EXPECT_EQ(9, srv.types[1]);
  EXPECT_EQ(1, srv.count(XTCP_EVENT_CONNECTED));
  auto s = srv.session(0);
  ASSERT_TRUE(s);
  EXPECT_EQ(XTCP_STATE_RECEIVING, s->get_state());
  EXPECT_EQ("127.0.0.1", s->get_remote_address());
  EXPECT_NE(INVALID_SOCKET, s->get_socket());
  ::close(fd);
}

TEST(TcpServer, ListensOnTheLoopbackAddressOnly) {
  EchoServer srv;
  int fd = connect_to(srv.port);
  EXPECT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(-1, connect_to(srv.port, "127.0.0.2"));
  // The port is taken while the server lives.
  EXPECT_THROW(xtcp_server_create(XTCP_SERVER_ASIO, srv.port), std::exception);
  // A server kind other than XTCP_SERVER_ASIO yields nullptr instead of throwing.
  EXPECT_EQ(nullptr, xtcp_server_create(1, srv.port));
}

// Binds to a free loopback port, as another program's listener or outgoing connection does, twice
// as many times as there are such ports: how many times it got port argv[1]; as nobody when argv[2]
// says so.
WINPORT_TEST_CHILD(binds_to_free_ports) {
  // 200 means the switch to the unprivileged user failed; any nonzero exit fails the parent's
  // check.
  if (std::strcmp(argv[2], "nobody") == 0 && !winport_test::become_nobody()) return 200;
  int low = 0, high = 0;
  // The kernel's ephemeral port range. Twice its size in binds to a free port gives every port in
  // it at least one chance to be handed out.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  int got = 0;
  std::vector<int> held;
  for (int i = 0; i < 2 * (high - low + 1); ++i) {
    unsigned short port = 0;
    held.push_back(loopback::bind_socket(SOCK_STREAM, port));
    got += port == std::atoi(argv[1]);
    // Holding at most 256 sockets keeps the child under its descriptor limit while the binds go on
    // cycling through the range.
    if (held.size() == 256) {
      for (int fd : held) ::close(fd);
      held.clear();
    }
  }
  // Capped at 100, because an exit status holds only 0 to 255 and 200 is already taken for the
  // failed user switch.
  return std::min(got, 100);
}

// A port a test keeps for its server is no one else's meanwhile, whoever binds: no bind to a free
// port gets it, a listener that does not reuse addresses is refused it, and the server, which
// reuses addresses (as the services do), listens there.
TEST(TcpServer, APortKeptForTheServerIsNoOneElses) {
  const reserved_port reserved;
  const uint16_t port = reserved.port();
  ASSERT_NE(0, port);
  for (const char* who : {"root", "nobody"}) {
    // The nobody run needs root to switch users and an existing nobody account; otherwise it is
    // skipped.
    if (std::strcmp(who, "nobody") == 0 && (::geteuid() != 0 || winport_test::nobody_uid() == uid_t(-1))) continue;
    // The child's exit status is how often a free-port bind got the reserved port, so 0 passes;
    // 120000 bounds how long the child may run.
    EXPECT_EQ(0, winport_test::run_child("binds_to_free_ports", {std::to_string(port), who}, {}, 120000))
        << "binds of " << who << "'s to a free port that got the test's";
  }
  const int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A socket without address reuse must be refused the reserved port.
  EXPECT_NE(0, ::bind(plain, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ::close(plain);
  // The server reuses addresses, so it can take the port while reserved still holds it.
  auto server = xtcp_server_create(XTCP_SERVER_ASIO, port);
  ASSERT_NE(nullptr, server);
  server->run(1);
  const int fd = connect_to(port);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  server->stop();
}

TEST(TcpServer, ForeignMagicShortHeaderAndOversizeBodyCloseTheConnection) {
  EchoServer srv(1024);
  struct Case {
    const char* what;
    std::string bytes;
    bool half_close;
  } cases[] = {
      {"foreign magic", frame(102, "abc", "hx8"), false},
      {"short header", std::string("hx7\x66", 4), true},
      {"body over the limit", frame(102, std::string(1025, 'x')).substr(0, 9), false},
  };
  for (const Case& c : cases) {
    int fd = connect_to(srv.port);
    ASSERT_GE(fd, 0) << c.what;
    ASSERT_TRUE(send_all(fd, c.bytes)) << c.what;
    if (c.half_close) ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(closed_by_peer(fd)) << c.what;
    ::close(fd);
  }
  // One close per case, and none of the three reached the message handler.
  EXPECT_TRUE(winport_test::wait_for([&] { return srv.count(XTCP_EVENT_CLOSED) == 3; }));
  EXPECT_EQ(0u, srv.messages());
}

TEST(TcpServer, APeerThatClosesEndsItsSessionOnce) {
  EchoServer srv;
  int a = connect_to(srv.port), b = connect_to(srv.port);
  ASSERT_TRUE(winport_test::wait_for([&] { return srv.count(XTCP_EVENT_CONNECTED) == 2; }));
  auto first = srv.session(0), second = srv.session(1);
  ASSERT_TRUE(first && second);
  // Server-side sessions also get consecutive ids.
  EXPECT_EQ(first->get_id() + 1, second->get_id());
  std::weak_ptr<xtcp_session> gone = first;
  // With the test's reference dropped, only the server's own references keep the first session
  // alive.
  first.reset();
  ::close(a);
  ASSERT_TRUE(winport_test::wait_for([&] { return srv.count(XTCP_EVENT_CLOSED) == 1; }));
  // Out of the table, the session goes once its last operation has ended.
  EXPECT_TRUE(winport_test::wait_for([&] { return gone.expired(); }));
  // Still exactly one: the peer's close did not report the same session twice.
  EXPECT_EQ(1, srv.count(XTCP_EVENT_CLOSED));
  second->close();
  ASSERT_TRUE(winport_test::wait_for([&] { return srv.count(XTCP_EVENT_CLOSED) == 2; }));
  // After a server-side close, sending fails and the session stays idle.
  EXPECT_FALSE(second->send_message(100, "x", 1));
  EXPECT_EQ(XTCP_STATE_IDLE, second->get_state());
  ::close(b);
}

TEST(TcpServer, TheNextFrameIsReadOnlyAfterTheHandlerHasReplied) {
  EchoServer srv;
  std::atomic<int> running{0}, overlapped{0};
  srv.on_message = [&](const uint8_t* data, uint32_t length) {
    // A second handler call starting while one is running counts as an overlap.
    if (running.fetch_add(1) != 0) overlapped++;
    const std::string before((const char*)data, length);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the next frame arrives meanwhile
    // A change to the bytes during the sleep would mean the next frame was read into the buffer
    // the handler still holds.
    if (before != std::string((const char*)data, length)) overlapped++;
    running.fetch_sub(1);
  };
  int fd = connect_to(srv.port);
  ASSERT_GE(fd, 0);
  // All three frames go in one send, so the later ones are already waiting while the first handler
  // sleeps.
  ASSERT_TRUE(send_all(fd, frame(1, "first-body") + frame(2, "second") + frame(3, "third-body!")));
  for (const char* want : {"first-body", "second", "third-body!"}) {
    uint16_t type;
    std::string body;
    ASSERT_TRUE(read_request(fd, &type, &body));
    EXPECT_EQ(want, body);
  }
  EXPECT_EQ(0, overlapped.load());
  ::close(fd);
}

// Two I/O threads: a handler that waits keeps its own session waiting, not the next one.
TEST(TcpServer, TwoSessionsAreServedAtTheSameTime) {
  EchoServer srv;
  std::mutex gate;
  std::condition_variable opened;
  bool second_served = false, first_saw_second = false;
  // The first session's handler blocks for up to 30 seconds until the second's has run. With one
  // I/O thread the second could never run, and first_saw_second would stay false.
  srv.on_message = [&](const uint8_t* data, uint32_t length) {
    std::unique_lock<std::mutex> l(gate);
    if (std::string((const char*)data, length) == "second") {
      second_served = true;
      opened.notify_all();
    } else {
      first_saw_second = opened.wait_for(l, std::chrono::seconds(30), [&] { return second_served; });
    }
  };
  int first = connect_to(srv.port), second = connect_to(srv.port);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(send_all(first, frame(1, "first")));
  // The body is recorded before on_message is called, so once this passes, the first handler is
  // running or about to run before the second frame is sent.
  ASSERT_TRUE(winport_test::wait_for([&] { return srv.messages() == 1; }));
  ASSERT_TRUE(send_all(second, frame(2, "second")));
  uint16_t type;
  std::string body;
  ASSERT_TRUE(read_request(second, &type, &body));
  EXPECT_EQ("second", body);
  ASSERT_TRUE(read_request(first, &type, &body));
  EXPECT_EQ("first", body);
  std::lock_guard<std::mutex> l(gate);
  EXPECT_TRUE(first_saw_second);
  ::close(first);
  ::close(second);
}

TEST(TcpServer, AReplyNotTakenWithinTheDeadlineEndsOnlyItsConnection) {
  // A 300 ms send time-out for each session.
  EchoServer srv(0xFFFFFFFFu, 300);
  // This client sends a large frame and never reads its echo.
  const int stalled = connect_to(srv.port);
  ASSERT_GE(stalled, 0);
  // 16u << 20 is 16777216 bytes. The echo cannot fit into socket buffers that the client never
  // drains, so the server's send stalls.
  ASSERT_TRUE(send_all(stalled, frame(7, std::string(16u << 20, 'b'))));
  // Another client is answered meanwhile.
  const int other = connect_to(srv.port);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(send_all(other, frame(5, "hello")));
  uint16_t type;
  std::string body;
  ASSERT_TRUE(read_request(other, &type, &body));
  EXPECT_EQ("hello", body);
  // Past the deadline the stalled connection is closed, and it alone.
  EXPECT_TRUE(winport_test::wait_for([&] { return srv.count(XTCP_EVENT_CLOSED) == 1; }));
  ASSERT_TRUE(send_all(other, frame(5, "again")));
  ASSERT_TRUE(read_request(other, &type, &body));
  EXPECT_EQ("again", body);
  ::close(stalled);
  ::close(other);
}

TEST(TcpServer, StopClosesTheListenerAndEveryConnection) {
  EchoServer srv;
  int fd = connect_to(srv.port);
  ASSERT_TRUE(winport_test::wait_for([&] { return srv.count(XTCP_EVENT_CONNECTED) == 1; }));
  srv.server->stop();
  // stop also closes the accepted connection, so the client sees the peer close.
  EXPECT_TRUE(closed_by_peer(fd));
  ::close(fd);
  // The listener is gone, so a new connect is refused.
  EXPECT_EQ(-1, connect_to(srv.port));
  // The port is free for the next server.
  auto next = xtcp_server_create(XTCP_SERVER_ASIO, srv.port);
  EXPECT_TRUE(next);
}

// A reply the peer does not read, with a deadline far off: stop ends the send at once.
TEST(TcpServer, StopEndsASendThePeerDoesNotTake) {
  // A 600000 ms send time-out, far longer than the 60-second bound below.
  EchoServer srv(0xFFFFFFFFu, 600000);
  const std::set<pid_t> before = winport_test::threads_of(::getpid());
  const int stalled = connect_to(srv.port);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(send_all(stalled, frame(7, std::string(16u << 20, 'b'))));
  // Waits until some thread of the process is blocked in sendto, meaning the echo is stuck on the
  // client that never reads.
  ASSERT_NE(0, winport_test::wait_for_blocked_thread(::getpid(), before, {SYS_sendto}, 60000));
  // stop runs on another thread, so the test can time it instead of blocking on it.
  auto stopped = std::async(std::launch::async, [&] { srv.server->stop(); });
  const bool at_once = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ::close(stalled);  // lets a stop that waited for the deadline go on
  stopped.wait();
  EXPECT_TRUE(at_once);
}

// stop_within waits for the sessions only so long: an idle one ends at once, one whose call does
// not return is named, and the listener is closed meanwhile.
TEST(TcpServer, StopWithinNamesTheSessionsWhoseCallHasNotReturned) {
  // The handler's state outlives the server, whose stop waits for the handler.
  std::mutex m;
  std::condition_variable changed;
  bool inside = false, release = false;
  // release is set under m before notifying, so a handler checking its predicate cannot miss the
  // change.
  const auto let_go = [&] {
    {
      std::lock_guard<std::mutex> l(m);
      release = true;
    }
    changed.notify_all();
  };
  EchoServer srv;
  // However the test ends, the handler is let go before the server's stop waits for it.
  struct at_end {
    std::function<void()> fn;
    ~at_end() { fn(); }
  } let_go_at_end{let_go};
  // Marks itself inside, then blocks until release. Only the busy session sends a frame, so only
  // its call stays unfinished.
  srv.on_message = [&](const uint8_t*, uint32_t) {
    std::unique_lock<std::mutex> l(m);
    inside = true;
    changed.notify_all();
    changed.wait(l, [&] { return release; });
  };
  const int idle = connect_to(srv.port), busy = connect_to(srv.port);
  ASSERT_GE(idle, 0);
  ASSERT_GE(busy, 0);
  ASSERT_TRUE(winport_test::wait_for([&] { return srv.count(XTCP_EVENT_CONNECTED) == 2; }));
  ASSERT_TRUE(send_all(busy, frame(7, "call")));
  {
    std::unique_lock<std::mutex> l(m);
    // stop_within must be called only after busy's handler is really in its call.
    ASSERT_TRUE(changed.wait_for(l, std::chrono::seconds(30), [&] { return inside; }));
  }
  // busy connected second, so it is the second session recorded.
  auto busy_session = srv.session(1);
  ASSERT_TRUE(busy_session);
  // Waits at most 10000 for the sessions and returns the ids of those whose call has not returned.
  const std::vector<uint32_t> left = srv.server->stop_within(10000);
  EXPECT_EQ(std::vector<uint32_t>{busy_session->get_id()}, left);
  EXPECT_TRUE(closed_by_peer(idle));
  EXPECT_EQ(-1, connect_to(srv.port));
  // The test's reference is dropped before the handler is released, so the session can be
  // destroyed once its call ends.
  busy_session.reset();
  let_go();
  ::close(idle);
  ::close(busy);
}

// stop returns only after the last session object is gone: here one whose message handler holds
// something that takes its time to go.
TEST(TcpServer, StopReturnsOnceEverySessionIsGone) {
  struct held_state {
    std::mutex m;
    std::condition_variable changed;
    bool going = false, released = false;
  };
  // Its destructor first signals going, then blocks for up to 30 seconds until released, which
  // stands for a handler capture that is slow to destroy.
  struct held {
    explicit held(std::shared_ptr<held_state> s) : state(std::move(s)) {}
    held(const held&) = delete;
    held& operator=(const held&) = delete;
    std::shared_ptr<held_state> state;
    ~held() {
      std::unique_lock<std::mutex> l(state->m);
      state->going = true;
      state->changed.notify_all();
      state->changed.wait_for(l, std::chrono::seconds(30), [this] { return state->released; });
    }
  };
  auto state = std::make_shared<held_state>();
  const reserved_port reserved;
  const uint16_t port = reserved.port();
  auto server = xtcp_server_create(XTCP_SERVER_ASIO, port);
  std::mutex m;
  std::weak_ptr<xtcp_session> seen;
  server->set_event_handler([&](xtcp_event_t e, std::shared_ptr<xtcp_session> s, int) {
    if (e != XTCP_EVENT_CONNECTED) return;
    // The held object is owned only by the message handler's copy of h, so it is destroyed along
    // with the session's handler.
    auto h = std::make_shared<held>(state);
    s->set_message_handler([h](std::shared_ptr<xtcp_session>, uint16_t, const uint8_t*, uint32_t) {});
    std::lock_guard<std::mutex> l(m);
    seen = s;
  });
  server->run(2);
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(winport_test::wait_for([&] {
    std::lock_guard<std::mutex> l(m);
    return !seen.expired();
  }));
  std::atomic<pid_t> stopper{0};
  std::atomic<bool> returned{false};
  // The stop thread publishes its thread id, so the test can check where it is blocked.
  std::thread stop([&] {
    stopper = winport_test::this_thread_id();
    server->stop();
    returned = true;
  });
  {
    std::unique_lock<std::mutex> l(state->m);
    // going means the session's handler is being destroyed, so the session's teardown has begun.
    EXPECT_TRUE(state->changed.wait_for(l, std::chrono::seconds(30), [&] { return state->going; }));
  }
  // While the session is still going, stop waits.
  EXPECT_TRUE(winport_test::wait_for([&] { return stopper.load() != 0; }));
  // Blocked in futex while held still waits: stop has not returned before the session is gone.
  EXPECT_TRUE(winport_test::wait_for_blocked(stopper.load(), {SYS_futex}));
  EXPECT_FALSE(returned.load());
  {
    std::lock_guard<std::mutex> l(state->m);
    state->released = true;
    state->changed.notify_all();
  }
  stop.join();
  std::lock_guard<std::mutex> l(m);
  // Once stop has returned, the session object is gone.
  EXPECT_TRUE(seen.expired());
  ::close(fd);
}

// Accepting goes on after the process ran out of descriptors for a while.
WINPORT_TEST_CHILD(server_out_of_descriptors) {
  EchoServer srv;
  std::vector<int> spare;
  // A first client is accepted before the descriptors run out: each accept the server starts
  // tries the listener at once, and the kernel lends that try the lowest free descriptor for a
  // moment, which would leave a hole among the ones taken below.
  const int first = connect_to(srv.port);
  if (first < 0 || !winport_test::wait_for([&] { return srv.count(XTCP_EVENT_CONNECTED) == 1; })) return 2;
  // The client's socket is made first: once every descriptor is taken, no other thread of the
  // process can take the one it needs.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return 2;
  // A limit just above the descriptors in use, all of them then taken.
  int highest = 0;
  // Finds the highest open descriptor among the first 4096.
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // A limit just 8 above the highest descriptor in use leaves only a few free, and the dups below
  // take those.
  limit.rlim_cur = rlim_t(highest + 8);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (base < 0) return 2;
  spare.push_back(base);
  // dup fails once the limit is reached, and then every descriptor under the limit is taken.
  for (int fd; (fd = ::dup(base)) >= 0;) spare.push_back(fd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(srv.port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // The connect completes in the kernel's backlog even though the server cannot accept it yet.
  if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 3;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // accepts fail with EMFILE meanwhile
  // Each failing step returns its own code from 2 to 7, so the parent's exit status names the step
  // that failed.
  if (srv.count(XTCP_EVENT_CONNECTED) != 1) return 4;
  // Freeing the descriptors lets the server's retried accept take the waiting connection.
  for (int fd : spare) ::close(fd);
  if (!winport_test::wait_for([&] { return srv.count(XTCP_EVENT_CONNECTED) == 2; })) return 5;
  if (!send_all(client, frame(5, "after"))) return 6;
  uint16_t type;
  std::string body;
  if (!read_request(client, &type, &body) || body != "after") return 7;
  ::close(client);
  ::close(first);
  return 0;
}

TEST(TcpServer, AcceptingGoesOnAfterDescriptorsRanOut) {
  // The child runs in a process of its own, because it lowers the descriptor limit and fills the
  // table.
  EXPECT_EQ(0, winport_test::run_child("server_out_of_descriptors"));
}

}  // namespace
