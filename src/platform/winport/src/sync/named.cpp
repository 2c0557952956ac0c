// Named objects as files in the object folders.
//
// Each named object is a data file "<escaped name>" and a guard file "<escaped name>.lk" in its
// folder. Every process that has the object open holds a shared flock on the data file. Opening,
// creating and the last close run under an exclusive flock on the guard, re-checked against the
// path after it is taken (the guard may have been unlinked meanwhile). A closer that then gets an
// exclusive flock on the data file is the last user anywhere: it unlinks both files. An opener that
// gets that exclusive flock finds an object whose processes all died: it is dropped.
#include "named.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "../core/names.h"
#include "winport/error.h"
#include "winport/fs.h"
#include "winport/object_access.h"
#include "winport/sync.h"
#include "winport/text.h"

namespace winport {
namespace detail {
namespace {

constexpr size_t kMaxEscaped = 200;

// The folder and file of a name: 0, ERROR_INVALID_NAME, or ERROR_ACCESS_DENIED when the folder
// cannot be trusted.
DWORD split_name(const std::string& name, std::string& dir, std::string& file) {
  static const std::string kGlobal = "Global\\", kLocal = "Local\\";
  bool global = name.compare(0, kGlobal.size(), kGlobal) == 0;
  std::string rest = global ? name.substr(kGlobal.size())
                            : name.compare(0, kLocal.size(), kLocal) == 0 ? name.substr(kLocal.size()) : name;
  if (rest.empty()) return ERROR_INVALID_NAME;
  dir = global ? global_object_dir() : session_object_dir(current_session_id());
  if (dir.empty()) return ERROR_ACCESS_DENIED;
  file = escape_object_name(rest, kMaxEscaped);
  return 0;
}

bool same_file(int fd, const std::string& path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

DWORD error_of(int err) {
  switch (err) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ELOOP:  // a symbolic link planted in a shared folder
      return ERROR_ACCESS_DENIED;
    default:
      return win_error_from_errno(err);
  }
}

// Opens a file of a shared folder: never through a symbolic link, and only when it is a regular
// file. O_CREAT is used only with O_EXCL, so a file of another user is never taken over.
int open_existing(const std::string& path, int flags) {
  // Non-blocking, so that a FIFO planted under the name does not hold the opener.
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

int create_new(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) ::fchmod(fd, mode);  // the umask does not narrow a shared object
  return fd;
}

// Takes the guard of an object exclusively. -1 with errno on failure; with `create_mode` 0 a
// missing guard is an error (ENOENT). The guard must be this user's: no other user can hold up the
// calls of this one.
int lock_guard(const std::string& guard, mode_t create_mode) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int fd = open_existing(guard, O_RDONLY);
    if (fd < 0) {
      if (errno != ENOENT || create_mode == 0) return -1;
      fd = create_new(guard, O_RDONLY, create_mode);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return -1;
      }
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
      ::close(fd);
      errno = EACCES;
      return -1;
    }
    int r;
    do r = ::flock(fd, LOCK_EX);
    while (r != 0 && errno == EINTR);
    if (r == 0 && same_file(fd, guard)) return fd;
    ::close(fd);  // unlinked by a last closer meanwhile: take the new one
  }
  errno = EAGAIN;
  return -1;
}

// Whether root's own create must not join the object `h` that is there: one another user made,
// unless both are shared with every user and of one kind, or both are made for the same user.
bool not_roots_to_join(const obj_header* h, const open_request& r) {
  if (h->creator == 0) return false;
  if (h->kind != static_cast<uint32_t>(r.kind)) return true;
  if (r.null_dacl && (h->flags & kObjShared)) return false;
  return !(r.grant_uid >= 0 && h->creator == static_cast<uint32_t>(r.grant_uid) && !(h->flags & kObjShared));
}

// This process's attachments to named objects, by path.
struct attachments {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<shared_object>> by_path;
};
attachments& attached() {
  static auto* a = new attachments;
  return *a;
}

void* map_page(int fd) {
  void* p = ::mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool kind_matches(const obj_header* h, obj_kind kind) {
  return h->magic == kObjMagic && h->kind == static_cast<uint32_t>(kind);
}

}  // namespace

size_t page_size() {
  static const size_t p = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return p;
}

std::string object_path(const std::string& utf8_name) {
  std::string dir, file;
  if (split_name(utf8_name, dir, file) != 0) return std::string();
  return dir + "/" + file;
}

bool name_from_acp(LPCSTR name, std::string& out) {
  std::wstring w;
  if (!to_wide(CP_ACP, name, w) || !from_wide(CP_UTF8, w, out)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return true;
}

bool name_from_wide(LPCWSTR name, std::string& out) {
  if (!from_wide(CP_UTF8, name, out)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return true;
}

bool has_null_dacl(const SECURITY_ATTRIBUTES* sa) {
  if (!sa || !sa->lpSecurityDescriptor) return false;
  return static_cast<const SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor)->NullDacl != FALSE;
}

// A restricted descriptor: DACL present (not null), the user in the first reserved word, plus one.
constexpr WORD kDaclPresent = 0x0004;

int64_t granted_uid(const SECURITY_ATTRIBUTES* sa) {
  if (!sa || !sa->lpSecurityDescriptor) return -1;
  const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor);
  if (sd->NullDacl || !(sd->Control & kDaclPresent) || !sd->Reserved[0]) return -1;
  return static_cast<int64_t>(reinterpret_cast<uintptr_t>(sd->Reserved[0]) - 1);
}

size_t attachment_count() {
  auto& a = attached();
  std::lock_guard<std::mutex> al(a.lock);
  return a.by_path.size();
}

shared_object::~shared_object() {
  if (page_ && holds.load() == 0) ::munmap(page_, page_size());
  if (fd_ < 0) return;
  if (!path_.empty()) {
    // What this process keeps for a name goes with its last handle: nothing stays for every name
    // it ever opened. A later attachment under the name is left alone.
    {
      auto& a = attached();
      std::lock_guard<std::mutex> al(a.lock);
      auto it = a.by_path.find(path_);
      if (it != a.by_path.end() && it->second.expired()) a.by_path.erase(it);
    }
    int g = lock_guard(guard_, 0);
    if (g >= 0) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 && same_file(fd_, path_)) {
        ::unlink(path_.c_str());
        ::unlink(guard_.c_str());
      }
      ::close(fd_);
      ::close(g);
      return;
    }
  }
  ::close(fd_);
}

std::shared_ptr<shared_object> make_unnamed(obj_kind kind, uint64_t data_size,
                                            const std::function<void(void*)>& init) {
  auto o = std::make_shared<shared_object>();
  o->fd_ = ::memfd_create("winport-object", MFD_CLOEXEC);
  if (o->fd_ < 0 || ::ftruncate(o->fd_, static_cast<off_t>(page_size() + data_size)) != 0 ||
      !(o->page_ = map_page(o->fd_))) {
    set_last_error_from_errno(errno);
    return nullptr;
  }
  auto* h = o->header();
  h->magic = kObjMagic;
  h->kind = static_cast<uint32_t>(kind);
  h->data_size = data_size;
  if (init) init(o->block<void>());
  return o;
}

std::shared_ptr<shared_object> open_object(const open_request& r, bool& created) {
  created = false;
  std::string dir, file;
  if (DWORD err = split_name(r.name, dir, file)) {
    SetLastError(err);
    return nullptr;
  }
  const std::string path = dir + "/" + file, guard = path + ".lk";
  const uid_t me = ::geteuid();
  const uint32_t creator = r.creator >= 0     ? static_cast<uint32_t>(r.creator)
                           : r.grant_uid >= 0 ? static_cast<uint32_t>(r.grant_uid)
                                              : me;
  // Root's own request, not the server's on behalf of another user.
  const bool roots_own = me == 0 && r.creator < 0;

  // An attachment this call lets go of closes after the lock below is released: its close takes
  // that lock too.
  std::shared_ptr<shared_object> let_go;
  auto& a = attached();
  std::lock_guard<std::mutex> al(a.lock);
  auto it = a.by_path.find(path);
  if (it != a.by_path.end()) {
    auto o = it->second.lock();
    let_go = o;
    // An object that went from its name (root made its own there) stays with its holders only.
    if (o && !same_file(o->fd(), path)) o.reset();
    if (o) {
      // Root's create sets aside another user's object of any kind before the kind is compared:
      // this process (the object server) may hold it for that user.
      const bool set_aside = r.create && roots_own && not_roots_to_join(o->header(), r);
      if (!set_aside) {
        if (kind_matches(o->header(), r.kind)) return o;
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      // This process holds another user's object under the name: it keeps it, under no name.
    }
    a.by_path.erase(it);
  }

  int g = lock_guard(guard, r.create ? 0600 : 0);
  if (g < 0) {
    SetLastError(error_of(errno));
    return nullptr;
  }
  auto o = std::make_shared<shared_object>();
  DWORD err = 0;
  bool fresh = false;
  int fd = open_existing(path, O_RDWR);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: its processes all died. Drop it and start afresh.
    ::unlink(path.c_str());
    ::close(fd);
    fd = -1;
    errno = ENOENT;
  }
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < page_size() || !(o->page_ = map_page(fd))) {
      err = ERROR_INVALID_HANDLE;
    } else if (r.create && roots_own && not_roots_to_join(o->header(), r)) {
      std::fprintf(stderr, "winport: the object \"%s\" was made first by user %u; not used, a new one is made\n",
                   r.name.c_str(), o->header()->creator);
      ::munmap(o->page_, page_size());
      o->page_ = nullptr;
      ::unlink(path.c_str());
      ::close(fd);
      fd = -1;
      errno = ENOENT;
    } else if (!kind_matches(o->header(), r.kind) ||
               static_cast<uint64_t>(st.st_size) < page_size() + o->header()->data_size) {
      err = ERROR_INVALID_HANDLE;
    }
  }
  if (fd < 0 && err == 0) {
    if (errno == ENOENT && r.create) {
      fd = create_new(path, O_RDWR, 0600);
      fresh = fd >= 0;
    }
    if (fd < 0) err = error_of(errno);
  }
  if (fresh) {
    if (::ftruncate(fd, static_cast<off_t>(page_size() + r.data_size)) != 0 || !(o->page_ = map_page(fd))) {
      err = error_of(errno);
    } else {
      auto* h = o->header();
      h->magic = kObjMagic;
      h->kind = static_cast<uint32_t>(r.kind);
      h->data_size = r.data_size;
      h->creator = creator;
      h->flags = r.flags | (r.null_dacl ? kObjShared : 0u);
      do (void)::getrandom(&h->birth, sizeof h->birth, 0);
      while (h->birth == 0);
      if (r.init) r.init(o->block<void>());
      created = true;
    }
  }
  if (fd >= 0) {
    o->fd_ = fd;
    if (err == 0) {
      ::flock(fd, LOCK_SH);  // converts a held exclusive lock; never waits on a live object
      o->path_ = path;
      o->guard_ = guard;
    }
  }
  if (err != 0) {
    if (fresh) ::unlink(path.c_str());
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) ::unlink(guard.c_str());
    ::close(g);
    o.reset();  // not attached: closes without the close protocol
    created = false;
    SetLastError(err);
    return nullptr;
  }
  ::close(g);
  a.by_path[path] = o;
  return o;
}

void init_shared_mutex(pthread_mutex_t* m, bool recursive) {
  pthread_mutexattr_t at;
  pthread_mutexattr_init(&at);
  pthread_mutexattr_setpshared(&at, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&at, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&at, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
  pthread_mutex_init(m, &at);
  pthread_mutexattr_destroy(&at);
}

void lock_shared(pthread_mutex_t* m) {
  if (pthread_mutex_lock(m) == EOWNERDEAD) pthread_mutex_consistent(m);
}

deadline::deadline(DWORD ms) : infinite(ms == INFINITE), at{} {
  if (infinite) return;
  ::clock_gettime(CLOCK_MONOTONIC, &at);
  at.tv_sec += ms / 1000;
  at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (at.tv_nsec >= 1000000000L) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000L;
  }
}

deadline deadline::at_ns(uint64_t ns) {
  deadline d(INFINITE);
  if (ns == 0) return d;
  d.infinite = false;
  d.at.tv_sec = static_cast<time_t>(ns / 1000000000ull);
  d.at.tv_nsec = static_cast<long>(ns % 1000000000ull);
  return d;
}

uint64_t monotonic_ns() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

bool deadline::passed() const {
  if (infinite) return false;
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > at.tv_sec || (now.tv_sec == at.tv_sec && now.tv_nsec >= at.tv_nsec);
}

void futex_wait(uint32_t* word, uint32_t seen, const deadline& d) {
  // Shared (not private) futexes: the word lives in memory mapped by several processes.
  ::syscall(SYS_futex, word, FUTEX_WAIT_BITSET, seen, d.infinite ? nullptr : &d.at, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void futex_wake_all(uint32_t* word) { ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

void futex_wake_one(uint32_t* word) { ::syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0); }

}  // namespace detail

BOOL restrict_descriptor(PSECURITY_DESCRIPTOR sd, uint32_t uid) {
  if (!sd || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  sd->NullDacl = FALSE;
  sd->Control |= detail::kDaclPresent;
  sd->Reserved[0] = reinterpret_cast<void*>(static_cast<uintptr_t>(uid) + 1);
  return TRUE;
}

}  // namespace winport
