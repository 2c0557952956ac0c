// Session registration files as the session table reads them from the shared sessions folder,
// where any user may place a file: the reader takes a header and an environment block of any
// content, and what it keeps comes from the file.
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
}  // namespace winport
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz_support::temp_folder() + "/1";
  fuzz_support::write_file(path, data, size);
  winport::registration r;
  if (!winport::read_registration(path, r)) return 0;
  size_t total = 0;
  for (const std::string& e : r.env) {
    if (e.empty() || e.find('\0') != std::string::npos) std::abort();
    total += e.size() + 1;
  }
  if (r.pid == 0 || total > size || r.owner != ::geteuid()) std::abort();
  return 0;
}
