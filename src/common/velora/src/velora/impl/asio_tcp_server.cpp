#include "velora/impl/asio_tcp_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <sys/socket.h>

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

namespace {

// A buffer of `capacity` bytes holding the first `keep` bytes of `b`; false when there is no memory.
bool reshape(xbuffer& b, uint32_t capacity, uint32_t keep) {
  xbuffer next(capacity);
  if (!next.data()) return false;
  if (keep) std::memcpy(next.data(), b.data(), keep);
  next.set_length(keep);
  b = std::move(next);
  return true;
}

}  // namespace

asio_tcp_session::asio_tcp_session(asio::io_context& io)
    : socket_(io),
      deadline_(io),
      protocol_(std::make_shared<protocol_simple>()),
      id_(++g_session_ids),
      out_(kInitialBuffer),
      in_(kInitialBuffer) {}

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

uint32_t asio_tcp_session::buffered_capacity() const {
  std::lock_guard<std::mutex> lock(send_lock_);
  return in_.capacity() + out_.capacity() + later_.capacity();
}

void asio_tcp_session::raise(xtcp_event_t event, int code) {
  if (on_event_) on_event_(event, self(), code);
}

void asio_tcp_session::start() {
  socket_.set_option(asio::socket_base::linger(true, 0));
  socket_.set_option(asio::socket_base::keep_alive(true));
  // A reply must not wait for the peer's delayed acknowledgement of the request.
  socket_.set_option(tcp::no_delay(true));
  socket_.non_blocking(true);
  state_ = XTCP_STATE_RECEIVING;
  read_more();
}

void asio_tcp_session::read_more() {
  socket_.async_read_some(asio::buffer(in_.data() + have_, in_.capacity() - have_),
                          [s = self()](const error_code& ec, size_t bytes) { s->_handle_read_header(ec, bytes); });
}

void asio_tcp_session::_handle_read_header(const error_code& ec, size_t bytes) {
  if (ec || bytes == 0) {
    close();
    return;
  }
  have_ += uint32_t(bytes);
  _handle_read_body();
}

void asio_tcp_session::_handle_read_body() {
  try {
    for (;;) {
      if (!socket_.is_open()) return;
      {
        std::lock_guard<std::mutex> lock(send_lock_);
        if (writing_) return;  // the write's completion serves on
      }
      uint16_t type = 0;
      uint32_t length = 0;
      const uint32_t header = uint32_t(protocol_->header_size());
      if (have_ < header) break;
      // A foreign magic ends the connection: nothing after it can be framed.
      if (!protocol_->parse_header(in_.data(), &type, &length)) {
        close();
        return;
      }
      if (length > max_body_) {
        XLOG_ERROR("asio_tcp_session::_handle_read_header body of %u bytes over %u\n", length, max_body_);
        close();
        return;
      }
      const uint64_t frame = uint64_t(header) + length;
      if (have_ < frame) {
        if (in_.capacity() < frame && !reshape(in_, uint32_t(frame), have_)) throw std::bad_alloc();
        break;
      }
      // The handler runs before anything more is read: its body stays as it is, and its reply goes
      // out before the peer's next frame is looked at. A header without a body is consumed.
      if (length != 0 && on_message_) on_message_(self(), type, in_.data() + header, length);
      have_ -= uint32_t(frame);
      if (have_) std::memmove(in_.data(), in_.data() + frame, have_);
      if (in_.capacity() > kInitialBuffer && have_ <= kInitialBuffer && !reshape(in_, kInitialBuffer, have_))
        throw std::bad_alloc();
    }
    read_more();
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
  asio::post(socket_.get_executor(), [s = self()] { s->_handle_close(); });
}

void asio_tcp_session::_handle_close() {
  try {
    {
      std::lock_guard<std::mutex> lock(send_lock_);
      if (!socket_.is_open()) return;
      state_ = XTCP_STATE_IDLE;
      deadline_.cancel();
      socket_.close();
      // Nothing more goes out: the session's buffers are given back now, not when it is released.
      out_.clear();
      later_.clear();
      in_.clear();
      have_ = 0;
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
  try {
    deadline_.cancel();
  } catch (const std::exception&) {
  }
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
  const uint32_t header = uint32_t(protocol_->header_size());
  // While a write is on its way its buffer stays as it is: later frames wait in their own.
  xbuffer& to = writing_ ? later_ : out_;
  const uint64_t total = uint64_t(to.length()) + header + length;
  if (total > 0xFFFFFFFFu) return false;
  if (to.capacity() < total && !reshape(to, uint32_t(total), to.length())) throw std::bad_alloc();
  protocol_->write(to.data() + to.length(), type, data, length);
  to.set_length(uint32_t(total));
  return writing_ || flush();
}

bool asio_tcp_session::flush() {
  const int fd = socket_.native_handle();
  uint32_t at = 0;
  while (at < out_.length()) {
    const ssize_t n = ::send(fd, out_.data() + at, out_.length() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      at += uint32_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    XLOG_ERROR("asio_tcp_session::send_message errno=%d\n", errno);
    out_.set_length(0);
    close();
    return false;
  }
  if (at == out_.length()) {
    out_.set_length(0);
    if (out_.capacity() > kInitialBuffer && !reshape(out_, kInitialBuffer, 0)) throw std::bad_alloc();
    return true;
  }
  // The peer takes no more now: the rest goes out as it reads, within the deadline.
  writing_ = true;
  asio::async_write(socket_, asio::buffer(out_.data() + at, out_.length() - at),
                    [s = self()](const error_code& ec, size_t) { s->_handle_write(ec); });
  if (send_timeout_ > 0) {
    deadline_.expires_after(std::chrono::milliseconds(send_timeout_));
    deadline_.async_wait([s = self()](const error_code& ec) {
      if (ec) return;
      XLOG_ERROR("asio_tcp_session::send_message reply not taken within %d ms, session %u closed\n",
                 s->send_timeout_, s->id_);
      s->_handle_close();
    });
  }
  return true;
}

void asio_tcp_session::_handle_write(const error_code& ec) {
  try {
    {
      std::lock_guard<std::mutex> lock(send_lock_);
      writing_ = false;
      deadline_.cancel();
      if (ec || !socket_.is_open()) {
        close();
        return;
      }
      out_.set_length(0);
      if (later_.length()) {
        std::swap(out_, later_);
        if (!flush()) return;
        if (writing_) return;
      }
      if (out_.capacity() > kInitialBuffer && !reshape(out_, kInitialBuffer, 0)) throw std::bad_alloc();
      later_.clear();
    }
    _handle_read_body();
  } catch (const std::exception& e) {
    XLOG_ERROR("asio_tcp_session::_handle_write %s\n", e.what());
    close();
  }
}

bool asio_tcp_session::send_raw(const char* text) { return send_raw(text, text ? int(std::strlen(text) + 1) : 0); }

bool asio_tcp_session::send_raw(const std::string& bytes) { return send_raw(bytes.c_str(), int(bytes.size() + 1)); }

bool asio_tcp_session::send_raw(const xbuffer& buffer) { return send_raw(buffer.data(), int(buffer.length())); }

bool asio_tcp_session::send_raw(const void* data, int length) {
  std::lock_guard<std::mutex> lock(send_lock_);
  if (!socket_.is_open() || length < 0) return false;
  xbuffer& to = writing_ ? later_ : out_;
  const uint64_t total = uint64_t(to.length()) + uint32_t(length);
  if (total > 0xFFFFFFFFu) return false;
  if (to.capacity() < total && !reshape(to, uint32_t(total), to.length())) return false;
  if (length) std::memcpy(to.data() + to.length(), data, size_t(length));
  to.set_length(uint32_t(total));
  return writing_ || flush();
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
  // The session is set up and started on its own I/O thread, where all its work runs.
  asio::post(session->socket().get_executor(), [this, session] { start_session(session); });
}

void asio_tcp_server::start_session(const std::shared_ptr<asio_tcp_session>& session) {
  if (stopped_) return;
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
