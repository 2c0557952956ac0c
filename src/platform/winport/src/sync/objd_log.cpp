// The object server's log: why a request was refused, when the serving process ended and started.
// The keeper and its serving process write it; past kLogMax it is set aside as objd.log.old and
// starts anew. Each process sets aside only the file it still has open under the log's name, under
// a lock both take, so a line of the other process never renames a fresh log over the one set aside.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
std::string g_log_dir, g_log_path;

bool is_named(const struct stat& open_one) {
  struct stat named;
  return ::lstat(g_log_path.c_str(), &named) == 0 && named.st_ino == open_one.st_ino &&
         named.st_dev == open_one.st_dev;
}

void reopen() {
  if (g_log) std::fclose(g_log);
  g_log = open_shared_log(g_log_path);
}

// Sets the named log aside when it is this process's and has outgrown its bound. The lock is the
// folder's, taken through a descriptor of this call's own, so the other process's call waits.
void rotate_if_due() {
  struct stat st;
  if (!g_log || ::fstat(::fileno(g_log), &st) != 0 || st.st_size <= kLogMax) return;
  const int dir = ::open(g_log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  if (::flock(dir, LOCK_EX) == 0 && is_named(st)) {
    // The folder is root's alone: the rename cannot be turned elsewhere.
    ::rename(g_log_path.c_str(), (g_log_path + ".old").c_str());
  }
  ::close(dir);
}

}  // namespace

void open_server_log() {
  std::lock_guard<std::mutex> g(g_log_lock);
  g_log_dir = root() + "/ProgramData/winport";
  make_dirs(g_log_dir, 0755);
  g_log_path = g_log_dir + "/objd.log";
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
