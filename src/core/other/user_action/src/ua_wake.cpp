// Waking the poster: its event "tavi_ua_post" when it waits, or a new poster started from the
// middleware folder.
#include <string>

#include "ua_internal.h"
#include "velora/xprocess.h"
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
  if (!xprocess::is_running(kPosterFile)) return start_poster(caller, false);
  event_holder event;
  if (!event.h) {
    UA_LOG("%s->xevent::create[tavi_ua_post]\n", caller);
    return false;
  }
  // A poster that has no event (yet) cannot be signalled; the event made here goes with its handle.
  return event.existed && SetEvent(event.h) != FALSE;
}

}  // namespace tvua
