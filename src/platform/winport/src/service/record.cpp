// Service names, the status records in the runtime folder, configuration reads and removal.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwctype>

#include "../core/names.h"
#include "svc.h"
#include "winport/fs.h"
#include "winport/process.h"
#include "winport/registry.h"
#include "winport/shared_file.h"
#include "winport/text.h"

namespace winport {
namespace svc {
namespace {

// Changing this or kDigestBytes changes every record, lock and socket path built from file_base,
// so files made under the old values are no longer found.
constexpr size_t kMaxEscaped = 60;  // keeps the socket path within sun_path
constexpr size_t kDigestBytes = 16;

// The shared stem of the .st, .lk and .sock paths: the folder, then the folded name escaped.
// Folding first makes names that differ only in case share one record, lock and socket. An
// unusable folder gives an empty stem, which every caller treats as failure.
std::string file_base(const std::wstring& name) {
  std::string d = dir();
  if (d.empty()) return d;
  return d + "/" + detail::escape_object_name(wide_to_utf8(fold(name)), kMaxEscaped, kDigestBytes);
}

// Gives `fallback` unless the value exists, is REG_DWORD and is exactly four bytes; so read_config
// sees a missing Type as SERVICE_WIN32_OWN_PROCESS rather than zero.
DWORD read_dword(HKEY k, const wchar_t* value, DWORD fallback) {
  DWORD v = 0, type = 0, size = sizeof v;
  if (RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof v)
    return fallback;
  return v;
}

// Two queries: the first learns the byte size, the second fills a buffer one WCHAR longer, so a
// value stored without a terminator still ends in a nul. A failure on either query, or a type that
// is not a string, gives an empty string.
std::wstring read_string(HKEY k, const wchar_t* value) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(k, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return {};
  std::wstring s(size / sizeof(WCHAR) + 1, L'\0');
  size = static_cast<DWORD>(s.size() * sizeof(WCHAR));
  if (RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<BYTE*>(&s[0]), &size) != ERROR_SUCCESS) return {};
  // Cuts at the first nul within the returned bytes, so stored trailing nuls are dropped.
  s.resize(wcsnlen(s.c_str(), size / sizeof(WCHAR)));
  return s;
}

}  // namespace

// The length counts wchar_t units. A nul or either slash is refused because the name becomes part
// of a registry subkey path and, folded and escaped, of file names.
bool valid_name(const std::wstring& name) {
  if (name.empty() || name.size() > 256) return false;
  for (wchar_t c : name)
    if (c == L'/' || c == L'\\' || c == 0) return false;
  return true;
}

std::wstring fold(const std::wstring& name) {
  // The locale is made once for the process. If newlocale fails, std::towupper under the current
  // global locale is used instead, so the folding then depends on setlocale.
  static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::wstring out(name);
  for (auto& c : out) c = loc ? static_cast<wchar_t>(::towupper_l(static_cast<wint_t>(c), loc)) : std::towupper(c);
  return out;
}

// Only root or this user may have made it, and nobody else may write in it.
std::string dir() { return runtime_subdir(runtime_dir(), "svc", runtime_share::readable); }

// The ".st" suffix must match the one Locked(const std::string&) appends, or the lock and the
// record would name different files.
std::string record_path(const std::wstring& name) {
  std::string b = file_base(name);
  return b.empty() ? b : b + ".st";
}
std::string socket_path(const std::wstring& name) {
  std::string b = file_base(name);
  return b.empty() ? b : b + ".sock";
}

// ---- record --------------------------------------------------------------------------------------

namespace {

// O_NOFOLLOW and the S_ISREG check refuse links and non-files; O_NONBLOCK keeps open from waiting
// on a FIFO. At most sizeof(Record) bytes are read from offset 0, and any failed step gives a zero
// Record, which effective() reports as stopped.
Record read_record_at(const std::string& path) {
  Record r;
  char buf[sizeof r];
  int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return r;
  struct stat st;
  ssize_t n = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::pread(fd, buf, sizeof buf, 0) : -1;
  ::close(fd);
  // A fresh Record is returned, so nothing decode_record wrote into r before refusing the bytes is
  // passed on.
  if (n < 0 || !decode_record(buf, static_cast<size_t>(n), r)) return Record{};
  return r;
}

}  // namespace

Record read_record(const std::wstring& name) { return read_record_at(record_path(name)); }

namespace {

// A record's new file as a writer names it beside the record (".<record>.<12 hex digits>.new"):
// the record's file name, or empty when `file` is none.
std::string record_of_new_file(const std::string& file) {
  // Worked example: for ".x.st.0123456789ab.new" (22 chars), the record is substr(1, 22 - 1 - 17)
  // = "x.st", file[5] is '.', and chars 6..17 are the 12 hex digits.
  constexpr size_t kTail = 1 + 12 + 4;  // ".<hex>.new"
  // The size must be at least 22, which leaves room for a record name of at least 4 characters,
  // the shortest that can end in ".st".
  if (file.size() <= 1 + 3 + kTail || file[0] != '.' || file.compare(file.size() - 4, 4, ".new") != 0) return {};
  const std::string record = file.substr(1, file.size() - 1 - kTail);
  if (record.size() < 4 || record.compare(record.size() - 3, 3, ".st") != 0 || file[1 + record.size()] != '.')
    return {};
  // Only the 12 characters between the record's trailing '.' and ".new" are checked.
  for (size_t i = 2 + record.size(); i < file.size() - 4; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(file[i]))) return {};
  return record;
}

// Removes from the records' folder `dir` the new files that writers left when they stopped before
// renaming one into place.
void remove_new_files(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string of = record_of_new_file(e->d_name);
    if (of.empty()) continue;
    // Under that record's lock: no writer is between a new file and its rename.
    Locked l(dir + "/" + of.substr(0, of.size() - 3));
    // unlinkat on the open folder's descriptor removes the entry from the same folder that readdir
    // is listing. If the lock cannot be taken, the file is left.
    if (l.ok()) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

void remove_records_new_files() {
  const std::string d = dir();
  if (!d.empty()) remove_new_files(d);
}

Locked::Locked(const std::wstring& name) : Locked(file_base(name)) {}

Locked::Locked(const std::string& base) {
  if (base.empty()) {
    // fd_ stays -1, so ok() is false and write() and remove() do nothing.
    SetLastError(ERROR_ACCESS_DENIED);
    return;
  }
  record_ = base + ".st";
  // Only the folder's owner makes names in it; a file that is not its own is not used.
  const std::string lock = base + ".lk";
  // O_NONBLOCK keeps open from waiting on a FIFO; 0600 applies only when the file is created here.
  fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat st;
  // A lock file owned by another user is closed again, so it is never used.
  if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return;
  }
  // flock blocks until the lock is free; a wait cut short by a signal is retried.
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

Locked::~Locked() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

Record Locked::read() { return read_record_at(record_); }

bool Locked::write(const Record& in) {
  // What an earlier writer of this record left when it stopped part way goes in the writers' turn.
  if (fd_ < 0) return false;
  // 0644 lets other users read the record without the lock. errno from the failed replacement
  // becomes the last error.
  if (!replace_shared_file(record_, encode_record(in), 0644)) {
    set_last_error_from_errno(errno);
    return false;
  }
  return true;
}

void Locked::remove() {
  // Only while the lock is held; unlink errors are ignored and the .lk file stays.
  if (fd_ >= 0) ::unlink(record_.c_str());
}

// Compared against Record::proc_start by effective(), so a pid that was reused by a later process
// reads as a dead service.
uint64_t process_start_time(pid_t pid) {
  if (pid <= 0) return 0;
  const std::optional<proc_stat> st = read_proc_stat(static_cast<uint32_t>(pid));
  if (!st || st->ended()) return 0;
  // A live process whose start field reads 0 is reported as 1, since 0 means not running.
  return st->start ? st->start : 1;
}

// Wall clock, so setting the system time moves the start-timeout check in effective().
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

SERVICE_STATUS_PROCESS effective(const Record& r, bool* timed_out) {
  if (timed_out) *timed_out = false;
  SERVICE_STATUS_PROCESS s = r.status;
  // Clears the listed fields but leaves dwServiceType and the rest of the stored status as they
  // are.
  auto stopped = [&](DWORD code) {
    s.dwCurrentState = SERVICE_STOPPED;
    s.dwControlsAccepted = 0;
    s.dwWin32ExitCode = code;
    s.dwServiceSpecificExitCode = 0;
    s.dwCheckPoint = 0;
    s.dwWaitHint = 0;
    s.dwProcessId = 0;
    s.dwServiceFlags = 0;
  };
  // Here dwServiceType is zeroed as well, which lets query() put in the caller's default type.
  if (r.magic != kMagic || s.dwCurrentState == 0) {
    s = SERVICE_STATUS_PROCESS{};
    stopped(0);
    return s;
  }
  // A stored STOPPED keeps its exit codes; only the pid is dropped.
  if (s.dwCurrentState == SERVICE_STOPPED) {
    s.dwProcessId = 0;
    return s;
  }
  if (process_start_time(static_cast<pid_t>(s.dwProcessId)) != r.proc_start) {
    stopped(ERROR_PROCESS_ABORTED);
  } else if (!r.connected && r.started_ms < now_ms() - kStartTimeoutMs) {  // any start time, no overflow
    if (timed_out) *timed_out = true;
    stopped(ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  return s;
}

bool dispatcher_may_connect(const Record& r, pid_t pid) {
  bool timed_out = false;
  SERVICE_STATUS_PROCESS s = effective(r, &timed_out);
  // A dispatcher can connect only once (connected is then set), only from the recorded pid, and
  // only while the start is pending.
  return !timed_out && !r.connected && s.dwCurrentState == SERVICE_START_PENDING &&
         s.dwProcessId == static_cast<DWORD>(pid);
}

SERVICE_STATUS_PROCESS query(const std::wstring& name, DWORD default_type) {
  SERVICE_STATUS_PROCESS s = effective(read_record(name));
  if (!s.dwServiceType) s.dwServiceType = default_type;
  return s;
}

// ---- configuration ------------------------------------------------------------------------------

DWORD read_config(const std::wstring& name, Config& out) {
  HKEY k = nullptr;
  std::wstring path = std::wstring(kServicesKey) + L"\\" + name;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k);
  // Both not-found codes mean the service does not exist; any other open error is returned as the
  // registry gave it.
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  // A missing or mistyped value takes the default given here instead of failing the read.
  out.type = read_dword(k, L"Type", SERVICE_WIN32_OWN_PROCESS);
  out.start = read_dword(k, L"Start", SERVICE_DEMAND_START);
  out.error_control = read_dword(k, L"ErrorControl", SERVICE_ERROR_NORMAL);
  out.image_path = read_string(k, L"ImagePath");
  out.delete_flag = read_dword(k, L"DeleteFlag", 0) != 0;
  RegCloseKey(k);
  return ERROR_SUCCESS;
}

DWORD remove_key(const std::wstring& name) {
  HKEY services = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, &services);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  // A subkey that is already gone counts as success, so deleting twice does no harm.
  rc = RegDeleteTreeW(services, name.c_str());
  RegCloseKey(services);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return static_cast<DWORD>(rc);
  return ERROR_SUCCESS;
}

bool reap_if_marked(const std::wstring& name) {
  Config c;
  if (read_config(name, c) != ERROR_SUCCESS || !c.delete_flag) return false;
  // The lock is held from the status check through the removal, so no writer can change the record
  // in between.
  Locked l(name);
  if (effective(l.read()).dwCurrentState != SERVICE_STOPPED) return false;
  // A process that may not write HKLM leaves the key to the next one that may; the service counts
  // as gone all the same.
  if (remove_key(name) == ERROR_SUCCESS) {
    l.remove();
    std::string sock = socket_path(name);
    // The socket path is rebuilt from the name; an unusable folder gives an empty path and nothing
    // is unlinked.
    if (!sock.empty()) ::unlink(sock.c_str());
  }
  return true;
}

// Example: a "b c" \"d gives a, b c and "d. A pair of quotes alone still makes an empty word, and
// a backslash not followed by a quote stays as it is.
std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
      cur += '"';
      in_word = true;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (in_word) out.push_back(cur);
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(cur);
  return out;
}

}  // namespace svc
}  // namespace winport
