#include "velora/settings.h"

#include <cerrno>
#include <cstring>

#include "velora/xfile.h"
#include "winport/fs.h"

namespace velora {
namespace settings {

namespace {

struct row {
  const char* file;  // the path in the machine root; "*" stands for any one folder name
  const char* key1;  // the section or object; null: the whole file
  const char* key2;  // the key; null: every key of key1
  owner who;
};

// Every setting a program of the suite reads or writes through a settings store. Keep it in step
// with the table of docs/decisions/machine-root.md.
const row kTable[] = {
    // The certificate manager: the machine's addresses, level and mail; each user's choices in the
    // tray's menu and its windows.
    {"ProgramData/TAVI/config/cert_manager.json", "TaviCertManager", "auto_run_certmanager", owner::user},
    {"ProgramData/TAVI/config/cert_manager.json", "TaviCertManager", "auto_run_message", owner::user},
    {"ProgramData/TAVI/config/cert_manager.json", "TaviCertManager", "has_cert_show", owner::user},
    {"ProgramData/TAVI/config/cert_manager.json", "TaviCertManager", "always_show_main_view", owner::user},
    {"ProgramData/TAVI/config/cert_manager.json", "TaviCertManager", "auto_update", owner::user},
    {"ProgramData/TAVI/config/cert_manager.json", "TaviCertManager", "certtree_width", owner::user},
    {"ProgramData/TAVI/config/cert_manager.json", "TaviCertManager", "log_level", owner::machine},
    {"ProgramData/TAVI/config/cert_manager.json", "TaviCertManager", "static_endpoint", owner::machine},
    {"ProgramData/TAVI/config/cert_manager.json", "TaviCertManager", "info_system_endpoint", owner::machine},
    {"ProgramData/TAVI/config/cert_manager.json", "TaviCertManager", "crl_rsa1024", owner::machine},
    {"ProgramData/TAVI/config/cert_manager.json", "TaviCertManager", "crl_public_ca1", owner::machine},
    {"ProgramData/TAVI/config/cert_manager.json", "TaviCertManager", "crl_certora_e1_ca", owner::machine},
    {"ProgramData/TAVI/config/cert_manager.json", "TaviCertManager", "stamp_server_url", owner::machine},
    {"ProgramData/TAVI/config/cert_manager.json", "TaviCertManager", "stamp_server_credential", owner::machine},
    {"ProgramData/TAVI/config/cert_manager.json", "TaviCertManager", "crash_email", owner::machine},
    {"ProgramData/TAVI/config/cert_manager.json", "TaviCertManager", "crash_email_password", owner::machine},
    // The days each certificate's renewer last ran: a record of the user's own runs.
    {"ProgramData/TAVI/config/cert_update.json", nullptr, nullptr, owner::own},
    // The key test tool's debug switches, which an administrator sets for the machine.
    {"ProgramData/TAVI/config/global.json", "tavi_testkey", "debuglog", owner::machine},
    {"ProgramData/TAVI/config/global.json", "tavi_testkey", "test", owner::machine},
    {"ProgramData/TAVI/config/global.json", "tavi_testkey", "control", owner::machine},
    // The adapter service's port, limits and levels, and its proxy's: the machine's.
    {"ProgramData/TAVI/config/tavi_api_adapter.ini", "main", "log_level", owner::machine},
    {"ProgramData/TAVI/config/tavi_api_adapter.ini", "main", "port", owner::machine},
    {"ProgramData/TAVI/config/tavi_api_adapter.ini", "main", "max_body_mib", owner::machine},
    {"ProgramData/TAVI/config/tavi_api_adapter.ini", "main", "connect_timeout_s", owner::machine},
    {"ProgramData/TAVI/config/tavi_api_adapter.ini", "main", "request_timeout_ms", owner::machine},
    {"ProgramData/TAVI/config/tavi_api_adapter_svc.ini", "main", "log_level", owner::machine},
    {"ProgramData/TAVI/config/tavi_api_adapter_svc.ini", "main", "port", owner::machine},
    {"ProgramData/TAVI/config/tavi_api_adapter_svc.ini", "main", "max_body_mib", owner::machine},
    {"ProgramData/TAVI/config/tavi_client_service.ini", "main", "log_level", owner::machine},
    // The upload poster's wait between its runs: its own state.
    {"ProgramData/Tuaa/tavi_user_act.ini", nullptr, nullptr, owner::own},
    // The installed version, the installer's.
    {"ProgramData/*/softinfo/softinfo.dat", "softinfo", nullptr, owner::machine},
};

bool file_matches(const char* pattern, const std::vector<std::string>& names) {
  size_t n = 0;
  for (const char* p = pattern; *p;) {
    const char* end = std::strchr(p, '/');
    const std::string part = end ? std::string(p, end) : std::string(p);
    if (n >= names.size() || (part != "*" && part != names[n])) return false;
    ++n;
    p = end ? end + 1 : p + part.size();
  }
  return n == names.size();
}

// A whole file of the caller's own state is read and written at its own place alone.
bool whole_file_own(const std::string& native_path) { return owner_of(native_path, nullptr, nullptr) == owner::own; }

}  // namespace

owner owner_of(const std::string& native_path, const char* key1, const char* key2) {
  const std::vector<std::string> names = winport::names_in_root(winport::full_path(native_path));
  if (names.empty()) return owner::machine;
  for (const row& r : kTable) {
    if (!file_matches(r.file, names)) continue;
    if (!r.key1) return r.who;  // the whole file
    if (!key1 || std::strcmp(r.key1, key1) != 0) continue;
    if (!r.key2 || (key2 && std::strcmp(r.key2, key2) == 0)) return r.who;
  }
  return owner::machine;
}

places places_of(const std::string& native_path) {
  places at;
  if (whole_file_own(native_path)) {
    const std::string own = winport::make_own_place(native_path);
    at.file = own.empty() ? winport::own_place(native_path) : own;
    return at;
  }
  at.file = native_path;
  at.direct = winport::own_place(native_path) == native_path;
  const std::string own = winport::own_settings_place(native_path);
  if (own != native_path) at.own = own;
  return at;
}

std::vector<layer> read_order(const places& at, owner who) {
  if (who == owner::user && !at.own.empty()) return {layer::own, layer::file};
  // Root's own file holds its preferences alone; another user's holds what it set where root's says
  // nothing, read below root's.
  if (who != owner::user && !at.direct && !at.own.empty()) return {layer::file, layer::own};
  return {layer::file};
}

target set_target(const places& at, owner who, bool file_holds) {
  if (who == owner::user && !at.own.empty()) return target::own;
  if (at.direct) return target::file;
  return file_holds || at.own.empty() ? target::refused : target::own;
}

target write_back_target(const places& at, owner who) {
  return who != owner::user && at.direct ? target::file : target::process;
}

bool read_layer(const places& at, layer which, std::string& out) {
  out.clear();
  if (which == layer::own) {
    if (at.own.empty()) {
      errno = ENOENT;
      return false;
    }
    return velora::file::read_shared_text(at.own, out);
  }
  if (at.direct) return velora::file::read_shared_text(at.file, out);
  std::string raw;
  if (!velora::file::read_root_settings(at.file, raw)) return false;
  // Read as text, as the caller's own files are: CR LF as LF.
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i)
    if (raw[i] != '\r' || i + 1 >= raw.size() || raw[i + 1] != '\n') out.push_back(raw[i]);
  return true;
}

}  // namespace settings
}  // namespace velora
