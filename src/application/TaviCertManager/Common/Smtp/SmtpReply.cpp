/*
 * Parses SMTP replies byte by byte and reads them from a socket within one deadline.
 * SmtpReplyReader::Read first feeds the parser the bytes left over from the previous reply, then
 * polls and receives until the parser reports the last line. Bytes after that line stay in
 * pending_ for the next Read.
 */
#include "Smtp/SmtpReply.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

size_t SmtpReplyParser::Feed(const char* data, size_t length) {
  size_t used = 0;
  while (!complete_ && used < length) {
    char c = data[used++];
    if (text_.size() < kMaxText) text_.push_back(c);
    if (c == '\n') {
      // Example: in "250-PIPELINING\r\n250 OK\r\n" the head "250-" marks a continuation, and "250
      // " completes the reply.
      bool continuation = lineLength_ >= 4 && IsDigit(head_[0]) && IsDigit(head_[1]) && IsDigit(head_[2]) &&
                          head_[3] == '-';
      complete_ = !continuation;
      lineLength_ = 0;
      continue;
    }
    if (lineLength_ < sizeof(head_)) head_[lineLength_] = c;
    ++lineLength_;
  }
  return used;
}

void SmtpReplyParser::Reset() {
  text_.clear();
  memset(head_, 0, sizeof(head_));
  lineLength_ = 0;
  complete_ = false;
}

bool SmtpReplyReader::Read(unsigned timeoutMs, std::string& reply) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
  SmtpReplyParser parser;
  size_t used = parser.Feed(pending_.data(), pending_.size());
  pending_.erase(0, used);
  char buffer[1024];
  while (!parser.Complete()) {
    // Each poll waits only for what remains of the deadline, so interrupted or partial reads
    // cannot stretch the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return false;
    pollfd p{(int)socket_, POLLIN, 0};
    int ready = ::poll(&p, 1, (int)left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    int n = recv(socket_, buffer, (int)sizeof(buffer) - 1, 0);
    if (n < 0) return false;
    if (n == 0) break;  // the server closed: what came so far is the reply
    used = parser.Feed(buffer, (size_t)n);
    pending_.append(buffer + used, (size_t)n - used);
  }
  reply = parser.Text();
  return true;
}
