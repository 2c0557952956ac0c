#include "velora/impl/asio_tcp_server.h"

#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <pthread.h>
#include <stdexcept>
#include <functional>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <system_error>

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

// A session thread's stack: room for the library's calls, little of it ever touched.
constexpr size_t kSessionStack = 2u << 20;

}  // namespace

void session_census::enter(uint32_t id) {
  std::lock_guard<std::mutex> lock(lock_);
  alive_.insert(id);
}

void session_census::leave(uint32_t id) {
  // Notified under the lock: a waiter can go (and the census with it) only once this has returned it.
  std::lock_guard<std::mutex> lock(lock_);
  alive_.erase(alive_.find(id));
  if (alive_.empty()) none_left_.notify_all();
}

void session_census::wait_until_none() {
  std::unique_lock<std::mutex> lock(lock_);
  none_left_.wait(lock, [this] { return alive_.empty(); });
}

std::vector<uint32_t> session_census::wait_until_none_for(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(lock_);
  none_left_.wait_for(lock, bound, [this] { return alive_.empty(); });
  return std::vector<uint32_t>(alive_.begin(), alive_.end());
}

asio_tcp_session::asio_tcp_session(asio::io_context& io, session_census& census)
    : ticket_(census, ++g_session_ids), socket_(io), protocol_(std::make_shared<protocol_simple>()), id_(ticket_.id()),
      out_(kInitialBuffer), in_(kInitialBuffer) {}

asio_tcp_session::~asio_tcp_session() {
  error_code ignored;
  socket_.close(ignored);
  if (fd_ >= 0) ::close(fd_);
}

void asio_tcp_session::adopt() {
  // The accepted socket leaves the listener's reactor: its traffic wakes no other thread.
  fd_ = socket_.release();
}

void asio_tcp_session::discard() {
  std::lock_guard<std::mutex> lock(send_lock_);
  std::lock_guard<std::mutex> fd_lock(fd_lock_);
  error_code ignored;
  socket_.close(ignored);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::shared_ptr<asio_tcp_session> asio_tcp_session::self() {
  return std::static_pointer_cast<asio_tcp_session>(shared_from_this());
}

SOCKET asio_tcp_session::get_socket() const {
  std::lock_guard<std::mutex> lock(fd_lock_);
  return fd_ >= 0 ? SOCKET(fd_) : INVALID_SOCKET;
}

void asio_tcp_session::raise(xtcp_event_t event, int code) {
  if (on_event_) on_event_(event, self(), code);
}

void asio_tcp_session::start() {
  const linger off{1, 0};
  const int on = 1;
  // A reply must not wait for the peer's delayed acknowledgement of the request (TCP_NODELAY).
  // The session's own thread waits on the socket; a reply the peer does not take within the
  // deadline ends the connection.
  const timeval deadline{send_timeout_ / 1000, (send_timeout_ % 1000) * 1000};
  const int flags = ::fcntl(fd_, F_GETFL);
  if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 || flags < 0 ||
      ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      (send_timeout_ > 0 && ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline) != 0))
    throw std::system_error(errno, std::system_category(), "socket option");
  state_ = XTCP_STATE_RECEIVING;
}

void asio_tcp_session::serve() {
  const int fd = fd_;
  for (;;) {
    const ssize_t r = ::recv(fd, in_.data() + have_, in_.capacity() - have_, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || !_handle_read_body(uint32_t(r))) break;
  }
  _handle_close();
}

bool asio_tcp_session::_handle_read_body(uint32_t bytes) {
  have_ += bytes;
  try {
    for (;;) {
      uint16_t type = 0;
      uint32_t length = 0;
      const uint32_t header = uint32_t(protocol_->header_size());
      if (have_ < header) return true;
      // A foreign magic ends the connection: nothing after it can be framed.
      if (!protocol_->parse_header(in_.data(), &type, &length)) return false;
      if (length > max_body_) {
        XLOG_ERROR_FOR(peer_user_, "frames over the body limit",
                       "asio_tcp_session::_handle_read_header body of %u bytes over %u\n", length, max_body_);
        return false;
      }
      const uint64_t frame = uint64_t(header) + length;
      if (have_ < frame) {
        if (in_.capacity() < frame && !reshape(in_, uint32_t(frame), have_)) throw std::bad_alloc();
        return true;
      }
      // The handler runs before anything more is read: its body stays as it is, and its reply goes
      // out before the peer's next frame is looked at. A header without a body is consumed.
      if (length != 0 && on_message_) on_message_(self(), type, in_.data() + header, length);
      if (closing_) return false;
      have_ -= uint32_t(frame);
      if (have_) std::memmove(in_.data(), in_.data() + frame, have_);
      if (in_.capacity() > kInitialBuffer && have_ <= kInitialBuffer && !reshape(in_, kInitialBuffer, have_))
        throw std::bad_alloc();
    }
  } catch (const std::exception& e) {
    XLOG_ERROR_FOR(peer_user_, "frames not served", "asio_tcp_session::_handle_read_body %s\n", e.what());
  } catch (...) {
    XLOG_ERROR_FOR(peer_user_, "frames not served", "asio_tcp_session::_handle_read_body other exception\n");
  }
  raise(XTCP_EVENT_ERROR, 0);
  return false;
}

void asio_tcp_session::shut_down(bool silent) {
  // Not under send_lock_: a send blocked on a peer that does not read must not hold this up.
  std::lock_guard<std::mutex> lock(fd_lock_);
  if (silent) silent_ = true;
  closing_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void asio_tcp_session::close() {
  // The session's thread wakes, closes the socket and raises event 6.
  shut_down(false);
}

void asio_tcp_session::_handle_close() {
  try {
    {
      std::lock_guard<std::mutex> lock(send_lock_);
      std::lock_guard<std::mutex> fd_lock(fd_lock_);
      if (fd_ < 0) return;
      state_ = XTCP_STATE_IDLE;
      ::close(fd_);
      fd_ = -1;
      // Nothing more goes out: the session's buffers are given back now, not when it is released.
      out_.clear();
      in_.clear();
      have_ = 0;
    }
    if (!silent_) raise(XTCP_EVENT_CLOSED, 0);
  } catch (const std::exception& e) {
    XLOG_ERROR("asio_tcp_session::_handle_close %s\n", e.what());
  } catch (...) {
    XLOG_ERROR("asio_tcp_session::_handle_close\n");
  }
}

void asio_tcp_session::close_now() { shut_down(true); }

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
  if (fd_ < 0 || closing_) return false;
  const uint32_t header = uint32_t(protocol_->header_size());
  const uint64_t total = uint64_t(header) + length;
  if (total > 0xFFFFFFFFu) return false;
  if (out_.capacity() < total && !reshape(out_, uint32_t(total), 0)) throw std::bad_alloc();
  protocol_->write(out_.data(), type, data, length);
  const bool sent = send_all(out_.data(), size_t(total));
  if (out_.capacity() > kInitialBuffer && !reshape(out_, kInitialBuffer, 0)) throw std::bad_alloc();
  return sent;
}

bool asio_tcp_session::send_all(const uint8_t* data, size_t n) {
  const int fd = fd_;
  for (size_t at = 0; at < n;) {
    const ssize_t r = ::send(fd, data + at, n - at, MSG_NOSIGNAL);
    if (r > 0) {
      at += size_t(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    const int err = errno;
    if (r < 0 && (err == EAGAIN || err == EWOULDBLOCK))
      XLOG_ERROR_FOR(peer_user_, "replies not taken",
                     "asio_tcp_session::send_message reply not taken within %d ms, session %u closed\n", send_timeout_,
                     id_);
    else
      XLOG_ERROR_FOR(peer_user_, "replies not taken", "asio_tcp_session::send_message errno=%d\n", err);
    // The reading side ends too: the session's thread closes the socket.
    closing_ = true;
    ::shutdown(fd, SHUT_RDWR);
    return false;
  }
  return true;
}

bool asio_tcp_session::send_raw(const char* text) { return send_raw(text, text ? int(std::strlen(text) + 1) : 0); }

bool asio_tcp_session::send_raw(const std::string& bytes) { return send_raw(bytes.c_str(), int(bytes.size() + 1)); }

bool asio_tcp_session::send_raw(const xbuffer& buffer) { return send_raw(buffer.data(), int(buffer.length())); }

bool asio_tcp_session::send_raw(const void* data, int length) {
  std::lock_guard<std::mutex> lock(send_lock_);
  if (fd_ < 0 || closing_ || length < 0) return false;
  return send_all(static_cast<const uint8_t*>(data), size_t(length));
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
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  asio::post(io_, [this] { accept(); });
}

void asio_tcp_server::stop() {
  close_all();
  // Each session's thread ends its reading, closes and lets go of its session.
  census_.wait_until_none();
}

std::vector<uint32_t> asio_tcp_server::stop_within(uint32_t wait_ms) {
  close_all();
  return census_.wait_until_none_for(std::chrono::milliseconds(wait_ms));
}

void asio_tcp_server::close_all() {
  stopped_ = true;
  io_.stop();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  // No accept runs now: the listener and the sessions are closed here, so no peer waits on a
  // connection that will never be served. The handlers the close cancels run once more, on this
  // thread, and give back the session each holds.
  error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
  io_.restart();
  io_.poll();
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
    auto session = std::make_shared<asio_tcp_session>(io_, census_);
    acceptor_.async_accept(session->socket(),
                           [this, session](const error_code& ec) { handle_accept(session, ec); });
    return;
  } catch (const std::exception& e) {
    raise(XTCP_EVENT_ACCEPT_FAILED, nullptr, 0);
    XLOG_ERROR_FOR(winport::kUnknownUser, "failed accepts", "asio_tcp_server::accept->async_accept: %s\n", e.what());
  } catch (...) {
    raise(XTCP_EVENT_ACCEPT_FAILED, nullptr, 0);
    XLOG_ERROR_FOR(winport::kUnknownUser, "failed accepts", "asio_tcp_server::accept->other exception\n");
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
    XLOG_ERROR_FOR(winport::kUnknownUser, "failed accepts", "asio_tcp_server::accept_later: %s\n", e.what());
  }
}

void asio_tcp_server::handle_accept(const std::shared_ptr<asio_tcp_session>& session, const error_code& ec) {
  if (ec) {
    if (stopped_ || ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    // One failed accept does not end accepting; running out of descriptors waits a little first.
    XLOG_ERROR_FOR(winport::kUnknownUser, "failed accepts", "asio_tcp_server::handle_accept: %s\n",
                   ec.message().c_str());
    if (out_of_resources(ec))
      accept_later();
    else
      accept();
    return;
  }
  accept();
  // Set up and announced here, in the order of the accepts; then served on a thread of its own.
  bool listed = false;
  try {
    const tcp::endpoint peer = session->socket().remote_endpoint();
    session->set_remote_address(peer.address().to_string().c_str());
    session->set_remote_port(peer.port());
    session->adopt();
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
    if (serve_apart(session)) return;
  } catch (const std::exception& e) {
    raise(XTCP_EVENT_ACCEPT_FAILED, nullptr, 0);
    XLOG_ERROR_FOR(winport::kUnknownUser, "failed accepts", "asio_tcp_server::handle_accept: %s\n", e.what());
  } catch (...) {
    raise(XTCP_EVENT_ACCEPT_FAILED, nullptr, 0);
    XLOG_ERROR_FOR(winport::kUnknownUser, "failed accepts", "asio_tcp_server::handle_accept: other exception\n");
  }
  // A session that could not start would otherwise stay in the table, open, for good.
  if (listed) {
    std::unique_lock<std::shared_mutex> lock(table_lock_);
    sessions_.erase(session->get_id());
  }
  session->discard();
}

bool asio_tcp_server::serve_apart(const std::shared_ptr<asio_tcp_session>& session) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSessionStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The thread's last use of the server is its session: stop waits until the session is gone.
  auto* job = new std::shared_ptr<asio_tcp_session>(session);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::shared_ptr<asio_tcp_session>> held(static_cast<std::shared_ptr<asio_tcp_session>*>(p));
        (*held)->serve();
        return nullptr;
      },
      job);
  pthread_attr_destroy(&attr);
  if (rc == 0) return true;
  delete job;
  XLOG_ERROR("asio_tcp_server::handle_accept: no thread for the session (%d)\n", rc);
  return false;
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
