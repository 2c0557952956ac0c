#include "database.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "db_copy.h"
#include "proc.h"
#include "winport/fs.h"

namespace winport {
namespace detail {

namespace {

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

// Gives the regular file at `p` the permission bits `mode` when it has others. The file is opened
// only as a place (O_PATH): closing any other descriptor of it would let go of the locks this
// process's SQLite connections hold on it, and another connection closing last would then take it
// to be alone, checkpoint, and remove the log and its index from under them.
void set_mode(const std::string& p, mode_t mode) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) == mode) return;
  const int fd = ::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
  ::close(fd);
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

// shm_in_own_use's question, asked of the kernel through `fd`, a descriptor of the -shm.
bool shm_asked(int fd) {
  for (int tries = 0; tries < 8; ++tries) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = kShmInUse;
    l.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &l) != 0) return true;
    if (l.l_type == F_UNLCK || l.l_pid == -1) return false;
    if (l.l_pid == 0) return true;  // a process the kernel does not show from here
    uint32_t uid = 0;
    if (!process_uid(static_cast<uint32_t>(l.l_pid), uid)) continue;  // gone: ask again
    return uid == ::geteuid();
  }
  return true;
}

// Whether another descriptor of this process is open on the file of `fd`: closing `fd` would then
// let go of the process's own locks on it (an SQLite connection's). Only this process's own
// descriptors are looked at.
bool open_elsewhere_here(int fd) {
  struct stat mine;
  DIR* d = ::fstat(fd, &mine) == 0 ? ::opendir("/proc/self/fd") : nullptr;
  if (!d) return true;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long n = std::strtol(e->d_name, &end, 10);
    struct stat st;
    if (end == e->d_name || *end || n == fd || n == ::dirfd(d)) continue;
    if (::fstat(static_cast<int>(n), &st) == 0 && st.st_dev == mine.st_dev && st.st_ino == mine.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Whether a connection of this process's user may have the -shm at `shm` mapped: a process of that
// user holds SQLite's lock on the byte every connection holds. The kernel is asked about that byte
// of that file alone (what other users hold elsewhere costs nothing here): it shows a lock there
// in the way of a write lock and, for a process's lock, its holder. Another user's lock (taken
// through a descriptor opened while the file was open to them) does not count, nor an open file
// description's (SQLite takes none); a holder not seen counts. Another user's write lock is the
// only lock on the byte; behind another user's shared lock the kernel shows no other holder.
bool shm_in_own_use(const std::string& shm) {
  const int fd = open_file(shm, O_RDONLY);
  if (fd < 0) return errno != ENOENT && errno != ELOOP;  // none, or a link the renewal replaces
  const bool used = shm_asked(fd);
  // Left open only when another descriptor of this process is on the file (a connection of another
  // SQLite client in this process, whose locks a close would let go of).
  if (!open_elsewhere_here(fd)) ::close(fd);
  return used;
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

}  // namespace

database::database(std::string path, bool shared, bool may_create, int create_flags) : path_(std::move(path)) {
  open_in_place(shared, may_create, create_flags);
}

database::~database() {
  if (file_) sqlite3_close_v2(file_);
  if (owner_lock_ >= 0) ::close(owner_lock_);  // lets the lock go
  for (void* page : {owner_page_, mark_page_})
    if (page) ::munmap(page, 4096);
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
    if (::access(path_.c_str(), R_OK) == 0) reader_.reset(new db_copy(path_));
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
  if (!shm_page_) shm_page_ = index_page(file_);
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

// SQLite's own view of the index, mapped once a transaction has used it. A descriptor of the -shm of
// this process's own would let go, when closed, of the locks SQLite holds on it.
const void* index_page(sqlite3* db) {
  sqlite3_file* f = nullptr;
  volatile void* index = nullptr;
  if (db && sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) == SQLITE_OK && f && f->pMethods &&
      f->pMethods->iVersion >= 2 && f->pMethods->xShmMap && f->pMethods->xShmMap(f, 0, 32768, 0, &index) == SQLITE_OK)
    return const_cast<const void*>(index);
  return nullptr;
}

sqlite3* database::reading() { return file_ ? file_ : reader_ ? reader_->reading() : nullptr; }

}  // namespace detail
}  // namespace winport
