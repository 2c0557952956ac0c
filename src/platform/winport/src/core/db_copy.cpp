// A reader's copy of a shared database: what a process that may only read it reads, without a
// lock, from what root's server of reads answers (db_served.h) and from the files it may read (the
// database file, its -wal and the writers' -commit, all 0644; not the -shm, 0600). What it shows is
// the database as of one of root's commits, never part of two, and never older than a commit that
// returned before the read began: whatever connection made it when root's server answers, a write
// of the suite's without one.
//
// What the reader may rely on, and where each rule is used:
// - Root's server reads the database through SQLite, the -shm included: its answer is the
//   database as of one commit, no older than any that returned before the request, and comes with
//   the point of the log that commit ends at (SQLite's index's header, the same before and after
//   the server's read). A commit that returned later lies in the log, written whole, past that
//   point, in the same generation unless the log started again, which its header shows. So the
//   copy lays the log's frames from that point up to the writers' mark, and a commit of the log
//   past the mark, or another header, sends the read to the server (copy::catch_up, not alone): no
//   frame past a commit is taken as proof of anything, whatever a rolled-back or killed transaction
//   left there.
// - SQLite writes a generation of the log (its salts, in the log's header) in order: the header,
//   then each frame once, one writer at a time, one write returning before the next begins. It
//   writes again over frames (pages and checksums) of the transaction under way only, before the
//   next transaction's first frame, and gives no two generations the same salts. So a frame whose
//   salts read as the generation's has begun, and every transaction before its own was whole by
//   then (copy::begun, copy::scan).
// - A writer of the suite writes the mark after its commit (database::tell_commit): every frame
//   up to a mark read was whole before the mark was, so frames read after it are whole (apply).
//   The checksum of a frame read before that proof shows nothing: a frame read while written over
//   an older generation's can mix the two and pass it.
// - A checkpoint writes into the database file only committed frames of the present generation,
//   each the last of its page up to the commit it stops at, all of them whole before it began.
//   So the file read before the log, with the log's frames laid up to a commit C, is the database
//   as of C when every checkpoint that wrote the file before or while it was read stopped at C or
//   before: the frames laid replace every page such a checkpoint wrote, whole or half, and the
//   other pages are as the generation found them. C is far enough (copy::take) when the log holds
//   no commit past it (a mark read after the file), when it is a later mark than that one (written
//   after the file was read), or when it is the last commit of the log's chain as read after the
//   file (a checkpoint's frames were whole before the file was read, so that chain reaches them),
//   shown whole by a frame read past it.
// - The log's header, read before the file and again after the frames, is the same: no frame read
//   was of a later generation, and no checkpoint of an earlier one wrote the file meanwhile.
// - Without any of these, the files' stamps: unchanged across the read, and settled (further from
//   the clock at the first look than the file system's granularity), every commit is whole.
// Without a server (copy::take, copy::catch_up alone), a commit another connection of root's made
// (with no mark) delays what a reader shows until a later frame shows it whole, or the stamps
// settle; it never holds up the read.
#include "db_copy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "db_served.h"

namespace winport {
namespace detail {

int64_t mono_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void pause_ms(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int open_file(const std::string& p, int flags) {
  return ::open(p.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

void* map_page(int fd, bool write, bool extend) {
  constexpr off_t kPage = 4096;
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || (st.st_size < kPage && !(extend && ::ftruncate(fd, kPage) == 0))) return nullptr;
  void* p = ::mmap(nullptr, kPage, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

namespace {

// A look at a file: present, identity, size, time of change.
struct look {
  bool there = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec changed {};
};

constexpr size_t kLogHeader = 32, kFrameHeader = 24;

look look_at(const struct stat& st) {
  look l;
  l.there = true;
  l.dev = st.st_dev;
  l.ino = st.st_ino;
  l.size = st.st_size;
  l.changed = st.st_ctim;
  return l;
}

look look_at(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? look_at(st) : look();
}

look look_at(int fd) {
  struct stat st;
  return fd >= 0 && ::fstat(fd, &st) == 0 ? look_at(st) : look();
}

bool same(const look& a, const look& b) {
  return a.there == b.there && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

bool same_file(const look& a, const look& b) { return a.there == b.there && a.dev == b.dev && a.ino == b.ino; }

// How long until a change time lies further from the clock `now` than the file system's timestamp
// granularity (0: it does now). File systems stamp a change with the clock as of the last tick
// (10 ms at most), those that keep whole milliseconds or seconds coarser still, so a change after
// `now` cannot share a stamp that far behind it (nor one that far ahead: the clock was set back).
int64_t unsettled_ms(const look& l, const struct timespec& now) {
  if (!l.there) return 0;
  const int64_t margin = l.changed.tv_nsec % 1000000 == 0 ? int64_t(3) * 1000000000 : int64_t(100) * 1000000;
  const int64_t distance =
      (int64_t(now.tv_sec) - l.changed.tv_sec) * 1000000000 + (int64_t(now.tv_nsec) - l.changed.tv_nsec);
  if (distance > margin || distance < -margin) return 0;
  return (margin - distance) / 1000000 + 1;
}

struct timespec clock_now() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// The database and its -wal, and the clock just before they were looked at.
struct looks {
  struct timespec at;
  look db, log;
  looks() : at{} {}
  explicit looks(const std::string& path) : at(clock_now()), db(look_at(path)), log(look_at(path + "-wal")) {}
  bool operator==(const looks& o) const { return same(db, o.db) && same(log, o.log); }
  // 0 when any change since this look shows in the files' stamps.
  int64_t settle_ms() const { return std::max(unsettled_ms(db, at), unsettled_ms(log, at)); }
};

// Reads up to `size` bytes at `from`; the number read, short only at the file's end or on an error.
size_t read_into(int fd, char* out, size_t size, off_t from) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out + got, size - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

bool read_at(int fd, std::string& out, size_t size, off_t from) {
  out.resize(size);
  out.resize(read_into(fd, &out[0], size, from));
  return out.size() == size;
}

bool read_whole(int fd, std::string& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxCopy) return false;
  return read_at(fd, out, static_cast<size_t>(st.st_size), 0);
}

// ---- SQLite's WAL format: big-endian fields; checksums over 32-bit words of the byte order the
// magic number names, chained from the header through every frame ----

uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t le32(const unsigned char* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

void put_be32(unsigned char* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

void checksum(bool big, const unsigned char* p, size_t n, uint32_t sum[2]) {
  for (size_t i = 0; i + 8 <= n; i += 8) {
    sum[0] += (big ? be32(p + i) : le32(p + i)) + sum[1];
    sum[1] += (big ? be32(p + i + 4) : le32(p + i + 4)) + sum[0];
  }
}

// A log's header and what follows from it.
struct log_format {
  std::string header;  // empty: no log, or one SQLite would not read
  uint32_t page_size = 0;
  bool big = false;
  uint32_t sum[2] = {0, 0};  // the chain's start
};

log_format read_log_header(int fd) {
  log_format f;
  std::string h;
  if (fd < 0 || !read_at(fd, h, kLogHeader, 0)) return f;
  const auto* b = reinterpret_cast<const unsigned char*>(h.data());
  f.page_size = be32(b + 8);
  f.big = b[3] & 1;
  checksum(f.big, b, kLogHeader - 8, f.sum);
  if ((be32(b) & ~1u) == 0x377f0682 && be32(b + 4) == 3007000 && f.page_size >= 512 && f.page_size <= 65536 &&
      (f.page_size & (f.page_size - 1)) == 0 && f.sum[0] == be32(b + 24) && f.sum[1] == be32(b + 28))
    f.header = std::move(h);
  return f;
}

// Whether the log `fd` still has the header `f` was read from.
bool same_header(int fd, const log_format& f) {
  char h[kLogHeader];
  return read_into(fd, h, kLogHeader, 0) == kLogHeader && std::memcmp(h, f.header.data(), kLogHeader) == 0;
}

// ---- where the log's committed frames end, as the writers of a shared database say it ----

// After each commit a writer puts in `<db>-commit` where the committed frames of the log end, as
// SQLite's index of the log (in the -shm, its own) has it then: the log's salts, the number of its
// frames and the checksum of the last. A reader reads it before the frames, so every frame up to
// there was whole in the log when the reader read it. A frame read while a writer writes it over an
// older generation's frame of the same page can mix the two and still pass the frame's checksum, a
// running sum made to find a write a crash cut short, not such a mix (a value whose rounds differ
// in a few bits of its words passes once in some hundred mixes).
constexpr char kMarkMagic[4] = {'W', 'P', 'L', 'C'};
constexpr uint32_t kAllFrames = ~uint32_t(0);
// How many times, 0.1 ms apart, a new copy looks for a later mark (a writer of the suite's gives one
// right after its commit) or a later frame of the log (another connection's next write).
constexpr int kMarkWaits = 100;

struct mark {
  unsigned char salts[8] = {};
  uint32_t frames = 0;
  uint32_t sum[2] = {0, 0};
};

// FNV-1a over the mark's fields: a mark read while it was written fails it.
uint64_t mark_check(const unsigned char* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

std::string encode_mark(const unsigned char* salts, uint32_t frames, const uint32_t sum[2]) {
  unsigned char b[kMarkSize] = {};
  std::memcpy(b, kMarkMagic, 4);
  std::memcpy(b + 4, salts, 8);
  put_be32(b + 12, frames);
  put_be32(b + 16, sum[0]);
  put_be32(b + 20, sum[1]);
  const uint64_t check = mark_check(b, 24);
  put_be32(b + 24, uint32_t(check >> 32));
  put_be32(b + 28, uint32_t(check));
  return std::string(reinterpret_cast<const char*>(b), kMarkSize);
}

// The mark in `page` (the -commit's, mapped); false when there is none whole (one read while it was
// written is read again).
bool read_mark(const void* page, mark& m) {
  const auto* at = static_cast<const volatile unsigned char*>(page);
  for (int tries = 0; page && tries < 100; ++tries) {
    unsigned char b[kMarkSize];
    for (size_t i = 0; i < kMarkSize; ++i) b[i] = at[i];
    const uint64_t check = mark_check(b, 24);
    if (std::memcmp(b, kMarkMagic, 4) != 0 || be32(b + 24) != uint32_t(check >> 32) || be32(b + 28) != uint32_t(check))
      continue;
    std::memcpy(m.salts, b + 4, 8);
    m.frames = be32(b + 12);
    m.sum[0] = be32(b + 16);
    m.sum[1] = be32(b + 20);
    return true;
  }
  return false;
}


// The most a first read of a log's frames takes, and any read.
constexpr size_t kFirstRead = 32 * 1024, kMostRead = 256 * 1024;

}  // namespace


std::string index_header(const void* shm) {
  constexpr size_t kIndexHeader = 48;
  constexpr bool kHostBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  const auto* at = static_cast<const volatile unsigned char*>(shm);
  for (int tries = 0; shm && tries < 100; ++tries) {
    unsigned char h[2 * kIndexHeader];
    for (size_t i = 0; i < kIndexHeader; ++i) h[i] = at[i];
    std::atomic_thread_fence(std::memory_order_acquire);
    for (size_t i = kIndexHeader; i < 2 * kIndexHeader; ++i) h[i] = at[i];
    uint32_t v[kIndexHeader / 4];
    std::memcpy(v, h, kIndexHeader);
    uint32_t sum[2] = {0, 0};
    checksum(kHostBig, h, 40, sum);
    if (std::memcmp(h, h + kIndexHeader, kIndexHeader) != 0 || v[0] != 3007000 || h[12] != 1 || sum[0] != v[10] ||
        sum[1] != v[11])
      continue;
    return std::string(reinterpret_cast<const char*>(h), kIndexHeader);
  }
  return {};
}

std::string index_mark(const void* shm) {
  const std::string h = index_header(shm);
  if (h.empty()) return {};
  uint32_t v[12];
  std::memcpy(v, h.data(), sizeof v);
  const uint32_t last[2] = {v[6], v[7]};
  return encode_mark(reinterpret_cast<const unsigned char*>(h.data()) + 32, v[4], last);
}

// What a reader keeps: the committed content of the database, as the database file and the frames
// of its log's present generation make it.
struct db_copy::copy {
  std::string image;  // the database's pages
  log_format log;     // the log whose frames are in `image` (none: the file alone)
  int log_fd = -1;    // that log, kept open
  const void* mark_page = nullptr;  // where its writers say the committed frames end, mapped
  off_t log_end = 0;  // where the frames after its last commit begin
  looks files;        // the files at the look this copy answers
  bool keep = false;  // a change of the files since that look shows in their looks
  std::string frames;  // the frames read and still needed
  size_t last_laid = 0;  // frames laid by the last catch-up that laid any
  bool from_server = false;  // `image` is pages root's server answered, with frames laid from their point
  bool served = false;   // `image` is the pages root's server answered last, and nothing else
  std::string index;     // the header of SQLite's index of the log they are of, until the log is found

  explicit copy(const looks& at) : files(at) {}
  ~copy() {
    if (log_fd >= 0) ::close(log_fd);
    if (mark_page) ::munmap(const_cast<void*>(mark_page), 4096);
  }

  static std::unique_ptr<copy> take(const std::string& path, int64_t& settle_ms, bool& gone);
  // `image` is what root's server answered after the look `at`: the database as of the point of the
  // log that `index` (the header of SQLite's index of the log then; empty: not known) gives.
  void answered(const looks& at, std::string index);
  // Finds that point in the log, when it still is of that generation: later reads lay its frames
  // from there on.
  void find_point(const std::string& path);
  enum class caught_up { same, changed, no };
  // `alone`: the reader takes its copy itself for now (no server of root's answered it a moment
  // ago), and commits past the writers' mark are laid once a later frame, or the files' rest, shows
  // them whole; otherwise a commit past the mark is for the server.
  caught_up catch_up(const std::string& path, const looks& first, bool alone);

  // How far frames may be laid: every commit of the log when the look before the read was settled
  // (no write began within the stamps' granularity: what the log holds was written whole);
  // otherwise up to where the writers' mark says the committed frames end, when it is of this
  // generation of the log (else none).
  struct limit {
    uint32_t frames = 0;
    bool marked = false;  // `frames` and `sum` are the mark's
    uint32_t sum[2] = {0, 0};
  };
  limit limit_for(bool settled) const {
    limit l;
    mark m;
    if (settled) {
      l.frames = kAllFrames;
    } else if (read_mark(mark_page, m) && std::memcmp(m.salts, log.header.data() + 16, 8) == 0) {
      l.frames = m.frames;
      l.marked = true;
      l.sum[0] = m.sum[0];
      l.sum[1] = m.sum[1];
    }
    return l;
  }
  // The frames laid: those before log_end.
  uint32_t laid_frames() const { return uint32_t((log_end - off_t(kLogHeader)) / off_t(kFrameHeader + log.page_size)); }

  // Where the log's chain of frames after those laid ends as read now: its last frame and its last
  // commit (numbers; 0: none). Reading a frame of the chain shows that every transaction before
  // its own was written whole by then (not that it was whole when read, if read before).
  struct chain_end {
    uint32_t frame = 0, commit = 0;
  };
  chain_end scan() const {
    chain_end e;
    const auto* salts = reinterpret_cast<const unsigned char*>(log.header.data()) + 16;
    const size_t frame = kFrameHeader + log.page_size, most = std::max<size_t>(1, kMostRead / frame) * frame;
    uint32_t sum[2] = {log.sum[0], log.sum[1]};
    uint32_t number = laid_frames();
    std::string buf;
    // Two frames first, then twice as many each time.
    for (size_t per_read = 2 * frame, at = size_t(log_end); off_t(at + per_read) <= kMaxCopy;
         at += per_read, per_read = std::min(2 * per_read, most)) {
      buf.resize(per_read);
      const size_t got = read_into(log_fd, &buf[0], per_read, off_t(at));
      for (size_t i = 0; i + frame <= got; i += frame) {
        const auto* f = reinterpret_cast<const unsigned char*>(buf.data()) + i;
        if (be32(f) == 0 || std::memcmp(f + 8, salts, 8) != 0) return e;
        checksum(log.big, f, 8, sum);
        checksum(log.big, f + kFrameHeader, log.page_size, sum);
        if (sum[0] != be32(f + 16) || sum[1] != be32(f + 20)) return e;
        e.frame = ++number;
        if (be32(f + 4)) e.commit = number;
      }
      if (got < per_read) break;
    }
    return e;
  }
  // Lays the log up to the last commit of `past` (the chain as read) once a frame past that
  // commit's transaction has shown it whole; true when it was laid.
  bool lay_shown(const chain_end& past, bool* off) {
    if (!past.commit || past.commit <= laid_frames() || (past.commit == past.frame && !begun(past.frame + 1)))
      return false;
    limit whole;
    whole.frames = past.commit;
    return apply(whole, nullptr, off) && laid_frames() == past.commit;
  }
  // Whether the frame `number` has begun: its header, read now, has the log's salts. Every
  // transaction before its own was then written whole.
  bool begun(uint32_t number) const {
    unsigned char h[16];
    const off_t at = off_t(kLogHeader) + off_t(number - 1) * off_t(kFrameHeader + log.page_size);
    return read_into(log_fd, reinterpret_cast<char*>(h), sizeof h, at) == sizeof h &&
           std::memcmp(h + 8, log.header.data() + 16, 8) == 0;
  }

  // Lays the committed frames of the log from log_end on over the image, up to `to`: a frame is the
  // log's while its salts and its chained checksum hold; a commit frame gives the database's size in
  // pages. The log is read up to the first frame that is not the log's (a log keeps its size after
  // a restart: what lies beyond is of earlier generations), its end, or `to` (unless `beyond` asks
  // whether a commit of the log lies further): first one frame more than the last catch-up laid
  // (at most kFirstRead), then twice as much each time, up to kMostRead; only the frames of the
  // commit under way are kept. Frames after the last commit are left out. True when a commit was
  // laid; false too when the frames up to a mark do not end with the checksum it gives (`*off`).
  bool apply(const limit& to, bool* beyond, bool* off) {
    const auto* salts = reinterpret_cast<const unsigned char*>(log.header.data()) + 16;
    const size_t frame = kFrameHeader + log.page_size;
    std::vector<std::pair<uint32_t, size_t>> pending;  // page number, where its frame begins
    uint32_t sum[2] = {log.sum[0], log.sum[1]};
    const off_t base = log_end;
    const uint32_t first = laid_frames() + 1;  // the number of the frame at base
    size_t batch = std::min(std::max<size_t>(1, kFirstRead / frame), last_laid + 1) * frame;
    size_t start = 0, have = 0;  // `frames` holds `have` bytes of the log from base + start on
    bool end = false;            // a read stopped at the log's end
    bool laid = false;
    for (size_t at = 0;; at += frame) {  // where the frame begins, from base on
      const uint32_t number = first + uint32_t(at / frame);
      if (number > to.frames && !beyond) break;
      if (start + have < at + frame) {
        const size_t kept = pending.empty() ? at : pending.front().second;
        std::memmove(&frames[0], &frames[kept - start], start + have - kept);
        have -= kept - start;
        start = kept;
        if (end || base + off_t(start + have + batch) > kMaxCopy) break;
        if (frames.size() < have + batch) frames.resize(have + batch);
        const size_t got = read_into(log_fd, &frames[have], batch, base + off_t(start + have));
        have += got;
        end = got < batch;
        batch = std::min(2 * batch, kMostRead);
        if (start + have < at + frame) break;
      }
      const auto* f = reinterpret_cast<const unsigned char*>(frames.data()) + (at - start);
      const uint32_t page = be32(f), commit = be32(f + 4);
      if (page == 0 || std::memcmp(f + 8, salts, 8) != 0 ||
          uint64_t(std::max(page, commit)) * log.page_size > uint64_t(kMaxCopy))
        break;
      checksum(log.big, f, 8, sum);
      checksum(log.big, f + kFrameHeader, log.page_size, sum);
      if (sum[0] != be32(f + 16) || sum[1] != be32(f + 20)) break;
      pending.emplace_back(page, at);
      if (!commit) continue;
      if (number > to.frames) {
        *beyond = true;
        break;
      }
      if (to.marked && number == to.frames && (sum[0] != to.sum[0] || sum[1] != to.sum[1])) {
        *off = true;
        break;
      }
      for (const auto& p : pending) {
        const size_t offset = size_t(p.first - 1) * log.page_size;
        if (image.size() < offset + log.page_size) image.resize(offset + log.page_size);
        image.replace(offset, log.page_size, frames, p.second - start + kFrameHeader, log.page_size);
      }
      image.resize(size_t(commit) * log.page_size);
      served = false;
      pending.clear();
      log.sum[0] = sum[0];
      log.sum[1] = sum[1];
      log_end = base + off_t(at + frame);
      laid = true;
    }
    if (laid) last_laid = size_t(log_end - base) / frame;
    return laid;
  }
};

uint32_t page_size_of(const std::string& image) {
  if (image.size() < 100) return 0;
  const uint32_t v = uint32_t(static_cast<unsigned char>(image[16])) << 8 | static_cast<unsigned char>(image[17]);
  return v == 1 ? 65536 : v;
}

namespace {

// ---- the reader's connection: SQLite reads the copy in memory through a VFS of winport's ----

// The database file the reader's connection sees: the image it is pointed at (none: an empty
// file), and the lock SQLite holds. The image changes only while SQLite holds no lock, its change
// counter moving each time, so SQLite drops the pages it cached, as when another process changed
// a database file.
struct image_file {
  sqlite3_file base;
  const std::string* image;
  int lock;
};

image_file* image_of(sqlite3_file* f) { return reinterpret_cast<image_file*>(f); }

size_t image_size(sqlite3_file* f) {
  const std::string* image = image_of(f)->image;
  return image ? image->size() : 0;
}

int image_read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
  const size_t want = static_cast<size_t>(n), size = image_size(f);
  const size_t got = uint64_t(at) < size ? std::min(size - size_t(at), want) : 0;
  if (got) std::memcpy(out, image_of(f)->image->data() + at, got);
  if (got == want) return SQLITE_OK;
  std::memset(static_cast<char*>(out) + got, 0, want - got);
  return SQLITE_IOERR_SHORT_READ;
}

int image_file_size(sqlite3_file* f, sqlite3_int64* size) {
  *size = static_cast<sqlite3_int64>(image_size(f));
  return SQLITE_OK;
}

int image_lock(sqlite3_file* f, int level) {
  image_of(f)->lock = level;
  return SQLITE_OK;
}

const sqlite3_io_methods kImageMethods = {
    1,
    [](sqlite3_file*) { return SQLITE_OK; },  // close
    image_read,
    [](sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; },  // write
    [](sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; },                    // truncate
    [](sqlite3_file*, int) { return SQLITE_OK; },                                    // sync
    image_file_size,
    image_lock,
    image_lock,
    [](sqlite3_file*, int* reserved) {  // nobody writes it
      *reserved = 0;
      return SQLITE_OK;
    },
    [](sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; },  // file controls
    [](sqlite3_file*) { return 0; },                            // sector size: SQLite's default
    [](sqlite3_file*) { return 0; },                            // device characteristics
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The main database is the copy's file; SQLite's temporary files go through the system's VFS.
int copy_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  if (!(flags & SQLITE_OPEN_MAIN_DB)) {
    auto* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
    return system->xOpen(system, name, f, flags, out_flags);
  }
  image_file* file = image_of(f);
  file->base.pMethods = &kImageMethods;
  file->image = nullptr;
  file->lock = SQLITE_LOCK_NONE;
  if (out_flags) *out_flags = flags;
  return SQLITE_OK;
}

sqlite3_vfs* copy_vfs() {
  static sqlite3_vfs vfs;
  static const bool registered = [] {
    sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
    if (!system) return false;
    vfs = *system;
    vfs.szOsFile = std::max(system->szOsFile, static_cast<int>(sizeof(image_file)));
    vfs.zName = "winport-copy";
    vfs.pAppData = system;
    vfs.xOpen = copy_open;
    // The copy has no journal or log, and no file of it is on disk.
    vfs.xDelete = [](sqlite3_vfs*, const char*, int) { return SQLITE_OK; };
    vfs.xAccess = [](sqlite3_vfs*, const char*, int, int* there) {
      *there = 0;
      return SQLITE_OK;
    };
    vfs.xFullPathname = [](sqlite3_vfs*, const char* name, int n, char* out) {
      sqlite3_snprintf(n, out, "%s", name);
      return SQLITE_OK;
    };
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? &vfs : nullptr;
}

}  // namespace

namespace {

// The writers' mark of the database at `path`, mapped for reading only: a regular file of the
// database file's owner `owner` (who keeps it a page long); null when there is none.
const void* map_mark(const std::string& path, uid_t owner) {
  const int fd = open_file(path + "-commit", O_RDONLY);
  struct stat m;
  const void* page = fd >= 0 && ::fstat(fd, &m) == 0 && S_ISREG(m.st_mode) && m.st_uid == owner
                         ? map_page(fd, false, false)
                         : nullptr;
  if (fd >= 0) ::close(fd);
  return page;
}

uid_t owner_of(int fd) {
  struct stat st;
  return fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_uid : uid_t(-1);
}

}  // namespace

// A new copy of the database at `path`, without a lock. It is sound when either
//  - the files did not change while they were read, and their stamps of the first look are
//    settled (any later change gets another stamp); such a copy serves until they change; or
//  - the log has the same header (the same salts: SQLite gives every new generation of the log
//    new ones) before the database was read and after the log was, and, unless the files were
//    settled and still, the commit laid up to lies past every checkpoint that wrote the database
//    while or before it was read: it is a mark read after the database with no commit past it, a
//    later mark, or the last commit of the log's chain as read after the database, shown whole by
//    a later frame (see the top of this file). Laying the log up to it over the copy of the
//    database then puts back every page the read may have found half written or newer. Otherwise
//    the copy is taken again (once the mark or the log has gone on, or the stamps have settled).
//    The copy holds every commit made before the first look that has a mark.
std::unique_ptr<db_copy::copy> db_copy::copy::take(const std::string& path, int64_t& settle_ms, bool& gone) {
  const int dfd = open_file(path, O_RDONLY);
  if (dfd < 0) {
    gone = true;
    return nullptr;
  }
  const looks first(path);
  const int64_t settle = first.settle_ms();
  std::unique_ptr<copy> c(new copy(first));
  const int wfd = c->log_fd = open_file(path + "-wal", O_RDONLY);
  const bool log_missing = wfd < 0 && errno == ENOENT;
  c->log = read_log_header(wfd);
  const bool has_log = !c->log.header.empty();
  if (has_log) c->mark_page = map_mark(path, owner_of(dfd));
  bool read = read_whole(dfd, c->image) && (wfd >= 0 || log_missing) &&
              (!has_log || c->image.empty() || page_size_of(c->image) == c->log.page_size);
  limit to;
  bool beyond = false, off = false;
  if (read && has_log) {
    c->log_end = kLogHeader;
    to = c->limit_for(settle == 0);
    c->apply(to, &beyond, &off);
    // A commit past the mark may have been copied into the database while it was read. A mark
    // written since the one read, after the database was read, lies past every such commit; so
    // does the last commit up to the end of the log's chain as read after the database, once a
    // frame of the log past that commit's own frames has shown them whole. Until one of them is
    // had, the reader waits for the next (a writer of the suite's marks its commit right after
    // it; another connection writes its next frames).
    chain_end past;
    for (int waits = 0; beyond && !off && waits < kMarkWaits; ++waits) {
      const limit later = c->limit_for(false);
      if (later.marked && (!to.marked || later.frames != to.frames)) {
        to = later;
        beyond = false;
        c->apply(to, nullptr, &off);
        break;
      }
      if (waits == 0) past = c->scan();
      if (c->lay_shown(past, &off)) {
        beyond = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  const bool log_held = has_log && same_header(wfd, c->log);
  const look db_file = look_at(dfd), log_file = look_at(wfd);
  ::close(dfd);
  if (!has_log && wfd >= 0) {
    ::close(wfd);
    c->log_fd = -1;
  }
  const looks after(path);
  if (!read || !same_file(first.db, db_file) || !same_file(first.db, after.db) ||
      (wfd >= 0 && (!same_file(first.log, log_file) || !same_file(first.log, after.log))))
    return nullptr;
  const bool still = first == after;
  const bool sound = has_log ? log_held && !off && (!to.marked || c->laid_frames() >= to.frames) &&
                                   (settle == 0 ? still : !beyond)
                             : still && settle == 0;
  if (!sound) {
    if (still) settle_ms = settle;
    return nullptr;
  }
  c->keep = still && settle == 0;
  return c;
}

// Brings the copy up to the log's latest commit the writers' mark gives, and past it to the last
// one a later frame already shows whole (or its last, when the files' stamps are settled and stay
// so), reading only the frames after the ones it holds: sound
// while the log keeps its header (and so its generation), whose committed frames stay as they are;
// the database file holds nothing newer than they do. The header is read after the frames: SQLite
// writes a new generation's header before its frames and never gives two generations the same
// salts, so a header still the copy's shows that no frame read was of a later generation, nor
// written over by one. `first` is a look at the files taken as the read began; the log kept open
// since the copy was taken is the one their path names while its identity is the same. `no` when a
// new copy is needed (this one may then have been laid over in part), also when the log does not
// lead to the mark as it is.
db_copy::copy::caught_up db_copy::copy::catch_up(const std::string& path, const looks& first, bool alone) {
  if (!alone) find_point(path);
  if (log.header.empty() || !same_file(first.db, files.db) || !same_file(first.log, files.log))
    return caught_up::no;
  if (!alone) {
    // From a point of the log root's server read the database at: every commit up to the writers'
    // mark is laid, and none lies past it as the log is read now (one that returned before this
    // read began was written whole, in this generation of the log, after that point), or the
    // server is asked.
    const limit to = limit_for(false);
    bool off = false, beyond = false;
    const bool laid = apply(to, &beyond, &off);
    if (off || beyond || (to.marked && laid_frames() < to.frames) || !same_header(log_fd, log)) return caught_up::no;
    files = first;
    keep = first.settle_ms() == 0;
    return laid ? caught_up::changed : caught_up::same;
  }
  const bool settled = first.settle_ms() == 0;
  const limit to = limit_for(settled);
  bool off = false, beyond = false;
  bool laid = apply(to, settled ? nullptr : &beyond, &off);
  // Another connection's commits past the mark, once the log shows them whole (the database file
  // is not read again: no checkpoint matters here).
  if (beyond && !off && lay_shown(scan(), &off)) laid = true;
  if (off || (to.marked && laid_frames() < to.frames) || !same_header(log_fd, log)) return caught_up::no;
  // Unsettled stamps may be shared by a change still to come: the next read looks again. Frames
  // laid as whole because the stamps were settled were not if a write began meanwhile.
  const bool still = settled && looks(path) == first;
  if (settled && laid && !still) return caught_up::no;
  files = first;
  keep = still;
  return laid ? caught_up::changed : caught_up::same;
}

void db_copy::copy::answered(const looks& at, std::string point) {
  files = at;
  // Not kept on settled stamps alone: a commit ends in SQLite's index of the log, which changes
  // neither file's stamps, so a commit whose frames were written a while before the look may end
  // after the server's read. The next read's catch-up reads the log past the point first.
  keep = false;
  from_server = served = true;
  frames.clear();
  last_laid = 0;
  log.header.clear();
  log_end = 0;
  index = std::move(point);
}

void db_copy::copy::find_point(const std::string& path) {
  const looks& at = files;
  if (index.size() < 48) return;
  uint32_t v[12];
  std::memcpy(v, index.data(), sizeof v);
  index.clear();
  // The log kept open while it is the file the look saw; its header must be of the index's
  // generation (a log that started again after the read has other salts).
  if (log_fd >= 0 && !same_file(look_at(log_fd), at.log)) {
    ::close(log_fd);
    log_fd = -1;
  }
  if (log_fd < 0) log_fd = open_file(path + "-wal", O_RDONLY);
  log_format f = read_log_header(log_fd);
  if (f.header.empty() || !same_file(look_at(log_fd), at.log) || std::memcmp(f.header.data() + 16, index.data() + 32, 8) ||
      f.page_size != page_size_of(image))
    return;
  if (v[4]) {
    f.sum[0] = v[6];
    f.sum[1] = v[7];
  }
  log = std::move(f);
  log_end = off_t(kLogHeader) + off_t(v[4]) * off_t(kFrameHeader + log.page_size);
  if (!mark_page) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) mark_page = map_mark(path, st.st_uid);
  }
}

// What root's server of reads answers this reader.
struct db_copy::served {
  served_reads server;
  explicit served(uint32_t database) : server(database) {}
};

db_copy::db_copy(std::string path) : path_(std::move(path)) {
  if (const uint32_t n = served_database_of(path_)) served_.reset(new served(n));
}

db_copy::~db_copy() {
  if (!reader_) return;
  image_of(reader_file_)->image = nullptr;  // it goes with copy_
  sqlite3_close_v2(reader_);
}

sqlite3* db_copy::reading() {
  if (!reader_ && !open_reader()) return nullptr;
  const looks now(path_);
  if (copy_ && copy_->keep && now == copy_->files) return reader_;
  // The copy changes only while no read of it is under way.
  if (image_of(reader_file_)->lock != SQLITE_LOCK_NONE) return nullptr;
  // A copy the reader took itself goes on from where it is only while no server answers: what such
  // a copy laid past the writers' mark may not have been committed.
  const bool alone = !served_ || served_->server.alone();
  // Brings the copy up to date from the log; true when it then shows the database as it is now.
  auto up_to_date = [&](bool on_its_own) {
    switch (copy_->catch_up(path_, now, on_its_own)) {
      case copy::caught_up::changed:
        show(copy_->image);
        return true;
      case copy::caught_up::same:
        return true;
      case copy::caught_up::no:
        break;
    }
    return false;
  };
  if (copy_ && (alone || copy_->from_server) && up_to_date(alone)) return reader_;
  // Root's server reads the database as of one commit, whatever connection made it, and no older
  // than any that returned before it was asked: its answer after this look holds every commit the
  // look shows, and later looks show any commit after it. It sends only the pages that changed
  // since the ones the copy holds, when those are what it answered last.
  if (!alone) {
    const bool base = copy_ && copy_->served;
    std::string fresh, index;
    std::string& pages = base ? copy_->image : fresh;
    bool changed = false;
    if (served_->server.refresh(pages, base, changed, index) == served_reads::outcome::answered) {
      if (!base) {
        image_of(reader_file_)->image = nullptr;
        copy_.reset(new copy(now));
        copy_->image.swap(fresh);
        changed = true;
      }
      copy_->answered(now, std::move(index));
      if (changed) show(copy_->image);
      return reader_;
    }
    // None answered: the reader's own copy, when it has one, goes on as without a server.
    if (copy_ && !copy_->from_server && up_to_date(true)) return reader_;
  }
  image_of(reader_file_)->image = nullptr;
  copy_.reset();
  const int64_t until = mono_ms() + kWaitMs;
  for (int attempt = 0;; ++attempt) {
    int64_t settle_ms = 0;
    bool gone = false;
    std::unique_ptr<copy> c = copy::take(path_, settle_ms, gone);
    if (c && c->image.size() >= 100) {
      copy_ = std::move(c);
      show(copy_->image);
      return reader_;
    }
    const int64_t left = until - mono_ms();
    if (gone || left <= 0) return nullptr;
    // Only this reader waits: for a writer to be done, or for the stamps to settle.
    pause_ms(std::min(left, settle_ms ? settle_ms : std::min(1 << std::min(attempt, 5), 20)));
  }
}

bool db_copy::open_reader() {
  sqlite3_vfs* vfs = copy_vfs();
  sqlite3* db = nullptr;
  sqlite3_file* f = nullptr;
  if (!vfs || sqlite3_open_v2("copy", &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, vfs->zName) != SQLITE_OK ||
      sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f) {
    sqlite3_close_v2(db);
    return false;
  }
  reader_ = db;
  reader_file_ = f;
  return true;
}

// Points the reader's connection at the copy, marked as a database of its own: no WAL (read and
// write versions 1), and a change counter of this reader's that moves at each change. The database
// size in the header stays valid where it was.
void db_copy::show(std::string& image) {
  auto* b = reinterpret_cast<unsigned char*>(&image[0]);
  b[18] = b[19] = 1;
  const bool size_valid = std::memcmp(b + 24, b + 92, 4) == 0;
  put_be32(b + 24, ++changes_);
  put_be32(b + 92, size_valid ? changes_ : ~changes_);
  image_of(reader_file_)->image = &image;
}

}  // namespace detail
}  // namespace winport
