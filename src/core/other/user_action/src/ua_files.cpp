// Registry texts, folders, the record path and the shared files of tavi_ua.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "tavi_user_act.h"
#include "ua_internal.h"
#include "winport/fs.h"
#include "winport/module.h"
#include "winport/registry.h"
#include "winport/shared_file.h"
#include "winport/sysinfo.h"
#include "winport/text.h"

namespace tvua {

void make_log_folder() {
  // The profile is the caller's own (0700): no other user can make or replace a name in it.
  static const bool made = [] {
    const std::string local = winport::special_folder(CSIDL_LOCAL_APPDATA);
    return !local.empty() && winport::make_dirs(local + "Low/TAVI", 0700);
  }();
  (void)made;
}

const wchar_t* const kProductKey = L"SOFTWARE\\TAVI\\trustPLX";
const wchar_t* const kSwitchKey = L"SOFTWARE\\Tuaa";
const wchar_t* const kMiddlewareKey = L"SOFTWARE\\TAVI\\trustPLX\\VersionControl\\TaviMiddleware";

namespace {

struct reg_key {
  HKEY h = nullptr;
  ~reg_key() {
    if (h) RegCloseKey(h);
  }
};

}  // namespace

int reg_text(const wchar_t* subkey, const wchar_t* name, size_t max_chars, std::wstring& out) {
  reg_key k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, KEY_READ, &k.h) != ERROR_SUCCESS) {
    k.h = nullptr;
    return -200;
  }
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(k.h, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return -201;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return -202;
  std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = size;
  if (RegQueryValueExW(k.h, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &got) != ERROR_SUCCESS)
    return -201;
  std::wstring value(text.data());
  if (value.size() > max_chars) return -201;
  out = value;
  return 0;
}

int reg_text_acp(const wchar_t* subkey, const wchar_t* name, size_t max_bytes, std::string& out) {
  std::wstring wide;
  int rc = reg_text(subkey, name, max_bytes, wide);
  if (rc != 0) return rc;
  std::string narrow = winport::wide_to_acp(wide);
  if (narrow.size() > max_bytes) return -201;
  out = narrow;
  return 0;
}

bool common_folder(std::wstring& out) {
  wchar_t folder[MAX_PATH] = {};
  if (!SHGetSpecialFolderPathW(nullptr, folder, CSIDL_COMMON_APPDATA, FALSE)) return false;
  out = folder;
  return true;
}

std::wstring acts_folder(const std::wstring& common) { return common + L"/Tuaa/acts"; }

std::wstring acts_file(const std::wstring& common, const wchar_t* name) { return acts_folder(common) + L"/" + name; }

namespace {

// Asks Internet Explorer whether this process runs in its protected mode; no Internet Explorer
// means no.
bool in_protected_mode() {
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (!GetVersionExW(&version)) {
    UA_LOG("GetActionSavePath->GetVersionEx %u\n", GetLastError());
    return false;
  }
  if (version.dwMajorVersion < 6) return false;
  HMODULE ieframe = LoadLibraryW(L"ieframe.dll");
  if (!ieframe) return false;
  using query_fn = HRESULT (*)(BOOL*);
  auto query = reinterpret_cast<query_fn>(reinterpret_cast<void*>(GetProcAddress(ieframe, "IEIsProtectedModeProcess")));
  BOOL result = FALSE;
  if (query) {
    HRESULT hr = query(&result);
    if (hr < 0) {
      UA_LOG("GetActionSavePath->IEIsProtectedModeProcess %d\n", static_cast<int>(hr));
      result = FALSE;
    }
  }
  FreeLibrary(ieframe);
  return result != FALSE;
}

}  // namespace

bool action_save_path(std::wstring& path, bool& protected_mode) {
  protected_mode = in_protected_mode();
  if (protected_mode) {
    wchar_t folder[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, folder, CSIDL_LOCAL_APPDATA, FALSE)) {
      UA_LOG("GetActionSavePath->SHGetSpecialFolderPathW[CSIDL_LOCAL_APPDATA] %d\n", static_cast<int>(GetLastError()));
      return false;
    }
    std::wstring local = folder;
    size_t at = local.find(L"Local");
    if (at == std::wstring::npos) return false;
    path = local.substr(0, at) + L"LocalLow/TAVI/actions_v2.txt";
    return true;
  }
  std::wstring common;
  if (!common_folder(common)) {
    UA_LOG("GetActionSavePath->SHGetSpecialFolderPathW %d\n", static_cast<int>(GetLastError()));
    return false;
  }
  path = acts_file(common, L"actions_v2.txt");
  return true;
}

shared_file::shared_file(const std::wstring& path, mode m, bool create) {
  std::string native = winport::path_from_wide(path.c_str());
  // Every user adds to these records: no link, FIFO or other user's file is taken, and what is
  // missing is made (O_EXCL) writable by all.
  int flags = (m == update ? O_RDWR | O_APPEND : O_RDONLY) | (create ? O_CREAT : 0);
  fd_ = winport::open_shared_file(native, flags, 0666, winport::shared_file_kind::common);
  if (fd_ < 0) error_ = errno;
}

shared_file::~shared_file() {
  if (fd_ >= 0) ::close(fd_);
}

std::string shared_file::read_head(size_t max) {
  std::string out;
  if (fd_ < 0) return out;
  out.resize(max);
  size_t got = 0;
  while (got < max) {
    ssize_t n = ::pread(fd_, &out[got], max - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

bool shared_file::append_bytes(const std::string& bytes, off_t* at) {
  if (fd_ < 0) {
    errno = error_;
    return false;
  }
  // One write: a second one could land after another process's line.
  ssize_t n;
  do {
    n = ::write(fd_, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  if (static_cast<size_t>(n) != bytes.size()) {
    errno = EIO;
    return false;
  }
  // With O_APPEND the descriptor's offset is the end of what this write added.
  if (at) *at = ::lseek(fd_, 0, SEEK_CUR) - n;
  return true;
}

namespace {

// Set once a caller has waited a whole turn: no caller of the process waits again.
std::atomic<bool> turn_waited_out{false};

// Whether `fd` is still the file named `native`.
bool still_named(int fd, const std::string& native) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::lstat(native.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the mark of a retired record file lies before `at`: a line added there came after the
// post took the file's records.
bool retired_before(int fd, off_t at) {
  const std::string mark(UA_RETIRED_MARK, UA_RETIRED_MARK_SIZE);
  off_t from = 0;
  std::string window;
  char buf[65536];
  while (from < at) {
    ssize_t n = ::pread(fd, buf, static_cast<size_t>(std::min<off_t>(sizeof buf, at - from)), from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    window.append(buf, static_cast<size_t>(n));
    if (window.find(mark) != std::string::npos) return true;
    window.erase(0, window.size() - std::min(window.size(), mark.size() - 1));
    from += n;
  }
  return false;
}

}  // namespace

bool take_turn(int fd, int operation) {
  if (::flock(fd, operation | LOCK_NB) == 0) return true;
  if (turn_waited_out.load()) return false;
  const bool locked = winport::lock_shared_file(fd, operation, winport::kSharedTurnMs);
  if (!locked && errno == ETIMEDOUT) turn_waited_out = true;
  return locked;
}

bool write_record(const std::wstring& path, const std::string& line, const char* caller) {
  const std::string native = winport::path_from_wide(path.c_str());
  // A post never takes a byte it has not read: a line is kept wherever it lands in the file under
  // the record file's name. Root's post moves that file aside under its lock held alone, then marks
  // its end; a line that lands after the mark is written again under the name. Each round needs
  // another post to have moved the file away in between, so few are ever needed.
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    shared_file records(path, shared_file::update, true);
    if (!records.is_open()) {
      // Opened as root's post took it away: it has no name any more, and the name has a new file.
      if (records.error() == EPERM && round + 1 < kRounds) continue;
      UA_LOG("%s->write record %d\n", caller, records.error());
      return false;
    }
    // Writers share the lock, which a post holds alone for a moment; with it, the file stays under
    // the name until the line is in. Held longer, it is another user's, who may empty the file
    // (every user may write it): the line goes in without it, and while the lock is still held
    // after it, the log says it is not confirmed.
    const int fd = records.fd();
    const bool locked = take_turn(fd, LOCK_SH);
    if (locked && !still_named(fd, native)) continue;
    off_t at = -1;
    if (!records.append_bytes(line, &at)) {
      UA_LOG("%s->write record %d\n", caller, errno);
      return false;
    }
    if (locked || still_named(fd, native) || !retired_before(fd, at)) {
      if (!locked && ::flock(fd, LOCK_SH | LOCK_NB) != 0) UA_LOG("%s->record not confirmed %d\n", caller, errno);
      return true;
    }
  }
  UA_LOG("%s->record not confirmed %d\n", caller, EAGAIN);
  return true;
}

}  // namespace tvua
