#include "LogExtract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwchar>
#include <filesystem>
#include <vector>

#include "velora/xshell.h"
#include "winport/fs.h"
#include "winport/handle.h"
#include "winport/process.h"
#include "winport/shared_file.h"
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

namespace {

enum class CopyResult { Copied, Skipped, Failed };

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A link, FIFO, folder or another user's file planted under a "*.log" name where others may write
// is skipped; only regular files are copied. `machine`: the machine's own file, never the user's
// copy of it.
CopyResult CopyLog(const std::string& from, bool machine, const std::string& to) {
  const Fd in{machine ? winport::open_machine_file(from) : winport::open_shared_file(from, O_RDONLY)};
  if (in.fd < 0) return winport::shared_file_refused(errno) ? CopyResult::Skipped : CopyResult::Failed;
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) return CopyResult::Failed;
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const std::string at = winport::open_place(to, flags);
  Fd out{at.empty() ? -1 : ::open(at.c_str(), flags, st.st_mode & 0666)};
  if (out.fd < 0) return CopyResult::Failed;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return CopyResult::Failed;
    if (n == 0) break;
    if (!WriteAll(out.fd, buffer, static_cast<size_t>(n))) return CopyResult::Failed;
  }
  const int fd = out.fd;
  out.fd = -1;
  return ::close(fd) == 0 ? CopyResult::Copied : CopyResult::Failed;
}

// The folder `path` (native) and those on the way to it, through the runtime's folder calls.
bool MakeFolders(const std::string& path) {
  const std::string acp = winport::utf8_to_acp(path);
  xshell_create_dirs(acp.c_str());
  const DWORD attributes = GetFileAttributesA(acp.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

ExtractResult ExtractLogs(const std::string& log_folder, const std::string& target) {
  if (log_folder.empty()) return ExtractResult::NoLogFolder;
  const std::string source = winport::path_from_acp(log_folder.c_str());
  const std::string destination = winport::path_from_acp(target.c_str());
  // The user's own logs go beside the machine's, under the user's name.
  const std::string own_destination = destination + "/user-" + winport::user_name();
  if (!MakeFolders(destination)) return ExtractResult::CopyFailed;
  std::vector<winport::folder_entry> entries;
  // A missing log folder copies nothing, as the shell's copy of an unmatched pattern fails.
  bool ok = winport::list_folder(source, entries);
  bool own_folder = false;
  for (const winport::folder_entry& e : entries) {
    if (std::filesystem::path(e.name).extension() != ".log") continue;
    std::vector<CopyResult> copies;
    if (e.own) {
      if (!own_folder && !(own_folder = MakeFolders(own_destination))) {
        ok = false;
        continue;
      }
      copies.push_back(CopyLog(e.path, false, own_destination + "/" + e.name));
      // The machine's log of the same name (the services' lines), whole, under its own name.
      if (!e.hidden.empty()) copies.push_back(CopyLog(e.hidden, true, destination + "/" + e.name));
    } else {
      copies.push_back(CopyLog(e.path, true, destination + "/" + e.name));
    }
    for (CopyResult c : copies)
      if (c == CopyResult::Failed) ok = false;
  }
  return ok ? ExtractResult::Copied : ExtractResult::CopyFailed;
}
