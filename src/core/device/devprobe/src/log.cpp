/*
 * Writes error lines to a log file in the common application data folder, or to a drive-root file
 * when that folder can't be found. The path is chosen once per process, and each line opens,
 * appends to and closes the file.
 */
#include <cstdarg>
#include <cstdio>
#include <string>

#include "internal.h"
#include "winport/fs.h"
#include "winport/shared_file.h"
#include "winport/timing.h"

namespace devprobe {
namespace {
std::string& log_path() {
  static std::string p;
  return p;
}
}  // namespace

void set_log_path() {
  // The first path chosen is kept for the rest of the process.
  if (!log_path().empty()) return;
  char folder[MAX_PATH * 4] = {0};
  if (SHGetSpecialFolderPathA(nullptr, folder, CSIDL_COMMON_APPDATA, FALSE))
    log_path() = std::string(folder) + "/TAVI_x64/devprobe.log";
  else
    log_path() = winport::drive_path("c:\\devprobe.log");
}

void log_line(const char* source, int line, const char* fmt, ...) {
  // Lines logged before any query has set the path are dropped here.
  if (log_path().empty()) return;
  FILE* f = winport::open_shared_log(log_path());
  if (!f) return;
  SYSTEMTIME t;
  GetLocalTime(&t);
  // No newline is added, so each caller's format ends with one.
  std::fprintf(f, "[ERR][%d-%02d-%02d %02d:%02d:%02d][%s][%d]", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
               t.wSecond, source, line);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(f, fmt, ap);
  va_end(ap);
  std::fclose(f);
}

}  // namespace devprobe
