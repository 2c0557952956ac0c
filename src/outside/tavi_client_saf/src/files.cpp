/*
 * Reads and writes whole files through POSIX descriptors. read_file and read_settings_file differ
 * only in how they open the descriptor. Both hand it to read_whole, which owns it through
 * fd_holder, so it is closed on every return path. Size limits are checked against fstat and again
 * while reading. write_file creates or truncates the target and unlinks it when a write fails.
 * same_file compares device and inode numbers.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "winport/shared_file.h"

namespace tavi_saf {

namespace {

// Closes the descriptor on scope exit; a negative value stands for "nothing open" and is left
// alone.
struct fd_holder {
  int fd;
  ~fd_holder() {
    if (fd >= 0) ::close(fd);
  }
};

bool read_whole(int fd, bytes& out, size_t most) {
  out.clear();
  fd_holder f{fd};
  struct stat st;
  // A failed open (or an empty path, passed as -1) fails here, as does a file whose size is
  // already above `most`.
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || uint64_t(st.st_size) > most) return false;
  uint8_t buf[1 << 14];
  ssize_t got;
  while ((got = ::read(f.fd, buf, sizeof buf)) > 0) {
    // The limit is checked again for each chunk, because the file can grow after fstat. With most
    // = 100, a file that grows from 90 to 120 bytes stops here with false.
    if (out.size() + size_t(got) > most) return false;
    out.insert(out.end(), buf, buf + got);
  }
  // A return of 0 means end of file and success; a negative read result means an error and gives
  // false.
  return got == 0;
}

}  // namespace

bool read_file(const std::string& path, bytes& out, size_t most) {
  return read_whole(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC), out, most);
}

bool read_settings_file(const std::string& path, bytes& out, size_t most) {
  return read_whole(path.empty() ? -1 : winport::open_shared_file(path, O_RDONLY), out, most);
}

SAF_UINT write_file(const std::string& path, const uint8_t* p, size_t n) {
  // The new file's mode 0666 is reduced by the process umask.
  fd_holder f{path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (f.fd < 0) return SAR_FileErr;
  for (size_t done = 0; done < n;) {
    ssize_t put = ::write(f.fd, p + done, n - done);
    // A zero or negative write ends the loop with an error, and the partly written file is
    // removed.
    if (put <= 0) {
      ::unlink(path.c_str());
      return SAR_FileErr;
    }
    done += size_t(put);
  }
  return SAR_OK;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace tavi_saf
