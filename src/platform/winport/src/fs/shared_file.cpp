// Opening files in folders that other users may write, without following what they planted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "fs_internal.h"
#include "winport/fs.h"
#include "winport/shared_file.h"

namespace winport {
namespace {

constexpr int kMaxLinks = 40;

struct fd_holder {
  int fd = -1;
  explicit fd_holder(int f = -1) : fd(f) {}
  ~fd_holder() { reset(); }
  fd_holder(const fd_holder&) = delete;
  fd_holder& operator=(const fd_holder&) = delete;
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Whether an entry of `dir` stays what it is: no one but root and the caller may replace it.
bool entry_trusted(const struct stat& dir, const struct stat& entry) {
  if (!trusted_owner(dir.st_uid)) return false;
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (dir.st_mode & S_ISVTX) != 0 && trusted_owner(entry.st_uid);
}

bool fail(int err, std::string* why, const std::string& text) {
  if (why) *why = text;
  errno = err;
  return false;
}

void split_into(const std::string& path, std::deque<std::string>& parts, bool front) {
  std::deque<std::string> found;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (!part.empty() && part != ".") found.push_back(part);
    i = j + 1;
  }
  if (front)
    parts.insert(parts.begin(), found.begin(), found.end());
  else
    parts.insert(parts.end(), found.begin(), found.end());
}

bool follow(fd_holder& dir, const std::string& name, std::deque<std::string>& parts, int& links,
            const std::string& path, std::string* why);

// Walks `parts` from the folder `dir` down to the folder that holds the last part, which is left in
// `last`. Links are followed only where entry_trusted holds; with `judge`, every folder entered too.
bool walk(fd_holder& dir, std::deque<std::string>& parts, std::string& last, int& links, const std::string& path,
          std::string* why, bool judge = false) {
  while (parts.size() > 1) {
    std::string part = parts.front();
    parts.pop_front();
    int next = ::openat(dir.fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next >= 0) {
      fd_holder entered(next);
      struct stat dir_st, next_st;
      if (judge && (::fstat(dir.fd, &dir_st) != 0 || ::fstat(entered.fd, &next_st) != 0 ||
                    !entry_trusted(dir_st, next_st)))
        return fail(EPERM, why, path + ": folder \"" + part + "\" is another user's or in a folder another user may write");
      dir.reset(entered.release());
      continue;
    }
    int err = errno;
    struct stat link_st, dir_st;
    if (::fstatat(dir.fd, part.c_str(), &link_st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link_st.st_mode))
      return fail(err, why, path + ": folder \"" + part + "\" cannot be opened");
    if (::fstat(dir.fd, &dir_st) != 0 || !entry_trusted(dir_st, link_st))
      return fail(ELOOP, why, path + ": \"" + part + "\" is a link that another user can replace");
    if (!follow(dir, part, parts, links, path, why)) return false;
  }
  if (parts.empty() || parts.front() == "..") return fail(EISDIR, why, path + ": not a file name");
  last = parts.front();
  return true;
}

// Puts the target of the link `name` of `dir` in front of `parts`; an absolute one starts at "/".
bool follow(fd_holder& dir, const std::string& name, std::deque<std::string>& parts, int& links,
            const std::string& path, std::string* why) {
  if (++links > kMaxLinks) return fail(ELOOP, why, path + ": too many links");
  char target[4096];
  ssize_t n = ::readlinkat(dir.fd, name.c_str(), target, sizeof target - 1);
  if (n <= 0) return fail(ELOOP, why, path + ": link \"" + name + "\" cannot be read");
  target[n] = 0;
  if (target[0] == '/') dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return fail(errno, why, path + ": cannot open \"/\"");
  split_into(target, parts, true);
  return true;
}

bool open_parent(const std::string& path, fd_holder& dir, std::string& last, std::string* why, bool judge = false) {
  if (path.empty()) return fail(ENOENT, why, "no path");
  std::deque<std::string> parts;
  split_into(path, parts, false);
  dir.reset(::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return fail(errno, why, path + ": cannot open the starting folder");
  int links = 0;
  return walk(dir, parts, last, links, path, why, judge);
}

// The test every opened file must pass. `own_output`: the caller's output in a folder no other
// user may write, which may be writable by its group and have more names. `any_names`: more names
// are let pass (a program, which is only run).
bool file_passes(int fd, bool own_output, const std::string& path, std::string* why, bool any_names = false) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno, why, path + ": cannot be examined");
  if (!S_ISREG(st.st_mode)) return fail(EINVAL, why, path + ": not a regular file");
  if (!trusted_owner(st.st_uid))
    return fail(EPERM, why, path + ": owned by uid " + std::to_string(st.st_uid) + ", not by root or this user");
  if (own_output) return true;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(EPERM, why, path + ": writable by other users");
  // No name left: a writer replaced it since it was opened, which leaves it whole.
  if (st.st_nlink > 1 && !any_names) return fail(EPERM, why, path + ": has more than one name");
  return true;
}

// A folder of root or the caller that no other user may write in (its group may).
bool own_folder(int dir) {
  struct stat st;
  return ::fstat(dir, &st) == 0 && trusted_owner(st.st_uid) && (st.st_mode & S_IWOTH) == 0;
}

// Opens `name` in `dir`: created (O_EXCL) when asked and missing, else opened as it is, never
// through a link and never waiting on a FIFO. -1 with errno; ELOOP when `name` is a link.
int open_in(int dir, const std::string& name, int flags, mode_t mode, bool& created) {
  const int base = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  created = false;
  if (flags & O_CREAT) {
    int fd = ::openat(dir, name.c_str(), base | O_CREAT | O_EXCL, mode);
    created = fd >= 0;
    if (fd >= 0 || errno != EEXIST || (flags & O_EXCL)) return fd;
  }
  return ::openat(dir, name.c_str(), base);
}

int fail_fd(int err, std::string* why, const std::string& text) {
  fail(err, why, text);
  return -1;
}

// open_shared_file; `dir` and `name` give the folder and name the file was found under. `output`:
// the test of a caller's output (replace_rule::output).
int open_checked(const std::string& path, int flags, unsigned mode, std::string* why, fd_holder& dir,
                 std::string& name, bool output = false) {
  if (!open_parent(path, dir, name, why)) return -1;
  const mode_t create_mode = mode & 0755;
  int links = 0;
  for (;;) {
    bool created = false;
    fd_holder fd(open_in(dir.fd, name, flags, create_mode, created));
    if (fd.fd >= 0) {
      if (!file_passes(fd.fd, output && own_folder(dir.fd), path, why)) return -1;
      int fl = ::fcntl(fd.fd, F_GETFL);
      if (fl >= 0) ::fcntl(fd.fd, F_SETFL, fl & ~O_NONBLOCK);
      if ((flags & O_TRUNC) && ::ftruncate(fd.fd, 0) != 0) return fail_fd(errno, why, path + ": cannot be emptied");
      return fd.release();
    }
    int err = errno;
    // Asked to create only: whatever holds the name is left alone.
    if (err == EEXIST && (flags & O_EXCL)) return fail_fd(EEXIST, why, path + ": exists");
    struct stat st, dir_st;
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      // A FIFO opened for writing without a reader, or a device without its driver.
      if (err == ENXIO || err == ENODEV || err == EWOULDBLOCK) return fail_fd(EINVAL, why, path + ": not a regular file");
      return fail_fd(err, why, path + ": cannot be opened");
    }
    if (::fstat(dir.fd, &dir_st) != 0 || !entry_trusted(dir_st, st))
      return fail_fd(ELOOP, why, path + ": a link that another user can replace");
    // A link of root or this user in a folder only they control is followed like a folder's link.
    std::deque<std::string> parts;
    if (!follow(dir, name, parts, links, path, why) || !walk(dir, parts, name, links, path, why)) return -1;
  }
}

// Where the caller opens `path` (open_place): false with errno and *why when it has no place.
bool place_of(const std::string& path, int flags, std::string& at, std::string* why) {
  at = open_place(path, flags);
  if (!at.empty()) return true;
  const int err = errno;
  return fail(err, why, path + ": this user's own copy cannot be used (" + std::strerror(err) + ")");
}

}  // namespace

bool shared_file_refused(int err) { return err == ELOOP || err == EINVAL || err == EPERM; }

bool program_file_trusted(const std::string& path, std::string* why) {
  if (path.empty() || path[0] != '/') return fail(EINVAL, why, path + ": not a full path");
  fd_holder dir;
  std::string name;
  if (!open_parent(path, dir, name, why, true)) return false;
  int links = 0;
  struct stat dir_st, st;
  for (;;) {
    if (::fstat(dir.fd, &dir_st) != 0 || ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(errno, why, path + ": cannot be examined");
    if (!S_ISLNK(st.st_mode)) break;
    if (!entry_trusted(dir_st, st)) return fail(ELOOP, why, path + ": a link that another user can replace");
    std::deque<std::string> parts;
    if (!follow(dir, name, parts, links, path, why) || !walk(dir, parts, name, links, path, why, true)) return false;
  }
  // The folder holding the program: no one else may put a file there, sticky or not.
  if (!trusted_owner(dir_st.st_uid) || (dir_st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(EPERM, why, path + ": its folder may be written by another user");
  fd_holder fd(::openat(dir.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return fail(errno, why, path + ": cannot be opened");
  return file_passes(fd.fd, false, path, why, true);
}

int open_shared_file(const std::string& path, int flags, unsigned mode, std::string* why) {
  std::string at;
  if (!place_of(path, flags, at, why)) return -1;
  fd_holder dir;
  std::string name;
  return open_checked(at, flags, mode, why, dir, name);
}

int open_machine_file(const std::string& path, std::string* why) {
  fd_holder dir;
  std::string name;
  return open_checked(full_path(path), O_RDONLY, 0, why, dir, name);
}

namespace {

// `attempt` (true: taken; false with errno EWOULDBLOCK, EAGAIN, EACCES or EINTR: held) tried again
// at growing intervals up to 20 ms, for `timeout_ms` at most: a lock that cannot be waited for a
// while only. False with errno ETIMEDOUT when the time has passed, else the attempt's.
template <typename Attempt>
bool retry_lock(int timeout_ms, Attempt attempt) {
  using clock = std::chrono::steady_clock;
  const clock::time_point end = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (std::chrono::milliseconds pause(1);; pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
    if (attempt()) return true;
    if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    const clock::time_point now = clock::now();
    if (now >= end) {
      errno = ETIMEDOUT;
      return false;
    }
    std::this_thread::sleep_for(std::min<clock::duration>(pause, end - now));
  }
}

}  // namespace

bool lock_shared_file(int fd, int operation, int timeout_ms) {
  return retry_lock(timeout_ms, [&] { return ::flock(fd, operation | LOCK_NB) == 0; });
}

bool lock_shared_byte(int fd, short type, off_t at, int timeout_ms) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  return retry_lock(timeout_ms, [&] { return ::fcntl(fd, F_OFD_SETLK, &fl) == 0; });
}

namespace {

// The caller's turn at changing the file `name` of the folder `dir`: a lock on ".<name>.lk" beside
// it, a file of the caller's own that no other user can open. Without one (another user's name is
// there, or the folder is not the caller's to make it in) the caller goes on without a turn, so no
// other user can make it wait. A writer that changes the file again and again leaves the others
// their turns: each waits at the door (byte 1) before it waits for the turn (byte 0), and holds the
// door until it has the turn, so the writer that just had it waits at the door behind it.
class change_turn {
 public:
  // False, with errno ETIMEDOUT, when another program of the caller's held it `timeout_ms`.
  bool take(int dir, const std::string& name, int timeout_ms) {
    lock_.reset(::openat(dir, ("." + name.substr(0, 200) + ".lk").c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st;
    if (lock_.fd >= 0 && (::fstat(lock_.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
                          (st.st_mode & 077) != 0))
      lock_.reset();
    if (lock_.fd < 0) return true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!lock_shared_byte(lock_.fd, F_WRLCK, 1, timeout_ms)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    const bool taken = lock_shared_byte(lock_.fd, F_WRLCK, 0, std::max<int>(0, static_cast<int>(left.count())));
    const int err = errno;
    lock_shared_byte(lock_.fd, F_UNLCK, 1, 0);
    errno = err;
    return taken;
  }
  // Whether the turn is the caller's alone (a lock was taken).
  bool held() const { return lock_.fd >= 0; }

 private:
  fd_holder lock_;  // closing it ends the turn
};

// How long a writer that finds its log past its bound waits for another writer setting it aside.
constexpr int kSetAsideWaitMs = 1000;

bool outgrown(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_size >= kLogBound;
}

std::string generation(const std::string& name, int g) { return name + "." + std::to_string(g); }

// Sets the log `name` of the folder `dir` aside when it is still the file `fd` and past its bound:
// its older generations move up one (the oldest goes) and it becomes the first. Writers take turns
// through a lock file beside it that only their own user can open; without one (the folder is not
// theirs to make it in) the log is set aside all the same.
void set_aside(int dir, const std::string& name, int fd) {
  change_turn turn;
  if (!turn.take(dir, name, kSetAsideWaitMs)) return;
  struct stat open_one, named;
  if (::fstat(fd, &open_one) != 0 || ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_ino != open_one.st_ino || named.st_dev != open_one.st_dev || named.st_size < kLogBound)
    return;  // another writer set it aside meanwhile
  for (int g = kLogGenerations; g > 1; --g)
    ::renameat(dir, generation(name, g - 1).c_str(), dir, generation(name, g).c_str());
  ::renameat(dir, name.c_str(), dir, generation(name, 1).c_str());
}

// open_shared_file for adding lines, with the log set aside first when it has reached its bound.
int open_log(const std::string& path, std::string* why) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT;
  std::string at;
  if (!place_of(path, kFlags, at, why)) return -1;
  fd_holder dir;
  std::string name;
  fd_holder fd(open_checked(at, kFlags, 0644, why, dir, name));
  if (fd.fd < 0 || !outgrown(fd.fd)) return fd.release();
  set_aside(dir.fd, name, fd.fd);
  // The new log; one that cannot be made leaves the lines to the old one.
  fd_holder again_dir;
  const int again = open_checked(at, kFlags, 0644, nullptr, again_dir, name);
  if (again >= 0) fd.reset(again);
  return fd.release();
}

}  // namespace

bool shared_log_outgrown(FILE* log) { return log && outgrown(::fileno(log)); }

FILE* open_shared_log(const std::string& path) {
  std::string why;
  int fd = open_log(path, &why);
  if (fd < 0) {
    if (shared_file_refused(errno)) {
      static std::mutex lock;
      static std::set<std::string> told;
      std::lock_guard<std::mutex> g(lock);
      if (told.size() < 64 && told.insert(why).second) std::fprintf(stderr, "log file not written: %s\n", why.c_str());
    }
    return nullptr;
  }
  FILE* f = ::fdopen(fd, "a");
  if (!f) ::close(fd);
  return f;
}

namespace {

// The rest of the open file `fd` into `out`.
bool read_whole(int fd, const std::string& path, std::string& out, std::string* why) {
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno, why, path + ": read failed");
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

bool read_shared_file(const std::string& path, std::string& out, std::string* why) {
  out.clear();
  fd_holder fd(open_shared_file(path, O_RDONLY, 0, why));
  return fd.fd >= 0 && read_whole(fd.fd, path, out, why);
}

bool read_machine_file(const std::string& path, std::string& out, std::string* why) {
  out.clear();
  fd_holder fd(open_machine_file(path, why));
  return fd.fd >= 0 && read_whole(fd.fd, path, out, why);
}

replacement_file::~replacement_file() { discard(); }

void replacement_file::discard() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_ >= 0 && !temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
  if (dir_ >= 0) ::close(dir_);
  fd_ = dir_ = -1;
  temp_.clear();
}

bool replacement_file::fail(int err, std::string* why) {
  const bool made = !temp_.empty();
  discard();
  return winport::fail(err, why,
                       path_ + (made ? ": the new file was not written whole; the old one is kept"
                                     : ": the new file cannot be made"));
}

namespace {

constexpr size_t kNameKept = 200;       // of a file's name in the names of its new file and its lock
constexpr size_t kNewTail = 1 + 12 + 4;  // ".<12 hex digits>.new"

// Whether `entry` is a new file that a writer of `name` makes beside it (".<name>.<hex>.new").
bool new_file_of(const std::string& entry, const std::string& name) {
  const std::string head = "." + name.substr(0, kNameKept);
  if (entry.size() != head.size() + kNewTail || entry.compare(0, head.size(), head) != 0 ||
      entry[head.size()] != '.' || entry.compare(entry.size() - 4, 4, ".new") != 0)
    return false;
  for (size_t i = head.size() + 1; i < entry.size() - 4; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(entry[i]))) return false;
  return true;
}

// Removes the new files of `name` that writers killed before their rename left in `dir`: only in
// a folder of root's or the caller's that no one else may write, whose names no one else can add.
void remove_left_new_files(int dir, const std::string& name) {
  struct stat st;
  if (::fstat(dir, &st) != 0 || !trusted_owner(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return;
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(d))
    if (new_file_of(e->d_name, name)) ::unlinkat(fd, e->d_name, 0);
  ::closedir(d);
}

// Runs `step` with the caller's place of `path` (open_place with `flags`) in the caller's turn at
// changing it, once what writers killed part way left beside it is gone.
template <class Step>
bool in_turn(const std::string& path, int flags, std::string* why, Step step) {
  std::string at;
  if (!place_of(path, flags, at, why)) return false;
  fd_holder dir;
  std::string name;
  if (!open_parent(at, dir, name, why)) return false;
  change_turn turn;
  if (!turn.take(dir.fd, name, kChangeTurnMs))
    return fail(errno, why, at + ": another program of this user is changing it (" + std::strerror(errno) + ")");
  if (turn.held()) remove_left_new_files(dir.fd, name);
  return step(at);
}

}  // namespace

bool replacement_file::make_new(int dir, unsigned mode, std::string* why) {
  unsigned char rnd[6] = {};
  if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
    ::close(dir);
    return winport::fail(EIO, why, path_ + ": no random name");
  }
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x.new", rnd[0], rnd[1], rnd[2], rnd[3], rnd[4], rnd[5]);
  const std::string temp = "." + name_.substr(0, kNameKept) + suffix;
  fd_ = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    const int err = errno;
    ::close(dir);
    return winport::fail(err, why, path_ + ": the new file cannot be made");
  }
  dir_ = dir;
  temp_ = temp;
  if (::fchmod(fd_, mode) != 0) return fail(errno, why);
  return true;
}

bool replacement_file::open(const std::string& to, unsigned mode, replace_rule rule, std::string* why) {
  discard();
  std::string path;
  if (!place_of(to, O_WRONLY | O_CREAT | O_TRUNC, path, why)) return false;
  path_ = path;
  fresh_ = false;
  fd_holder dir;
  mode_t keep = mode & 0755;
  // The file as it is now must pass, and be one the caller could write in place.
  fd_holder old(open_checked(path, O_WRONLY, 0, why, dir, name_, rule == replace_rule::output));
  if (old.fd >= 0) {
    struct stat st;
    const mode_t kept = rule == replace_rule::output && own_folder(dir.fd) ? 0777 : 0755;
    if (::fstat(old.fd, &st) == 0) keep = st.st_mode & kept;
    old.reset();
  } else if (errno != ENOENT || !open_parent(path, dir, name_, why)) {
    return false;
  }
  return make_new(dir.release(), keep, why);
}

bool replacement_file::create(const std::string& to, unsigned mode, std::string* why) {
  discard();
  std::string path;
  if (!place_of(to, O_WRONLY | O_CREAT | O_EXCL, path, why)) return false;
  path_ = path;
  fresh_ = true;
  fd_holder dir;
  if (!open_parent(path, dir, name_, why)) return false;
  struct stat st;
  if (::fstatat(dir.fd, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return winport::fail(EEXIST, why, path + ": exists");
  return make_new(dir.release(), mode & 0755, why);
}

bool replacement_file::write(const void* data, size_t n, std::string* why) {
  if (fd_ < 0) return winport::fail(EBADF, why, path_ + ": no new file");
  const auto* bytes = static_cast<const char*>(data);
  for (size_t done = 0; done < n;) {
    ssize_t r = ::write(fd_, bytes + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return fail(r < 0 ? errno : EIO, why);
    done += static_cast<size_t>(r);
  }
  return true;
}

bool replacement_file::commit(std::string* why) {
  if (fd_ < 0) return winport::fail(EBADF, why, path_ + ": no new file");
  if (::fsync(fd_) != 0) return fail(errno, why);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(errno, why);
  // A new file takes the name only where nothing holds it, by another program meanwhile either,
  // and never has two names (a writer killed between a link and an unlink would leave it so).
  const unsigned how = fresh_ ? RENAME_NOREPLACE : 0;
  if (::renameat2(dir_, temp_.c_str(), dir_, name_.c_str(), how) != 0) {
    const int err = errno;
    if (!fresh_) return fail(err, why);
    discard();
    return winport::fail(err, why, path_ + (err == EEXIST ? ": exists" : ": the new file cannot take its name"));
  }
  temp_.clear();
  discard();
  return true;
}

bool replace_shared_file(const std::string& path, const std::string& data, unsigned mode, std::string* why) {
  return in_turn(path, O_WRONLY | O_CREAT | O_TRUNC, why, [&](const std::string& at) {
    replacement_file file;
    return file.open(at, mode, replace_rule::shared, why) && file.write(data.data(), data.size(), why) &&
           file.commit(why);
  });
}

bool create_shared_file(const std::string& path, const std::string& data, unsigned mode, std::string* why) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL;
  // A name that is there is told at once: only a missing file waits for the writers' turn.
  {
    std::string at, name;
    fd_holder dir;
    if (!place_of(path, kFlags, at, why) || !open_parent(at, dir, name, why)) return false;
    struct stat st;
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(EEXIST, why, at + ": exists");
  }
  return in_turn(path, kFlags, why, [&](const std::string& at) {
    replacement_file file;
    return file.create(at, mode, why) && file.write(data.data(), data.size(), why) && file.commit(why);
  });
}

bool change_shared_file(const std::string& path, const std::function<bool(std::string& data, bool exists)>& change,
                        unsigned mode, std::string* why) {
  // A user's first change of a machine's file starts from the machine's, as a write in place does.
  return in_turn(path, O_RDWR | O_CREAT, why, [&](const std::string& at) {
    std::string data;
    bool exists = false;
    {
      fd_holder dir;
      std::string name;
      fd_holder fd(open_checked(at, O_RDONLY, 0, why, dir, name));
      if (fd.fd >= 0) {
        if (!read_whole(fd.fd, at, data, why)) return false;
        exists = true;
      } else if (errno != ENOENT) {
        return false;
      }
    }
    if (!change(data, exists)) return true;
    replacement_file file;
    return file.open(at, mode, replace_rule::shared, why) && file.write(data.data(), data.size(), why) &&
           file.commit(why);
  });
}

}  // namespace winport
