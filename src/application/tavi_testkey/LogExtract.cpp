#include "LogExtract.h"

#include <cwchar>
#include <filesystem>
#include <system_error>

#include "winport/fs.h"
#include "winport/handle.h"
#include "winport/process.h"
#include "winport/text.h"

bool IsUpdaterRunning() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  if (Process32FirstW(snapshot, &entry)) {
    while (!found && Process32NextW(snapshot, &entry)) found = std::wcscmp(entry.szExeFile, L"tavi_update.exe") == 0;
  }
  CloseHandle(snapshot);
  return found;
}

ExtractResult ExtractLogs(const std::string& log_folder, const std::string& target) {
  namespace fs = std::filesystem;
  if (log_folder.empty()) return ExtractResult::NoLogFolder;
  const fs::path source(winport::path_from_acp(log_folder.c_str()));
  const fs::path destination(winport::path_from_acp(target.c_str()));
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec || !fs::is_directory(destination, ec)) return ExtractResult::CopyFailed;
  bool ok = true;
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".log" || !it->is_regular_file()) continue;
    std::error_code copy_ec;
    fs::copy_file(p, destination / p.filename(), fs::copy_options::overwrite_existing, copy_ec);
    if (copy_ec) ok = false;
  }
  // A missing log folder copies nothing, as the shell's copy of an unmatched pattern fails.
  if (ec) ok = false;
  return ok ? ExtractResult::Copied : ExtractResult::CopyFailed;
}
