// The upload stand-in: records are moved from the record file to the upload folder.
#define NUBIT_LOG_TEMPLATE "{commonappdata}/TAVI/log/tavi_user_act.log"
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "nubit/basic.h"
#include "tavi_user_act.h"
#include "winport/fs.h"
#include "winport/shared_file.h"

namespace {

// A record line is kept up to this length; a longer one is not a record.
constexpr size_t kLineMax = 256 * 1024;
// Records are stored in blocks of about this size.
constexpr size_t kStoreBlock = 64 * 1024;

// A descriptor closed (and its lock released) on every path.
struct fd_holder {
  int fd;
  explicit fd_holder(int f) : fd(f) {}
  ~fd_holder() {
    if (fd >= 0) ::close(fd);
  }
};

// Every user's poster may lock these files: a lock not had within a few seconds fails the post.
bool lock(int fd) { return winport::lock_shared_file(fd, LOCK_EX, winport::kSharedLockWaitMs); }

// Adds the bytes at the end of a file opened with O_APPEND.
bool write_all(int fd, const char* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}
bool write_all(int fd, const std::string& bytes) { return write_all(fd, bytes.data(), bytes.size()); }

// "<number>,<number>," at its start and no zero byte: what a record line is.
bool is_record(const std::string& line) {
  size_t at = line[0] == '-' ? 1 : 0;
  for (int field = 0; field < 2; ++field) {
    const size_t digits = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    if (at == digits || at >= line.size() || line[at] != ',') return false;
    ++at;
  }
  return line.find('\0') == std::string::npos;
}

// Splits the bytes of a record file into lines in bounded memory: records go to the upload file,
// anything else is counted and dropped. Zero bytes between lines (a hole, bytes a post punched out)
// are passed over.
class line_reader {
 public:
  explicit line_reader(int stored) : stored_(stored) {}

  // Bytes read at `at`.
  void take(const char* buf, size_t n, off_t at) {
    const char* p = buf;
    const char* const end = buf + n;
    while (p < end) {
      if (line_.empty() && !junk_ && *p == '\0') {
        zero_bytes_ += counting_;
        consumed_ = at + (++p - buf);
        continue;
      }
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = nl ? nl + 1 : end;
      counting_ = true;
      add(p, static_cast<size_t>(stop - p));
      p = stop;
      if (nl) {
        finish_line();
        consumed_ = at + (p - buf);
      }
    }
  }
  // `length` zero bytes that end at `end` (a hole).
  void hole(off_t length, off_t end) {
    if (line_.empty() && !junk_) {
      if (counting_) zero_bytes_ += length;
      consumed_ = end;
    } else {
      junk_ = true;
    }
  }
  // Writes out the records taken so far.
  bool flush() {
    if (!write_all(stored_, out_)) return false;
    out_.clear();
    return true;
  }
  // Where the last whole line read ends.
  off_t consumed() const { return consumed_; }
  // An unfinished last line, when it may still be a record's beginning.
  std::string tail() const { return junk_ ? std::string() : line_; }
  size_t records() const { return records_; }
  bool failed() const { return failed_; }
  // Says in the log what was not a record.
  void report() const {
    const size_t skipped = skipped_ + (junk_ && !line_.empty() ? 1 : 0);
    if (skipped || zero_bytes_)
      XLOG_ERR("tavi_user_act", "ua_post_action->skipped %zu lines and %lld zero bytes that are not records\n",
               skipped, static_cast<long long>(zero_bytes_));
  }

 private:
  void add(const char* p, size_t n) {
    if (junk_) return;
    if (line_.size() + n > kLineMax || std::memchr(p, '\0', n)) {
      junk_ = true;
      line_.clear();
      return;
    }
    line_.append(p, n);
  }
  void finish_line() {
    if (!junk_ && is_record(line_)) {
      out_ += line_;
      ++records_;
      if (out_.size() >= kStoreBlock && !flush()) failed_ = true;
    } else {
      ++skipped_;
    }
    line_.clear();
    junk_ = false;
  }

  int stored_;
  std::string line_, out_;
  // Zero bytes before the first line are what posts punched out: not counted.
  bool junk_ = false, failed_ = false, counting_ = false;
  off_t consumed_ = 0;
  long long zero_bytes_ = 0;
  size_t records_ = 0, skipped_ = 0;
};

// Takes the bytes of `fd` up to `to`, holes passed over without reading them. False when it could
// not be read or stored.
bool read_records(int fd, off_t to, line_reader& reader) {
  char buf[65536];
  // Holes are looked for only where zero bytes are: a file of records has none.
  bool zeros = ::pread(fd, buf, 1, 0) == 1 && buf[0] == '\0';
  for (off_t at = 0; at < to;) {
    if (zeros) {
      off_t data = ::lseek(fd, at, SEEK_DATA);
      if (data < 0 && errno == ENXIO) data = to;
      if (data > at) {
        data = std::min(data, to);
        reader.hole(data - at, data);
        at = data;
        continue;
      }
    }
    const size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(sizeof buf), to - at));
    ssize_t n = ::pread(fd, buf, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    reader.take(buf, static_cast<size_t>(n), at);
    at += n;
    if (reader.failed()) return false;
    zeros = buf[n - 1] == '\0';
  }
  return reader.flush();
}

// A record file of the shared folders, which every user's poster adds to.
int open_record(const std::string& path, int flags) {
  return winport::open_shared_file(path, flags, 0666, winport::shared_file_kind::common);
}

// Whether `fd` is the file named `path`.
bool named(int fd, const std::string& path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Root's folder for record files being posted: no other user can make a name in it.
bool posting_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// Where the first retired mark in `fd` lies, or -1.
off_t first_mark(int fd) {
  const std::string mark(UA_RETIRED_MARK, UA_RETIRED_MARK_SIZE);
  std::string window;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    const off_t window_at = at - static_cast<off_t>(window.size());
    window.append(buf, static_cast<size_t>(n));
    const size_t found = window.find(mark);
    if (found != std::string::npos) return window_at + static_cast<off_t>(found);
    window.erase(0, window.size() - std::min(window.size(), mark.size() - 1));
    at += n;
  }
}

// Posts a retired record file `aside` (open as `fd`): its end is marked, every record before the
// mark stored, an unfinished last line put back under the record file's name `path`, and the file
// removed. A writer that added a line after the mark writes it again under `path`; in a file an
// earlier post left (`left`), the first mark it holds is its end.
bool post_retired(int fd, const std::string& aside, const std::string& path, bool left, line_reader& reader) {
  off_t mark = left ? first_mark(fd) : -1;
  if (mark < 0) {
    if (!write_all(fd, UA_RETIRED_MARK, UA_RETIRED_MARK_SIZE)) return false;
    mark = ::lseek(fd, 0, SEEK_CUR) - static_cast<off_t>(UA_RETIRED_MARK_SIZE);
  }
  if (mark < 0 || !read_records(fd, mark, reader)) return false;
  const std::string tail = reader.tail();
  if (!tail.empty()) {
    fd_holder live(open_record(path, O_WRONLY | O_APPEND));
    if (live.fd < 0 || !write_all(live.fd, tail)) return false;
  }
  return ::unlink(aside.c_str()) == 0;
}

// Root's post: the record file is swapped for a new empty one under its lock (writers open it by
// name for every record), then posted as a retired file. A retired file an earlier post left is
// posted first. `kept` follows what the upload file holds for good. 1 done, 0 the swap cannot be
// made here, -1 failed.
int post_by_swap(const std::string& tuaa, const std::string& path, int records, int stored, off_t& kept,
                 size_t& count) {
  const std::string folder = tuaa + "/posting";
  const std::string aside = folder + "/actions_v2.txt";
  if (!posting_folder(folder)) return 0;
  {
    fd_holder left(::open(aside.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (left.fd < 0 && errno != ENOENT) return -1;
    if (left.fd >= 0) {
      line_reader reader(stored);
      const bool ok = post_retired(left.fd, aside, path, true, reader);
      reader.report();
      if (!ok) return -1;
      kept = ::lseek(stored, 0, SEEK_END);
      count += reader.records();
    }
  }
  if (!lock(records)) return -1;
  struct stat st;
  if (!named(records, path) || ::fstat(records, &st) != 0) {
    ::flock(records, LOCK_UN);
    return -1;
  }
  if (st.st_size == 0) {
    ::flock(records, LOCK_UN);
    return 1;
  }
  fd_holder fresh(::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  const bool swapped = fresh.fd >= 0 && ::fchmod(fresh.fd, 0666) == 0 &&
                       ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0;
  ::flock(records, LOCK_UN);
  if (!swapped) {
    if (fresh.fd >= 0) ::unlink(aside.c_str());
    return 0;
  }
  line_reader reader(stored);
  const bool ok = post_retired(records, aside, path, false, reader);
  reader.report();
  if (!ok) return -1;
  kept = ::lseek(stored, 0, SEEK_END);
  count += reader.records();
  return 1;
}

// Another user's post (or one where the swap cannot be made): under the record file's lock held
// alone, every record is stored and the bytes read punched out, which keeps every line added
// meanwhile where it is.
bool post_in_place(const std::string& path, int records, int stored, off_t& kept, size_t& count) {
  if (!lock(records)) return false;
  struct stat st;
  bool ok = ::fstat(records, &st) == 0;
  // Swapped meanwhile: root's post has these records.
  if (ok && named(records, path)) {
    line_reader reader(stored);
    ok = read_records(records, st.st_size, reader) &&
         (reader.consumed() == 0 ||
          ::fallocate(records, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, reader.consumed()) == 0);
    reader.report();
    if (ok) count += reader.records();
  }
  ::flock(records, LOCK_UN);
  if (ok) kept = ::lseek(stored, 0, SEEK_END);
  return ok;
}

}  // namespace

extern "C" int ua_post_action(void) {
  std::string common = winport::special_folder(CSIDL_COMMON_APPDATA);
  if (common.empty()) return -1;
  const std::string tuaa = common + "/Tuaa", upload = tuaa + "/uploaded", path = tuaa + "/acts/actions_v2.txt";
  // The installer makes the upload folder and its files; an older layout may lack the folder.
  if (::mkdir(upload.c_str(), 01777) == 0) ::chmod(upload.c_str(), 01777);

  fd_holder records(open_record(path, O_RDWR | O_APPEND));
  if (records.fd < 0 && errno != ENOENT) return -1;
  size_t count = 0;
  if (records.fd >= 0) {
    // Posts take turns by the upload file's lock. What a post stored and did not take out of the
    // record file is cut from the upload file again, so a record is neither lost nor posted twice.
    fd_holder stored(open_record(upload + "/actions.txt", O_WRONLY | O_APPEND | O_CREAT));
    if (stored.fd < 0 || !lock(stored.fd)) return -1;
    off_t kept = ::lseek(stored.fd, 0, SEEK_END);
    if (kept < 0) return -1;
    int done = ::geteuid() == 0 ? post_by_swap(tuaa, path, records.fd, stored.fd, kept, count) : 0;
    if (done == 0) done = post_in_place(path, records.fd, stored.fd, kept, count) ? 1 : -1;
    (void)!::ftruncate(stored.fd, kept);
    if (done < 0) return -1;
  }
  // One line, one write: notes of several posters never mix.
  fd_holder calls(open_record(upload + "/calls.txt", O_WRONLY | O_APPEND | O_CREAT));
  if (calls.fd >= 0) write_all(calls.fd, std::to_string(::getpid()) + " " + std::to_string(count) + "\n");
  return 0;
}
