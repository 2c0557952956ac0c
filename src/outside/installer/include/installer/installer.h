// The installer stand-in: lays the suite out on a machine root as the real installer would.
// Each install step is one function in a file of its own, run in order by install_all.
#pragma once
#include <string>
#include <vector>

#include "winport/registry.h"

namespace tavi {
namespace installer {

// What the installation is made with; the defaults are the suite's own client.
struct options {
  std::string main_soft_name = "TaviClientAll";
  std::string soft_version = "3.1.0.1";
  std::string soft_name = "TAVI Client";          // UTF-8; written to softinfo.dat in 936
  std::string middleware_name = "TAVI Middleware";  // the same for the middleware's softinfo.dat
  std::string action_switch = "00000000000000000111";  // actions 18, 19 and 20 on
  // The SAF configuration file: device libraries, root CA and CA certificates (DER), revocation
  // list file, time-stamp service and signature text.
  std::vector<std::string> saf_device_libs;
  std::vector<std::string> saf_root_cas;
  std::vector<std::string> saf_cas;
  std::string saf_crl_file_name;
  std::string saf_tsp_endpoint;
  int saf_tsp_timeout = 30;
  std::string saf_signature;
  // The SAF library's simulated time-stamp authority (PEM); empty: one is made at installation.
  std::string saf_tsa_key_pem;
  std::string saf_tsa_cert_pem;
};

// The suite's folders on the machine root (native paths, no trailing '/').
struct layout {
  std::string root;          // the machine root
  std::string install_root;  // Program Files (x86)/TAVI
  std::string product;       // install_root/<MainSoftName>
  std::string middleware;    // install_root/TaviMiddleware
  std::string data;          // ProgramData/TAVI
  std::string common_data;   // ProgramData
  std::string program_files; // Program Files (x86)
};

struct reg_item {
  HKEY hive;
  std::string key;   // path below the hive, '\' separated
  std::string name;  // empty: the key itself (made without a value)
};

// What the steps made, in order.
struct record {
  std::vector<std::string> folders;
  std::vector<std::string> files;
  std::vector<reg_item> registry;
};

class context {
 public:
  context(const options& opt);
  const options& opt() const { return opt_; }
  const layout& paths() const { return paths_; }
  record& made() { return made_; }
  const record& made() const { return made_; }
  // Failures: the first message is kept; helpers return false.
  bool fail(const std::string& message);
  const std::string& error() const { return error_; }

  // Helpers for the steps; each records what it made.
  bool folder(const std::string& path, unsigned mode = 0755);
  bool file(const std::string& path, const std::string& bytes, unsigned mode = 0644);
  // Writes the file only when it does not exist yet (files the programs add to): a regular file of
  // the installing user with one name that grants no more than `mode` is kept, anything else at
  // the name replaced.
  bool keep_file(const std::string& path, const std::string& bytes, unsigned mode = 0644);
  // Copies a built file (see built_lib_dir) into the layout.
  bool copy(const std::string& from, const std::string& to, unsigned mode = 0755);
  bool key(HKEY hive, const std::string& key);
  bool set_string(HKEY hive, const std::string& key, const std::string& name, const std::string& utf8);
  bool set_dword(HKEY hive, const std::string& key, const std::string& name, DWORD value);
  bool set_binary(HKEY hive, const std::string& key, const std::string& name, const std::string& bytes);
  // Sets a value only when it is missing (values Windows itself keeps).
  bool keep_dword(HKEY hive, const std::string& key, const std::string& name, DWORD value);

 private:
  bool set_value(HKEY hive, const std::string& key, const std::string& name, DWORD type, const BYTE* data,
                 DWORD size, bool only_if_missing);
  options opt_;
  layout paths_;
  record made_;
  std::string error_;
};

// One step of the installation.
struct step {
  const char* name;
  bool (*run)(context&);
};

// The steps, in the order install_all runs them.
const std::vector<step>& steps();

// Folder of the built runtime library: the built libraries and provider images sit beside it, the
// built programs in its sibling folder "bin".
std::string built_lib_dir();
std::string built_bin_dir();

// Runs every step on the current machine root (winport::root(); winport::set_root first to
// choose another). True when all succeeded; ctx.error() names the first failure.
bool install_all(context& ctx);

// A readable listing of the folders, files and registry keys and values that were made, read
// back from the file system and the registry.
std::string show(const context& ctx);

// The steps (src/steps/*.cpp).
bool install_folders(context& ctx);
bool install_log_files(context& ctx);
bool install_product_registry(context& ctx);
bool install_neighbour_registry(context& ctx);
bool install_user_registry(context& ctx);
bool install_soft_info(context& ctx);
bool install_system_values(context& ctx);
bool install_device_table(context& ctx);
bool install_crypt_providers(context& ctx);
bool install_saf_config(context& ctx);
bool install_saf_tsa(context& ctx);
bool install_cng_providers(context& ctx);
bool install_user_action(context& ctx);
bool install_device_libraries(context& ctx);
bool install_adapter_service(context& ctx);
bool install_sof_com(context& ctx);
bool install_certmgr_content(context& ctx);
bool install_setup_helpers(context& ctx);
bool install_key_test_tool(context& ctx);
bool install_device_watch(context& ctx);
bool install_update_service(context& ctx);
bool install_deliverables(context& ctx);

// The text of the SAF configuration file the options describe.
std::string saf_config_text(const options& opt);

// Registry paths and names of the product.
extern const char* const kProductKey;  // SOFTWARE\TAVI\trustPLX

}  // namespace installer
}  // namespace tavi
