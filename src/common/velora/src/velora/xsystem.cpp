/*
 * Gathers machine and environment facts through the winport layer and Win32 calls. These include
 * adapter MAC and IPv4 lists, OS name and edition, process CPU usage, CPU identification bytes, a
 * process lookup by session, board, disk and WLAN identifiers, and environment variables. Several
 * outputs use a size protocol in which a null buffer or a too-small *size reports the needed size,
 * often with -14. Board and disk values are rendered as wmic-style text by wmic_answer and then
 * parsed back out. CPU usage is measured between consecutive calls using one sample kept in
 * file-scope state.
 */
#include "velora/xsystem.h"

#include <cpuid.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include <winport/environment.h>
#include <winport/module.h>
#include <winport/process.h>
#include <winport/registry.h>
#include <winport/session.h>
#include <winport/sysinfo.h>
#include <winport/text.h>
#include <winport/timing.h>

#include "velora/app_services.h"
#include "velora/xlog.h"
#include "velora/xregistry.h"

namespace {

// The adapters an IPv4 adapter list shows: every adapter but the loopback.
std::vector<winport::adapter_info> listed_adapters() {
  std::vector<winport::adapter_info> out;
  for (auto& a : winport::get_adapters())
    if (a.type != 24) out.push_back(a);
  return out;
}

// Copies a text into a bounded buffer: -14 with the need when it does not fit.
int bounded_copy(const std::string& text, char* buffer, uint32_t* size, size_t offset = 0) {
  if (!size) return -1;
  uint32_t need = static_cast<uint32_t>(offset + text.size() + 1);
  if (!buffer || *size < need) {
    *size = need;
    return -14;
  }
  std::memcpy(buffer + offset, text.c_str(), text.size() + 1);
  *size = need;
  return 0;
}

// The answer wmic would print for one column.
std::string wmic_answer(const char* title, const std::vector<std::string>& values) {
  // Each line ends in two spaces and "\r\r\n", and a blank line closes the block: "SerialNumber"
  // with {"X1"} gives "SerialNumber  \r\r\nX1  \r\r\n\r\r\n".
  std::string out = std::string(title) + "  \r\r\n";
  for (auto& v : values) out += v + "  \r\r\n";
  return out + "\r\r\n";
}

int board_value(const char* title, const std::string& value, char* buffer, uint32_t* size) {
  std::string answer = wmic_answer(title, {value});
  size_t at = answer.find(title);
  if (at == std::string::npos) return -1;
  std::string text;
  // Every CR, LF and space after the title is dropped, including inner spaces, so a value "ASUS
  // Tek" comes out as "ASUSTek".
  for (char c : answer.substr(at + std::strlen(title)))
    if (c != '\r' && c != '\n' && c != ' ') text += c;
  return bounded_copy(text, buffer, size);
}

// time is kernel plus user time in 100 ns FILETIME units; tick is GetTickCount milliseconds.
struct cpu_sample {
  bool taken = false;  // a process that has used no CPU time yet still has a first sample
  ULONGLONG time = 0;
  ULONGLONG tick = 0;
};
// One sample for the whole program, shared by every call whatever process is passed.
cpu_sample g_previous;
DWORD g_processors = 0;

}  // namespace

int GetMacAddressW(uint32_t* size, wchar_t* buffer) {
  if (!size) return -1;
  auto adapters = listed_adapters();
  uint32_t need = 1;
  // Two hex digits per address byte plus a '|' per adapter, plus the terminator: two 6-byte
  // adapters need 1 + 13 + 13 = 27 characters.
  for (auto& a : adapters) need += 2 * static_cast<uint32_t>(a.address.size()) + 1;
  if (!buffer) {
    *size = need;
    return 0;
  }
  // Unlike the other size checks here, a too-small buffer returns -1 and leaves *size unchanged.
  if (*size < need) return -1;
  *size = need;
  std::wstring text;
  for (auto& a : adapters) {
    for (uint8_t b : a.address) {
      wchar_t hex[3];
      std::swprintf(hex, 3, L"%02X", b);
      text += hex;
    }
    text += L'|';
  }
  std::wcscpy(buffer, text.c_str());
  return 0;
}

int GetMacAddressA(uint32_t* size, char* buffer) {
  // A null buffer is a pure size query. The character count is the same in narrow form, since the
  // text is only hex digits and '|'.
  if (!buffer) return GetMacAddressW(size, nullptr);
  if (!size) return -1;
  std::wstring wide(static_cast<size_t>(*size) * 2 + 1, L'\0');
  // The wide scratch buffer is one character larger than wsize, so the terminator written by
  // wcscpy stays inside it.
  uint32_t wsize = *size * 2;
  int r = GetMacAddressW(&wsize, &wide[0]);
  if (r != 0) return r;
  std::string a = winport::wide_to_acp(wide.c_str());
  // The text is appended after whatever buffer already holds, so buffer must be terminated.
  // Afterwards *size is the appended length without the terminator.
  size_t used = std::strlen(buffer);
  if (used + a.size() + 1 > *size) return -1;
  std::memcpy(buffer + used, a.c_str(), a.size() + 1);
  *size = static_cast<uint32_t>(a.size());
  return 0;
}

bool xsys_get_ipv4_addresses(std::vector<xsys_adapter_addr>& out) {
  for (auto& a : winport::get_adapters()) {
    // Only adapters of these types with an assigned IPv4 address are kept; unlike listed_adapters,
    // type 24 is accepted.
    static const UINT accepted[] = {1, 6, 9, 15, 23, 24, 28};
    if (std::find(std::begin(accepted), std::end(accepted), a.type) == std::end(accepted) || a.ipv4 == "0.0.0.0")
      continue;
    xsys_adapter_addr e{};
    // At most 8 address bytes are copied. Shorter addresses keep the zeros from e{}, and the
    // zeroed ip keeps a terminator after strncpy.
    std::memcpy(e.address, a.address.data(), std::min<size_t>(a.address.size(), 8));
    std::strncpy(e.ip, a.ipv4.c_str(), sizeof e.ip - 1);
    out.push_back(e);
  }
  // Entries are appended to out, which is not cleared, and the result is always true.
  return true;
}

int xsys_is_64bit_os() {
  SYSTEM_INFO si{};
  GetNativeSystemInfo(&si);
  return si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                 si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64
             ? 0
             : -1;
}

bool xsys_is_xp() {
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  return GetVersionExW(&v) && v.dwMajorVersion == 5 && v.dwMinorVersion == 1;
}

int xsys_is_wow64_process(HANDLE process) {
  // IsWow64Process is looked up at run time, so a kernel32 without it gives -1 rather than a load
  // failure.
  HMODULE k = GetModuleHandleW(L"kernel32");
  auto fn = k ? reinterpret_cast<BOOL (*)(HANDLE, PBOOL)>(reinterpret_cast<void*>(GetProcAddress(k, "IsWow64Process")))
              : nullptr;
  if (!fn) return -1;
  BOOL wow = FALSE;
  // 0 only when the call succeeds and reports WOW64; a null process means the current one.
  return fn(process ? process : GetCurrentProcess(), &wow) && wow ? 0 : -1;
}

int xsys_get_os_info(xsys_os_info& info) {
  // The install date is optional: any registry exception is swallowed and install_date keeps its
  // previous value.
  try {
    DWORD date = 0;
    velora::registry::query(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"InstallDate",
                            date);
    info.install_date = date;
  } catch (...) {
  }
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&v))) return -1;
  SYSTEM_INFO si{};
  GetNativeSystemInfo(&si);
  if (v.dwPlatformId != VER_PLATFORM_WIN32_NT || v.dwMajorVersion <= 4) {
    XLOG_ERROR("This sample does not support this version of Windows.\r\n");
    return -1;
  }
  bool workstation = v.wProductType == VER_NT_WORKSTATION;
  bool x64 = si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
  bool ia64 = si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64;
  std::string name = "Microsoft ";
  if (v.dwMajorVersion == 10 && v.dwMinorVersion == 0) {
    name += workstation ? "Windows 10" : "Windows Server 2016";
  } else if (v.dwMajorVersion == 6) {
    static const char* const names[4][2] = {{"Windows Vista", "Windows Server 2008"},
                                            {"Windows 7", "Windows Server 2008 R2"},
                                            {"Windows 8", "Windows Server 2012"},
                                            {"Windows 8.1", "Windows Server 2012 R2"}};
    // Minor versions 0 to 3 index the table; a higher minor leaves the name as "Microsoft ".
    if (v.dwMinorVersion < 4) name += names[v.dwMinorVersion][workstation ? 0 : 1];
  }
  if (v.dwMajorVersion == 6 || v.dwMajorVersion == 10) {
    DWORD type = 0;
    // A product type missing from the table leaves info.edition as it was.
    GetProductInfo(v.dwMajorVersion, v.dwMinorVersion, 0, 0, &type);
    static const std::pair<DWORD, const char*> editions[] = {
        {1, "Ultimate Edition"},  {2, "Home Basic Edition"},  {3, "Home Premium Edition"},
        {4, "Enterprise Edition"}, {10, "Enterprise Edition"}, {6, "Business Edition"},
        {7, "Standard Edition"},  {8, "Datacenter Edition"},  {9, "Small Business Server"},
        {11, "Starter Edition"},  {12, "Datacenter Edition (core installation)"},
        {13, "Standard Edition (core installation)"}, {14, "Enterprise Edition (core installation)"},
        {15, "Enterprise Edition for Itanium-based Systems"}, {17, "Web Server Edition"},
        {18, "Cluster Server Edition"}, {25, "Small Business Server Premium Edition"}, {48, "Professional"}};
    for (auto& e : editions)
      if (e.first == type) info.edition = e.second;
  }
  // In the 5.2 family the product name comes from suite flags, and only non-workstation installs
  // get an edition.
  if (v.dwMajorVersion == 5 && v.dwMinorVersion == 2) {
    // There is no "R2" marker on this platform: SM_SERVERR2 reads as 0.
    if (v.wSuiteMask & VER_SUITE_STORAGE_SERVER) name += "Windows Storage Server 2003";
    else if (v.wSuiteMask & VER_SUITE_WH_SERVER) name += "Windows Home Server";
    else if (workstation && x64) name += "Windows XP Professional x64 Edition";
    else name += "Windows Server 2003";
    if (!workstation) {
      if (ia64) {
        if (v.wSuiteMask & VER_SUITE_DATACENTER) info.edition = "Datacenter Edition for Itanium-based Systems";
        else if (v.wSuiteMask & VER_SUITE_ENTERPRISE) info.edition = "Enterprise Edition for Itanium-based Systems";
      } else if (x64) {
        info.edition = (v.wSuiteMask & VER_SUITE_DATACENTER)   ? "Datacenter x64 Edition"
                       : (v.wSuiteMask & VER_SUITE_ENTERPRISE) ? "Enterprise x64 Edition"
                                                                : "Standard x64 Edition";
      } else {
        info.edition = (v.wSuiteMask & VER_SUITE_COMPUTE_SERVER) ? "Compute Cluster Edition"
                       : (v.wSuiteMask & VER_SUITE_DATACENTER)   ? "Datacenter Edition"
                       : (v.wSuiteMask & VER_SUITE_ENTERPRISE)   ? "Enterprise Edition"
                       : (v.wSuiteMask & VER_SUITE_BLADE)        ? "Web Edition"
                                                                 : "Standard Edition";
      }
    }
  } else if (v.dwMajorVersion == 5 && v.dwMinorVersion == 1) {
    name += "Windows XP";
    info.edition = (v.wSuiteMask & VER_SUITE_PERSONAL) ? "Home Edition" : "Professional";
  } else if (v.dwMajorVersion == 5 && v.dwMinorVersion == 0) {
    name += "Windows 2000";
    info.edition = workstation                              ? "Professional"
                   : (v.wSuiteMask & VER_SUITE_DATACENTER) ? "Datacenter Server"
                   : (v.wSuiteMask & VER_SUITE_ENTERPRISE) ? "Advanced Server"
                                                            : "Server";
  }
  info.name = name;
  // The service pack text is converted to the local multibyte code page, and the converted buffer
  // is released with free whether or not it was used.
  if (v.szCSDVersion[0]) {
    local_multibyte mb = ToLocalMultiByte(v.szCSDVersion);
    if (mb.text && mb.length >= 0) info.service_pack.assign(mb.text, static_cast<size_t>(mb.length));
    std::free(mb.text);
  }
  // bits is set only for versions above 5 and only for x64 or x86; other cases leave it unchanged.
  if (v.dwMajorVersion > 5) {
    if (x64) info.bits = "64-bit";
    else if (si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL) info.bits = "32-bit";
  }
  return 0;
}

int xsys_get_process_cpu_usage(HANDLE process, double* usage) {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(process ? process : GetCurrentProcess(), &created, &ended, &kernel, &user)) return -1;
  if (g_processors == 0) {
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    g_processors = si.dwNumberOfProcessors;
  }
  ULONGLONG now = winport::filetime_to_u64(kernel) + winport::filetime_to_u64(user);
  ULONGLONG tick = GetTickCount();
  // The first call only stores a sample. On later calls, 5,000,000 units of CPU time over 1000 ms
  // on 2 processors gives 5e6 * 100 / 10000 / 1000 / 2 = 25 percent.
  if (g_previous.taken && usage) {
    double delta_ms = static_cast<double>(tick) - static_cast<double>(g_previous.tick);
    *usage = static_cast<double>(now - g_previous.time) * 100.0 / 10000.0 / delta_ms / g_processors;
  }
  // The sample is updated even when usage is null, so such a call still moves the baseline.
  g_previous.taken = true;
  g_previous.time = now;
  g_previous.tick = tick;
  return 0;
}

int xsys_get_cpu_id(void* buffer, uint32_t* size) {
  if (!size) return -1;
  if (!buffer) {
    *size = 16;
    return 0;
  }
  if (*size < 16) {
    *size = 16;
    return -14;
  }
  unsigned a = 0, b = 0, c = 0, d = 0;
  uint8_t block[16] = {};
  // Bytes 0-3 hold EDX of leaf 1 and bytes 4-15 the vendor string, which leaf 0 returns in EBX,
  // EDX, ECX order. A leaf that cannot be read leaves its bytes zero.
  if (__get_cpuid(1, &a, &b, &c, &d)) std::memcpy(block, &d, 4);
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    std::memcpy(block + 4, &b, 4);
    std::memcpy(block + 8, &d, 4);
    std::memcpy(block + 12, &c, 4);
  }
  std::memcpy(buffer, block, 16);
  *size = 16;
  return 0;
}

int xsys_find_session_pid_w(const wchar_t* exe, DWORD session, DWORD* pid) {
  if (!exe || !pid) return -1;
  auto fold = [](const wchar_t* s) {
    std::wstring o;
    for (; *s; ++s) o += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(*s)));
    return o;
  };
  // Names are lowercased with towlower on both sides, so the match ignores case.
  std::wstring want = fold(exe);
  HANDLE snap = winport::process_snapshot([&](const std::wstring& name) { return fold(name.c_str()) == want; });
  if (snap == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  int result = -1;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    DWORD s = 0;
    // The first process with the name in the requested session wins; a failed session lookup skips
    // that entry.
    if (fold(e.szExeFile) == want && ProcessIdToSessionId(e.th32ProcessID, &s) && s == session) {
      *pid = e.th32ProcessID;
      result = 0;
      break;
    }
  }
  CloseHandle(snap);
  return result;
}

int xsys_get_board_serial(char* buffer, uint32_t* size) {
  return board_value("SerialNumber", winport::get_machine_identity().board_serial, buffer, size);
}

int xsys_get_board_maker(char* buffer, uint32_t* size) {
  return board_value("Manufacturer", winport::get_machine_identity().board_maker, buffer, size);
}

int xsys_parse_disk_serials(const std::string& answer, std::string& out) {
  size_t at = answer.find("SerialNumber");
  if (at == std::string::npos) return -1;
  std::vector<std::string> lines;
  // 12 skips the "SerialNumber" title itself; CR and LF split the rest into lines, and empty lines
  // are dropped.
  std::string rest = answer.substr(at + 12), line;
  for (char c : rest) {
    if (c == '\r' || c == '\n') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  auto rtrim = [](std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  for (size_t n = 0; n < lines.size(); ++n) {
    // Each line is cut to 127 characters, and its trailing spaces are removed before it is judged.
    std::string l = lines[n].substr(0, 127);
    std::string t = rtrim(l);
    if (t.empty()) continue;
    // A taken line gets a '|' when any line follows it.
    auto take = [&](const std::string& text) { out += text + (n + 1 < lines.size() ? "|" : ""); };
    // A line starting with a letter is taken as the serial itself.
    if (std::isalpha(static_cast<unsigned char>(t[0]))) {
      take(t);
      continue;
    }
    // Other lines are read as hex pairs, so a line of odd length cannot be one.
    if (t.size() % 2) continue;
    std::string bytes;
    bool hex = true;
    for (size_t i = 0; i < t.size() && hex; i += 2) {
      char pair[3] = {t[i], t[i + 1], 0};
      char* end = nullptr;
      long v = std::strtol(pair, &end, 16);
      // A pair is accepted only when strtol consumes both characters; any other pair rejects the
      // whole line.
      hex = end == pair + 2;
      bytes += static_cast<char>(v);
    }
    if (!hex) continue;
    size_t first = bytes.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    bytes = rtrim(bytes.substr(first));
    // Each adjacent byte pair is swapped, stepping over single spaces: hex "31324142" decodes to
    // "12AB" and becomes "21BA".
    for (size_t i = 0; i + 1 < bytes.size();) {
      if (bytes[i] == ' ') {
        ++i;
        continue;
      }
      std::swap(bytes[i], bytes[i + 1]);
      i += 2;
    }
    unsigned char c0 = static_cast<unsigned char>(bytes[0]);
    // A result starting outside printable ASCII is skipped.
    if (c0 < 0x20 || c0 > 0x7E) continue;
    size_t start = bytes.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    take(bytes.substr(start));
  }
  // Once the title is found the result is 0, even when no serial is taken.
  return 0;
}

int xsys_get_disk_serials(char* buffer, uint32_t* size) {
  if (!buffer || !size) return -1;
  std::string text;
  if (xsys_parse_disk_serials(wmic_answer("SerialNumber", winport::get_machine_identity().disk_serials), text) != 0)
    return -1;
  // The serials are appended after the text already in buffer, which must be terminated; need
  // includes that prefix.
  return bounded_copy(text, buffer, size, std::strlen(buffer));
}

int xsys_get_wlan_ssid(char* buffer, uint32_t* size) {
  std::string ssid = winport::get_machine_identity().wlan_ssid;
  if (ssid.empty()) return -1;
  return bounded_copy(ssid.substr(0, 32), buffer, size);
}

// Integrity labels do not exist here; naming an object is enough.
int xsys_set_low_integrity(const char* name) { return name ? 0 : -1; }
int xsys_set_low_integrity_w(const wchar_t* name) { return name ? 0 : -1; }

// An unset or empty variable gives nullptr. buffer gets the value with no size check, so it must
// be large enough.
char* xsys_get_env(const char* name, char* buffer) {
  const std::optional<std::string> v = name ? winport::env_get(name) : std::nullopt;
  if (!v || v->empty() || !buffer) return nullptr;
  std::strcpy(buffer, v->c_str());
  return buffer;
}

wchar_t* xsys_get_env_w(const wchar_t* value, wchar_t* buffer) {
  // No environment lookup happens here: the argument text itself is copied into buffer, and null
  // or empty input gives nullptr.
  if (!value || !*value || !buffer) return nullptr;
  std::wcscpy(buffer, value);
  return buffer;
}

int xsys_get_env_int(const char* name, int base, int32_t* value) {
  const std::optional<std::string> v = name ? winport::env_get(name) : std::nullopt;
  // Returns -26 when the variable is unset or empty. A null value only tests presence, and text
  // strtol cannot parse gives 0.
  if (!v || v->empty()) return -26;
  if (value) *value = static_cast<int32_t>(std::strtol(v->c_str(), nullptr, base));
  return 0;
}

int xsys_get_env_int_w(const wchar_t* name, int base, int32_t* value) {
  // Reads through xsys_get_env_wstring, so the same UTF-8 lookup and empty-means-absent rule
  // apply.
  std::wstring v = xsys_get_env_wstring(name);
  if (v.empty()) return -26;
  if (value) *value = static_cast<int32_t>(std::wcstol(v.c_str(), nullptr, base));
  return 0;
}

std::string xsys_get_env_string(const char* name) {
  return name ? winport::env_get(name).value_or("") : std::string();
}

std::wstring xsys_get_env_wstring(const wchar_t* name) {
  if (!name) return {};
  // The name is converted to UTF-8 for the lookup, and the value is converted back to wide text.
  const std::optional<std::string> v = winport::env_get(winport::wide_to_utf8(name));
  return v ? winport::utf8_to_wide(*v) : std::wstring();
}
