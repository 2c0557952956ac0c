// The upload stand-in: records are moved from the record file to the upload folder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "tavi_user_act.h"
#include "winport/fs.h"
#include "winport/shared_file.h"

namespace {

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
bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Adds what the file holds past `at` to `out`, and moves `at` past it.
bool read_from(int fd, off_t& at, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// Moves the whole lines at the front of `pending` to the upload file, counting them.
bool store_lines(int stored, std::string& pending, size_t& count) {
  const size_t end = pending.rfind('\n');
  if (end == std::string::npos) return true;
  if (!write_all(stored, pending.substr(0, end + 1))) return false;
  count += static_cast<size_t>(std::count(pending.begin(), pending.begin() + static_cast<long>(end) + 1, '\n'));
  pending.erase(0, end + 1);
  return true;
}

// Stores every whole line of the record file in the upload file, then clears the record file and
// puts back an unfinished last line. Writers add their lines without waiting, sharing the lock: the
// file is cleared under the lock held alone, when nothing came since it was read, and within half
// of a writer's turn, so that no writer has given up waiting for the lock and added a line the
// clear would take. False when it was not cleared.
bool post_records(int records, int stored, size_t& count) {
  using clock = std::chrono::steady_clock;
  constexpr auto kClearWithin = std::chrono::milliseconds(winport::kSharedTurnMs / 2);
  constexpr int kRounds = 8;
  std::string pending;
  off_t read_to = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (!lock(records)) return false;
    const clock::time_point held = clock::now();
    int outcome = 0;  // 1 cleared, -1 failed, 0 another round
    for (struct stat st;;) {
      if (!read_from(records, read_to, pending) || !store_lines(stored, pending, count) ||
          ::fstat(records, &st) != 0) {
        outcome = -1;
        break;
      }
      if (clock::now() - held >= kClearWithin) break;
      if (st.st_size != read_to) continue;  // a line added without the lock
      if (::ftruncate(records, 0) != 0) {
        outcome = -1;
        break;
      }
      write_all(records, pending);
      outcome = 1;
      break;
    }
    ::flock(records, LOCK_UN);
    if (outcome != 0) return outcome > 0;
  }
  return false;
}

// A record file of the shared folders, which every user's poster adds to.
int open_record(const std::string& path, int flags) {
  return winport::open_shared_file(path, flags, 0666, winport::shared_file_kind::common);
}

}  // namespace

extern "C" int ua_post_action(void) {
  std::string common = winport::special_folder(CSIDL_COMMON_APPDATA);
  if (common.empty()) return -1;
  std::string upload = common + "/Tuaa/uploaded";
  // The upload folder is shared by the service's poster and the users' posters.
  if (::mkdir(upload.c_str(), 01777) == 0) ::chmod(upload.c_str(), 01777);

  size_t count = 0;
  fd_holder records(open_record(common + "/Tuaa/acts/actions_v2.txt", O_RDWR | O_APPEND));
  if (records.fd < 0 && errno != ENOENT) return -1;
  if (records.fd >= 0) {
    // Posters take turns by the upload file's lock. Stored first, cleared after: a post that does
    // not clear takes back what it stored, so a record is neither lost nor posted twice.
    fd_holder stored(open_record(upload + "/actions.txt", O_WRONLY | O_APPEND | O_CREAT));
    struct stat before;
    if (stored.fd < 0 || !lock(stored.fd) || ::fstat(stored.fd, &before) != 0) return -1;
    if (!post_records(records.fd, stored.fd, count)) {
      (void)!::ftruncate(stored.fd, before.st_size);
      return -1;
    }
  }
  // One line, one write: notes of several posters never mix.
  fd_holder calls(open_record(upload + "/calls.txt", O_WRONLY | O_APPEND | O_CREAT));
  if (calls.fd >= 0) write_all(calls.fd, std::to_string(::getpid()) + " " + std::to_string(count) + "\n");
  return 0;
}
