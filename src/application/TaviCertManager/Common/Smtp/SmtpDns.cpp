/*
 * Writes a DNS MX query as bytes and reads the exchanger names out of the answer. The Cursor keeps
 * every read within the received length, capped at 512 bytes, and starts right after the 12-byte
 * header. ReadName follows compression pointers, with a limit of 64 jumps and 255 characters of
 * name text, so a looping or oversized name ends as a failure instead of running on.
 */
#include "Smtp/SmtpDns.h"

#include <algorithm>

namespace {

constexpr size_t kHeader = 12;
constexpr uint16_t kTypeMx = 15;
constexpr size_t kMaxName = 255;   // longest name text read
constexpr int kMaxJumps = 64;      // compression pointers followed in one name

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back((uint8_t)(v >> 8));
  out.push_back((uint8_t)v);
}

// Bounds-checked reads over the received bytes (never past the 512-byte message).
class Cursor {
 public:
  // Bytes past 512 are never read, even when more were received.
  Cursor(const uint8_t* data, size_t length) : data_(data), end_(std::min(length, kDnsMessageSize)) {}
  size_t pos() const { return pos_; }
  bool Seek(size_t pos) {
    // Seeking into the header is refused, since no name or record starts there.
    if (pos < kHeader || pos > end_) return false;
    pos_ = pos;
    return true;
  }
  bool Skip(size_t n) {
    // Comparing n against the bytes left, rather than against pos_ + n, means a huge n cannot wrap
    // around the addition.
    if (n > end_ - pos_) return false;
    pos_ += n;
    return true;
  }
  bool Read16(uint16_t& v) {
    if (end_ - pos_ < 2) return false;
    v = (uint16_t)(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  // A name with compression pointers; the cursor ends right after the name's own bytes.
  bool ReadName(std::string& name) {
    name.clear();
    size_t p = pos_;
    size_t after = 0;  // where the cursor goes once a pointer was followed
    int jumps = 0;
    for (;;) {
      if (p < kHeader || p >= end_) return false;
      uint8_t len = data_[p];
      if (len == 0) {
        pos_ = after ? after : p + 1;
        return true;
      }
      // When the top two bits are set, the byte starts a 14-bit offset from the message start; for
      // example, the bytes C0 0C point to offset 12, just after the header.
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= end_ || ++jumps > kMaxJumps) return false;
        // Only the first pointer decides where the cursor resumes: two bytes past that pointer.
        if (!after) after = p + 2;
        p = (size_t)(len & 0x3F) << 8 | data_[p + 1];
        continue;
      }
      // The label's bytes must lie within the received data; one label longer than what is left
      // fails the whole name.
      if (len > end_ - p - 1) return false;
      if (!name.empty()) name.push_back('.');
      name.append(reinterpret_cast<const char*>(data_ + p + 1), len);
      if (name.size() > kMaxName) return false;
      p += 1 + len;
    }
  }

 private:
  const uint8_t* data_;
  size_t end_;
  size_t pos_ = kHeader;
};

}  // namespace

bool BuildMxQuery(const std::string& domain, std::vector<uint8_t>& query) {
  query.clear();
  // The header: id 0x0101, flags 0x0100 (recursion desired), one question, and zero answer,
  // authority and additional records.
  Put16(query, 0x0101);
  Put16(query, 0x0100);
  Put16(query, 1);
  Put16(query, 0);
  Put16(query, 0);
  Put16(query, 0);
  size_t start = 0;
  bool ended = false;  // the last label written was the empty one
  // For example, "example.com" gives 7 example 3 com 0. With a trailing dot the last label written
  // is the empty one, so no second zero is added.
  for (;;) {
    size_t dot = domain.find('.', start);
    std::string label = domain.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.size() > 63) return false;
    query.push_back((uint8_t)label.size());
    query.insert(query.end(), label.begin(), label.end());
    ended = label.empty();
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!ended) query.push_back(0);
  Put16(query, kTypeMx);
  Put16(query, 1);
  return query.size() <= kDnsMessageSize;
}

bool ParseMxReply(const uint8_t* reply, size_t length, std::vector<std::string>& exchangers) {
  exchangers.clear();
  // The low four bits of byte 3 are the response code, and any non-zero code is an error.
  if (length < kHeader || (reply[3] & 0x0F) != 0) return false;
  auto count = [&](size_t at) { return (size_t)(reply[at] << 8 | reply[at + 1]); };
  // Answer, authority and additional records are walked as one run, in that order.
  size_t records = count(6) + count(8) + count(10);
  Cursor c(reply, length);
  std::string name;
  // A question that cannot be read ends with true and no names; the four bytes skipped after its
  // name are its type and class.
  if (count(4) != 0 && !(c.ReadName(name) && c.Skip(4))) return true;
  for (size_t i = 0; i < records; ++i) {
    uint16_t type = 0, cls = 0, ttlHigh = 0, ttlLow = 0, dataLength = 0;
    if (!c.ReadName(name) || !c.Read16(type) || !c.Read16(cls) || !c.Read16(ttlHigh) || !c.Read16(ttlLow) ||
        !c.Read16(dataLength))
      break;
    // dataEnd is where the next record starts. An MX record's data is a 2-byte preference, skipped
    // here, then the name, so seeking to dataEnd also steps over any bytes after the name.
    size_t dataEnd = c.pos() + dataLength;
    if (type == kTypeMx) {
      std::string exchanger;
      if (!c.Skip(2) || !c.ReadName(exchanger)) break;
      if (!exchanger.empty()) exchangers.push_back(exchanger);
      if (!c.Seek(dataEnd)) break;
    } else if (!c.Skip(dataLength)) {
      break;
    }
  }
  return true;
}
