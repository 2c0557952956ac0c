// LoadLibrary over dlopen with the module-name rule; system libraries map to winport itself.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "winport/environment.h"
#include "winport/module.h"
#include "winport/text.h"

namespace winport {
namespace {

// Only handles counted here, or the system module, are accepted by GetProcAddress and FreeLibrary.
struct module_table {
  std::mutex lock;
  std::map<HMODULE, int> refs;  // modules opened with dlopen, by handle
};
module_table& table() {
  // Allocated once and never destroyed, so calls made while static objects are torn down still
  // find it.
  static auto* t = new module_table;
  return *t;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string program_path() {
  char buf[PATH_MAX];
  // readlink writes no terminator; its returned length bounds the string, and a failure gives an
  // empty path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The image's file with its links resolved.
std::string module_path_at(const void* addr) {
  std::string path = image_path_of(addr);
  if (path.empty()) return path;
  char real[PATH_MAX];
  // If the links cannot be resolved, the program's path is returned rather than the unresolved
  // one.
  return ::realpath(path.c_str(), real) ? std::string(real) : program_path();
}

// The base address of libwinport.so stands for every system module.
HMODULE system_module() {
  // dladdr on a function of this library gives its load base, which serves as the one handle for
  // every system name.
  Dl_info info{};
  ::dladdr(reinterpret_cast<const void*>(&GetProcAddress), &info);
  return static_cast<HMODULE>(info.dli_fbase);
}

void* winport_handle() {
  static void* h = [] {
    Dl_info info{};
    ::dladdr(reinterpret_cast<const void*>(&GetProcAddress), &info);
    // RTLD_NOLOAD only finds the library already loaded, giving a dlsym handle; it is computed
    // once.
    return ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  }();
  return h;
}

bool is_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "X.dll" and "X" -> "libX.so"; names with ".so" stay as they are.
std::string library_file_name(const std::string& base) {
  // The lowered copy is only tested, and the result keeps the caller's case: "Foo.DLL" gives
  // "libFoo.so", "bar.so.1" stays, "bar" gives "libbar.so".
  std::string l = lower(base);
  if (l.size() > 4 && l.compare(l.size() - 4, 4, ".dll") == 0) return "lib" + base.substr(0, base.size() - 4) + ".so";
  if (l.find(".so") != std::string::npos) return base;
  return "lib" + base + ".so";
}

HMODULE open_library(const std::string& name, const void* caller) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // System names never reach dlopen or the table.
  if (is_system_module(name)) return system_module();
  std::string path = find_library(name, caller);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    SetLastError(193);
    return nullptr;
  }
  auto& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  // Each successful LoadLibrary adds one count, matching the one reference dlopen took, so each
  // FreeLibrary drops exactly one.
  ++t.refs[static_cast<HMODULE>(h)];
  return static_cast<HMODULE>(h);
}

std::string path_of_module(HMODULE m) {
  // A null module stands for the program itself.
  if (!m) return program_path();
  {
    auto& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    if (t.refs.count(m)) {
      struct link_map* lm = nullptr;
      // For a LoadLibrary handle the link map gives the file dlopen loaded; any other value is
      // treated as an address inside some image, as with a base address.
      if (::dlinfo(m, RTLD_DI_LINKMAP, &lm) == 0 && lm && lm->l_name) return lm->l_name;
    }
  }
  return module_path_at(m);
}

template <class Ch>
DWORD copy_module_path(const std::basic_string<Ch>& s, Ch* buf, DWORD size) {
  // A truncated copy still ends in 0 and returns `size`: for a 10-character path and size 4, three
  // characters are copied.
  if (!buf || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (s.size() >= size) {
    std::copy(s.begin(), s.begin() + (size - 1), buf);
    buf[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(s.begin(), s.end(), buf);
  buf[s.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(s.size());
}

HMODULE handle_for(const std::string& name, const void* caller) {
  if (is_system_module(name)) return system_module();
  std::string path = find_library(name, caller);
  void* h = path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  ::dlclose(h);  // NOLOAD took a reference
  return static_cast<HMODULE>(h);
}

}  // namespace

bool is_system_module(const std::string& name) {
  static const char* const names[] = {"kernel32", "kernelbase", "ntdll",   "user32",   "advapi32", "shell32",
                                      "shlwapi",  "wtsapi32",   "psapi",   "userenv",  "version",  "iphlpapi",
                                      "ws2_32",   "winhttp",    "crypt32", "setupapi", "hid",      "wlanapi",
                                      "winmm",    "ole32",      "oleaut32", "rpcrt4",  "bcrypt",   "ncrypt",
                                      "secur32"};
  // The name is cut to its last path component, lowered, and one ".dll" is dropped, so
  // "dir/KERNEL32.DLL" matches "kernel32"; with no slash, npos + 1 is 0 and the whole name is
  // kept.
  std::string l = lower(name.substr(name.rfind('/') + 1));
  if (l.size() > 4 && l.compare(l.size() - 4, 4, ".dll") == 0) l.resize(l.size() - 4);
  return std::find_if(std::begin(names), std::end(names), [&](const char* n) { return l == n; }) != std::end(names);
}

std::string image_path_of(const void* addr) {
  Dl_info info{};
  if (!addr || !::dladdr(addr, &info) || !info.dli_fname) return {};
  // dladdr reports an empty file name for the main program, so the program path is used.
  if (info.dli_fname[0] == 0) return program_path();
  return info.dli_fname;
}

std::string image_folder_of(const void* addr) {
  std::string folder = folder_of(image_path_of(addr));
  return folder.empty() ? "." : folder;
}

std::string find_library(const std::string& name, const void* caller) {
  // A name with a slash is never searched for: it is tried as given, then under the library name
  // rule in its own folder, as "plugins/Foo.dll" to "plugins/libFoo.so".
  if (name.find('/') != std::string::npos) {
    if (is_file(name)) return name;
    std::string alt = folder_of(name) + "/" + library_file_name(name.substr(name.rfind('/') + 1));
    return is_file(alt) ? alt : std::string();
  }
  std::string file = library_file_name(name);
  // Search order is the caller's folder, the program's folder, each LD_LIBRARY_PATH entry in turn,
  // then this library's folder; the first match wins.
  std::vector<std::string> dirs;
  dirs.push_back(folder_of(module_path_at(caller)));
  dirs.push_back(folder_of(program_path()));
  if (auto lp = env_get("LD_LIBRARY_PATH")) {
    const std::string& s = *lp;
    size_t i = 0;
    // Using <= still splits the last entry after the final colon; empty entries such as the middle
    // of "a::b" are skipped.
    while (i <= s.size()) {
      size_t j = s.find(':', i);
      if (j == std::string::npos) j = s.size();
      if (j > i) dirs.push_back(s.substr(i, j - i));
      i = j + 1;
    }
  }
  dirs.push_back(folder_of(module_path_at(reinterpret_cast<const void*>(&GetProcAddress))));
  for (auto& d : dirs) {
    if (d.empty()) continue;
    std::string p = d + "/" + file;
    if (is_file(p)) return p;
    // Each folder is also tried with the name as given, so "Foo.dll" tries libFoo.so and then
    // Foo.dll.
    if (file != name && is_file(d + "/" + name)) return d + "/" + name;
  }
  return {};
}

}  // namespace winport

using namespace winport;

extern "C" HMODULE LoadLibraryW(LPCWSTR name) {
  // The return address lies in the calling code, so the search begins in the caller's own module
  // folder.
  return open_library(name ? wide_to_utf8(name) : std::string(), __builtin_return_address(0));
}
extern "C" HMODULE LoadLibraryA(LPCSTR name) {
  return open_library(name ? acp_to_utf8(name) : std::string(), __builtin_return_address(0));
}
extern "C" HMODULE LoadLibraryExW(LPCWSTR name, HANDLE, DWORD) {
  return open_library(name ? wide_to_utf8(name) : std::string(), __builtin_return_address(0));
}
extern "C" HMODULE LoadLibraryExA(LPCSTR name, HANDLE, DWORD) {
  return open_library(name ? acp_to_utf8(name) : std::string(), __builtin_return_address(0));
}

extern "C" FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  // Ordinal lookups are not resolved and fail with ERROR_PROC_NOT_FOUND; a null module fails with
  // ERROR_INVALID_HANDLE.
  if (!module || !name || IS_INTRESOURCE(name)) {
    SetLastError(module ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* handle = nullptr;
  // System modules resolve through this library's own handle, so a lookup on a system module finds
  // functions exported here.
  if (module == system_module()) {
    handle = winport_handle();
  } else {
    auto& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    if (!t.refs.count(module)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    handle = module;
  }
  void* sym = handle ? ::dlsym(handle, name) : nullptr;
  if (!sym) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

extern "C" BOOL FreeLibrary(HMODULE module) {
  if (module == system_module()) return TRUE;
  auto& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.refs.find(module);
  if (it == t.refs.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // At zero the handle leaves the table, so later calls with it fail with ERROR_INVALID_HANDLE;
  // dlclose still runs once per successful free.
  if (--it->second == 0) t.refs.erase(it);
  ::dlclose(module);
  return TRUE;
}

extern "C" HMODULE GetModuleHandleW(LPCWSTR name) {
  // A null name yields the dlopen handle of the main program.
  if (!name) return reinterpret_cast<HMODULE>(::dlopen(nullptr, RTLD_NOW));
  return handle_for(wide_to_utf8(name), __builtin_return_address(0));
}
extern "C" HMODULE GetModuleHandleA(LPCSTR name) {
  if (!name) return reinterpret_cast<HMODULE>(::dlopen(nullptr, RTLD_NOW));
  return handle_for(acp_to_utf8(name), __builtin_return_address(0));
}

namespace {
BOOL module_handle_ex(DWORD flags, const void* name, bool wide, HMODULE* module, const void* caller) {
  if (!module) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // With this flag, `name` is an address, and the result is the load base of the image holding it,
  // not a counted dlopen handle.
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    Dl_info info{};
    if (!name || !::dladdr(name, &info)) {
      *module = nullptr;
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    *module = static_cast<HMODULE>(info.dli_fbase);
    return TRUE;
  }
  if (!name) {
    *module = reinterpret_cast<HMODULE>(::dlopen(nullptr, RTLD_NOW));
    return TRUE;
  }
  std::string n = wide ? wide_to_utf8(static_cast<const wchar_t*>(name)) : acp_to_utf8(static_cast<const char*>(name));
  *module = handle_for(n, caller);
  return *module ? TRUE : FALSE;
}
}  // namespace

extern "C" BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
  return module_handle_ex(flags, name, true, module, __builtin_return_address(0));
}
extern "C" BOOL GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module) {
  return module_handle_ex(flags, name, false, module, __builtin_return_address(0));
}

extern "C" DWORD GetModuleFileNameW(HMODULE module, LPWSTR name, DWORD size) {
  // The program's own handle is mapped to null so that it reports the program path rather than a
  // link-map name.
  HMODULE self = reinterpret_cast<HMODULE>(::dlopen(nullptr, RTLD_NOW));
  std::string p = path_of_module(module == self ? nullptr : module);
  if (p.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // Converted before copying so that `size` counts wide characters.
  return copy_module_path(utf8_to_wide(p), name, size);
}
extern "C" DWORD GetModuleFileNameA(HMODULE module, LPSTR name, DWORD size) {
  HMODULE self = reinterpret_cast<HMODULE>(::dlopen(nullptr, RTLD_NOW));
  std::string p = path_of_module(module == self ? nullptr : module);
  if (p.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return copy_module_path(utf8_to_acp(p), name, size);
}
