// What /proc tells of other processes: their user and the file locks they hold.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace winport {
namespace detail {

// The effective user of a live process; false when it is gone.
bool process_uid(uint32_t pid, uint32_t& uid);

// A lock the kernel lists in /proc/locks as held (not waited for).
struct file_lock {
  std::string kind;  // "POSIX", "FLOCK", "OFDLCK", ...
  bool write = false;
  long pid = 0;      // the holder; -1 for an OFD lock, 0 when not seen from this pid namespace
  off_t start = 0;
  off_t end = -1;    // the last byte; -1: the file's end, however far
};

// The locks held on the file `file` names; false when /proc/locks cannot be read.
bool locks_on(const struct stat& file, std::vector<file_lock>& out);

}  // namespace detail
}  // namespace winport
