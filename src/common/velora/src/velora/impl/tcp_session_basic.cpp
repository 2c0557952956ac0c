/*
 * A TCP client session over one blocking stream socket. connect opens the socket, or reuses one
 * already set. After that, either a receive thread from start_receiver hands incoming data to the
 * message handler, or, with that thread turned off, request sends one framed message and reads its
 * reply on the caller's thread. Each outgoing message is framed by the protocol into one reused
 * send buffer under send_lock_ and goes out through send_raw's loop. Failures reach the event
 * handler through raise, and once closing_ is set by close or the destructor, failures caused by
 * that close are not reported.
 */
#include "velora/impl/tcp_session_basic.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "velora/xlog.h"

namespace {

// Pre-incremented, so the first session gets id 1; set_id can replace it later.
std::atomic<uint32_t> g_session_ids{0};

// The shared owner of a session, handed to its handlers.
std::shared_ptr<xtcp_session> tcp_session_basic_self(xtcp_session* s) {
  // Empty when no shared_ptr owns the session, as during its destruction; handlers then receive
  // null and start_receiver refuses to start.
  return std::static_pointer_cast<xtcp_session>(s->weak_from_this().lock());
}

}  // namespace

// The send buffer starts at 32768 bytes and only grows, in send_message, when a frame needs more.
tcp_session_basic::tcp_session_basic()
    : protocol_(std::make_shared<protocol_simple>()), id_(++g_session_ids), send_buffer_(32768) {}

// closing_ is set before shut so the receive thread, woken by the shutdown, returns without
// raising events into a session being destroyed.
tcp_session_basic::~tcp_session_basic() {
  closing_ = true;
  shut();
}

void tcp_session_basic::raise(xtcp_event_t event, int code) {
  if (on_event_) on_event_(event, tcp_session_basic_self(this), code);
}

// Any old socket is closed first, and the request time-out flag is reset because the new socket
// has none of the old one's options.
bool tcp_session_basic::_init() {
  if (socket_ != INVALID_SOCKET) {
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
  closing_ = false;
  request_timeout_applied_ = false;
  socket_ = xsocket_create_stream();
  if (socket_ == INVALID_SOCKET) {
    XLOG_ERROR("tcp_session_basic::_init->socket %d\n", WSAGetLastError());
    return false;
  }
  return true;
}

// closing_ is cleared first so a session closed earlier can connect again.
bool tcp_session_basic::connect(const char* address, uint16_t port) {
  closing_ = false;
  set_remote_address(address);
  remote_port_ = port;
  if (socket_ == INVALID_SOCKET && !_init()) return false;
  int rc = xsocket_connect(address, port, socket_, connect_timeout_);
  // A close from another thread during the connect ends it without an event.
  if (closing_) return false;
  if (rc == XSOCKET_TIMEOUT) {
    raise(XTCP_EVENT_CONNECT_TIMEOUT, 0);
    return false;
  }
  if (rc != 0) {
    raise(XTCP_EVENT_ERROR, xsocket_error_of(rc));
    return false;
  }
  // Only sessions with a receive thread start reading here; in request mode the caller reads its
  // own replies.
  if (receive_thread_) start_receiver();
  return true;
}

void tcp_session_basic::start() {
  if (receive_thread_) start_receiver();
}

bool tcp_session_basic::start_receiver() {
  // Refuses when a thread already runs, when there is no socket, or when no shared owner exists
  // for the thread to hold.
  if (receiver_.joinable() || socket_ == INVALID_SOCKET) return false;
  auto self = tcp_session_basic_self(this);
  if (!self) return false;
  try {
    // The thread keeps its session alive for as long as it runs.
    receiver_ = std::thread([this, self] {
      // mode_ is read once as the thread starts, so a later set_mode does not affect a running
      // thread.
      if (mode_ == XTCP_MODE_RAW)
        receive_raw();
      else
        receive_framed();
    });
  } catch (const std::system_error&) {
    // std::thread throws this when no thread can be started; the state is then left as it was.
    return false;
  }
  state_ = XTCP_STATE_RECEIVING;
  return true;
}

void tcp_session_basic::shut() {
  if (socket_ != INVALID_SOCKET) ::shutdown((int)socket_, SHUT_RDWR);  // wakes a blocked receive
  if (receiver_.joinable()) {
    // If the thread holds the last owner, the destructor runs on that thread, and a thread cannot
    // join itself.
    if (receiver_.get_id() == std::this_thread::get_id())
      receiver_.detach();  // the receive thread dropped the last reference
    else
      receiver_.join();
  }
  if (socket_ != INVALID_SOCKET) {
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
  state_ = XTCP_STATE_IDLE;
}

void tcp_session_basic::close() {
  // Set before shut so the woken receive thread and any send failing meanwhile stay silent.
  closing_ = true;
  shut();
}

bool tcp_session_basic::set_recv_buffer(int bytes) {
  // With no socket the call fails and is only logged.
  if (::setsockopt((int)socket_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    XLOG_ERROR("setsockopt(SO_RCVBUF)-> %d WSAGetLastError=%d\n", bytes, WSAGetLastError());
    return false;
  }
  return true;
}

bool tcp_session_basic::set_send_buffer(int bytes) {
  if (::setsockopt((int)socket_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
    XLOG_ERROR("setsockopt(SO_SNDBUF)-> %d WSAGetLastError=%d\n", bytes, WSAGetLastError());
    return false;
  }
  return true;
}

void tcp_session_basic::set_recv_timeout(int ms) {
  // Without a socket the value is not kept at all.
  if (socket_ == INVALID_SOCKET) return;
  recv_timeout_ = ms;
  // This overwrote the socket's time-out, so the next request must set its own again.
  request_timeout_applied_ = false;
  DWORD v = (DWORD)ms;
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &v, sizeof v);
}

void tcp_session_basic::set_send_timeout(int ms) {
  if (socket_ == INVALID_SOCKET) return;
  send_timeout_ = ms;
  request_timeout_applied_ = false;
  DWORD v = (DWORD)ms;
  setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &v, sizeof v);
}

bool tcp_session_basic::send_message(uint16_t type, const char* text) {
  // A null text sends an empty body.
  return send_message(type, text, text ? (uint32_t)std::strlen(text) : 0);
}

bool tcp_session_basic::send_message(uint16_t type, const std::string& bytes) {
  return send_message(type, bytes.data(), (uint32_t)bytes.size());
}

bool tcp_session_basic::send_message(uint16_t type, const xbuffer& buffer) {
  return send_message(type, buffer.data(), buffer.length());
}

bool tcp_session_basic::send_message(uint16_t type, const void* data, uint32_t length) {
  // The lock stops two threads from writing into the shared buffer or interleaving their frames on
  // the socket.
  std::lock_guard<std::mutex> lock(send_lock_);
  const uint64_t total = uint64_t(protocol_->header_size()) + length;
  if (total > 0x7FFFFFFFu) return false;  // one send loop counts in int
  if (send_buffer_.capacity() < total) {
    send_buffer_.alloc((uint32_t)total);
    // On a failed allocation nothing is sent and the buffer is emptied.
    if (!send_buffer_.data()) {
      send_buffer_.clear();
      return false;
    }
  }
  protocol_->write(send_buffer_.data(), type, data, length);
  return send_raw(send_buffer_.data(), (int)total);
}

bool tcp_session_basic::send_raw(const char* text) { return send_raw(text, text ? (int)std::strlen(text) : 0); }

bool tcp_session_basic::send_raw(const std::string& bytes) { return send_raw(bytes.data(), (int)bytes.size()); }

bool tcp_session_basic::send_raw(const xbuffer& buffer) { return send_raw(buffer.data(), (int)buffer.length()); }

bool tcp_session_basic::send_raw(const void* data, int length) {
  int sent = 0;
  // send may take only part of the data, so the loop runs until every byte is out; EINTR is
  // retried.
  while (sent < length) {
    int r = send(socket_, static_cast<const char*>(data) + sent, length - sent, 0);
    if (r > 0) {
      sent += r;
      continue;
    }
    int e = r == 0 ? 0 : WSAGetLastError();
    if (r < 0 && e == WSAEINTR) continue;
    // A failure caused by close is not reported.
    if (closing_) return false;
    // A zero return is treated as the peer having closed; an unconnected socket only goes idle,
    // with no event.
    if (r == 0) {
      state_ = XTCP_STATE_IDLE;
      raise(XTCP_EVENT_CLOSED, 0);
    } else if (e == WSAENOTCONN) {
      state_ = XTCP_STATE_IDLE;
    } else if (e == WSAETIMEDOUT) {
      raise(XTCP_EVENT_SEND_TIMEOUT, 0);
    } else {
      // 65535 stands in when no error code is available.
      raise(XTCP_EVENT_ERROR, e ? e : 65535);
    }
    return false;
  }
  return true;
}

bool tcp_session_basic::read_failed(int code) {
  // A reset counts as closed, the same as an orderly end; timeouts and other errors return false,
  // so the receive loop keeps reading.
  if (code == XSOCKET_CLOSED || xsocket_error_of(code) == WSAECONNRESET) {
    state_ = XTCP_STATE_IDLE;
    raise(XTCP_EVENT_CLOSED, 0);
    return true;
  }
  if (xsocket_error_of(code) == WSAETIMEDOUT)
    raise(XTCP_EVENT_RECV_TIMEOUT, 0);
  else
    raise(XTCP_EVENT_ERROR, xsocket_error_of(code));
  return false;
}

bool tcp_session_basic::request(uint16_t type, const void* data, uint32_t length, uint16_t* out_type, xbuffer& out,
                                uint32_t timeout_ms) {
  // A running receive thread would take the reply, so request refuses.
  if (receive_thread_) return false;
  // The socket keeps its time-outs: set again only when they change.
  if (!request_timeout_applied_ || request_timeout_ms_ != timeout_ms) {
    DWORD t = timeout_ms;
    request_timeout_applied_ = setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) == 0 &&
                               setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t) == 0;
    request_timeout_ms_ = timeout_ms;
  }
  auto fail = [&] {
    // On failure the outputs are cleared: no type and an empty buffer.
    if (out_type) *out_type = 0;
    out.set_length(0);
    return false;
  };
  if (!send_message(type, data, length)) return fail();
  const uint32_t header = uint32_t(protocol_->header_size());
  // out holds at least read_buffer_size_ bytes and never less than a header, so the first reads
  // can take a whole header.
  const uint32_t least = (uint32_t)std::max<size_t>(read_buffer_size_, protocol_simple::kHeaderSize);
  if (out.capacity() < least) {
    out.alloc(least);
    if (!out.data()) return fail();
  }
  // One read takes a small reply whole: its header and as much of its body as has come.
  uint16_t reply_type = 0;
  uint32_t body = 0, got = 0;
  int rc = 0;
  // Reads until a full header has come; one recv may also bring part of the body, up to out's
  // capacity.
  while (rc == 0 && got < header) {
    int r = recv(socket_, reinterpret_cast<char*>(out.data()) + got, int(out.capacity() - got), 0);
    if (r > 0)
      got += uint32_t(r);
    else if (r == 0)
      rc = XSOCKET_CLOSED;
    else if (WSAGetLastError() != WSAEINTR)
      rc = xsocket_error_code(WSAGetLastError());
  }
  if (rc == 0 && !protocol_->parse_header(out.data(), &reply_type, &body)) {
    if (closing_) return false;
    raise(XTCP_EVENT_ERROR, 0);
    return fail();
  }
  // A larger body than allowed, or bytes past the one reply, and the connection is out of step.
  if (rc == 0 && (body > max_body_ || got > uint64_t(header) + body)) {
    raise(XTCP_EVENT_ERROR, 0);
    return fail();
  }
  if (rc == 0) {
    // Example: with a 100-byte body where the first reads brought the header and 60 body bytes,
    // have is 60, 40 more bytes are read, and memmove shifts the body to the start so out holds
    // only the body.
    const uint32_t have = got - header;
    if (uint64_t(header) + body <= out.capacity()) {
      rc = xsocket_recv_all(socket_, out.data() + got, int(body - have));
      if (rc == 0) std::memmove(out.data(), out.data() + header, body);
    } else {
      // A large body gets a buffer of exactly its size.
      xbuffer whole(body);
      if (!whole.data()) return fail();
      std::memcpy(whole.data(), out.data() + header, have);
      rc = xsocket_recv_all(socket_, whole.data() + have, int(body - have));
      out = std::move(whole);
    }
  }
  if (rc != 0) {
    if (closing_) return false;
    if (read_failed(rc)) return false;  // closed: outputs as they were
    return fail();
  }
  if (out_type) *out_type = reply_type;
  // The length covers only the body; the header is not kept.
  out.set_length(body);
  return true;
}

void tcp_session_basic::receive_framed() {
  // The body vector is reused and grown for each frame, so a handler's pointer is valid only
  // during its call.
  std::vector<uint8_t> body(read_buffer_size_ ? read_buffer_size_ : 1);
  uint8_t header[protocol_simple::kHeaderSize];
  for (;;) {
    int rc = xsocket_recv_all(socket_, header, protocol_->header_size());
    if (rc != 0) {
      // The thread ends only on close or when the peer has gone; timeouts and errors are reported
      // and reading goes on.
      if (closing_ || read_failed(rc)) return;
      continue;
    }
    uint16_t type = 0;
    uint32_t length = 0;
    if (!protocol_->parse_header(header, &type, &length)) continue;  // no resynchronisation
    // Frames over max_body_, and those whose body cannot be allocated, are not delivered.
    if (length > max_body_) continue;
    if (length > body.size()) {
      try {
        body.resize(length);
      } catch (const std::bad_alloc&) {
        continue;
      }
    }
    if (xsocket_recv_all(socket_, body.data(), (int)length) != 0) continue;  // the next header read reports it
    if (on_message_) on_message_(tcp_session_basic_self(this), type, body.data(), length);
  }
}

void tcp_session_basic::receive_raw() {
  // Raw mode has no framing: each recv's bytes go to the handler as they arrive, with type 0 and
  // at most the buffer's size per call.
  std::vector<uint8_t> buffer(read_buffer_size_ ? read_buffer_size_ : 1);
  for (;;) {
    int r = recv(socket_, reinterpret_cast<char*>(buffer.data()), (int)buffer.size(), 0);
    if (r > 0) {
      if (on_message_) on_message_(tcp_session_basic_self(this), 0, buffer.data(), (uint32_t)r);
      continue;
    }
    if (r == 0) {
      // An end of stream during close is not reported.
      if (!closing_) raise(XTCP_EVENT_CLOSED, 0);
      return;
    }
    int e = WSAGetLastError();
    if (e == WSAEINTR) continue;
    if (closing_) return;
    if (e == WSAECONNRESET) {
      state_ = XTCP_STATE_IDLE;
      raise(XTCP_EVENT_CLOSED, 0);
      return;
    }
    raise(e == WSAETIMEDOUT ? XTCP_EVENT_RECV_TIMEOUT : XTCP_EVENT_ERROR, e == WSAETIMEDOUT ? 0 : e);
  }
}

// Sessions made here are owned by a shared_ptr, which start_receiver and the handlers' session
// argument depend on.
std::shared_ptr<xtcp_session> xtcp_session_create() { return std::make_shared<tcp_session_basic>(); }
