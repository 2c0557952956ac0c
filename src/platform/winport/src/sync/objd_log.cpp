// The object server's log: why a request was refused, when the serving process ended and started.
// The keeper and its serving process write it; past kLogMax it is set aside as objd.log.old and
// starts anew. Each process sets aside only the file it still has open under the log's name, under
// a lock both take, so a line of the other process never renames a fresh log over the one set aside.
// That lock is a file of root's runtime folder, where only root makes and opens names: a lock on
// anything another user can open (the log's folder, the log) would let that user stop every line,
// and with them the serving loop and the keeper's restarts.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "objd_server.h"
#include "winport/fs.h"
#include "winport/shared_file.h"

namespace winport {
namespace detail {
namespace {

constexpr long kLogMax = 1 << 20;  // bytes of log before it starts anew (the old one kept as .old)

std::mutex g_log_lock;
FILE* g_log = nullptr;
std::string g_log_path, g_rotation_lock;

bool is_named(const struct stat& open_one) {
  struct stat named;
  return ::lstat(g_log_path.c_str(), &named) == 0 && named.st_ino == open_one.st_ino &&
         named.st_dev == open_one.st_dev;
}

void reopen() {
  if (g_log) std::fclose(g_log);
  g_log = open_shared_log(g_log_path);
}

// Sets the named log aside when it is this process's and has outgrown its bound, under the
// rotation's lock taken through a descriptor of this call's own (the two processes share the log's
// open file, so a lock on that would not keep them apart). Only the keeper and its serving process
// open that lock, each for the moment of a rename.
void rotate_if_due() {
  struct stat st;
  if (!g_log || ::fstat(::fileno(g_log), &st) != 0 || st.st_size <= kLogMax) return;
  const int lock = ::open(g_rotation_lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) return;  // written on, set aside at a later line
  struct stat held;
  int r = -1;
  if (::fstat(lock, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == 0) {
    do r = ::flock(lock, LOCK_EX);
    while (r != 0 && errno == EINTR);
  }
  // The log's folder is root's alone: the rename cannot be turned elsewhere.
  if (r == 0 && is_named(st)) ::rename(g_log_path.c_str(), (g_log_path + ".old").c_str());
  ::close(lock);
}

}  // namespace

void open_server_log() {
  std::lock_guard<std::mutex> g(g_log_lock);
  const std::string dir = root() + "/ProgramData/winport";
  make_dirs(dir, 0755);
  g_log_path = dir + "/objd.log";
  g_rotation_lock = runtime_dir() + "/objd.log.lk";
  reopen();
}

void log_line(const char* fmt, ...) {
  std::lock_guard<std::mutex> g(g_log_lock);
  if (!g_log) return;
  struct stat st;
  // Set aside or started anew by the other process since: this one's file is no longer the log.
  if (::fstat(::fileno(g_log), &st) != 0 || !is_named(st)) reopen();
  rotate_if_due();
  if (g_log && (::fstat(::fileno(g_log), &st) != 0 || !is_named(st))) reopen();
  if (!g_log) return;
  char when[32];
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(g_log, "%s ", when);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(g_log, fmt, ap);
  va_end(ap);
  std::fputc('\n', g_log);
  std::fflush(g_log);
}

}  // namespace detail
}  // namespace winport
