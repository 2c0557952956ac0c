// Windows identity from the machine root's registry; machine facts from Linux.
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>

#include "winport/fs.h"
#include "winport/registry.h"
#include "winport/sysinfo.h"
#include "winport/text.h"

namespace winport {
namespace {

// Registry paths read under HKEY_LOCAL_MACHINE. The last one holds per-machine overrides that
// get_machine_identity checks before falling back to Linux sysfs files.
const wchar_t* const kCurrentVersion = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const wchar_t* const kProductOptions = L"SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
const wchar_t* const kEnvironment = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
const wchar_t* const kMachine = L"SOFTWARE\\winport\\Machine";

// Reads one REG_DWORD value. It returns false, leaving out untouched, if the key won't open, the
// value is missing or the type differs, so callers preload out with their default.
bool reg_dword(const wchar_t* key, const wchar_t* name, DWORD& out) {
  HKEY k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  DWORD type = 0, v = 0, size = sizeof v;
  // The buffer is a fixed four bytes, so a stored value larger than that fails the query instead
  // of being cut down.
  LONG r = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size);
  RegCloseKey(k);
  if (r != ERROR_SUCCESS || type != REG_DWORD) return false;
  out = v;
  return true;
}

// Reads a string value in two passes: the first query learns the type and byte size, the second
// fills a buffer of that size. On any failure out is left unchanged.
bool reg_text(const wchar_t* key, const wchar_t* name, std::wstring& out) {
  HKEY k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  LONG r = RegQueryValueExW(k, name, nullptr, &type, nullptr, &size);
  if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_MULTI_SZ && type != REG_EXPAND_SZ)) {
    RegCloseKey(k);
    return false;
  }
  // One unit beyond the reported size keeps the buffer NUL-terminated even when the stored data
  // has no trailing NUL.
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  r = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<LPBYTE>(&buf[0]), &size);
  RegCloseKey(k);
  if (r != ERROR_SUCCESS) return false;
  // Trims to the units the second query actually wrote.
  buf.resize(size / sizeof(wchar_t));
  // REG_MULTI_SZ keeps its embedded and trailing NULs so DiskSerials can be split at each NUL
  // later; other string types lose every trailing NUL.
  if (type != REG_MULTI_SZ)
    while (!buf.empty() && buf.back() == 0) buf.pop_back();
  out = buf;
  return true;
}

// Values reported when the registry lacks them; each field keeps its initializer unless identity()
// reads a replacement.
struct windows_identity {
  DWORD major = 10, minor = 0, build = 19045;
  std::wstring csd;
  WORD sp_major = 0, sp_minor = 0;
  BYTE product_type = VER_NT_WORKSTATION;
  WORD suite = VER_SUITE_SINGLEUSERTS;
  std::wstring edition = L"Professional";
};

// Each registry read is independent, and a failed read keeps that field's default. A partly filled
// registry therefore yields a mix of read and default fields.
windows_identity identity() {
  windows_identity id;
  reg_dword(kCurrentVersion, L"CurrentMajorVersionNumber", id.major);
  reg_dword(kCurrentVersion, L"CurrentMinorVersionNumber", id.minor);
  std::wstring text;
  // The build number is stored as text and parsed as decimal; a non-numeric string gives 0.
  if (reg_text(kCurrentVersion, L"CurrentBuildNumber", text)) id.build = static_cast<DWORD>(std::wcstoul(text.c_str(), nullptr, 10));
  if (reg_text(kCurrentVersion, L"CSDVersion", text)) {
    id.csd = text;
    // The service pack number follows the 13-character prefix, so "Service Pack 2" gives 2.
    // sp_minor is never read and stays 0.
    size_t p = text.find(L"Service Pack ");
    if (p != std::wstring::npos) id.sp_major = static_cast<WORD>(std::wcstoul(text.c_str() + p + 13, nullptr, 10));
  }
  reg_text(kCurrentVersion, L"EditionID", id.edition);
  // Any ProductType besides these two keeps the workstation default.
  if (reg_text(kProductOptions, L"ProductType", text)) {
    if (text == L"ServerNT") id.product_type = VER_NT_SERVER;
    else if (text == L"LanmanNT") id.product_type = VER_NT_DOMAIN_CONTROLLER;
  }
  // The order matters here. The single-user suite bit is cleared for non-workstation types before
  // edition bits are ORed in, so a server with a "Datacenter" edition ends with only
  // VER_SUITE_DATACENTER.
  if (id.product_type != VER_NT_WORKSTATION) id.suite = 0;
  if (id.edition.find(L"Enterprise") != std::wstring::npos) id.suite |= VER_SUITE_ENTERPRISE;
  if (id.edition.find(L"Datacenter") != std::wstring::npos) id.suite |= VER_SUITE_DATACENTER;
  if (id.edition == L"Home" || id.edition == L"HomeBasic" || id.edition == L"HomePremium") id.suite |= VER_SUITE_PERSONAL;
  return id;
}

// A missing value reports AMD64, while a present but unrecognised value reports UNKNOWN.
WORD architecture() {
  std::wstring arch;
  if (!reg_text(kEnvironment, L"PROCESSOR_ARCHITECTURE", arch)) return PROCESSOR_ARCHITECTURE_AMD64;
  if (arch == L"x86") return PROCESSOR_ARCHITECTURE_INTEL;
  if (arch == L"IA64") return PROCESSOR_ARCHITECTURE_IA64;
  if (arch == L"AMD64") return PROCESSOR_ARCHITECTURE_AMD64;
  return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

// Returns an empty string when the file can't be opened. getline already drops the newline;
// trailing spaces and CRs are stripped here.
std::string first_line(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Shared by the wide and narrow version calls. Info's szCSDVersion must hold at least 128
// elements, because up to 127 characters plus a terminator are written.
template <class Info, class Ch>
void fill_version(Info* info, const windows_identity& id, const std::basic_string<Ch>& csd, bool extended) {
  info->dwMajorVersion = id.major;
  info->dwMinorVersion = id.minor;
  info->dwBuildNumber = id.build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  // A 200-character CSD string copies 127 characters, then writes the NUL at index 127.
  size_t n = std::min<size_t>(csd.size(), 127);
  std::copy(csd.begin(), csd.begin() + static_cast<std::ptrdiff_t>(n), info->szCSDVersion);
  info->szCSDVersion[n] = 0;
  (void)extended;
}

}  // namespace

// Each field comes from an override under kMachine first, else from a sysfs file. WlanSsid has no
// fallback and stays default-constructed when the override is absent.
machine_identity get_machine_identity() {
  machine_identity m;
  std::wstring v;
  if (reg_text(kMachine, L"BoardSerial", v)) m.board_serial = wide_to_utf8(v);
  else m.board_serial = first_line("/sys/class/dmi/id/board_serial");
  if (reg_text(kMachine, L"BoardMaker", v)) m.board_maker = wide_to_utf8(v);
  else m.board_maker = first_line("/sys/class/dmi/id/board_vendor");
  // DiskSerials is split at every NUL and empty pieces are dropped, so "A\0B\0\0" gives {"A","B"}.
  if (reg_text(kMachine, L"DiskSerials", v)) {
    size_t i = 0;
    while (i < v.size()) {
      size_t j = v.find(L'\0', i);
      if (j == std::wstring::npos) j = v.size();
      if (j > i) m.disk_serials.push_back(wide_to_utf8(v.substr(i, j - i)));
      i = j + 1;
    }
  } else if (DIR* d = ::opendir("/sys/block")) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name[0] == '.' || name.compare(0, 4, "loop") == 0 || name.compare(0, 3, "ram") == 0) continue;
      std::string s = first_line("/sys/block/" + name + "/device/serial");
      if (!s.empty()) m.disk_serials.push_back(s);
    }
    ::closedir(d);
  }
  if (reg_text(kMachine, L"WlanSsid", v)) m.wlan_ssid = wide_to_utf8(v);
  return m;
}

// getifaddrs gives several entries per interface (link, IPv4, IPv6). index maps each name to its
// slot in out, so they all update one record. A getifaddrs failure returns an empty list.
std::vector<adapter_info> get_adapters() {
  std::vector<adapter_info> out;
  std::map<std::string, size_t> index;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // The returned reference points into out and may be invalidated by the next push_back. Each loop
  // iteration therefore fetches it afresh and uses it only within that iteration.
  auto entry = [&](const std::string& name) -> adapter_info& {
    auto it = index.find(name);
    if (it != index.end()) return out[it->second];
    index[name] = out.size();
    adapter_info a;
    a.name = name;
    a.ipv4 = "0.0.0.0";
    a.type = 6;
    out.push_back(a);
    return out.back();
  };
  for (auto* p = list; p; p = p->ifa_next) {
    if (!p->ifa_name) continue;
    adapter_info& a = entry(p->ifa_name);
    // The type is re-checked on every entry for the interface. The loopback flag wins over a
    // wireless directory in sysfs.
    if (p->ifa_flags & IFF_LOOPBACK) a.type = 24;
    else if (::access(("/sys/class/net/" + a.name + "/wireless").c_str(), F_OK) == 0) a.type = 71;
    // The record was already created above, so an interface with no address entries still appears,
    // holding its defaults.
    if (!p->ifa_addr) continue;
    // AF_PACKET entries carry the hardware address. An all-zero one leaves address empty.
    if (p->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<sockaddr_ll*>(p->ifa_addr);
      bool zero = true;
      for (int i = 0; i < ll->sll_halen; ++i) zero = zero && ll->sll_addr[i] == 0;
      if (!zero) a.address.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    } else if (p->ifa_addr->sa_family == AF_INET && a.ipv4 == "0.0.0.0") {
      char buf[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, buf, sizeof buf);
      a.ipv4 = buf;
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace winport

using namespace winport;

// Only the plain and extended structure sizes are accepted; null or any other size fails with
// ERROR_INSUFFICIENT_BUFFER. The extended fields are written only when the caller sized for them.
extern "C" BOOL GetVersionExW(LPOSVERSIONINFOW info) {
  if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  windows_identity id = identity();
  fill_version(info, id, id.csd, false);
  if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
    auto* ex = reinterpret_cast<LPOSVERSIONINFOEXW>(info);
    ex->wServicePackMajor = id.sp_major;
    ex->wServicePackMinor = id.sp_minor;
    ex->wSuiteMask = id.suite;
    ex->wProductType = id.product_type;
    ex->wReserved = 0;
  }
  return TRUE;
}

// Same as the wide variant, except the CSD string is converted to the ANSI code page first, so the
// 127 limit counts bytes.
extern "C" BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) &&
                info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA))) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  windows_identity id = identity();
  fill_version(info, id, wide_to_acp(id.csd), false);
  if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA)) {
    auto* ex = reinterpret_cast<LPOSVERSIONINFOEXA>(info);
    ex->wServicePackMajor = id.sp_major;
    ex->wServicePackMinor = id.sp_minor;
    ex->wSuiteMask = id.suite;
    ex->wProductType = id.product_type;
    ex->wReserved = 0;
  }
  return TRUE;
}

// Only the major version is checked; the other version arguments are ignored. Below 6 it fails
// with PRODUCT_UNDEFINED. Otherwise the EditionID is matched exactly against the table, and an
// unlisted edition gives PRODUCT_UNDEFINED but still returns TRUE.
extern "C" BOOL GetProductInfo(DWORD major, DWORD, DWORD, DWORD, PDWORD type) {
  if (!type) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (major < 6) {
    *type = PRODUCT_UNDEFINED;
    return FALSE;
  }
  static const std::pair<const wchar_t*, DWORD> editions[] = {
      {L"Ultimate", PRODUCT_ULTIMATE},       {L"HomeBasic", PRODUCT_HOME_BASIC},
      {L"HomePremium", PRODUCT_HOME_PREMIUM}, {L"Enterprise", PRODUCT_ENTERPRISE},
      {L"Business", PRODUCT_BUSINESS},       {L"ServerStandard", PRODUCT_STANDARD_SERVER},
      {L"ServerDatacenter", PRODUCT_DATACENTER_SERVER}, {L"ServerEnterprise", PRODUCT_ENTERPRISE_SERVER},
      {L"Starter", PRODUCT_STARTER},         {L"ServerWeb", PRODUCT_WEB_SERVER},
      {L"Professional", PRODUCT_PROFESSIONAL},
  };
  std::wstring edition = identity().edition;
  *type = PRODUCT_UNDEFINED;
  for (auto& e : editions)
    if (edition == e.first) *type = e.second;
  return TRUE;
}

extern "C" void GetNativeSystemInfo(LPSYSTEM_INFO info) {
  if (!info) return;
  // Zeroing first leaves every field not set below at 0.
  std::memset(info, 0, sizeof *info);
  info->wProcessorArchitecture = architecture();
  info->dwPageSize = static_cast<DWORD>(::sysconf(_SC_PAGESIZE));
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(0x10000));
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(0x7FFFFFFEFFFFull));
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // A sysconf failure (-1) or 0 is reported as one processor.
  info->dwNumberOfProcessors = n > 0 ? static_cast<DWORD>(n) : 1;
  // One bit per processor, so 4 gives 0xF. At 64 or more, every bit is set instead of shifting.
  info->dwActiveProcessorMask = info->dwNumberOfProcessors >= 64 ? ~DWORD_PTR(0)
                                                                   : ((DWORD_PTR(1) << info->dwNumberOfProcessors) - 1);
  info->dwProcessorType = info->wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL ? 586 : 8664;
  info->dwAllocationGranularity = 65536;
  info->wProcessorLevel = 6;
}

// Returns the same data as the native call.
extern "C" void GetSystemInfo(LPSYSTEM_INFO info) { GetNativeSystemInfo(info); }

// Reports not-WOW64 for any handle, which is never examined.
extern "C" BOOL IsWow64Process(HANDLE, PBOOL wow64) {
  if (!wow64) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *wow64 = FALSE;
  return TRUE;
}

extern "C" BOOL Wow64DisableWow64FsRedirection(PVOID* old_value) {
  // Redirection is a no-op. The saved value is a fixed non-null 1, which the revert call ignores.
  if (old_value) *old_value = reinterpret_cast<PVOID>(static_cast<uintptr_t>(1));
  return TRUE;
}

extern "C" BOOL Wow64RevertWow64FsRedirection(PVOID) { return TRUE; }

namespace {
// A null size fails outright. A null or short buffer gets the needed count including the NUL and
// fails. size_counts_nul picks the error code and the success count: "BOB" into 10 units writes 4
// units and reports 4 when true, 3 when false.
template <class Ch>
BOOL name_out(const std::basic_string<Ch>& s, Ch* buf, LPDWORD size, bool size_counts_nul) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD need = static_cast<DWORD>(s.size()) + 1;
  if (!buf || *size < need) {
    *size = need;
    SetLastError(size_counts_nul ? ERROR_INSUFFICIENT_BUFFER : ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::copy(s.begin(), s.end(), buf);
  buf[s.size()] = 0;
  *size = size_counts_nul ? need : need - 1;
  return TRUE;
}
// buf is zero-initialised and gethostname may write only 255 bytes, so it stays terminated. The
// name is cut at the first dot, upper-cased byte by byte and cut to MAX_COMPUTERNAME_LENGTH:
// "build01.lan" becomes "BUILD01".
std::string host_name() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  std::string h = buf;
  h = h.substr(0, h.find('.'));
  for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h.substr(0, MAX_COMPUTERNAME_LENGTH);
}
}  // namespace

// User-name calls count the NUL in the returned size; the computer-name calls below do not.
extern "C" BOOL GetUserNameA(LPSTR buf, LPDWORD size) { return name_out(utf8_to_acp(user_name()), buf, size, true); }
extern "C" BOOL GetUserNameW(LPWSTR buf, LPDWORD size) { return name_out(utf8_to_wide(user_name()), buf, size, true); }
extern "C" BOOL GetComputerNameA(LPSTR buf, LPDWORD size) { return name_out(host_name(), buf, size, false); }
extern "C" BOOL GetComputerNameW(LPWSTR buf, LPDWORD size) {
  return name_out(utf8_to_wide(host_name()), buf, size, false);
}
