/*
 * Finds a process's effective user id: geteuid for this process, and otherwise the Uid line of
 * /proc/<pid>/status.
 */
#include "proc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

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
  // That line lists real, effective, saved and filesystem ids, and the second one is taken.
  const char* line = std::strstr(buf, "\nUid:");
  unsigned real = 0, effective = 0;
  if (!line || std::sscanf(line + 5, "%u %u", &real, &effective) != 2) return false;
  uid = effective;
  return true;
}

}  // namespace detail
}  // namespace winport
