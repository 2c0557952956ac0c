#include "proc.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "self.h"

namespace winport {
namespace detail {

bool process_uid(uint32_t pid, uint32_t& uid) {
  if (pid == self_pid()) {
    uid = ::geteuid();
    return true;
  }
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%u/status", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  const char* line = std::strstr(buf, "\nUid:");
  unsigned real = 0, effective = 0;
  if (!line || std::sscanf(line + 5, "%u %u", &real, &effective) != 2) return false;
  uid = effective;
  return true;
}

bool locks_on(const struct stat& file, std::vector<file_lock>& out) {
  out.clear();
  std::ifstream locks("/proc/locks");
  if (!locks) return false;
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string n, kind, advisory, mode, where, start, end;
    long pid = 0;
    // "1: POSIX  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end|EOF>"; a waiter's line
    // has "->" after the number.
    if (!(in >> n >> kind) || kind == "->") continue;
    if (!(in >> advisory >> mode >> pid >> where >> start >> end)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long ino = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &ino) != 3) continue;
    if (ino != file.st_ino || major != ::major(file.st_dev) || minor != ::minor(file.st_dev)) continue;
    file_lock l;
    l.kind = kind;
    l.write = mode == "WRITE";
    l.pid = pid;
    l.start = static_cast<off_t>(std::strtoll(start.c_str(), nullptr, 10));
    l.end = end == "EOF" ? -1 : static_cast<off_t>(std::strtoll(end.c_str(), nullptr, 10));
    out.push_back(l);
  }
  return true;
}

}  // namespace detail
}  // namespace winport
