// Drives the SMTP reply reading: the parser fed in pieces whose sizes come from the first byte
// must agree with the parser fed at once, and the socket reader reads the same bytes from a
// socket pair until the peer's end.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Smtp/SmtpReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  size_t piece = data[0] % 17 + 1;
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t length = size - 1;

  SmtpReplyParser whole;
  size_t used = whole.Feed(text, length);
  SmtpReplyParser pieces;
  size_t taken = 0;
  for (size_t at = 0; at < length && !pieces.Complete(); at += piece) {
    size_t n = length - at < piece ? length - at : piece;
    size_t got = pieces.Feed(text + at, n);
    if (got > n) __builtin_trap();
    taken += got;
  }
  if (used > length || taken != used || whole.Complete() != pieces.Complete() || whole.Text() != pieces.Text() ||
      whole.Text().size() > SmtpReplyParser::kMaxText)
    __builtin_trap();
  if (whole.Complete() && whole.Feed(text, length) != 0) __builtin_trap();

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  if (write(fds[1], text, length) != (ssize_t)length) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  shutdown(fds[1], SHUT_WR);
  SmtpReplyReader reader((SOCKET)fds[0]);
  std::string reply;
  size_t replies = 0;
  while (reader.Read(1000, reply) && !reply.empty()) {
    if (reply.size() > SmtpReplyParser::kMaxText || ++replies > length) __builtin_trap();
  }
  close(fds[0]);
  close(fds[1]);
  return 0;
}
