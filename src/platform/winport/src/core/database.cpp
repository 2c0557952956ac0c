#include "database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "winport/fs.h"

namespace winport {
namespace detail {

namespace {

constexpr int64_t kWaitMs = 15000;  // the longest wait for another connection's locks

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

}  // namespace

sqlite3* open_database(const std::string& path, bool shared, bool may_create, int create_flags, bool& writable) {
  writable = false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (!may_create) return nullptr;
    size_t slash = path.rfind('/');
    make_dirs(path.substr(0, slash), shared ? 0755 : 0700);
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | create_flags, shared ? 0644 : 0600);
    if (fd >= 0) {
      ::fchmod(fd, shared ? 0644 : 0600);
      ::close(fd);
    } else if (::stat(path.c_str(), &st) != 0) {
      return nullptr;
    }
  }
  writable = ::access(path.c_str(), W_OK) == 0;
  sqlite3* db = nullptr;
  int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    if (db) sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 15000);
  if (!writable) return db;
  static thread_local int64_t busy_since_ms = 0;
  sqlite3_busy_handler(db, wait_while_busy, &busy_since_ms);
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // Another process may hold the database for a moment; the wait has a bound, after which the
  // database is not opened (and is tried again on a later call).
  const int64_t until = mono_ms() + kWaitMs;
  bool wal = false;
  while (!(wal = switch_to_wal(db)) && mono_ms() < until) pause_ms(10);
  if (!wal) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  return db;
}

bool transient_read_error(int rc) {
  switch (rc) {
    case SQLITE_READONLY_RECOVERY:
    case SQLITE_READONLY_CANTINIT:
    case SQLITE_READONLY_CANTLOCK:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED;
  }
}

bool read_needs_copy(int rc) { return rc == SQLITE_READONLY_DIRECTORY || (rc & 0xFF) == SQLITE_CANTOPEN; }

namespace {

constexpr off_t kMaxSnapshot = off_t(1) << 30;
// SQLite's lock bytes: a shared lock is a read lock on the SHARED range, which a writer that
// closes the database and checkpoints must lock exclusively first.
constexpr off_t kSharedFirst = 0x40000000 + 2;
constexpr off_t kSharedSize = 510;

std::string stat_text(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return "-;";
  char b[160];
  std::snprintf(b, sizeof b, "%llu:%llu:%lld:%lld.%09ld;", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  return b;
}

bool read_whole(int fd, std::string& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSnapshot) return false;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, &out[got], out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool write_whole(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return ::close(fd) == 0 && ok;
}

// An in-memory database holding `image` (a database file without WAL content).
sqlite3* from_image(std::string image) {
  if (image.size() < 100) return nullptr;
  image[18] = image[19] = 1;  // the copy has no WAL of its own
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  auto* buf = static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
  if (!buf) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  std::memcpy(buf, image.data(), image.size());
  int rc = sqlite3_deserialize(db, "main", buf, static_cast<sqlite3_int64>(image.size()),
                               static_cast<sqlite3_int64>(image.size()),
                               SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

// The content of a database and its WAL, recovered by SQLite on private copies of both files.
bool recovered_image(const std::string& db_bytes, const std::string& wal_bytes, std::string& image) {
  char dir[] = "/tmp/wp-snap-XXXXXX";
  if (!::mkdtemp(dir)) return false;
  std::string d = dir, file = d + "/copy.db";
  bool ok = false;
  if (write_whole(file, db_bytes) && write_whole(file + "-wal", wal_bytes)) {
    // Opening recovers the WAL; a full checkpoint folds it into the copy of the database.
    sqlite3* db = nullptr;
    ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
         sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(db);
    int fd = ok ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    ok = fd >= 0 && read_whole(fd, image);
    if (fd >= 0) ::close(fd);
  }
  for (const char* f : {"/copy.db", "/copy.db-wal", "/copy.db-shm"}) ::unlink((d + f).c_str());
  ::rmdir(dir);
  return ok;
}

}  // namespace

std::string files_state(const std::string& path) {
  return stat_text(path) + stat_text(path + "-wal") + stat_text(path + "-shm");
}

sqlite3* open_snapshot(const std::string& path, std::string& state) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct flock lk {};
  lk.l_type = F_RDLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = kSharedFirst;
  lk.l_len = kSharedSize;
  std::string before = files_state(path), db_bytes, wal_bytes;
  bool ok = ::fcntl(fd, F_OFD_SETLK, &lk) == 0 && read_whole(fd, db_bytes);
  if (ok) {
    int wfd = ::open((path + "-wal").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (wfd >= 0) {
      ok = read_whole(wfd, wal_bytes);
      ::close(wfd);
    } else {
      ok = errno == ENOENT;
    }
  }
  ok = ok && files_state(path) == before;
  ::close(fd);  // drops the lock
  if (!ok) return nullptr;
  std::string image;
  if (wal_bytes.empty())
    image = std::move(db_bytes);
  else if (!recovered_image(db_bytes, wal_bytes, image))
    return nullptr;
  state = before;
  return from_image(std::move(image));
}

}  // namespace detail
}  // namespace winport
