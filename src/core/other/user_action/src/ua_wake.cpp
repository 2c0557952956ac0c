// Waking the poster: its event "tavi_ua_post" when it waits, or a new poster started from the
// middleware folder.
#include <unistd.h>

#include <sstream>
#include <string>

#include "ua_internal.h"
#include "winport/process.h"
#include "winport/shell.h"
#include "winport/sync.h"

namespace tvua {
namespace {

const wchar_t* const kPosterEvent = L"tavi_ua_post";
const wchar_t* const kPosterFile = L"tavi_ua_post.exe";
// The poster folder value holds up to 512 bytes of wide text.
constexpr size_t kInstallDirMax = 255;

struct event_holder {
  HANDLE h = nullptr;
  bool existed = false;
  event_holder() {
    h = CreateEventW(nullptr, FALSE, FALSE, kPosterEvent);
    existed = h && GetLastError() == ERROR_ALREADY_EXISTS;
  }
  ~event_holder() {
    if (h) CloseHandle(h);
  }
};

// Whether process `pid` runs as root or as the caller's user, by every one of its ids.
bool runs_as_root_or_caller(DWORD pid) {
  std::string status;
  if (!winport::read_proc_file("/proc/" + std::to_string(pid) + "/status", status)) return false;
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  std::istringstream ids(status.substr(at + 5, status.find('\n', at + 1) - at - 5));
  const uid_t me = ::geteuid();
  int seen = 0;
  for (unsigned long id; ids >> id; ++seen)
    if (id != 0 && id != me) return false;
  return seen == 4;
}

// Whether a poster runs: a process of the poster's program name run by root or by the caller's own
// user. Another user's process of that name is none (it may be any program).
bool poster_running() {
  HANDLE snap = winport::process_snapshot([](const std::wstring& name) { return name == kPosterFile; });
  if (snap == INVALID_HANDLE_VALUE || !snap) return false;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  bool found = false;
  for (BOOL ok = Process32FirstW(snap, &e); ok && !found; ok = Process32NextW(snap, &e))
    found = runs_as_root_or_caller(e.th32ProcessID);
  CloseHandle(snap);
  return found;
}

// Starts InstallDir + "tavi_ua_post.exe" without arguments; it posts once.
bool start_poster(const char* caller, bool log_folder_failure) {
  std::wstring folder;
  int rc = reg_text(kMiddlewareKey, L"InstallDir", kInstallDirMax, folder);
  if (rc != 0) {
    if (log_folder_failure) UA_LOG("%s->xreg_query_string_w %d\n", caller, rc);
    return false;
  }
  std::wstring program = folder + kPosterFile;
  INT_PTR started =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", program.c_str(), nullptr, nullptr, SW_HIDE));
  if (started > 32) return true;
  UA_LOG("%s->ShellExecuteW[tavi_ua_post.exe] %d\n", caller, static_cast<int>(started));
  return false;
}

}  // namespace

bool wake_poster(const char* caller, bool protected_mode) {
  if (protected_mode) {
    // A protected-mode process cannot look at other processes: the event tells whether a poster waits.
    event_holder event;
    if (!event.h) {
      UA_LOG("%s->xevent::create[tavi_ua_post]\n", caller);
      return false;
    }
    if (event.existed) return SetEvent(event.h) != FALSE;
    return start_poster(caller, true);
  }
  if (!poster_running()) return start_poster(caller, false);
  event_holder event;
  if (!event.h) {
    UA_LOG("%s->xevent::create[tavi_ua_post]\n", caller);
    return false;
  }
  // A poster that has no event (yet) cannot be signalled; the event made here goes with its handle.
  return event.existed && SetEvent(event.h) != FALSE;
}

}  // namespace tvua
