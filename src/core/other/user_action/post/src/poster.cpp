// The poster: single-instance mutex, wake-up event, delay rules and the remembered delay.
#include "ua_post/poster.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "tavi_user_act.h"
#include "velora/xconfig_ini.h"
#include "velora/xsystem.h"
#include "winport/fs.h"
#include "winport/shared_file.h"
#include "winport/sync.h"
#include "winport/text.h"

namespace tvua_post {
namespace {

const wchar_t* const kEvent = L"tavi_ua_post";
const wchar_t* const kMutex = L"mutex_tavi_ua_post";
// The settings file is made with its section, so the remembered delay can always be stored.
const char* const kSettingsDefault = "[main]\r\nlast_delay=0\r\n";

struct handle_holder {
  HANDLE h = nullptr;
  explicit handle_holder(HANDLE handle) : h(handle) {}
  ~handle_holder() {
    if (h) CloseHandle(h);
  }
};

// A settings file larger than this is no settings file the poster wrote.
constexpr off_t kSettingsMax = 64 * 1024;

// "last_delay" of section "main" in the caller's own "<common app data>/Tuaa/tavi_user_act.ini":
// root's in the machine's folder, another user's below its profile.
class settings {
 public:
  settings() {
    wchar_t common[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, common, CSIDL_COMMON_APPDATA, FALSE)) return;
    const std::string path =
        winport::make_own_place(winport::path_from_wide((std::wstring(common) + L"/Tuaa/tavi_user_act.ini").c_str()));
    if (path.empty() || !bounded(path)) return;
    ini_ = xconfig_create_ini();
    if (!ini_->set_path(winport::wide_to_acp(winport::utf8_to_wide(path)), kSettingsDefault) || !ini_->load())
      ini_.reset();
  }
  int last_delay() { return ini_ ? ini_->get_int("main", "last_delay", nullptr, 0, false) : 0; }
  void set_last_delay(unsigned minutes) {
    if (!ini_) return;
    char text[16];
    std::snprintf(text, sizeof text, "%u", minutes);
    ini_->set_string("main", "last_delay", nullptr, text);
  }

 private:
  static bool bounded(const std::string& path);
  std::shared_ptr<xconfig> ini_;
};

// A file past the bound is set aside: the store starts again from the default.
bool settings::bounded(const std::string& path) {
  const int fd = winport::open_shared_file(path, O_RDONLY);
  if (fd < 0) return true;  // missing, or not used (the store says so)
  struct stat st;
  const bool small = ::fstat(fd, &st) == 0 && st.st_size <= kSettingsMax;
  ::close(fd);
  return small || winport::replace_shared_file(path, kSettingsDefault);
}

int postponed(HANDLE event, const environment& env) {
  env.seed();
  int hour = env.local_hour();
  settings store;
  unsigned delay = postpone_delay(store.last_delay(), hour, env.random());
  // Written before waiting: a run ended from outside leaves it for the next run to resume.
  store.set_last_delay(delay);
  for (unsigned minute = 0; minute < delay; ++minute) {
    // Each signal ends the minute's wait early and posts.
    if (WaitForSingleObject(event, env.minute_ms) == WAIT_OBJECT_0) ua_post_action();
  }
  int result = ua_post_action();
  store.set_last_delay(0);
  return result;
}

}  // namespace

environment system_environment() {
  environment env;
  env.seed = [] { std::srand(static_cast<unsigned>(std::time(nullptr))); };
  env.local_hour = [] {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm.tm_hour;
  };
  env.random = [] { return std::rand(); };
  return env;
}

unsigned postpone_delay(int remembered, int hour, int random) {
  if (remembered >= 1) return static_cast<unsigned>(remembered / 2 + 1);
  if (random < 0) random = -random;
  // Before 17:00 the posting falls before about 17:00; from 17:00 on (the evening too) within the hour.
  int span = hour >= 0 && hour < 17 ? (17 - hour) * 60 : 60;
  return static_cast<unsigned>(random % span + 1);
}

int run(const std::vector<std::string>& args, const environment& env) {
  handle_holder event(CreateEventW(nullptr, FALSE, FALSE, kEvent));
  // Low-integrity callers (protected-mode browsers) must be able to signal the event.
  xsys_set_low_integrity_w(kEvent);
  HANDLE mutex = CreateMutexW(nullptr, TRUE, kMutex);
  bool another = mutex && GetLastError() == ERROR_ALREADY_EXISTS;
  if (another) {
    // Another poster runs: post once and leave its mutex alone.
    int result = ua_post_action();
    CloseHandle(mutex);
    return result;
  }
  int result = 0;
  if (args.empty())
    result = ua_post_action();
  else if (args.size() == 1 && args[0] == "-postpone")
    result = postponed(event.h, env);
  if (mutex) {
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  }
  return result;
}

}  // namespace tvua_post
