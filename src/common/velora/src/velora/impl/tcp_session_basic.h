// The blocking TCP client session: a plain stream socket, framed by protocol_simple, used either
// with a receive thread that hands every message to a handler or synchronously through request().
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "velora/xnetwork.h"

class tcp_session_basic : public xtcp_session {
 public:
  tcp_session_basic();
  ~tcp_session_basic() override;
  // A session owns its socket and thread, so copies are not allowed.
  tcp_session_basic(const tcp_session_basic&) = delete;
  tcp_session_basic& operator=(const tcp_session_basic&) = delete;

  void set_message_handler(xtcp_message_handler handler) override { on_message_ = std::move(handler); }
  void set_event_handler(xtcp_event_handler handler) override { on_event_ = std::move(handler); }
  // Takes an open socket as it is; connect and start then use it instead of making one, and an
  // earlier socket is not closed.
  void set_socket(SOCKET s) override { socket_ = s; }
  SOCKET get_socket() const override { return socket_; }
  bool connect(const char* address, uint16_t port) override;
  void start() override;
  void close() override;
  void set_remote_address(const char* address) override { remote_address_ = address ? address : ""; }
  void set_remote_port(uint16_t port) override { remote_port_ = port; }
  void set_id(uint32_t id) override { id_ = id; }
  void set_read_buffer_size(size_t size) override { read_buffer_size_ = size; }
  bool set_recv_buffer(int bytes) override;
  bool set_send_buffer(int bytes) override;
  // Any mode other than raw becomes framed.
  void set_mode(int mode) override { mode_ = mode == XTCP_MODE_RAW ? XTCP_MODE_RAW : XTCP_MODE_FRAMED; }
  void set_user_data(void* data) override { user_data_ = data; }
  // On by default: connect and start run a receive thread. Off, the session is used through
  // request instead.
  void set_receive_thread(bool on) override { receive_thread_ = on; }
  void set_recv_timeout(int ms) override;
  // Given in seconds, unlike the other time-outs, which are in milliseconds.
  void set_connect_timeout(int seconds) override { connect_timeout_ = seconds; }
  void set_send_timeout(int ms) override;
  const std::string& get_remote_address() const override { return remote_address_; }
  uint16_t get_remote_port() const override { return remote_port_; }
  uint32_t get_id() const override { return id_; }
  void* get_user_data() const override { return user_data_; }
  int get_state() const override { return state_.load(); }
  bool send_message(uint16_t type, const char* text) override;
  bool send_message(uint16_t type, const std::string& bytes) override;
  bool send_message(uint16_t type, const xbuffer& buffer) override;
  bool send_message(uint16_t type, const void* data, uint32_t length) override;
  bool send_raw(const char* text) override;
  bool send_raw(const std::string& bytes) override;
  bool send_raw(const xbuffer& buffer) override;
  bool send_raw(const void* data, int length) override;
  bool request(uint16_t type, const void* data, uint32_t length, uint16_t* out_type, xbuffer& out,
               uint32_t timeout_ms) override;
  void set_max_body(uint32_t bytes) override { max_body_ = bytes; }

 private:
  bool _init();
  bool start_receiver();
  void receive_framed();
  void receive_raw();
  // Ends the receive thread and releases the socket.
  void shut();
  void raise(xtcp_event_t event, int code);
  // Reports a failed read of a request or a frame: true when the session is closed for good.
  bool read_failed(int code);

  // Atomic because the receive thread and senders change it while other threads read it through
  // get_state.
  std::atomic<int> state_{XTCP_STATE_IDLE};
  std::string remote_address_;
  uint16_t remote_port_ = 0;
  xtcp_message_handler on_message_;
  xtcp_event_handler on_event_;
  int connect_timeout_ = 5;
  int send_timeout_ = 0;
  int recv_timeout_ = 0;
  // The time-out request() last set on the socket.
  uint32_t request_timeout_ms_ = 0;
  // False whenever a setter or a new socket has overwritten the socket's time-outs, so that
  // request sets them again.
  bool request_timeout_applied_ = false;
  SOCKET socket_ = INVALID_SOCKET;
  // Sets the size of request's first reads and of the receive threads' starting buffer; 0 gives
  // the threads a one-byte buffer.
  size_t read_buffer_size_ = 0x8000;
  // Set by close or the destructor on any thread and read by the receive thread, so it is atomic.
  std::atomic<bool> closing_{false};
  std::shared_ptr<xmsg_protocol> protocol_;
  uint32_t id_ = 0;
  // Guards send_buffer_ across concurrent send_message calls.
  std::mutex send_lock_;
  xbuffer send_buffer_;
  int mode_ = XTCP_MODE_FRAMED;
  std::thread receiver_;
  void* user_data_ = nullptr;
  bool receive_thread_ = true;
  // By default any 32-bit body length is allowed; a smaller limit makes longer frames go
  // undelivered by the receive thread and raise errors in request.
  uint32_t max_body_ = 0xFFFFFFFFu;
};
