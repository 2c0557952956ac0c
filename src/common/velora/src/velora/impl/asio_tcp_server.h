// The Boost.Asio TCP server and its sessions: the server accepts on its I/O thread and serves each
// session on a thread of its own, which reads frames of protocol_simple into the session's buffer
// (a small call in one read), hands each whole frame to the message handler and writes its reply
// with one send; a reply its peer does not take within the send deadline ends the connection, so
// a peer that stops reading holds up nobody else.
#pragma once
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "velora/xnetwork.h"
#include "winport/log_budget.h"

namespace velora {

// Counts a server's session objects by id, so that its stop can wait until the last one is gone.
class session_census {
 public:
  // Held by a session from its first member to its last.
  class ticket {
   public:
    ticket(session_census& census, uint32_t id) : census_(census), id_(id) { census_.enter(id); }
    ~ticket() { census_.leave(id_); }
    ticket(const ticket&) = delete;
    ticket& operator=(const ticket&) = delete;
    uint32_t id() const { return id_; }

   private:
    session_census& census_;
    const uint32_t id_;
  };
  void wait_until_none();
  // Waits at most `bound` for the last session to go: the ids of those still alive.
  std::vector<uint32_t> wait_until_none_for(std::chrono::milliseconds bound);

 private:
  void enter(uint32_t id);
  void leave(uint32_t id);

  std::mutex lock_;
  std::condition_variable none_left_;
  std::multiset<uint32_t> alive_;
};

class asio_tcp_session final : public xtcp_session {
 public:
  // Every session starts with buffers of this size and returns to it after a larger frame.
  enum : uint32_t { kInitialBuffer = 16384 };

  asio_tcp_session(boost::asio::io_context& io, session_census& census);
  ~asio_tcp_session() override;
  asio_tcp_session(const asio_tcp_session&) = delete;
  asio_tcp_session& operator=(const asio_tcp_session&) = delete;

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // Ends the session without an event (the server's stop): its thread stops reading and closes,
  // and a send under way ends at once.
  void close_now();
  // The session's thread: frames read and handed over until the connection ends, then the socket
  // closed and event 6 raised (unless closed by close_now).
  void serve();
  // The accepted connection taken over from the listener's I/O context (after the accept).
  void adopt();
  // The connection closed unserved, without an event.
  void discard();

  void set_message_handler(xtcp_message_handler handler) override { on_message_ = std::move(handler); }
  void set_event_handler(xtcp_event_handler handler) override { on_event_ = std::move(handler); }
  void set_socket(SOCKET) override {}
  SOCKET get_socket() const override;
  bool connect(const char*, uint16_t) override { return false; }
  // SO_LINGER (on, 0), SO_KEEPALIVE, TCP_NODELAY and the send deadline; throws when an option
  // cannot be set. Reading is serve's.
  void start() override;
  // Wakes the session's thread, which closes the socket and raises event 6; a send under way ends
  // at once.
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
  // One send of the whole frame; false when the socket is closed or the peer did not take it
  // within the deadline (the connection then ends).
  bool send_message(uint16_t type, const void* data, uint32_t length) override;
  bool send_raw(const char* text) override;
  bool send_raw(const std::string& bytes) override;
  bool send_raw(const xbuffer& buffer) override;
  bool send_raw(const void* data, int length) override;
  bool request(uint16_t, const void*, uint32_t, uint16_t*, xbuffer&, uint32_t) override { return true; }
  void set_max_body(uint32_t bytes) override { max_body_ = bytes; }
  void set_peer_user(uint32_t uid) override { peer_user_ = uid; }

 private:
  std::shared_ptr<asio_tcp_session> self();
  // `bytes` more read: every whole frame handed over in turn; false when the connection must end.
  bool _handle_read_body(uint32_t bytes);
  void _handle_close();
  void raise(xtcp_event_t event, int code);
  // The bytes sent whole under the deadline; false (the connection ending) otherwise.
  bool send_all(const uint8_t* data, size_t n);
  // Shuts the connection down for both directions, which wakes its reader and any sender.
  void shut_down(bool silent);

  session_census::ticket ticket_;        // first: the session counts until its last member is gone
  boost::asio::ip::tcp::socket socket_;  // the accept's; the connection is fd_ afterwards
  // fd_ changes only under both locks: send_lock_ (one send at a time, the descriptor open
  // meanwhile) and fd_lock_, which alone is enough to shut the connection down.
  int fd_ = -1;
  mutable std::mutex fd_lock_;
  std::atomic<int> state_{XTCP_STATE_IDLE};
  std::string remote_address_;
  uint16_t remote_port_ = 0;
  xtcp_message_handler on_message_;
  xtcp_event_handler on_event_;
  std::shared_ptr<xmsg_protocol> protocol_;
  uint32_t id_;
  mutable std::mutex send_lock_;
  xbuffer out_;               // the reply being sent
  xbuffer in_;                // bytes read and not yet handed over, from 0 to have_
  uint32_t have_ = 0;
  std::atomic<bool> closing_{false};
  std::atomic<bool> silent_{false};
  uint32_t max_body_ = 0xFFFFFFFFu;
  std::atomic<uint32_t> peer_user_{winport::kUnknownUser};  // whose budget its log lines count in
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
  // Returns once every session object of the server is gone (and with it its thread's last use of
  // the server); a session its user still holds keeps it waiting.
  void stop() override;
  std::vector<uint32_t> stop_within(uint32_t wait_ms) override;

 private:
  void accept();
  // The next accept after a pause (descriptors or memory ran out).
  void accept_later();
  void handle_accept(const std::shared_ptr<asio_tcp_session>& session, const boost::system::error_code& ec);
  // A thread of its own serving the started session; false when none could be made.
  bool serve_apart(const std::shared_ptr<asio_tcp_session>& session);
  void on_session_event(xtcp_event_t event, const std::shared_ptr<xtcp_session>& session, int code);
  // Ends the I/O threads, closes the listener and tells every session to end.
  void close_all();
  void raise(xtcp_event_t event, const std::shared_ptr<xtcp_session>& session, int code);

  using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  // Every session of this server; declared first, so it goes after them.
  session_census census_;
  // The listener's context, run by the server's threads; declared early, so it goes late.
  boost::asio::io_context io_{1};
  work_guard work_;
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
