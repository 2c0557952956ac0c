// Clients and switches: the client list clients.txt, the process's default client and the action
// switches, with the process-wide caches they keep.
#include <unistd.h>

#include <cstdio>
#include <mutex>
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
  bool known = false;  // the default client has been found out
  client default_client;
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

// Whether this process's user keeps the machine's client list itself (root, or the owner of a
// machine root of its own); any other user's entries are registered by root's upload server.
bool registers_itself(const std::wstring& common) {
  const std::string machine = winport::path_from_wide(acts_file(common, L"clients.txt").c_str());
  return winport::own_place(machine) == machine;
}

// Finds out the default client ("<4th number>:<version>") into the cache. Root registers it in the
// machine's list at once. Another user's records name it by its entry, which root's upload server
// registers as it stores them, so that no report waits for that server, or fails while it is down;
// so do root's when its list did not take the entry. Call with the lock held.
int find_default_client() {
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
  client found;
  found.entry = std::to_string(number) + ":" + version;
  if (!ua_clients::well_formed(found.entry.data(), found.entry.size())) return TVUA_FAILED;
  if (registers_itself(common) && tvua_set_client_info(number, version.c_str(), &found.id) == TVUA_OK)
    found.entry.clear();
  else
    found.id = -1;
  cache().default_client = found;
  cache().known = true;
  return TVUA_OK;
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

int resolve_client(int client_id, client& out) {
  if (client_id != -1) {
    out = client{client_id, std::string()};
    return TVUA_OK;
  }
  caches& c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  if (!c.known) {
    const int rc = find_default_client();
    if (rc != TVUA_OK) return rc;
  }
  out = c.default_client;
  return TVUA_OK;
}

}  // namespace tvua

using namespace tvua;

TVUA_API int tvua_set_client_info(int number, const char* text, int* id) {
  if (!text || !id) return TVUA_FAILED;
  const std::string entry = std::to_string(number) + ":" + text;
  if (!ua_clients::well_formed(entry.data(), entry.size())) return TVUA_FAILED;
  std::wstring common;
  if (!common_folder(common)) {
    UA_LOG("tvua_set_client_info->SHGetSpecialFolderPathW %d\n", static_cast<int>(GetLastError()));
    return TVUA_FAILED;
  }
  // One client list for the machine, root's: another user's registration asks root's upload server,
  // so that every id means one client whoever registered it. A server that does not take the
  // connection at once is not waited for.
  if (!registers_itself(common)) {
    int got = -1;
    const int rc = ua_upload::register_entry(entry, got);
    if (rc != 0) {
      UA_LOG("tvua_set_client_info->register %d\n", rc);
      return TVUA_FAILED;
    }
    *id = got;
    return TVUA_OK;
  }
  // Root registers in its list itself. The id is the entry's first place in the line, which every
  // process reads alike; an entry the list cannot take has none.
  ua_upload::machine_clients clients(winport::path_from_wide((common + L"/Tuaa/acts").c_str()));
  const int got = clients.id_of(entry, static_cast<uint32_t>(::geteuid()), ua_clients::kRootRoom);
  if (got < 0) {
    UA_LOG("tvua_set_client_info->the client list takes no entry %d\n", errno);
    return TVUA_FAILED;
  }
  *id = got;
  return TVUA_OK;
}

TVUA_API int tvua_get_client_info(void) {
  caches& c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  return c.known ? TVUA_OK : find_default_client();
}

TVUA_API int tvua_check_switch(int action) { return switch_on(action) ? 1 : 0; }
