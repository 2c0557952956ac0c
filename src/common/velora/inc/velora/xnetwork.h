// Network sessions: the frame protocol, the TCP session interface with its blocking client
// implementation, the TCP server with its Boost.Asio sessions, and the Winsock helpers.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velora/xbuffer.h"
#include "velora/xobject.h"
#include "winport/net.h"

// The frame: 3 bytes "hx7", the message type (u16 LE), the body length (u32 LE), then the body.
class xmsg_protocol : public xobject {
 public:
  ~xmsg_protocol() override = default;
  // True when the header starts with "hx7"; then type and length are read. Otherwise nothing is written.
  virtual bool parse_header(const uint8_t* header, uint16_t* type, uint32_t* length) = 0;
  virtual int header_size() = 0;
  // Writes the header and the body; `dst` holds at least header_size() + length bytes.
  virtual void write(uint8_t* dst, uint16_t type, const void* body, uint32_t length) = 0;
};

class protocol_simple : public xmsg_protocol {
 public:
  static constexpr int kHeaderSize = 9;
  bool parse_header(const uint8_t* header, uint16_t* type, uint32_t* length) override;
  int header_size() override { return kHeaderSize; }
  void write(uint8_t* dst, uint16_t type, const void* body, uint32_t length) override;
};

enum xtcp_event_t : int {
  XTCP_EVENT_ERROR = 2,            // code: the Winsock error (65535 when none is known); 0 on the server side
  XTCP_EVENT_ACCEPT_FAILED = 4,    // server side
  XTCP_EVENT_CONNECTED = 5,        // server side: a new session
  XTCP_EVENT_CLOSED = 6,           // code 0
  XTCP_EVENT_CONNECT_TIMEOUT = 7,  // code 0
  XTCP_EVENT_SEND_TIMEOUT = 8,     // code 0
  XTCP_EVENT_RECV_TIMEOUT = 9,     // code 0
};

enum : int {
  XTCP_STATE_IDLE = 2,       // not receiving
  XTCP_STATE_RECEIVING = 4,  // receive thread running
};

enum : int {
  XTCP_MODE_RAW = 1,
  XTCP_MODE_FRAMED = 2,
};

class xtcp_session;
using xtcp_message_handler =
    std::function<void(std::shared_ptr<xtcp_session> session, uint16_t type, const uint8_t* data, uint32_t length)>;
using xtcp_event_handler = std::function<void(xtcp_event_t event, std::shared_ptr<xtcp_session> session, int code)>;

// A TCP session. Failures surface as false results and, where a handler is set, events raised on
// the thread that detects them; nothing throws.
class xtcp_session : public xobject {
 public:
  ~xtcp_session() override = default;
  virtual void set_message_handler(xtcp_message_handler handler) = 0;
  virtual void set_event_handler(xtcp_event_handler handler) = 0;
  virtual void set_socket(SOCKET s) = 0;
  // The session's socket (INVALID_SOCKET when it has none).
  virtual SOCKET get_socket() const = 0;
  virtual bool connect(const char* address, uint16_t port) = 0;
  virtual void start() = 0;
  // Closes the socket and waits for the receive thread; never call it on that thread.
  virtual void close() = 0;
  virtual void set_remote_address(const char* address) = 0;
  virtual void set_remote_port(uint16_t port) = 0;
  virtual void set_id(uint32_t id) = 0;
  virtual void set_read_buffer_size(size_t size) = 0;
  virtual bool set_recv_buffer(int bytes) = 0;
  virtual bool set_send_buffer(int bytes) = 0;
  virtual void set_mode(int mode) = 0;
  virtual void set_user_data(void* data) = 0;
  virtual void set_receive_thread(bool on) = 0;
  // The two time-outs apply only to an existing socket.
  virtual void set_recv_timeout(int ms) = 0;
  virtual void set_connect_timeout(int seconds) = 0;
  virtual void set_send_timeout(int ms) = 0;
  virtual const std::string& get_remote_address() const = 0;
  virtual uint16_t get_remote_port() const = 0;
  virtual uint32_t get_id() const = 0;
  virtual void* get_user_data() const = 0;
  virtual int get_state() const = 0;
  virtual bool send_message(uint16_t type, const char* text) = 0;
  virtual bool send_message(uint16_t type, const std::string& bytes) = 0;
  virtual bool send_message(uint16_t type, const xbuffer& buffer) = 0;
  virtual bool send_message(uint16_t type, const void* data, uint32_t length) = 0;
  virtual bool send_raw(const char* text) = 0;
  virtual bool send_raw(const std::string& bytes) = 0;
  virtual bool send_raw(const xbuffer& buffer) = 0;
  virtual bool send_raw(const void* data, int length) = 0;
  // One request and its reply on a session without a receive thread. The reply's body lands in
  // `out` (its length set to the body length); false on any failure.
  virtual bool request(uint16_t type, const void* data, uint32_t length, uint16_t* out_type, xbuffer& out,
                       uint32_t timeout_ms) = 0;
  // The largest body a reply or a received message may announce; a larger one fails the read.
  virtual void set_max_body(uint32_t bytes) = 0;
  // The user of the peer, as the server's owner learned it: the session's log lines about what the
  // peer does (a frame it cannot take, a reply the peer does not read) count in that user's log
  // budget (winport::kUnknownUser until it is set).
  virtual void set_peer_user(uint32_t) {}
};

// A new client session (blocking socket, framed mode, receive thread on).
std::shared_ptr<xtcp_session> xtcp_session_create();

// A TCP server: accepts connections on a port and serves each as a session on its I/O threads.
// Events 4 (accept failed) and 5 (a new session, set up and about to read) come from the server,
// and every session's events are forwarded to the server's handler.
class xtcp_server : public xobject {
 public:
  ~xtcp_server() override = default;
  virtual void set_event_handler(xtcp_event_handler handler) = 0;
  // Stored only: the server listens where it was made.
  virtual void set_address(const char* address) = 0;
  virtual void set_port(uint16_t port) = 0;
  // Starts `threads` I/O threads for the listener and the first accept; each session is served on
  // a thread of its own.
  virtual void run(int threads) = 0;
  // Ends the I/O threads and the sessions' threads (waits for them, and so for the calls they
  // serve; never call it on one) and closes the listener and every open session, without events.
  // A stopped server is not restarted.
  virtual void stop() = 0;
  // As stop(), but waits for the sessions' threads at most `wait_ms`: the ids of the sessions whose
  // threads still run (a call that has not returned). Such a server must never be destroyed, for
  // those threads still use it.
  virtual std::vector<uint32_t> stop_within(uint32_t wait_ms) = 0;
};

constexpr int XTCP_SERVER_ASIO = 2;

// Kind 2: a Boost.Asio server listening on 127.0.0.1:port (address reuse on); other kinds give an
// empty pointer. A port that cannot be opened leaves by an exception (std::exception). Sessions
// hand over one frame at a time and read on only after the message handler has returned, so a
// handler may reply on the session before its peer's next frame is read; they must not be kept
// beyond the life of their server.
std::shared_ptr<xtcp_server> xtcp_server_create(int kind, uint16_t port);

// Failure codes of the helpers: -1 for failures without a Winsock error (its high 16 bits read
// 65535), -10 for a connect time-out, -39 when the peer closed the connection, and otherwise a code
// whose high 16 bits hold the Winsock error.
constexpr int XSOCKET_TIMEOUT = -10;
constexpr int XSOCKET_CLOSED = -39;
inline int xsocket_error_code(int wsa_error) { return (int)(((uint32_t)wsa_error << 16) | 0xFFFFu); }
inline int xsocket_error_of(int code) { return (int)((uint32_t)code >> 16); }

// Starts Winsock 2.2: 0, or -1 (logged).
int xsocket_init_env();
// A new IPv4 TCP socket, close-on-exec, with TCP_NODELAY: one request frame and one reply frame per
// exchange must not wait for a delayed ACK. INVALID_SOCKET on failure (WSAGetLastError tells why).
SOCKET xsocket_create_stream();
// Connects `s` to the dotted IPv4 address: a non-blocking connect with a select of `timeout_seconds`
// when it is 1 or more (0 connected, -10 time-out), a blocking connect otherwise.
int xsocket_connect(const char* address, uint16_t port, SOCKET s, int timeout_seconds);
// Reads exactly n bytes: 0, -39 when the peer closed the connection, or a failure code.
int xsocket_recv_all(SOCKET s, void* buffer, int n);
