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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "../core/names.h"
#include "gate.h"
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
// cannot be trusted. `gate_file` is the name a gate socket takes: the file name when its path fits
// a socket address, else a short digest of the name.
DWORD split_name(const std::string& name, std::string& dir, std::string& file, std::string* gate_file = nullptr) {
  static const std::string kGlobal = "Global\\", kLocal = "Local\\";
  bool global = name.compare(0, kGlobal.size(), kGlobal) == 0;
  std::string rest = global ? name.substr(kGlobal.size())
                            : name.compare(0, kLocal.size(), kLocal) == 0 ? name.substr(kLocal.size()) : name;
  if (rest.empty()) return ERROR_INVALID_NAME;
  dir = global ? global_object_dir() : session_object_dir(current_session_id());
  if (dir.empty()) return ERROR_ACCESS_DENIED;
  file = escape_object_name(rest, kMaxEscaped);
  if (gate_file) {
    constexpr size_t kSocketPath = sizeof(sockaddr_un::sun_path) - 12;  // room for the binding name
    *gate_file = dir.size() + 1 + file.size() < kSocketPath ? file : escape_object_name(rest, 0, 16);
  }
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

constexpr int64_t kAnyOwner = -2;

// Takes the guard of an object exclusively. -1 with errno on failure; with `create_mode` 0 a
// missing guard is an error (ENOENT). The guard must be this user's, or `also` user's (kAnyOwner:
// anyone's): no other user can hold up the calls of this one.
int lock_guard(const std::string& guard, mode_t create_mode, int64_t also = -1) {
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
    if (::fstat(fd, &st) != 0 ||
        (st.st_uid != ::geteuid() && also != kAnyOwner && static_cast<int64_t>(st.st_uid) != also)) {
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

// Root meets a name another user made first: it removes that user's entries of the name (the
// object stays with that user's processes, under no name) and says so.
void set_aside(const std::string& path, const std::string& name) {
  bool told = false;
  for (const char* suffix : {"", ".d", ".lk"}) {
    std::string p = path + suffix;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid == 0 || !(S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode))) continue;
    if (::unlink(p.c_str()) == 0 && !told) {
      std::fprintf(stderr, "winport: the object \"%s\" was made first by user %u; not used, a new one is made\n",
                   name.c_str(), static_cast<unsigned>(st.st_uid));
      told = true;
    }
  }
}

// Whether `path` is a socket of this user (a gate this user's processes made).
bool own_gate(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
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

shared_object::~shared_object() {
  if (gate_fd_ >= 0) gate_close(gate_fd_);
  if (page_ && holds.load() == 0) ::munmap(page_, page_size());
  if (fd_ < 0) return;
  if (!path_.empty()) {
    int g = lock_guard(guard_, 0, ::geteuid() == 0 ? kAnyOwner : -1);
    if (g >= 0) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 && same_file(fd_, path_)) {
        ::unlink(path_.c_str());
        if (gated() && own_gate(gate_path_)) ::unlink(gate_path_.c_str());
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

namespace {

// Another user's object, reached through its gate at `path`.
std::shared_ptr<shared_object> open_remote(const open_request& r, const std::string& path, uid_t owner) {
  if (!r.remote) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto o = std::make_shared<remote_object>(path, owner, r.kind);
  if (DWORD e = o->connect_thread()) {
    SetLastError(e);
    return nullptr;
  }
  *r.remote = o;
  return nullptr;
}

}  // namespace

std::shared_ptr<shared_object> open_object(const open_request& r, bool& created) {
  created = false;
  std::string dir, file, gate_file;
  if (DWORD err = split_name(r.name, dir, file, &gate_file)) {
    SetLastError(err);
    return nullptr;
  }
  const std::string plain = dir + "/" + file, gate = dir + "/" + gate_file;
  const uid_t me = ::geteuid();
  // A restricted object is opened whoever made it: its caller checks the maker.
  const bool restricted = r.grant_uid >= 0;

  auto& a = attached();
  std::lock_guard<std::mutex> al(a.lock);
  for (const std::string* p : {&plain, &gate}) {
    auto it = a.by_path.find(*p);
    if (it == a.by_path.end()) continue;
    if (auto o = it->second.lock()) {
      if (!kind_matches(o->header(), r.kind)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      return o;
    }
    a.by_path.erase(it);
  }

  // The name's entry: the object's file, or the gate of one that other users may open.
  std::string path;
  for (int attempt = 0;; ++attempt) {
    struct stat st;
    path = plain;
    bool exists = ::lstat(plain.c_str(), &st) == 0;
    if (!exists && gate != plain && ::lstat(gate.c_str(), &st) == 0) {
      path = gate;
      exists = true;
    }
    if (!exists && r.create && r.null_dacl) path = gate;
    if (!exists || st.st_uid == me) break;
    // Root never takes over an object another user made first under a name it creates.
    if (me == 0 && r.create && !restricted && st.st_uid != 0 && attempt < 3 &&
        (S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode))) {
      set_aside(path, r.name);
      continue;
    }
    // Root reads another user's mapping in place, as a restricted object's maker is checked by its
    // caller (mapping_made_by); every other object of another user is reached through its gate.
    bool in_place = me == 0 && (restricted || (!r.create && r.kind == obj_kind::mapping));
    if (S_ISSOCK(st.st_mode) && !in_place) return open_remote(r, path, st.st_uid);
    break;
  }
  // A backing or guard another user left under the name goes too.
  if (me == 0 && r.create && !restricted) set_aside(path, r.name);
  const std::string guard = path + ".lk";

  int g = lock_guard(guard, r.create ? 0600 : 0, me == 0 && (!r.create || restricted) ? kAnyOwner : -1);
  if (g < 0) {
    SetLastError(error_of(errno));
    return nullptr;
  }
  // Under the guard: a gate at the name means the object lives in "<name>.d" beside it.
  bool shared;
  {
    struct stat st;
    shared = ::lstat(path.c_str(), &st) == 0 ? S_ISSOCK(st.st_mode) : r.create && r.null_dacl;
  }
  std::string data = shared ? path + ".d" : path;
  auto o = std::make_shared<shared_object>();
  DWORD err = 0;
  bool fresh = false;
  int gfd = -1;
  int fd = open_existing(data, O_RDWR);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: its processes all died. Drop it, its gate with it, and start afresh.
    if (::unlink(data.c_str()) == 0) {
      ::close(fd);
      fd = -1;
      if (shared && (own_gate(path) || me == 0) && ::unlink(path.c_str()) == 0) {
        shared = r.create && r.null_dacl;
        data = shared ? path + ".d" : path;
      }
      errno = ENOENT;
    } else if (r.create) {
      fresh = true;  // not ours to unlink: start it over in place
    } else {
      ::close(fd);
      fd = -1;
      errno = ENOENT;
    }
  }
  if (fd < 0 && errno == ENOENT && r.create) {
    fd = create_new(data, O_RDWR, 0600);
    fresh = fd >= 0;
    // Root makes an object of a service and one user's programs that user's: root keeps access.
    if (fresh && r.grant_uid > 0 && me == 0) {
      if (::fchown(fd, static_cast<uid_t>(r.grant_uid), static_cast<gid_t>(-1)) != 0 ||
          ::fchown(g, static_cast<uid_t>(r.grant_uid), static_cast<gid_t>(-1)) != 0) {
        ::unlink(data.c_str());
        ::close(fd);
        fd = -1;
        fresh = false;
        errno = EACCES;
      }
    }
  }
  if (fd < 0) {
    err = error_of(errno);
  } else if (fresh) {
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(page_size() + r.data_size)) != 0 ||
        !(o->page_ = map_page(fd))) {
      err = error_of(errno);
    } else {
      auto* h = o->header();
      h->magic = kObjMagic;
      h->kind = static_cast<uint32_t>(r.kind);
      h->data_size = r.data_size;
      if (r.init) r.init(o->block<void>());
      created = true;
    }
  } else {
    struct stat st;
    if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < page_size() || !(o->page_ = map_page(fd))) {
      err = ERROR_INVALID_HANDLE;
    } else if (!kind_matches(o->header(), r.kind) ||
               static_cast<uint64_t>(st.st_size) < page_size() + o->header()->data_size) {
      err = ERROR_INVALID_HANDLE;
    }
  }
  if (err == 0 && shared && !gate_alive(path)) {
    // Made now, or every process that served its gate has ended: this one serves it.
    if (own_gate(path)) ::unlink(path.c_str());
    gfd = gate_bind(path);
    if (gfd < 0) err = error_of(errno);
  }
  if (fd >= 0) {
    o->fd_ = fd;
    if (err == 0) {
      ::flock(fd, LOCK_SH);  // converts a held exclusive lock; never waits on a live object
      o->path_ = data;
      o->guard_ = guard;
      if (shared) o->gate_path_ = path;
      o->gate_fd_ = gfd;
    }
  }
  if (err != 0) {
    if (created || fresh) ::unlink(data.c_str());
    struct stat st;
    if (::lstat(data.c_str(), &st) != 0) {
      if (shared && own_gate(path) && !gate_alive(path)) ::unlink(path.c_str());
      ::unlink(guard.c_str());
    }
    ::close(g);
    o.reset();  // not attached: closes without the close protocol
    created = false;
    SetLastError(err);
    return nullptr;
  }
  ::close(g);
  a.by_path[path] = o;
  if (gfd >= 0) gate_serve(o, gfd);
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
