// The object server's log: why a request was refused, when the serving process ended and started.
// The keeper and its serving process write it; like every log opened through open_shared_log, it is
// set aside once it reaches its bound (winport/shared_file.h). A process whose file has outgrown it,
// or was set aside by the other, opens the log anew before its next line. The lines about what other
// users did go through the server's log budget.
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

// At most one line per user and kind of refusal in this time, then one with the count since.
constexpr log_rule kRefusalLines{1, std::chrono::seconds(10)};

std::mutex g_log_lock;
FILE* g_log = nullptr;
std::string g_log_path;

void reopen() {
  if (g_log) std::fclose(g_log);
  g_log = open_shared_log(g_log_path);
}

}  // namespace

void open_server_log() {
  std::lock_guard<std::mutex> g(g_log_lock);
  const std::string dir = root() + "/ProgramData/winport";
  make_dirs(dir, 0755);
  g_log_path = dir + "/objd.log";
  reopen();
}

void log_line(const char* fmt, ...) {
  std::lock_guard<std::mutex> g(g_log_lock);
  if (shared_log_outgrown(g_log)) reopen();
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

log_budget& refusal_lines() {
  static log_budget* budget = new log_budget([](const std::string& line) { log_line("%s", line.c_str()); },
                                             kRefusalLines);  // lives until the process ends
  return *budget;
}

}  // namespace detail
}  // namespace winport
