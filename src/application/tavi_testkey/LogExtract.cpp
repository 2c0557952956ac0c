#include "LogExtract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwchar>
#include <filesystem>
#include <system_error>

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

// The log folder is shared and writable by every user: a link, FIFO, folder or another user's file
// planted there under a "*.log" name is skipped; only regular files are copied.
CopyResult CopyLog(const std::filesystem::path& from, const std::filesystem::path& to) {
  const Fd in{winport::open_shared_file(from.native(), O_RDONLY)};
  if (in.fd < 0) return winport::shared_file_refused(errno) ? CopyResult::Skipped : CopyResult::Failed;
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) return CopyResult::Failed;
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0666)};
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

}  // namespace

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
    if (p.extension() != ".log") continue;
    if (CopyLog(p, destination / p.filename()) == CopyResult::Failed) ok = false;
  }
  // A missing log folder copies nothing, as the shell's copy of an unmatched pattern fails.
  if (ec) ok = false;
  return ok ? ExtractResult::Copied : ExtractResult::CopyFailed;
}
