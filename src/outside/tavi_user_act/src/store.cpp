// Root's upload store: the records, the notes of the posts and the committed state, in a folder no
// other user can name or open anything in.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "upload.h"
#include "winport/shared_file.h"

namespace ua_upload {

namespace {

// The state is root's own small file; one larger than this is not one the store wrote.
constexpr size_t kStateMax = 1 << 20;

bool write_all(int fd, const char* bytes, size_t size, off_t at = -1) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = at < 0 ? ::write(fd, bytes + done, size - done)
                             : ::pwrite(fd, bytes + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Whether `fd` is a file of the caller's that no one else may open.
bool owner_only(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
         st.st_nlink == 1;
}

}  // namespace

upload_store::~upload_store() { close_all(); }

void upload_store::close_all() {
  for (int* fd : {&dir_, &lock_, &records_, &calls_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool upload_store::open(const std::string& tuaa) {
  close_all();
  folder_ = tuaa + "/uploaded";
  // The installer makes it; a store made before it was is made here, as the installer would.
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    UA_LOG("upload_store::open->mkdir %s %d\n", folder_.c_str(), errno);
    return false;
  }
  dir_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  // Only its owner names anything in it: no other user can make, replace or take a name there.
  if (dir_ < 0 || ::fstat(dir_, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    UA_LOG("upload_store::open->%s is not a folder of this user's that only it writes\n", folder_.c_str());
    return false;
  }
  lock_ = ::openat(dir_, "store.lk", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (lock_ < 0 || !owner_only(lock_)) {
    UA_LOG("upload_store::open->store.lk %d\n", errno);
    return false;
  }
  records_ = winport::open_shared_file(folder_ + "/actions.txt", O_RDWR | O_CREAT, 0644);
  calls_ = winport::open_shared_file(folder_ + "/calls.txt", O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (records_ < 0 || calls_ < 0) {
    UA_LOG("upload_store::open->actions.txt or calls.txt %d\n", errno);
    return false;
  }
  return true;
}

bool upload_store::may_say() {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (now < quiet_until_) return false;
  quiet_until_ = now + 10;
  return true;
}

bool upload_store::read_state(uint64_t& length, std::map<uint32_t, source>& sources) {
  const int fd = ::openat(dir_, "state", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0) {
    if (errno != ENOENT) return false;
    // No store has been committed: what the upload file holds is kept, and said so before anything
    // is added to it, so that what a storer killed part way added is never counted.
    if (::fstat(records_, &st) != 0) return false;
    length = static_cast<uint64_t>(st.st_size);
    return write_state(length, sources);
  }
  std::string text;
  bool ok = owner_only(fd) && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) <= kStateMax;
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size));
    ok = ::pread(fd, &text[0], text.size(), 0) == static_cast<ssize_t>(text.size());
  }
  ::close(fd);
  if (!ok) return false;
  const char* p = text.c_str();
  int used = 0;
  if (std::sscanf(p, "length %" SCNu64 "\n%n", &length, &used) != 1 || used == 0) return false;
  for (p += used; *p;) {
    uint32_t uid = 0;
    source s;
    used = 0;
    if (std::sscanf(p, "source %" SCNu32 " %" SCNu64 " %" SCNu64 " %" SCNd64 " %" SCNu32 " %" SCNu64 "\n%n", &uid,
                    &s.id.dev, &s.id.ino, &s.id.birth_sec, &s.id.birth_nsec, &s.to, &used) != 6 ||
        used == 0)
      return false;
    sources[uid] = s;
    p += used;
  }
  return true;
}

bool upload_store::write_state(uint64_t length, const std::map<uint32_t, source>& sources) {
  std::string text = "length " + std::to_string(length) + "\n";
  char line[160];
  for (const auto& [uid, s] : sources) {
    std::snprintf(line, sizeof line, "source %" PRIu32 " %" PRIu64 " %" PRIu64 " %" PRId64 " %" PRIu32 " %" PRIu64 "\n",
                  uid, s.id.dev, s.id.ino, s.id.birth_sec, s.id.birth_nsec, s.to);
    text += line;
  }
  // A new file replaces the old one whole: a storer killed on the way leaves the old state.
  ::unlinkat(dir_, "state.new", 0);
  const int fd = ::openat(dir_, "state.new", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, text.data(), text.size());
  ok = ::close(fd) == 0 && ok;
  return ok && ::renameat(dir_, "state.new", dir_, "state") == 0;
}

int upload_store::store(uint32_t uid, const file_id& id, uint64_t at, const char* bytes, size_t n, size_t max_records,
                        stored& out) {
  out = stored{};
  int flocked;
  do flocked = ::flock(lock_, LOCK_EX);
  while (flocked != 0 && errno == EINTR);
  if (flocked != 0) return errno;
  struct unlock {
    int fd;
    ~unlock() { ::flock(fd, LOCK_UN); }
  } hold{lock_};

  uint64_t length = 0;
  std::map<uint32_t, source> sources;
  if (!read_state(length, sources)) {
    if (may_say()) UA_LOG("upload_store::store->the state of %s cannot be read\n", folder_.c_str());
    return EIO;
  }
  // What a storer that was killed appended after the last commit goes.
  struct stat st;
  if (::fstat(records_, &st) != 0) return errno;
  if (static_cast<uint64_t>(st.st_size) != length) {
    if (static_cast<uint64_t>(st.st_size) < length) length = static_cast<uint64_t>(st.st_size);
    if (::ftruncate(records_, static_cast<off_t>(length)) != 0) return errno;
  }

  const auto found = sources.find(uid);
  const bool known = found != sources.end();
  const source before = known ? found->second : source{};
  source src = before;
  if (known) {
    // A file older than the source's current one was replaced at its name: the store follows the
    // newer one.
    if (id != src.id && id.older_than(src.id)) {
      out.to = 0;
      return ESTALE;
    }
    if (id != src.id) src = source{id, 0};
  } else {
    src = source{id, 0};
  }
  out.to = src.to;

  // Bytes already stored are passed over, up to the first whole line after them.
  size_t i = 0;
  if (src.to > at) {
    if (src.to - at >= n) return 0;
    i = static_cast<size_t>(src.to - at);
    if (bytes[i - 1] != '\n') {
      const void* nl = std::memchr(bytes + i, '\n', n - i);
      if (!nl) return 0;
      i = static_cast<size_t>(static_cast<const char*>(nl) - bytes) + 1;
    }
  }
  // The records are runs of `bytes`, written as they are; copied together only when something that
  // is not a record lies between them.
  std::string records;
  bool copied = false;
  size_t run = i, end = i;
  const auto cut = [&](size_t upto) {
    records.append(bytes + run, upto - run);
    copied = true;
  };
  while (i < n && out.records < max_records) {
    if (bytes[i] == '\0') {
      size_t z = i;
      while (z < n && bytes[z] == '\0') ++z;
      out.zero_bytes += z - i;
      cut(i);
      i = end = run = z;
      continue;
    }
    const void* nl = std::memchr(bytes + i, '\n', n - i);
    if (!nl) break;  // an unfinished line is left for a later store
    const size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - bytes) + 1;
    if (stop - i <= kLineMax && is_record(bytes + i, stop - i)) {
      ++out.records;
    } else {
      ++out.skipped;
      cut(i);
      run = stop;
    }
    i = end = stop;
  }
  const char* write_from = bytes + run;
  size_t write_size = end - run;
  if (copied) {
    cut(end);
    write_from = records.data();
    write_size = records.size();
  }
  const uint64_t to = at + end;
  if (to <= src.to && known && before.id == id) return 0;

  // The records, then the state that counts them: one step for whoever reads the state. Nothing is
  // synced to the disk: what a killed process wrote stays in the page cache, which is all the step
  // needs; a power cut may lose the last stores (and an upload file found shorter than its state is
  // taken as it is).
  if (write_size > 0 && !write_all(records_, write_from, write_size, static_cast<off_t>(length))) {
    const int err = errno;
    (void)!::ftruncate(records_, static_cast<off_t>(length));
    out = stored{before.to};
    return err ? err : EIO;
  }
  src.to = std::max(src.to, to);
  sources[uid] = src;
  if (!write_state(length + write_size, sources)) {
    const int err = errno;
    (void)!::ftruncate(records_, static_cast<off_t>(length));
    out = stored{before.to};
    if (may_say()) UA_LOG("upload_store::store->the state of %s cannot be written %d\n", folder_.c_str(), err);
    return err ? err : EIO;
  }
  out.to = src.to;
  return 0;
}

void upload_store::note_call(pid_t pid, uint64_t records) {
  // One line, one write: notes of several posts never mix.
  const std::string line = std::to_string(pid) + " " + std::to_string(records) + "\n";
  (void)write_all(calls_, line.data(), line.size());
}

}  // namespace ua_upload
