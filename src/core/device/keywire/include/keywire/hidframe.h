// The 65-byte HID report frame: report id 0, big-endian total length, offset and chunk length,
// then up to 58 data bytes.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace keywire {

constexpr size_t kReportSize = 65;
constexpr size_t kChunkMax = 58;
// How long a key may send nothing of its reply (reports without data) before it reads as not
// answering: the poll of its replies ends there.
constexpr std::chrono::milliseconds kReplySilence{5000};

// Splits a message into reports of `report_size` bytes (at least 65); an empty message gives none.
std::vector<std::vector<uint8_t>> frame_message(const uint8_t* msg, size_t n, size_t report_size = kReportSize);

// Gathers a reply from reports. Every length from a report is checked: a chunk outside 1..58, a
// chunk past the total, a total above the reassembly buffer or the caller's reply buffer, a total
// that changes between chunks, or chunks that add up past the total refuse the reply. A report
// without data that comes `silence` or longer after the assembler was made or the last chunk came
// ends the reply as not answered (`silent`), as does any report twice `silence` after it was made.
class reply_assembler {
 public:
  enum status { waiting, more, done, refused, silent };
  // `buffer_size`: 3,000 (feature reports) or 4,096 (interrupt reports); `reply_capacity`: the caller's.
  reply_assembler(size_t buffer_size, size_t reply_capacity,
                  std::chrono::steady_clock::duration silence = kReplySilence);
  status feed(const uint8_t* report, size_t len);
  // The reply once done; `single` tells whether it came in one report.
  const uint8_t* data() const { return single_ ? first_.data() : buf_.data(); }
  size_t length() const { return total_; }
  bool single() const { return single_; }
  bool started() const { return total_ != 0; }

 private:
  size_t buffer_size_, capacity_;
  std::chrono::steady_clock::duration silence_;
  std::chrono::steady_clock::time_point began_, heard_;
  std::vector<uint8_t> buf_, first_;
  size_t total_ = 0, sum_ = 0;
  bool single_ = false, finished_ = false;
};

}  // namespace keywire
