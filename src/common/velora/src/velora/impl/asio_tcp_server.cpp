#include "velora/impl/asio_tcp_server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>

#include "velora/xlog.h"

namespace velora {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::atomic<uint32_t> g_session_ids{0};

// An accept that failed for want of descriptors or memory is retried after this pause.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);

bool out_of_resources(const error_code& ec) {
  const int e = ec.value();
  return ec.category() == boost::system::system_category() &&
         (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM);
}

}  // namespace

// ---- session ----

asio_tcp_session::asio_tcp_session(asio::io_context& io)
    : strand_(asio::make_strand(io)),
      socket_(io),
      protocol_(std::make_shared<protocol_simple>()),
      id_(++g_session_ids),
      send_buffer_(kInitialBuffer),
      body_(kInitialBuffer) {}

asio_tcp_session::~asio_tcp_session() {
  error_code ignored;
  socket_.close(ignored);
}

std::shared_ptr<asio_tcp_session> asio_tcp_session::self() {
  return std::static_pointer_cast<asio_tcp_session>(shared_from_this());
}

SOCKET asio_tcp_session::get_socket() const {
  return socket_.is_open() ? SOCKET(const_cast<tcp::socket&>(socket_).native_handle()) : INVALID_SOCKET;
}

void asio_tcp_session::raise(xtcp_event_t event, int code) {
  if (on_event_) on_event_(event, self(), code);
}

void asio_tcp_session::start() {
  socket_.set_option(asio::socket_base::linger(true, 0));
  socket_.set_option(asio::socket_base::keep_alive(true));
  // A reply must not wait for the peer's delayed acknowledgement of the request.
  socket_.set_option(tcp::no_delay(true));
  read_header();
  state_ = XTCP_STATE_RECEIVING;
}

void asio_tcp_session::read_header() {
  asio::async_read(socket_, asio::buffer(header_, sizeof header_),
                   asio::bind_executor(strand_, [s = self()](const error_code& ec, size_t bytes) {
                     s->_handle_read_header(ec, bytes);
                   }));
}

void asio_tcp_session::_handle_read_header(const error_code& ec, size_t bytes) {
  try {
    uint16_t type = 0;
    uint32_t length = 0;
    // A short header or a foreign magic ends the connection: nothing after it can be framed.
    if (ec || bytes < sizeof header_ || !protocol_->parse_header(header_, &type, &length)) {
      close();
      return;
    }
    if (length > max_body_) {
      XLOG_ERROR("asio_tcp_session::_handle_read_header body of %u bytes over %u\n", length, max_body_);
      close();
      return;
    }
    if (length == 0) {  // consumed without a call
      read_header();
      return;
    }
    if (body_.capacity() < length) {
      body_.alloc(length);
      if (body_.capacity() < length) throw std::bad_alloc();
    }
    asio::async_read(socket_, asio::buffer(body_.data(), length),
                     asio::bind_executor(strand_, [s = self(), type](const error_code& e, size_t n) {
                       s->_handle_read_body(type, e, n);
                     }));
  } catch (const std::exception& e) {
    XLOG_ERROR("asio_tcp_session::_handle_read_header %s\n", e.what());
    raise(XTCP_EVENT_ERROR, 0);
    close();
  } catch (...) {
    XLOG_ERROR("asio_tcp_session::_handle_read_header other exception\n");
    raise(XTCP_EVENT_ERROR, 0);
    close();
  }
}

void asio_tcp_session::_handle_read_body(uint16_t type, const error_code& ec, size_t bytes) {
  try {
    if (ec) {
      close();
      return;
    }
    // The handler runs before the next read starts: its body stays as it is, and its reply goes
    // out before the peer's next frame is looked at.
    if (bytes != 0 && on_message_) on_message_(self(), type, body_.data(), uint32_t(bytes));
    read_header();
  } catch (const std::exception& e) {
    XLOG_ERROR("asio_tcp_session::_handle_read_body %s\n", e.what());
    raise(XTCP_EVENT_ERROR, 0);
    close();
  } catch (...) {
    XLOG_ERROR("asio_tcp_session::_handle_read_body other exception\n");
    raise(XTCP_EVENT_ERROR, 0);
    close();
  }
}

void asio_tcp_session::close() {
  asio::post(strand_, [s = self()] { s->_handle_close(); });
}

void asio_tcp_session::_handle_close() {
  try {
    {
      std::lock_guard<std::mutex> lock(send_lock_);
      if (!socket_.is_open()) return;
      state_ = XTCP_STATE_IDLE;
      socket_.close();
    }
    raise(XTCP_EVENT_CLOSED, 0);
  } catch (const std::exception& e) {
    XLOG_ERROR("asio_tcp_session::_handle_close %s\n", e.what());
  } catch (...) {
    XLOG_ERROR("asio_tcp_session::_handle_close\n");
  }
}

void asio_tcp_session::close_now() {
  std::lock_guard<std::mutex> lock(send_lock_);
  state_ = XTCP_STATE_IDLE;
  error_code ignored;
  socket_.close(ignored);
}

bool asio_tcp_session::send_message(uint16_t type, const char* text) {
  return send_message(type, text, text ? uint32_t(std::strlen(text) + 1) : 0);
}

bool asio_tcp_session::send_message(uint16_t type, const std::string& bytes) {
  return send_message(type, bytes.c_str(), uint32_t(bytes.size() + 1));
}

bool asio_tcp_session::send_message(uint16_t type, const xbuffer& buffer) {
  return send_message(type, buffer.data(), buffer.length());
}

bool asio_tcp_session::send_message(uint16_t type, const void* data, uint32_t length) {
  std::lock_guard<std::mutex> lock(send_lock_);
  if (!socket_.is_open()) return false;
  const uint64_t total = uint64_t(protocol_->header_size()) + length;
  if (total > 0xFFFFFFFFu) return false;
  if (send_buffer_.capacity() < total) {
    send_buffer_.alloc(uint32_t(total));
    if (send_buffer_.capacity() < total) throw std::bad_alloc();
  }
  protocol_->write(send_buffer_.data(), type, data, length);
  return asio::write(socket_, asio::buffer(send_buffer_.data(), size_t(total))) == total;
}

bool asio_tcp_session::send_raw(const char* text) { return send_raw(text, text ? int(std::strlen(text) + 1) : 0); }

bool asio_tcp_session::send_raw(const std::string& bytes) { return send_raw(bytes.c_str(), int(bytes.size() + 1)); }

bool asio_tcp_session::send_raw(const xbuffer& buffer) { return send_raw(buffer.data(), int(buffer.length())); }

bool asio_tcp_session::send_raw(const void* data, int length) {
  if (!socket_.is_open() || length < 0) return false;
  error_code ec;
  size_t n = asio::write(socket_, asio::buffer(data, size_t(length)), ec);
  return !ec && n == size_t(length);
}

// ---- server ----

asio_tcp_server::asio_tcp_server(uint16_t port)
    : work_(asio::make_work_guard(io_)), acceptor_(io_), retry_(io_), port_(port) {
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  acceptor_.open(at.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(at);
  acceptor_.listen();
}

asio_tcp_server::~asio_tcp_server() { stop(); }

void asio_tcp_server::run(int threads) {
  // Every context exists before the first accept picks one.
  for (int i = 1; i < threads; ++i) {
    pool_.push_back(std::make_unique<asio::io_context>(1));
    pool_work_.push_back(asio::make_work_guard(*pool_.back()));
    // A context makes its reactor's descriptors with its first socket: now, and not at an accept
    // when descriptors may have run out.
    tcp::socket warm_up(*pool_.back());
  }
  if (threads > 0) threads_.emplace_back([this] { io_.run(); });
  for (auto& io : pool_) threads_.emplace_back([ctx = io.get()] { ctx->run(); });
  asio::post(io_, [this] { accept(); });
}

asio::io_context& asio_tcp_server::next_context() {
  const size_t at = next_context_++ % (pool_.size() + 1);
  return at == 0 ? io_ : *pool_[at - 1];
}

void asio_tcp_server::stop() {
  stopped_ = true;
  io_.stop();
  for (auto& io : pool_) io->stop();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  // No I/O thread runs now: the listener and the sessions are closed here, so no peer waits on a
  // connection that will never be served.
  error_code ignored;
  acceptor_.close(ignored);
  std::map<uint32_t, std::shared_ptr<asio_tcp_session>> sessions;
  {
    std::unique_lock<std::shared_mutex> lock(table_lock_);
    sessions.swap(sessions_);
  }
  for (auto& entry : sessions) entry.second->close_now();
}

void asio_tcp_server::raise(xtcp_event_t event, const std::shared_ptr<xtcp_session>& session, int code) {
  if (on_event_) on_event_(event, session, code);
}

void asio_tcp_server::accept() {
  if (stopped_) return;
  try {
    auto session = std::make_shared<asio_tcp_session>(next_context());
    acceptor_.async_accept(session->socket(),
                           [this, session](const error_code& ec) { handle_accept(session, ec); });
    return;
  } catch (const std::exception& e) {
    raise(XTCP_EVENT_ACCEPT_FAILED, nullptr, 0);
    XLOG_ERROR("asio_tcp_server::accept->async_accept: %s\n", e.what());
  } catch (...) {
    raise(XTCP_EVENT_ACCEPT_FAILED, nullptr, 0);
    XLOG_ERROR("asio_tcp_server::accept->other exception\n");
  }
  // No accept is pending now: without a retry the listener would never be served again.
  accept_later();
}

void asio_tcp_server::accept_later() {
  try {
    retry_.expires_after(kAcceptBackOff);
    retry_.async_wait([this](const error_code& e) {
      if (!e) accept();
    });
  } catch (const std::exception& e) {
    XLOG_ERROR("asio_tcp_server::accept_later: %s\n", e.what());
  }
}

void asio_tcp_server::handle_accept(const std::shared_ptr<asio_tcp_session>& session, const error_code& ec) {
  if (ec) {
    if (stopped_ || ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    // One failed accept does not end accepting; running out of descriptors waits a little first.
    XLOG_ERROR("asio_tcp_server::handle_accept: %s\n", ec.message().c_str());
    if (out_of_resources(ec))
      accept_later();
    else
      accept();
    return;
  }
  accept();
  bool listed = false;
  try {
    const tcp::endpoint peer = session->socket().remote_endpoint();
    session->set_remote_address(peer.address().to_string().c_str());
    session->set_remote_port(peer.port());
    session->set_event_handler([this](xtcp_event_t event, std::shared_ptr<xtcp_session> s, int code) {
      on_session_event(event, s, code);
    });
    {
      std::unique_lock<std::shared_mutex> lock(table_lock_);
      sessions_[session->get_id()] = session;
    }
    listed = true;
    raise(XTCP_EVENT_CONNECTED, session, 0);
    session->start();
  } catch (const std::exception& e) {
    raise(XTCP_EVENT_ACCEPT_FAILED, nullptr, 0);
    XLOG_ERROR("asio_tcp_server::handle_accept: %s\n", e.what());
  } catch (...) {
    raise(XTCP_EVENT_ACCEPT_FAILED, nullptr, 0);
    XLOG_ERROR("asio_tcp_server::handle_accept: other exception\n");
  }
  // A session that could not start would otherwise stay in the table, open, for good.
  if (listed && session->get_state() != XTCP_STATE_RECEIVING) {
    {
      std::unique_lock<std::shared_mutex> lock(table_lock_);
      sessions_.erase(session->get_id());
    }
    session->close_now();
  }
}

void asio_tcp_server::on_session_event(xtcp_event_t event, const std::shared_ptr<xtcp_session>& session,
                                       int code) {
  raise(event, session, code);
  if (event == XTCP_EVENT_CLOSED && session) {
    std::unique_lock<std::shared_mutex> lock(table_lock_);
    sessions_.erase(session->get_id());
  }
}

}  // namespace velora

std::shared_ptr<xtcp_server> xtcp_server_create(int kind, uint16_t port) {
  if (kind != XTCP_SERVER_ASIO) return nullptr;
  return velora::make_object<xtcp_server, velora::asio_tcp_server>(port);
}
