// The upload stand-in: records are moved from the record file to the upload folder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

bool write_all(int fd, const std::string& bytes, off_t offset, bool at_end) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = at_end ? ::write(fd, bytes.data() + done, bytes.size() - done)
                       : ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, std::string& out) {
  char buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// A record file of the shared folders, which every user's poster adds to.
int open_record(const std::string& path, int flags) {
  return winport::open_shared_file(path, flags, 0666, winport::shared_file_kind::common);
}

// Appends to a file of the shared upload folder (created when missing, never through a link).
bool append_file(const std::string& path, const std::string& bytes) {
  fd_holder f(open_record(path, O_WRONLY | O_APPEND | O_CREAT));
  return f.fd >= 0 && lock(f.fd) && write_all(f.fd, bytes, 0, true);
}

}  // namespace

extern "C" int ua_post_action(void) {
  std::string common = winport::special_folder(CSIDL_COMMON_APPDATA);
  if (common.empty()) return -1;
  std::string upload = common + "/Tuaa/uploaded";
  // The upload folder is shared by the service's poster and the users' posters.
  if (::mkdir(upload.c_str(), 01777) == 0) ::chmod(upload.c_str(), 01777);

  std::string posted;
  fd_holder records(open_record(common + "/Tuaa/acts/actions_v2.txt", O_RDWR));
  if (records.fd < 0 && errno != ENOENT) return -1;
  if (records.fd >= 0) {
    std::string all;
    if (!lock(records.fd) || !read_all(records.fd, all)) return -1;
    size_t end = all.rfind('\n');
    posted = end == std::string::npos ? std::string() : all.substr(0, end + 1);
    if (!posted.empty()) {
      // Stored first, cleared after: a failure never loses a record.
      if (!append_file(upload + "/actions.txt", posted)) return -1;
      std::string rest = all.substr(posted.size());
      if (::ftruncate(records.fd, 0) != 0 || !write_all(records.fd, rest, 0, false)) return -1;
    }
  }
  size_t count = 0;
  for (char c : posted) count += c == '\n';
  append_file(upload + "/calls.txt", std::to_string(::getpid()) + " " + std::to_string(count) + "\n");
  return 0;
}
