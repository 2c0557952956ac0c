// Registry texts, folders, the record path and the shared files of tavi_ua.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "ua_internal.h"
#include "upload_link.h"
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

std::wstring acts_file(const std::wstring& common, const wchar_t* name) { return common + L"/Tuaa/acts/" + name; }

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
  // The caller's own file: root's in the machine's folder, another user's below its profile, whose
  // folders are made on the way when the file may be made and they are missing. No link, FIFO or
  // file another user may write is taken.
  const std::string machine = winport::path_from_wide(path.c_str());
  const std::string native = winport::own_place(machine);
  const int flags = (m == update ? O_RDWR | O_APPEND : O_RDONLY) | (create ? O_CREAT : 0);
  fd_ = winport::open_shared_file(native, flags, 0644);
  if (fd_ < 0 && errno == ENOENT && create && native != machine && !winport::make_own_place(machine).empty())
    fd_ = winport::open_shared_file(native, flags, 0644);
  if (fd_ < 0) error_ = errno;
}

shared_file::~shared_file() {
  if (fd_ >= 0) ::close(fd_);
}

bool shared_file::append_bytes(const std::string& bytes) {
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
  return true;
}

namespace {

// The writers' lock of a record file (shared: writers never wait for each other), which a post
// holds alone only while it empties a file it has stored whole. Each write waits for it anew, its
// bound at most: one slow moment of a post leaves no later write of the process without it.
bool writers_turn(int fd) {
  if (ua_upload::lock_byte(fd, F_RDLCK, ua_upload::kWritersByte, 0)) return true;
  if (errno != ETIMEDOUT) return false;
  return ua_upload::lock_byte(fd, F_RDLCK, ua_upload::kWritersByte, ua_upload::kWritersTurnMs);
}

}  // namespace

bool write_record(const std::wstring& path, const std::string& line, const char* caller) {
  // The file is the caller's own: the line is appended whole by one write under the writers' lock,
  // which a post takes alone only to empty the file once all it holds is stored; a post takes out
  // only the lines it stored.
  shared_file records(path, shared_file::update, true);
  if (records.is_open() && !writers_turn(records.fd())) {
    UA_LOG("%s->write record: the record file stays locked %d\n", caller, errno);
    return false;
  }
  if (!records.append_bytes(line)) {
    UA_LOG("%s->write record %d\n", caller, errno);
    return false;
  }
  if (records.is_open()) ua_upload::lock_byte(records.fd(), F_UNLCK, ua_upload::kWritersByte, 0);
  return true;
}

}  // namespace tvua
