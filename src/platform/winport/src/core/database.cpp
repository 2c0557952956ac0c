#include "database.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "proc.h"
#include "winport/fs.h"

namespace winport {
namespace detail {

namespace {

constexpr int64_t kWaitMs = 15000;  // the longest wait for another connection, or for a sound copy

int64_t mono_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void pause_ms(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// SQLite's busy handler, bounded by the clock: SQLite's own time-out adds up its sleeps only, not
// the time its WAL code spends retrying in between.
int wait_while_busy(void* since_ms, int count) {
  auto* since = static_cast<int64_t*>(since_ms);
  int64_t now = mono_ms();
  if (count == 0) *since = now;
  if (now - *since >= kWaitMs) return 0;
  pause_ms(std::min<int64_t>(int64_t(1) << std::min(count, 5), 20));
  return 1;
}

// True when the database reports WAL mode after being asked for it.
bool switch_to_wal(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &s, nullptr) != SQLITE_OK) return false;
  bool wal = false;
  if (sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* mode = sqlite3_column_text(s, 0);
    wal = mode && std::strcmp(reinterpret_cast<const char*>(mode), "wal") == 0;
  }
  sqlite3_finalize(s);
  return wal;
}

int open_file(const std::string& p, int flags) {
  return ::open(p.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

// Gives the regular file at `p` the permission bits `mode` when it has others.
void set_mode(const std::string& p, mode_t mode) {
  int fd = open_file(p, O_RDONLY);
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != mode) ::fchmod(fd, mode);
  if (fd >= 0) ::close(fd);
}

// A new -shm for the database at `path`, its owner's alone from the start, put in place of any
// there (`replace`) or only where none is. SQLite gives an empty -shm the database file's mode:
// this one is made not empty (as SQLite's first connection cuts it, to 3 bytes), under a name of
// this call's own (threads of a process may open the database at once), and appears whole.
void make_shm(const std::string& db_path, bool replace) {
  const std::string shm = db_path + "-shm";
  std::string made = shm + ".XXXXXX";
  int fd = ::mkostemp(&made[0], O_CLOEXEC);
  if (fd < 0) return;
  bool ok = ::fchmod(fd, 0600) == 0 && ::ftruncate(fd, 3) == 0;
  ::close(fd);
  if (ok && replace) ::rename(made.c_str(), shm.c_str());
  if (ok && !replace) ::link(made.c_str(), shm.c_str());  // one made meanwhile by another writer stays
  ::unlink(made.c_str());
}

// The byte of a -shm on which every SQLite connection that uses it holds a shared lock.
constexpr off_t kShmInUse = 128;

// Whether a connection of this process's user may have the -shm at `shm` mapped: a process of that
// user holds SQLite's lock on the byte every connection holds. Locks of other users' (taken through
// a descriptor opened while it was open to them) do not count; a holder not seen counts.
bool shm_in_own_use(const std::string& shm) {
  struct stat st;
  if (::lstat(shm.c_str(), &st) != 0) return false;
  std::vector<file_lock> locks;
  if (!locks_on(st, locks)) return true;
  for (const file_lock& l : locks) {
    if (l.kind != "POSIX" || l.start > kShmInUse || (l.end >= 0 && l.end < kShmInUse)) continue;
    uint32_t uid = 0;
    if (l.pid <= 0 || !process_uid(static_cast<uint32_t>(l.pid), uid) || uid == ::geteuid()) return true;
  }
  return false;
}

// An open file description's lock on one byte of `fd` (F_UNLCK lets it go); `wait`: until it is had.
bool lock_byte(int fd, short type, off_t byte, bool wait) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = byte;
  l.l_len = 1;
  int rc;
  while ((rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &l)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

// The byte of a shared database's lock file every writer's connection holds shared while it is
// open (the first one, holding it alone, may renew the -shm).
constexpr off_t kOpenByte = 0;

// The first page of a file, mapped shared (`write`: for writing too); null when the file is shorter
// and not to be made a page long (`extend`).
void* map_page(int fd, bool write, bool extend) {
  constexpr off_t kPage = 4096;
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || (st.st_size < kPage && !(extend && ::ftruncate(fd, kPage) == 0))) return nullptr;
  void* p = ::mmap(nullptr, kPage, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// The path SQLite is given for the database at `p`: its folder's real path and its name, which
// SQLite is told not to follow. A user's database lies in a folder that user may write: a link
// put there would turn root's writes to that user's database onto any file of root's.
std::string real_path(const std::string& p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return p;
  char* dir = ::realpath(p.substr(0, slash).c_str(), nullptr);
  if (!dir) return p;
  std::string real = dir + p.substr(slash);
  std::free(dir);
  return real;
}

// ---- private copies ----

// A look at a file: present, identity, size, time of change.
struct look {
  bool there = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec changed {};
};

constexpr off_t kMaxCopy = off_t(1) << 30;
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
constexpr size_t kMarkSize = 32;
constexpr char kMarkMagic[4] = {'W', 'P', 'L', 'C'};
constexpr uint32_t kAllFrames = ~uint32_t(0);
// How many times, 0.1 ms apart, a new copy looks for a later mark (a writer gives one right after
// its commit).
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

// The mark for the log's committed end as SQLite's index of the log has it (`shm`, the -shm's first
// page): its header, kept twice, read as SQLite's own readers read it (the second copy after the
// first, both alike, initialized, their checksum in the machine's byte order holding; its writers
// write the second first); empty when it cannot be had.
std::string index_mark(const void* shm) {
  constexpr size_t kIndexHeader = 48;
  constexpr bool kHostBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  const auto* at = static_cast<const volatile unsigned char*>(shm);
  for (int tries = 0; tries < 100; ++tries) {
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
    const uint32_t last[2] = {v[6], v[7]};
    return encode_mark(h + 32, v[4], last);
  }
  return {};
}

// The most a first read of a log's frames takes, and any read.
constexpr size_t kFirstRead = 32 * 1024, kMostRead = 256 * 1024;

}  // namespace

// What a reader keeps: the committed content of the database, as the database file and the frames
// of its log's present generation make it.
struct database::copy {
  std::string image;  // the database's pages
  log_format log;     // the log whose frames are in `image` (none: the file alone)
  int log_fd = -1;    // that log, kept open
  const void* mark_page = nullptr;  // where its writers say the committed frames end, mapped
  off_t log_end = 0;  // where the frames after its last commit begin
  looks files;        // the files at the look this copy answers
  bool keep = false;  // a change of the files since that look shows in their looks
  std::string frames;  // the frames read and still needed
  size_t last_laid = 0;  // frames laid by the last catch-up that laid any

  explicit copy(const looks& at) : files(at) {}
  ~copy() {
    if (log_fd >= 0) ::close(log_fd);
    if (mark_page) ::munmap(const_cast<void*>(mark_page), 4096);
  }

  static std::unique_ptr<copy> take(const std::string& path, int64_t& settle_ms, bool& gone);
  enum class caught_up { same, changed, no };
  caught_up catch_up(const std::string& path, const looks& first);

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

namespace {

// The page size a database file's header gives (0 when there is none).
uint32_t page_size_of(const std::string& image) {
  if (image.size() < 100) return 0;
  const uint32_t v = uint32_t(static_cast<unsigned char>(image[16])) << 8 | static_cast<unsigned char>(image[17]);
  return v == 1 ? 65536 : v;
}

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

// The writers' mark of the database whose file is open as `db`, mapped for reading only: a regular
// file of the database file's owner (who keeps it a page long); null when there is none.
const void* map_mark(const std::string& path, int db) {
  const int fd = open_file(path + "-commit", O_RDONLY);
  struct stat m, d;
  const void* page = fd >= 0 && ::fstat(fd, &m) == 0 && ::fstat(db, &d) == 0 && S_ISREG(m.st_mode) && m.st_uid == d.st_uid
                         ? map_page(fd, false, false)
                         : nullptr;
  if (fd >= 0) ::close(fd);
  return page;
}

}  // namespace

// A new copy of the database at `path`, without a lock. It is sound when either
//  - the files did not change while they were read, and their stamps of the first look are
//    settled (any later change gets another stamp); such a copy serves until they change; or
//  - the log has the same header (the same salts: SQLite gives every new generation of the log
//    new ones) before the database was read and after the log was, and, unless the files were
//    settled and still, holds no commit past the writers' mark, read after the database: a
//    checkpoint meanwhile only copied committed frames of that log into the database, all of them
//    up to the mark, and the log, read after the mark, still holds each of them whole, so laying
//    the log up to the mark over the copy of the database puts back every page the read may have
//    found half written. Otherwise the copy is taken again (once the mark has caught up, or the
//    stamps have settled). The copy holds every commit made before the first look.
std::unique_ptr<database::copy> database::copy::take(const std::string& path, int64_t& settle_ms, bool& gone) {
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
  if (has_log) c->mark_page = map_mark(path, dfd);
  bool read = read_whole(dfd, c->image) && (wfd >= 0 || log_missing) &&
              (!has_log || c->image.empty() || page_size_of(c->image) == c->log.page_size);
  limit to;
  bool beyond = false, off = false;
  if (read && has_log) {
    c->log_end = kLogHeader;
    to = c->limit_for(settle == 0);
    c->apply(to, &beyond, &off);
    // A commit past the mark may have been copied into the database while it was read. A mark
    // written since the one read, after the database was read, lies past every such commit.
    for (int waits = 0; beyond && !off && waits < kMarkWaits; ++waits) {
      const limit later = c->limit_for(false);
      if (later.marked && (!to.marked || later.frames != to.frames)) {
        to = later;
        beyond = false;
        c->apply(to, nullptr, &off);
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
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

// Brings the copy up to the log's latest commit the writers' mark gives (or its last, when the
// files' stamps are settled and stay so), reading only the frames after the ones it holds: sound
// while the log keeps its header (and so its generation), whose committed frames stay as they are;
// the database file holds nothing newer than they do. The header is read after the frames: SQLite
// writes a new generation's header before its frames and never gives two generations the same
// salts, so a header still the copy's shows that no frame read was of a later generation, nor
// written over by one. `first` is a look at the files taken as the read began; the log kept open
// since the copy was taken is the one their path names while its identity is the same. `no` when a
// new copy is needed (this one may then have been laid over in part), also when the log does not
// lead to the mark as it is.
database::copy::caught_up database::copy::catch_up(const std::string& path, const looks& first) {
  if (log.header.empty() || !same_file(first.db, files.db) || !same_file(first.log, files.log))
    return caught_up::no;
  const bool settled = first.settle_ms() == 0;
  const limit to = limit_for(settled);
  bool off = false;
  const bool laid = apply(to, nullptr, &off);
  if (off || (to.marked && laid_frames() < to.frames) || !same_header(log_fd, log)) return caught_up::no;
  // Unsettled stamps may be shared by a change still to come: the next read looks again. Frames
  // laid as whole because the stamps were settled were not if a write began meanwhile.
  const bool still = settled && looks(path) == first;
  if (settled && laid && !still) return caught_up::no;
  files = first;
  keep = still;
  return laid ? caught_up::changed : caught_up::same;
}

database::database(std::string path, bool shared, bool may_create, int create_flags) : path_(std::move(path)) {
  open_in_place(shared, may_create, create_flags);
}

database::~database() {
  if (file_) sqlite3_close_v2(file_);
  if (owner_lock_ >= 0) ::close(owner_lock_);  // lets the lock go
  for (void* page : {owner_page_, mark_page_})
    if (page) ::munmap(page, 4096);
  if (!reader_) return;
  image_of(reader_file_)->image = nullptr;  // it goes with copy_
  sqlite3_close_v2(reader_);
}

void database::open_in_place(bool shared, bool may_create, int create_flags) {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    if (!may_create) return;
    size_t slash = path_.rfind('/');
    make_dirs(path_.substr(0, slash), shared ? 0755 : 0700);
    // Owner-only until it is a WAL database: switching to WAL needs a lock another reader's
    // descriptor could keep from the writer.
    int fd = ::open(path_.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | create_flags, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      ::close(fd);
    } else if (::stat(path_.c_str(), &st) != 0) {
      return;
    }
  }
  if (::access(path_.c_str(), W_OK) != 0) {
    readable_ = ::access(path_.c_str(), R_OK) == 0;
    return;
  }
  const std::string real = real_path(path_);
  if (shared && !hold_open_lock(real)) return;
  if (sqlite3_open_v2(real.c_str(), &file_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    close_in_place();
    return;
  }
  sqlite3_busy_handler(file_, wait_while_busy, &busy_since_ms_);
  int persist = 1;
  sqlite3_file_control(file_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // Another process may hold the database for a moment; the wait has a bound, after which the
  // database is not opened (and is tried again on a later call).
  const int64_t until = mono_ms() + kWaitMs;
  bool wal = false;
  while (!(wal = switch_to_wal(file_)) && mono_ms() < until) pause_ms(10);
  if (!wal) {
    close_in_place();
    return;
  }
  sqlite3_exec(file_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  if (!shared) return;
  set_mode(path_, 0644);
  set_mode(path_ + "-wal", 0644);
  // Other users read where the committed frames end; the hook that says it after each commit
  // takes the place of SQLite's own, whose checkpoints it makes.
  int fd = ::open((real + "-commit").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && ::fchmod(fd, 0644) == 0)
    mark_page_ = map_page(fd, true, true);
  if (fd >= 0) ::close(fd);
  sqlite3_wal_hook(file_, committed, this);
}

void database::close_in_place() {
  sqlite3_close_v2(file_);
  file_ = nullptr;
  if (owner_lock_ >= 0) ::close(owner_lock_);
  owner_lock_ = -1;
}

// Every writer's connection to a shared database holds the shared lock of a byte of the owner's
// lock file beside it (0600: no other user can open it) while it is open. The first, holding it
// alone, gives the database a new -shm unless a process of the owner's may use the one there (an
// older build's, or another SQLite client's): one an older build left may have been open to other
// users, who could lock its bytes for ever through a descriptor they kept. No two WAL indexes are
// then in use among the owner's connections: none of this build's is open, and another's holds
// SQLite's lock on the -shm's last lock byte while it is. The wait for a writer renewing the -shm
// has the usual bound.
bool database::hold_open_lock(const std::string& real) {
  owner_lock_ = ::open((real + "-lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat st;
  if (owner_lock_ >= 0 && (::fstat(owner_lock_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
    ::close(owner_lock_);
    owner_lock_ = -1;
  }
  if (owner_lock_ < 0) return false;
  if (st.st_mode & 077) ::fchmod(owner_lock_, 0600);
  if (lock_byte(owner_lock_, F_WRLCK, kOpenByte, false)) {
    if (!shm_in_own_use(real + "-shm")) make_shm(real, true);
    // The writers' mutex, made anew while no writer of this build can hold it.
    owner_page_ = map_page(owner_lock_, true, true);
    pthread_mutexattr_t a;
    if (owner_page_ && (pthread_mutexattr_init(&a) != 0 || pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) != 0 ||
                        pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) != 0 ||
                        pthread_mutex_init(static_cast<pthread_mutex_t*>(owner_page_), &a) != 0)) {
      ::munmap(owner_page_, 4096);
      owner_page_ = nullptr;
    }
    if (owner_page_) pthread_mutexattr_destroy(&a);
    if (lock_byte(owner_lock_, F_RDLCK, kOpenByte, false)) return true;
  }
  const int64_t until = mono_ms() + kWaitMs;
  while (!lock_byte(owner_lock_, F_RDLCK, kOpenByte, false)) {
    if (mono_ms() >= until) {
      ::close(owner_lock_);
      owner_lock_ = -1;
      return false;
    }
    pause_ms(1);
  }
  // SQLite would make a missing one with the database file's mode.
  make_shm(real, false);
  owner_page_ = map_page(owner_lock_, true, false);
  return true;
}

int database::committed(void* self, sqlite3* db, const char* name, int frames) {
  static_cast<database*>(self)->tell_commit();
  // What SQLite's own hook does at its default.
  if (frames >= 1000) sqlite3_wal_checkpoint(db, name);
  return SQLITE_OK;
}

// Writes the mark of where the log's committed frames end, as SQLite's index of the log has it now.
// Writers take turns on a robust mutex in the owner's lock file, so a mark never replaces a later
// one; after a writer that died holding it, the next writes the mark whole.
void database::tell_commit() {
  auto* turn = static_cast<pthread_mutex_t*>(owner_page_);
  if (!shm_page_) {
    // SQLite's own view of the index, mapped once a transaction has used it. A descriptor of the
    // -shm of this process's own would let go, when closed, of the locks SQLite holds on it.
    sqlite3_file* f = nullptr;
    volatile void* index = nullptr;
    if (sqlite3_file_control(file_, "main", SQLITE_FCNTL_FILE_POINTER, &f) == SQLITE_OK && f && f->pMethods &&
        f->pMethods->iVersion >= 2 && f->pMethods->xShmMap && f->pMethods->xShmMap(f, 0, 32768, 0, &index) == SQLITE_OK)
      shm_page_ = const_cast<const void*>(index);
  }
  if (!turn || !mark_page_ || !shm_page_) return;
  const int rc = pthread_mutex_lock(turn);
  if (rc == EOWNERDEAD) pthread_mutex_consistent(turn);
  if (rc != 0 && rc != EOWNERDEAD) return;
  const std::string m = index_mark(shm_page_);
  // Its frames went to the log before SQLite's index said so.
  std::atomic_thread_fence(std::memory_order_release);
  if (!m.empty()) std::memcpy(mark_page_, m.data(), m.size());
  pthread_mutex_unlock(turn);
}

sqlite3* database::reading() {
  if (file_) return file_;
  if (!reader_ && !open_reader()) return nullptr;
  const looks now(path_);
  if (copy_ && copy_->keep && now == copy_->files) return reader_;
  // The copy changes only while no read of it is under way.
  if (image_of(reader_file_)->lock != SQLITE_LOCK_NONE) return nullptr;
  if (copy_) {
    switch (copy_->catch_up(path_, now)) {
      case copy::caught_up::changed:
        show();
        return reader_;
      case copy::caught_up::same:
        return reader_;
      case copy::caught_up::no:
        image_of(reader_file_)->image = nullptr;
        copy_.reset();
        break;
    }
  }
  const int64_t until = mono_ms() + kWaitMs;
  for (int attempt = 0;; ++attempt) {
    int64_t settle_ms = 0;
    bool gone = false;
    std::unique_ptr<copy> c = copy::take(path_, settle_ms, gone);
    if (c && c->image.size() >= 100) {
      copy_ = std::move(c);
      show();
      return reader_;
    }
    const int64_t left = until - mono_ms();
    if (gone || left <= 0) return nullptr;
    // Only this reader waits: for a writer to be done, or for the stamps to settle.
    pause_ms(std::min(left, settle_ms ? settle_ms : std::min(1 << std::min(attempt, 5), 20)));
  }
}

bool database::open_reader() {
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
void database::show() {
  auto* b = reinterpret_cast<unsigned char*>(&copy_->image[0]);
  b[18] = b[19] = 1;
  const bool size_valid = std::memcmp(b + 24, b + 92, 4) == 0;
  put_be32(b + 24, ++changes_);
  put_be32(b + 92, size_valid ? changes_ : ~changes_);
  image_of(reader_file_)->image = &copy_->image;
}

}  // namespace detail
}  // namespace winport
