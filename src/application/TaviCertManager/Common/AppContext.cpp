#include "AppContext.h"

#include <atomic>
#include <mutex>

#include "CrashReport/CrashReport.h"
#include "TAVIService.h"
#include "velora/app_services.h"
#include "velora/tvproduct.h"
#include "velora/xencoding.h"
#include "velora/xfile.h"
#include "velora/xshell.h"
#include "winport/fs.h"

namespace {

const wchar_t kMainConfigFile[] = L"config/cert_manager.json";
const wchar_t kUpdateConfigFile[] = L"config/cert_update.json";
// Relative to the program's folder, which Init makes the current directory.
const char kPageScript[] = "./content/js/assist.js";

std::mutex g_create_lock;
std::atomic<AppContext*> g_instance{nullptr};

// A store of `file`, created as "{}" when missing. A file that cannot be made or parsed leaves
// the store empty: every getter then serves its default.
void open_store(xconfig& store, const std::wstring& file) {
  store.set_path(file);
  store.load();
}

}  // namespace

AppContext::AppContext() : mainConfig_(xconfig_create()), updateConfig_(xconfig_create()) {}

AppContext* AppContext::GetInstance() {
  if (AppContext* c = g_instance.load(std::memory_order_acquire)) return c;
  std::lock_guard<std::mutex> g(g_create_lock);
  if (!g_instance.load(std::memory_order_relaxed)) g_instance.store(new AppContext(), std::memory_order_release);
  return g_instance.load(std::memory_order_relaxed);
}

void AppContext::Init() { InitIn(cat_with_run_dir_w()); }

void AppContext::InitIn(const std::wstring& programDir) {
  runDir_ = programDir;
  SetCurrentDirectoryW(runDir_.c_str());
  // The library's program starter starts the sibling programs from the same folder (it adds the
  // separator itself).
  std::wstring folder = runDir_;
  if (folder.size() > 1 && folder.back() == L'/') folder.pop_back();
  app_set_program_dir(folder);
  dataDir_.clear();
  tavi_get_data_path_w(dataDir_);
  TAVIService::GetInstance();
  soft_info info{};
  if (tavi_get_soft_info(&info) == 0) {
    info.version[sizeof info.version - 1] = 0;
    version_ = xstr_a2w(info.version).c_str();  // code page 936
  } else {
    version_.clear();
  }
  // Each key lies where its owner says (velora/settings.h): the machine's addresses and level are
  // root's, a user's choices its own, and the days its renewer ran a record of its own.
  open_store(*mainConfig_, dataDir_ + kMainConfigFile);
  open_store(*updateConfig_, dataDir_ + kUpdateConfigFile);
  // The crash reporter takes its recipient and mailbox password from the main store.
  SetCrashReportConfig(mainConfig_);
  pageScript_ = velora::file::read_text(kPageScript);
}
