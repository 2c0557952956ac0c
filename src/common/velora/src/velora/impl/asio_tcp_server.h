// The Boost.Asio TCP server and its sessions: each session lives on one I/O thread, reads frames
// of protocol_simple into a buffer of its own (a small call in one read), hands each whole frame to
// the message handler and writes its reply with one send; a reply the peer does not take at once
// is finished by an asynchronous write under a deadline, so no I/O thread ever waits for a peer.
#pragma once
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "velora/xnetwork.h"

namespace velora {

class asio_tcp_session final : public xtcp_session {
 public:
  // Every session starts with buffers of this size and returns to it after a larger frame.
  enum : uint32_t { kInitialBuffer = 16384 };

  explicit asio_tcp_session(boost::asio::io_context& io);
  ~asio_tcp_session() override;
  asio_tcp_session(const asio_tcp_session&) = delete;
  asio_tcp_session& operator=(const asio_tcp_session&) = delete;

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // Closes the socket at once, on the calling thread, without an event (the server's stop).
  void close_now();

  void set_message_handler(xtcp_message_handler handler) override { on_message_ = std::move(handler); }
  void set_event_handler(xtcp_event_handler handler) override { on_event_ = std::move(handler); }
  void set_socket(SOCKET) override {}
  SOCKET get_socket() const override;
  bool connect(const char*, uint16_t) override { return false; }
  // SO_LINGER (on, 0), SO_KEEPALIVE and TCP_NODELAY, then the first read; throws when an option
  // cannot be set.
  void start() override;
  // Posts the close to the session's I/O thread: the socket is closed there and event 6 raised.
  void close() override;
  void set_remote_address(const char* address) override { remote_address_ = address ? address : ""; }
  void set_remote_port(uint16_t port) override { remote_port_ = port; }
  void set_id(uint32_t id) override { id_ = id; }
  void set_read_buffer_size(size_t size) override { read_buffer_size_ = size; }
  bool set_recv_buffer(int) override { return true; }
  bool set_send_buffer(int) override { return true; }
  void set_mode(int mode) override { mode_ = mode; }
  void set_user_data(void* data) override { user_data_ = data; }
  void set_receive_thread(bool) override {}
  void set_recv_timeout(int ms) override { recv_timeout_ = ms; }
  void set_connect_timeout(int seconds) override { connect_timeout_ = seconds; }
  // The time a reply may wait for its peer to take it; past it the connection is closed (0: none).
  void set_send_timeout(int ms) override { send_timeout_ = ms; }
  const std::string& get_remote_address() const override { return remote_address_; }
  uint16_t get_remote_port() const override { return remote_port_; }
  uint32_t get_id() const override { return id_; }
  void* get_user_data() const override { return user_data_; }
  int get_state() const override { return state_.load(); }
  bool send_message(uint16_t type, const char* text) override;
  bool send_message(uint16_t type, const std::string& bytes) override;
  bool send_message(uint16_t type, const xbuffer& buffer) override;
  // One send of the whole frame; what the peer does not take at once goes out asynchronously and
  // the next frame is read only after it. False when the socket is closed or the send failed.
  bool send_message(uint16_t type, const void* data, uint32_t length) override;
  bool send_raw(const char* text) override;
  bool send_raw(const std::string& bytes) override;
  bool send_raw(const xbuffer& buffer) override;
  bool send_raw(const void* data, int length) override;
  bool request(uint16_t, const void*, uint32_t, uint16_t*, xbuffer&, uint32_t) override { return true; }
  void set_max_body(uint32_t bytes) override { max_body_ = bytes; }

  // The capacities of the read and write buffers (for tests of their return to the initial size).
  uint32_t buffered_capacity() const;

 private:
  std::shared_ptr<asio_tcp_session> self();
  // The next read into the free part of the read buffer.
  void read_more();
  // Completion of a read.
  void _handle_read_header(const boost::system::error_code& ec, size_t bytes);
  // Every whole frame in the read buffer handed over in turn; then more is read, unless a reply
  // is still on its way.
  void _handle_read_body();
  void _handle_write(const boost::system::error_code& ec);
  void _handle_close();
  void raise(xtcp_event_t event, int code);
  // As much of the output as the peer takes now; the rest by an asynchronous write. False when
  // the send failed (the session is then closing).
  bool flush();

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer deadline_;
  std::atomic<int> state_{XTCP_STATE_IDLE};
  std::string remote_address_;
  uint16_t remote_port_ = 0;
  xtcp_message_handler on_message_;
  xtcp_event_handler on_event_;
  std::shared_ptr<xmsg_protocol> protocol_;
  uint32_t id_;
  mutable std::mutex send_lock_;
  xbuffer out_;             // bytes to send; an asynchronous write's while writing_
  xbuffer later_;           // frames made while a write is on its way
  bool writing_ = false;
  xbuffer in_;              // bytes read and not yet handed over, from 0 to have_
  uint32_t have_ = 0;
  uint32_t max_body_ = 0xFFFFFFFFu;
  size_t read_buffer_size_ = 0;
  int mode_ = XTCP_MODE_FRAMED;
  void* user_data_ = nullptr;
  int recv_timeout_ = 0;
  int connect_timeout_ = 0;
  int send_timeout_ = 0;
};

class asio_tcp_server final : public xtcp_server {
 public:
  // Listens on 127.0.0.1:port; throws when the port cannot be opened.
  explicit asio_tcp_server(uint16_t port);
  ~asio_tcp_server() override;
  asio_tcp_server(const asio_tcp_server&) = delete;
  asio_tcp_server& operator=(const asio_tcp_server&) = delete;

  void set_event_handler(xtcp_event_handler handler) override { on_event_ = std::move(handler); }
  void set_address(const char* address) override { address_ = address ? address : ""; }
  void set_port(uint16_t port) override { port_ = port; }
  void run(int threads) override;
  void stop() override;

 private:
  void accept();
  // The next accept after a pause (descriptors or memory ran out).
  void accept_later();
  void handle_accept(const std::shared_ptr<asio_tcp_session>& session, const boost::system::error_code& ec);
  void start_session(const std::shared_ptr<asio_tcp_session>& session);
  void on_session_event(xtcp_event_t event, const std::shared_ptr<xtcp_session>& session, int code);
  void raise(xtcp_event_t event, const std::shared_ptr<xtcp_session>& session, int code);

  using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  // The I/O context of the session accepted next, in turn over the threads.
  boost::asio::io_context& next_context();

  // One I/O context per thread, run by that thread alone: a session's operations complete on its
  // context's thread, with no hand-over between threads on each frame. io_ (the listener's, run
  // by the first thread) and pool_ (one each for the other threads) are declared first: destroyed
  // last, after the sessions their pending operations still hold; io_ goes before pool_, since
  // its pending accept holds a session of a pool context.
  std::vector<std::unique_ptr<boost::asio::io_context>> pool_;
  std::vector<work_guard> pool_work_;
  boost::asio::io_context io_{1};
  work_guard work_;
  size_t next_context_ = 0;  // the accepting thread's alone
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::vector<std::thread> threads_;
  std::shared_mutex table_lock_;
  std::map<uint32_t, std::shared_ptr<asio_tcp_session>> sessions_;
  std::string address_ = "127.0.0.1";
  uint16_t port_;
  xtcp_event_handler on_event_;
  std::atomic<bool> stopped_{false};
};

}  // namespace velora
