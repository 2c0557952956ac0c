// Reading SMTP replies: a reply is complete at its last line, the first line that is not a
// continuation ("ddd-"). Only its first 1,023 bytes are kept; the rest of the reply is read and
// dropped so that client and server stay in step.
#pragma once
#include <cstddef>
#include <string>

#include "winport/net.h"

class SmtpReplyParser {
 public:
  static constexpr size_t kMaxText = 1023;

  // Takes bytes up to the end of the reply; returns how many it took (the rest belongs to the
  // next reply). Takes nothing once the reply is complete.
  size_t Feed(const char* data, size_t length);
  bool Complete() const { return complete_; }
  const std::string& Text() const { return text_; }
  void Reset();

 private:
  std::string text_;
  char head_[4] = {0, 0, 0, 0};  // first four bytes of the current line
  size_t lineLength_ = 0;
  bool complete_ = false;
};

// One reply from a connected socket, carrying bytes that arrived after a reply over to the next.
class SmtpReplyReader {
 public:
  explicit SmtpReplyReader(SOCKET s) : socket_(s) {}
  // True with the reply's text (at most 1,023 bytes) once its last line arrived, or with what came
  // before the server closed the connection (an empty reply when nothing came). False when the
  // receive fails or the reply is not complete within `timeoutMs`.
  bool Read(unsigned timeoutMs, std::string& reply);

 private:
  SOCKET socket_;
  std::string pending_;
};
