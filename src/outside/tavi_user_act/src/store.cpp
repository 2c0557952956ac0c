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
#include <ctime>

#include "ua_clients/client_list.h"
#include "upload.h"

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
  for (int* fd : {&dir_, &lock_}) {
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

bool upload_store::read_state(state& st) {
  const int fd = ::openat(dir_, "state", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return false;
    // No store has been committed: what root's upload file holds is kept, and said so before
    // anything is added to it, so that what a storer killed part way added is never counted.
    const int records = ::openat(dir_, "actions.txt", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat rs {};
    if (records >= 0) {
      const bool ok = ::fstat(records, &rs) == 0;
      ::close(records);
      if (!ok) return false;
    } else if (errno != ENOENT) {
      return false;
    }
    if (rs.st_size > 0) st.users[0].length = static_cast<uint64_t>(rs.st_size);
    return write_state(st);
  }
  std::string text;
  struct stat fs;
  bool ok = owner_only(fd) && ::fstat(fd, &fs) == 0 && static_cast<uint64_t>(fs.st_size) <= kStateMax;
  if (ok) {
    text.resize(static_cast<size_t>(fs.st_size));
    ok = ::pread(fd, &text[0], text.size(), 0) == static_cast<ssize_t>(text.size());
  }
  ::close(fd);
  if (!ok) return false;
  for (const char* p = text.c_str(); *p;) {
    uint32_t uid = 0;
    source s;
    account a;
    int used = 0;
    if ((std::sscanf(p, "user %" SCNu32 " %" SCNu64 " %" SCNd64 " %" SCNu64 " %" SCNu64 " %" SCNd64 "\n%n", &uid,
                     &a.length, &a.since, &a.bytes, &a.notes, &a.handed, &used) == 6 ||
         // A state written before days handed on were let go by time.
         std::sscanf(p, "user %" SCNu32 " %" SCNu64 " %" SCNd64 " %" SCNu64 " %" SCNu64 "\n%n", &uid, &a.length,
                     &a.since, &a.bytes, &a.notes, &used) == 5) &&
        used > 0) {
      st.users[uid] = a;
    } else if (std::sscanf(p, "source %" SCNu32 " %" SCNu64 " %" SCNu64 " %" SCNd64 " %" SCNu32 " %" SCNu64 "\n%n",
                           &uid, &s.id.dev, &s.id.ino, &s.id.birth_sec, &s.id.birth_nsec, &s.to, &used) == 6 &&
               used > 0) {
      st.sources[uid] = s;
    } else if (std::sscanf(p, "others %" SCNd64 " %" SCNu64 " %" SCNu64 "\n%n", &a.since, &a.bytes, &a.notes, &used) ==
                   3 &&
               used > 0) {
      st.others = a;
    } else if (std::sscanf(p, "length %" SCNu64 "\n%n", &a.length, &used) == 1 && used > 0) {
      // The state of a store that kept every user's records in root's file.
      st.users[0].length = a.length;
    } else {
      return false;
    }
    p += used;
  }
  return true;
}

bool upload_store::write_state(const state& st) {
  std::string text;
  char line[160];
  for (const auto& [uid, a] : st.users) {
    std::snprintf(line, sizeof line, "user %" PRIu32 " %" PRIu64 " %" PRId64 " %" PRIu64 " %" PRIu64 " %" PRId64 "\n",
                  uid, a.length, a.since, a.bytes, a.notes, a.handed);
    text += line;
  }
  for (const auto& [uid, s] : st.sources) {
    std::snprintf(line, sizeof line, "source %" PRIu32 " %" PRIu64 " %" PRIu64 " %" PRId64 " %" PRIu32 " %" PRIu64 "\n",
                  uid, s.id.dev, s.id.ino, s.id.birth_sec, s.id.birth_nsec, s.to);
    text += line;
  }
  std::snprintf(line, sizeof line, "others %" PRId64 " %" PRIu64 " %" PRIu64 "\n", st.others.since, st.others.bytes,
                st.others.notes);
  text += line;
  // A new file replaces the old one whole: a storer killed on the way leaves the old state.
  ::unlinkat(dir_, "state.new", 0);
  const int fd = ::openat(dir_, "state.new", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, text.data(), text.size());
  ok = ::close(fd) == 0 && ok;
  return ok && ::renameat(dir_, "state.new", dir_, "state") == 0;
}

// One step of the store under its lock: the state read, the user's folder and files open, the day
// turned when it has, and the user's records cut back to their committed length.
class upload_store::step {
 public:
  step(upload_store& s, uint32_t uid) : s_(s), uid_(uid) {}
  ~step() {
    for (int fd : {records_, calls_})
      if (fd >= 0) ::close(fd);
    if (folder_ >= 0 && folder_ != s_.dir_) ::close(folder_);
    if (locked_) ::flock(s_.lock_, LOCK_UN);
  }
  step(const step&) = delete;
  step& operator=(const step&) = delete;

  // 0 or an errno.
  int begin() {
    int rc;
    do rc = ::flock(s_.lock_, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno;
    locked_ = true;
    if (!s_.read_state(st)) {
      if (s_.may_say()) UA_LOG("upload_store::store->the state of %s cannot be read\n", s_.folder_.c_str());
      return EIO;
    }
    // What no user keeps any longer goes first, whoever stores; the state then says so before
    // anything is added, so a storer killed on the way hands nothing on twice.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (let_go(now) && !s_.write_state(st)) return EIO;
    if (!open_files()) {
      const int err = errno ? errno : EIO;
      if (s_.may_say()) UA_LOG("upload_store::store->the files of user %u cannot be opened %d\n", unsigned(uid_), err);
      return err;
    }
    acct = &st.users[uid_];
    // What a storer that was killed appended after the last commit goes.
    struct stat fs;
    if (::fstat(records_, &fs) != 0) return errno;
    if (static_cast<uint64_t>(fs.st_size) != acct->length) {
      if (static_cast<uint64_t>(fs.st_size) < acct->length) acct->length = static_cast<uint64_t>(fs.st_size);
      if (::ftruncate(records_, static_cast<off_t>(acct->length)) != 0) return errno;
    }
    // A day's shares count from a user's first store of that day (a clock set back starts a new one);
    // the day before was handed on above.
    if (acct->since == 0) *acct = account{acct->length, now, 0, 0, acct->handed};
    if (day_over(st.others, now)) st.others = account{0, now, 0, 0, 0};
    return 0;
  }
  // Whether `bytes` more bytes and `notes` more notes fit in the user's share.
  bool fits(bool own_share, uint64_t bytes, uint64_t notes) const {
    const share& mine = own_share ? kOwnShare : kUserShare;
    if (acct->bytes + bytes > mine.bytes || acct->notes + notes > mine.notes) return false;
    return own_share ||
           (st.others.bytes + bytes <= kOthersShare.bytes && st.others.notes + notes <= kOthersShare.notes);
  }
  void count(bool own_share, uint64_t bytes, uint64_t notes) {
    acct->bytes += bytes;
    acct->notes += notes;
    if (own_share) return;
    st.others.bytes += bytes;
    st.others.notes += notes;
  }
  int records() const { return records_; }
  int calls() const { return calls_; }

  state st;
  account* acct = nullptr;

 private:
  // The user's folder (root's is the store's own) and its two files, root's alone.
  bool open_files() {
    if (uid_ == 0) {
      folder_ = s_.dir_;
    } else {
      const std::string name = std::to_string(uid_);
      if (::mkdirat(s_.dir_, name.c_str(), 0700) != 0 && errno != EEXIST) return false;
      folder_ = ::openat(s_.dir_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      if (folder_ < 0 || ::fstat(folder_, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        errno = EPERM;
        return false;
      }
    }
    records_ = open_file("actions.txt", O_RDWR);
    calls_ = open_file("calls.txt", O_WRONLY | O_APPEND);
    return records_ >= 0 && calls_ >= 0;
  }
  int open_file(const char* name, int flags) {
    const int fd = ::openat(folder_, name, flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
        (st.st_mode & 022) == 0)
      return fd;
    if (fd >= 0) ::close(fd);
    errno = EPERM;
    return -1;
  }
  static bool day_over(const account& a, int64_t now) {
    return a.since == 0 || now < a.since || now - a.since >= kShareSeconds;
  }

  // Every user's days past the kept ones, whether or not that user stores again. A day is kept while
  // it runs and the day after: a day that is over is handed on (each file that holds something
  // becomes "<name>.1", replacing the day before, which is past too), and a day that began two days
  // ago or more goes, handed on or not. A user that keeps nothing is forgotten, its folder with it.
  // A day's file that is not there while one handed on is was handed on by a storer killed before it
  // wrote the state; any other file that is not there is gone already.
  // True when the state changed.
  bool let_go(int64_t now) {
    const auto past = [now](int64_t began) { return began != 0 && now >= began && now - began >= 2 * kShareSeconds; };
    bool changed = false;
    for (auto it = st.users.begin(); it != st.users.end();) {
      const uint32_t uid = it->first;
      account& a = it->second;
      const bool hand = a.since != 0 && day_over(a, now);
      const bool drop_day = hand && past(a.since);
      const bool drop_handed = a.handed != 0 && (hand || past(a.handed));
      if (hand || drop_handed) {
        const int folder = user_folder(uid);
        bool handed = false;
        for (const char* name : {"actions.txt", "calls.txt"}) {
          const std::string older = std::string(name) + ".1";
          struct stat fs;
          if (folder < 0) break;
          if (hand && !drop_day) {
            const bool there = ::fstatat(folder, name, &fs, AT_SYMLINK_NOFOLLOW) == 0;
            if (there && S_ISREG(fs.st_mode) && fs.st_size > 0 && (name != std::string("actions.txt") || a.length > 0) &&
                ::renameat(folder, name, folder, older.c_str()) == 0) {
              handed = true;
              continue;
            }
            // The day's file gone and one handed on there: a storer was killed after its rename and
            // before the state said so. What it handed on is this day's, and stays.
            if (!there && errno == ENOENT && ::fstatat(folder, older.c_str(), &fs, AT_SYMLINK_NOFOLLOW) == 0) {
              handed = true;
              continue;
            }
          }
          ::unlinkat(folder, older.c_str(), 0);
          if (drop_day) ::unlinkat(folder, name, 0);
        }
        if (folder >= 0 && folder != s_.dir_) ::close(folder);
        if (hand)
          a = account{0, 0, 0, 0, handed ? a.since : 0};
        else
          a.handed = 0;
        changed = true;
      }
      if (a.length == 0 && a.since == 0 && a.handed == 0 && uid != uid_) {
        // Nothing of the user's is kept: its folder goes (root's is the store's own), and so does
        // its line in the state. The user storing now keeps its own.
        if (uid != 0) forget_folder(uid);
        it = st.users.erase(it);
        changed = true;
        continue;
      }
      ++it;
    }
    return changed;
  }

  // The folder of `uid`'s files, root's alone (root's is the store's own); -1 when there is none.
  int user_folder(uint32_t uid) const {
    if (uid == 0) return s_.dir_;
    const int fd = ::openat(s_.dir_, std::to_string(uid).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  // Removes the folder of `uid`, which holds nothing kept (its empty files, what a storer killed on
  // the way left).
  void forget_folder(uint32_t uid) const {
    const int folder = user_folder(uid);
    if (folder < 0) return;
    for (const char* name : {"actions.txt", "calls.txt", "actions.txt.1", "calls.txt.1"}) ::unlinkat(folder, name, 0);
    ::close(folder);
    ::unlinkat(s_.dir_, std::to_string(uid).c_str(), AT_REMOVEDIR);
  }

  upload_store& s_;
  uint32_t uid_;
  bool locked_ = false;
  int folder_ = -1, records_ = -1, calls_ = -1;
};

int upload_store::store(uint32_t uid, bool own_share, const file_id& id, uint64_t at, const char* bytes, size_t n,
                        size_t max_records, stored& out, const entry_ids& ids) {
  out = stored{};
  step s(*this, uid);
  if (const int err = s.begin()) return err;
  state& st = s.st;
  const uint64_t length = s.acct->length;

  const auto found = st.sources.find(uid);
  const bool known = found != st.sources.end();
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
  // is not a record lies between them, or a record's client entry is put in place of its id.
  std::string records;
  bool copied = false;
  size_t run = i, end = i;
  const auto cut = [&](size_t upto) {
    records.append(bytes + run, upto - run);
    copied = true;
  };
  // Each entry's id, asked for once per store.
  std::map<std::string, int> entry_id;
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
      const size_t entry = ids ? ua_clients::entry_in_record(bytes + i, stop - i) : 0;
      if (entry > 0) {
        const std::string name(bytes + i, entry);
        const auto found = entry_id.find(name);
        const int client = found != entry_id.end() ? found->second : entry_id[name] = ids(name);
        if (client >= 0) {
          cut(i);
          records += std::to_string(client);
          records.append(bytes + i + entry, stop - i - entry);
          run = stop;
        }
      }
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
  if (!s.fits(own_share, write_size, 0)) {
    out = stored{before.to};
    return EDQUOT;
  }

  // The records, then the state that counts them: one step for whoever reads the state. Nothing is
  // synced to the disk: what a killed process wrote stays in the page cache, which is all the step
  // needs; a power cut may lose the last stores (and an upload file found shorter than its state is
  // taken as it is).
  if (write_size > 0 && !write_all(s.records(), write_from, write_size, static_cast<off_t>(length))) {
    const int err = errno;
    (void)!::ftruncate(s.records(), static_cast<off_t>(length));
    out = stored{before.to};
    return err ? err : EIO;
  }
  src.to = std::max(src.to, to);
  st.sources[uid] = src;
  s.acct->length = length + write_size;
  s.count(own_share, write_size, 0);
  if (!write_state(st)) {
    const int err = errno;
    (void)!::ftruncate(s.records(), static_cast<off_t>(length));
    out = stored{before.to};
    if (may_say()) UA_LOG("upload_store::store->the state of %s cannot be written %d\n", folder_.c_str(), err);
    return err ? err : EIO;
  }
  out.to = src.to;
  return 0;
}

namespace {

// Counts the source `id` of `uid`, stored up to `from`, stored nowhere: true when that changed it.
bool forget(upload_store::state& st, uint32_t uid, const file_id& id, uint64_t from) {
  const auto found = st.sources.find(uid);
  if (found == st.sources.end() || found->second.id != id || found->second.to != from || from == 0) return false;
  found->second.to = 0;
  return true;
}

}  // namespace

int upload_store::reset(uint32_t uid, const file_id& id, uint64_t from) {
  step s(*this, uid);
  if (const int err = s.begin()) return err;
  return !forget(s.st, uid, id, from) || write_state(s.st) ? 0 : EIO;
}

int upload_store::note_call(uint32_t uid, bool own_share, pid_t pid, uint64_t records, const file_id& id,
                            uint64_t from) {
  step s(*this, uid);
  if (const int err = s.begin()) return err;
  // The reset goes with the note, in one commit.
  const bool forgot = forget(s.st, uid, id, from);
  if (!s.fits(own_share, 0, 1)) return forgot && !write_state(s.st) ? EIO : EDQUOT;
  // One line, one write: notes of several posts never mix.
  const std::string line = std::to_string(pid) + " " + std::to_string(records) + "\n";
  if (!write_all(s.calls(), line.data(), line.size())) return errno ? errno : EIO;
  s.count(own_share, 0, 1);
  return write_state(s.st) ? 0 : EIO;
}

}  // namespace ua_upload
