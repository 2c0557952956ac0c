// The simulated key as the card in a vpcd virtual reader (vsmartcard's driver for pcscd). The key
// is a TCP client of the reader; every message is a u16 big-endian length and a payload. A 1-byte
// payload is a control (0 power off, 1 power on, 2 reset, 4 ATR); anything else is an APDU,
// answered with the response APDU.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "vkey/core.h"

namespace vkey {

// The card's ATR: T=0 and T=1 offered, no historical bytes, with its check byte.
bytes default_atr();

// Splits a byte stream into messages.
class vpcd_frames {
 public:
  void feed(const uint8_t* p, size_t n) { buf_.insert(buf_.end(), p, p + n); }
  // Takes the next complete message; false while it is incomplete.
  bool next(bytes& msg);
  void clear() { buf_.clear(); }

 private:
  bytes buf_;
};
bytes vpcd_frame(const bytes& payload);

// One answer per message: the controls reset the card's APDU state (power and reset) or ask for the
// ATR; an APDU goes to `apdu`, whose empty answer (a hanging card) sends nothing.
struct vpcd_card {
  std::function<void()> reset;
  std::function<bytes(const bytes&)> apdu;
  bytes atr = default_atr();
  // True when `reply` is to be sent.
  bool handle(const bytes& msg, bytes& reply) const;
};

// The TCP link to the reader.
class vpcd_link {
 public:
  ~vpcd_link() { close(); }
  // "HOST:PORT" or "PORT" (host 127.0.0.1); false when it does not parse.
  bool configure(const std::string& where);
  bool configured() const { return port_ != 0; }
  // Tries to connect (non-blocking attempts are not used: loopback answers at once).
  bool connect();
  int fd() const { return fd_; }
  // Reads what arrived and answers every complete message; false when the reader closed the link.
  bool serve(const vpcd_card& card);
  void close();

 private:
  std::string host_ = "127.0.0.1";
  uint16_t port_ = 0;
  int fd_ = -1;
  vpcd_frames in_;
};

}  // namespace vkey
