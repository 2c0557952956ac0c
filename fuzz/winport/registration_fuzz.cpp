// Session registration files as the session table reads them: a header readable by every user
// and the session's environment beside it, which the session's user may write. The input is the
// header up to its blank line, then the environment block; what the reader keeps comes from them.
#include <cstdint>
#include <cstdlib>
#include <string>

// The reader is file-local: the session table's source is built into this fuzzer.
#include "../../src/platform/winport/src/session/session.cpp"  // NOLINT(bugprone-suspicious-include)

// The process table and launches are the runtime library's own; the reader never reaches them.
namespace winport {
std::shared_ptr<proc_record> record_of(HANDLE, DWORD) { return nullptr; }
bool process_owner(pid_t, uid_t&) { return false; }
BOOL create_process_common(const std::wstring*, const std::wstring*, DWORD, LPVOID, const std::wstring*, DWORD, HANDLE,
                           HANDLE, HANDLE, spawn_request&, LPPROCESS_INFORMATION) {
  return FALSE;
}
bool make_user_folders(DWORD, uint32_t, uint32_t) { return false; }
bool make_logon_runtime(uint32_t, uint32_t, const std::string&, std::string&) { return false; }
bool env_block_var(const std::string&, const std::string&, std::string&) { return false; }
std::vector<std::pair<std::string, std::string>> profile_variables(uint32_t) { return {}; }
namespace detail {
bool ensure_object_server() { return true; }
std::string objd_socket_path() { return {}; }
}  // namespace detail
}  // namespace winport
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz_support::temp_folder() + "/1";
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find("\n\n");
  cut = cut == std::string::npos ? size : cut + 2;
  fuzz_support::write_file(path, data, cut);
  fuzz_support::write_file(path + ".env", data + cut, size - cut);
  winport::registration r;
  if (!winport::read_registration(path, r, true)) return 0;
  size_t total = 0;
  for (const std::string& e : r.env) {
    if (e.empty() || e.find('\0') != std::string::npos) std::abort();
    total += e.size() + 1;
  }
  if (r.pid == 0 || !r.has_uid || total > size) std::abort();
  return 0;
}
