/*
 * Splits an outgoing message into HID reports and rebuilds a reply from incoming ones. Each report
 * carries a header of total length, offset and chunk length as big-endian 16-bit values in bytes 1
 * to 6, with the payload from byte 7. frame_message emits the reports in order.
 * reply_assembler::feed takes each report read back and says whether to keep reading, whether the
 * reply is whole, or whether to give up; after any final status it refuses all further reports.
 */
#include "keywire/hidframe.h"

#include <algorithm>
#include <cstring>

namespace keywire {

std::vector<std::vector<uint8_t>> frame_message(const uint8_t* msg, size_t n, size_t report_size) {
  std::vector<std::vector<uint8_t>> out;
  // Smaller report sizes are raised to kReportSize; byte 0 stays zero.
  if (report_size < kReportSize) report_size = kReportSize;
  for (size_t off = 0; off < n; off += kChunkMax) {
    size_t chunk = std::min(kChunkMax, n - off);
    std::vector<uint8_t> r(report_size, 0);
    // A 300-byte message writes r[1] = 0x01 and r[2] = 0x2C; an empty message yields no reports.
    r[1] = uint8_t(n >> 8), r[2] = uint8_t(n);
    r[3] = uint8_t(off >> 8), r[4] = uint8_t(off);
    r[5] = uint8_t(chunk >> 8), r[6] = uint8_t(chunk);
    std::memcpy(r.data() + 7, msg + off, chunk);
    out.push_back(std::move(r));
  }
  return out;
}

reply_assembler::reply_assembler(size_t buffer_size, size_t reply_capacity,
                                 std::chrono::steady_clock::duration silence)
    : buffer_size_(buffer_size),
      capacity_(reply_capacity),
      silence_(silence),
      began_(std::chrono::steady_clock::now()),
      heard_(began_) {}

reply_assembler::status reply_assembler::feed(const uint8_t* r, size_t len) {
  if (finished_) return refused;
  // Seven bytes is the header, so a shorter report ends the reply.
  if (!r || len < 7) return finished_ = true, refused;
  const auto now = std::chrono::steady_clock::now();
  // A reply dripped out a chunk at a time ends too: a key sends its chunks at once.
  if (now - began_ >= 2 * silence_) return finished_ = true, silent;
  size_t total = size_t(r[1]) << 8 | r[2], offset = size_t(r[3]) << 8 | r[4], chunk = size_t(r[5]) << 8 | r[6];
  if (total == 0) {  // not answered yet
    if (now - heard_ >= silence_) return finished_ = true, silent;
    return total_ ? more : waiting;
  }
  // A reply's reports must agree on total, fit the smaller of buffer and capacity, and each carry
  // a non-empty chunk inside both the report and the total.
  if (chunk == 0 || chunk > kChunkMax || 7 + chunk > len || offset + chunk > total ||
      total > std::min(buffer_size_, capacity_) || (total_ && total != total_)) {
    finished_ = true;
    return refused;
  }
  if (total_ == 0) {
    total_ = total;
    // Since offset + chunk <= total, this happens only with offset 0 and chunk == total; the
    // payload is kept in first_ and buf_ is never allocated.
    if (total <= chunk) {  // the whole reply in the first report
      first_.assign(r + 7, r + 7 + total);
      single_ = finished_ = true;
      return done;
    }
    buf_.assign(buffer_size_, 0);
  }
  std::memcpy(buf_.data() + offset, r + 7, chunk);
  heard_ = now;
  sum_ += chunk;
  // sum_ counts the bytes of every report, so a repeated chunk counts again.
  if (sum_ > total_) return finished_ = true, refused;
  if (sum_ == total_) return finished_ = true, done;
  return more;
}

}  // namespace keywire
