// The library's log: "[ERR][time][file][line] message" lines appended to tavi_skf_csp.log.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "skf_internal.h"
#include "winport/fs.h"
#include "winport/shared_file.h"

namespace skf {

namespace {

// One lock guards g_log_path and every file write, so lines from several threads do not
// interleave.
std::mutex g_log_lock;
std::string g_log_path;

}  // namespace

const char* base_name(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

void set_log_path() {
  char folder[MAX_PATH] = {};
  std::string path;
  // When the common application-data folder cannot be found, the log goes to a file on drive c.
  if (SHGetSpecialFolderPathA(nullptr, folder, CSIDL_COMMON_APPDATA, FALSE))
    path = std::string(folder) + "/TAVI/tavi_skf_csp.log";
  else
    path = winport::drive_path("c:\\tavi_skf_csp.log");
  std::lock_guard<std::mutex> g(g_log_lock);
  g_log_path = path;
}

std::string log_path() {
  std::lock_guard<std::mutex> g(g_log_lock);
  return g_log_path;
}

void log_line(const char* file, int line, const char* format, ...) {
  // log_path takes g_log_lock itself, so it runs before the guard below; locking the non-recursive
  // mutex twice would deadlock.
  std::string path = log_path();
  // An empty path means set_log_path has not run yet, so the line is dropped.
  if (path.empty()) return;
  std::time_t now = std::time(nullptr);
  std::tm t;
  localtime_r(&now, &t);
  std::lock_guard<std::mutex> g(g_log_lock);
  FILE* f = winport::open_shared_log(path);
  if (!f) return;
  // The message follows this header on the same line; each format supplies its own newline.
  std::fprintf(f, "[ERR][%d-%02d-%02d %02d:%02d:%02d][%s][%d]", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
               t.tm_min, t.tm_sec, base_name(file), line);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(f, format, ap);
  va_end(ap);
  std::fclose(f);
}

}  // namespace skf
