// Reading a record file in chunks of whole lines, in bounded memory whatever the file holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ua_clients/client_list.h"
#include "upload.h"

namespace ua_upload {

namespace {
constexpr size_t kBlock = 64 * 1024;
}  // namespace

bool is_record(const char* line, size_t n) {
  // The first field is the client's id, or the entry of a client whose id was not known when the
  // record was written.
  const size_t entry = ua_clients::entry_in_record(line, n);
  size_t at = entry > 0 ? entry + 1 : n > 0 && line[0] == '-' ? 1 : 0;
  for (int field = entry > 0 ? 1 : 0; field < 2; ++field) {
    const size_t digits = at;
    while (at < n && line[at] >= '0' && line[at] <= '9') ++at;
    if (at == digits || at >= n || line[at] != ',') return false;
    ++at;
  }
  return std::memchr(line, '\0', n) == nullptr;
}

bool id_of(int fd, file_id& id) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return false;
  id.dev = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  id.ino = sx.stx_ino;
  if (sx.stx_mask & STATX_BTIME) {
    id.birth_sec = sx.stx_btime.tv_sec;
    id.birth_nsec = sx.stx_btime.tv_nsec;
  }
  return true;
}

// Reads the next block at pos_ into buf_ (which is taken); holes are passed over without reading
// them. False at the end of the file or when it cannot be read.
bool chunk_reader::fill() {
  // Holes are looked for only where zero bytes were read: a file of records has none.
  if (look_for_data_) {
    look_for_data_ = false;
    const off_t data = ::lseek(fd_, static_cast<off_t>(pos_), SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) {
        failed_ = true;
        return false;
      }
      // A hole up to the end: an unfinished line there has no end.
      struct stat st;
      if (::fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) > pos_) {
        if (line_.empty() && !junk_) {
          if (counting_) zero_bytes_ += static_cast<long long>(st.st_size - pos_);
        } else {
          junk_ = true;
          line_.clear();
        }
        pos_ = static_cast<uint64_t>(st.st_size);
      }
      buf_.clear();
      buf_at_ = pos_;
      return false;
    }
    if (static_cast<uint64_t>(data) > pos_) {
      if (line_.empty() && !junk_) {
        if (counting_) zero_bytes_ += static_cast<long long>(data - static_cast<off_t>(pos_));
      } else {
        junk_ = true;  // zero bytes in a line
        line_.clear();
      }
      pos_ = static_cast<uint64_t>(data);
    }
  }
  buf_.resize(kBlock);
  ssize_t n;
  do n = ::pread(fd_, &buf_[0], kBlock, static_cast<off_t>(pos_));
  while (n < 0 && errno == EINTR);
  if (n <= 0) {
    if (n < 0) failed_ = true;
    buf_.clear();
    buf_at_ = pos_;
    return false;
  }
  buf_.resize(static_cast<size_t>(n));
  buf_at_ = pos_;
  pos_ += static_cast<uint64_t>(n);
  return true;
}

bool chunk_reader::next(uint64_t& at, std::string& bytes) {
  // A whole line joins the chunk when it follows it and fits; else the chunk is done (true, in
  // `bytes`) and the line begins the next one.
  const auto take = [&](const char* p, size_t n, uint64_t line_at) {
    if (chunk_.empty() || (line_at == chunk_at_ + chunk_.size() && chunk_.size() + n <= chunk_max_)) {
      if (chunk_.empty()) chunk_at_ = line_at;
      if (chunk_.capacity() < chunk_max_) chunk_.reserve(chunk_max_);
      chunk_.append(p, n);
      return false;
    }
    at = chunk_at_;
    bytes.swap(chunk_);
    chunk_.assign(p, n);
    chunk_at_ = line_at;
    return true;
  };
  for (;;) {
    size_t i = 0;
    const size_t size = buf_.size();
    const char* data = buf_.data();
    while (i < size) {
      if (line_.empty() && !junk_) {
        // Between lines: zero bytes are passed over.
        size_t z = i;
        while (z < size && data[z] == '\0') ++z;
        if (z > i) {
          if (counting_) zero_bytes_ += static_cast<long long>(z - i);
          i = z;
          continue;
        }
        counting_ = true;
        line_at_ = buf_at_ + i;
      }
      const char* nl = static_cast<const char*>(std::memchr(data + i, '\n', size - i));
      const size_t stop = nl ? static_cast<size_t>(nl - data) + 1 : size;
      const bool whole = nl && line_.empty() && !junk_;  // the line lies in this block
      if (!junk_) {
        if (line_.size() + (stop - i) > kLineMax || std::memchr(data + i, '\0', stop - i)) {
          junk_ = true;
          line_.clear();
        } else if (!whole) {
          line_.append(data + i, stop - i);
        }
      }
      const size_t from = i;
      i = stop;
      if (!nl) continue;
      if (junk_) {
        ++skipped_lines_;
        junk_ = false;
        continue;
      }
      const bool done = whole ? take(data + from, stop - from, line_at_) : take(line_.data(), line_.size(), line_at_);
      line_.clear();
      if (done) {
        buf_.erase(0, i);
        buf_at_ += i;
        return true;
      }
    }
    // The block is taken: zero bytes at its end may go on as a hole.
    if (size > 0 && data[size - 1] == '\0') look_for_data_ = true;
    buf_.clear();
    if (!fill()) {
      if (chunk_.empty()) return false;
      at = chunk_at_;
      bytes.swap(chunk_);
      chunk_.clear();
      return true;
    }
  }
}

void chunk_reader::restart(uint64_t at) {
  pos_ = at;
  look_for_data_ = true;
  counting_ = true;
  junk_ = false;
  buf_.clear();
  buf_at_ = at;
  line_.clear();
  chunk_.clear();
}

}  // namespace ua_upload
