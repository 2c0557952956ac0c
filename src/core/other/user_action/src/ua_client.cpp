// Clients and switches: the client list clients.txt, the process's default client and the action
// switches, with the process-wide caches they keep.
#include <sys/file.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "tavi_ua.h"
#include "ua_clients/client_list.h"
#include "ua_internal.h"
#include "upload_link.h"
#include "velora/xconfig_ini.h"
#include "winport/fs.h"
#include "winport/text.h"

namespace tvua {
namespace {

// Limits of the stored forms: the switch text, MainSoftName and the product version text.
constexpr size_t kSwitchMax = 71;
constexpr size_t kSoftNameMax = 63;
constexpr size_t kVersionMax = 255;

// The caches live for the process; the lock only keeps threads of one process from tearing them.
struct caches {
  std::mutex lock;
  int client_id = -1;
  std::string switches;
};

caches& cache() {
  static caches c;
  return c;
}

bool switch_in(const std::string& text, int action) {
  return action >= 1 && static_cast<size_t>(action) <= text.size() && text[action - 1] == '1';
}

// "softVersion" of section "softinfo" in the product's softinfo.dat; empty when it is missing.
std::string product_version(const std::wstring& path) {
  if (!PathFileExistsW(path.c_str())) return std::string();
  auto ini = xconfig_create_ini();
  if (!ini->set_path(path) || !ini->load()) return std::string();
  std::string v = ini->get_string("softinfo", "softVersion", nullptr, "", false);
  return v.size() > kVersionMax ? v.substr(0, kVersionMax) : v;
}

// Registers the default client ("<4th number>:<version>") into the cache. Call with the lock held.
int register_default_client() {
  std::string soft_name;
  if (reg_text_acp(kProductKey, L"MainSoftName", kSoftNameMax, soft_name) != 0) return TVUA_NO_PRODUCT;
  std::wstring common;
  if (!common_folder(common)) {
    UA_LOG("tvua_set_client_info->SHGetSpecialFolderPathW %d\n", static_cast<int>(GetLastError()));
    return TVUA_FAILED;
  }
  std::string version = product_version(common + L"/" + winport::acp_to_wide(soft_name) + L"/softinfo/softinfo.dat");
  int major = 0, minor = 0, build = 0, number = 0;
  if (std::sscanf(version.c_str(), "%d.%d.%d.%d", &major, &minor, &build, &number) != 4) return TVUA_FAILED;
  return tvua_set_client_info(number, version.c_str(), &cache().client_id);
}

}  // namespace

bool switch_on(int action) {
  caches& c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  if (switch_in(c.switches, action)) return true;
  std::string text;
  // A value that cannot be read, or is longer than the cache holds, switches everything off.
  if (reg_text_acp(kSwitchKey, L"ActionSwitch", kSwitchMax, text) != 0) text.clear();
  c.switches = text;
  return switch_in(c.switches, action);
}

int resolve_client(int client_id, int* id) {
  if (client_id != -1) {
    *id = client_id;
    return TVUA_OK;
  }
  caches& c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  if (c.client_id == -1) {
    int rc = register_default_client();
    if (rc != TVUA_OK) return rc;
  }
  *id = c.client_id;
  return TVUA_OK;
}

}  // namespace tvua

using namespace tvua;

TVUA_API int tvua_set_client_info(int number, const char* text, int* id) {
  if (!text || !id) return TVUA_FAILED;
  std::string entry = std::to_string(number) + ":" + text;
  if (entry.size() > ua_clients::kEntryMax) return TVUA_FAILED;
  std::wstring common;
  if (!common_folder(common)) {
    UA_LOG("tvua_set_client_info->SHGetSpecialFolderPathW %d\n", static_cast<int>(GetLastError()));
    return TVUA_FAILED;
  }
  // One client list for the machine, root's: another user's registration asks root's upload server,
  // so that every id means one client whoever registered it.
  std::wstring path = acts_file(common, L"clients.txt");
  const std::string machine = winport::path_from_wide(path.c_str());
  if (winport::own_place(machine) != machine) {
    int got = -1;
    const int rc = ua_upload::register_entry(entry, got);
    if (rc != 0) {
      UA_LOG("tvua_set_client_info->register %d\n", rc);
      return TVUA_FAILED;
    }
    *id = got;
    return TVUA_OK;
  }
  if (!make_acts_folder(common)) return TVUA_FAILED;

  // Registrations take the list's lock alone for their read and append, so that an entry added
  // to an empty line is never run together with another. Only root's processes (and root's upload
  // server) open the list, so only they take that lock; still, a registration waits its turn at
  // most once in a process, then goes on without it. The id is the entry's first place in the
  // line, which every process reads alike.
  shared_file writer(path, shared_file::update, true);
  if (writer.is_open()) take_turn(writer.fd(), LOCK_EX);
  // A list this process may not write: the id is still its place in the list.
  std::optional<shared_file> reader;
  if (!writer.is_open()) reader.emplace(path, shared_file::read_only, false);
  int place = 0;
  const int found = writer.is_open() ? ua_clients::find_or_add(writer.fd(), entry, static_cast<size_t>(-1), place)
                    : reader->is_open() ? ua_clients::find_entry(ua_clients::first_line(reader->fd()), entry, place)
                                        : -1;
  *id = found >= 0 ? found : place;
  return TVUA_OK;
}

TVUA_API int tvua_get_client_info(void) {
  caches& c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  return c.client_id != -1 ? TVUA_OK : register_default_client();
}

TVUA_API int tvua_check_switch(int action) { return switch_on(action) ? 1 : 0; }
