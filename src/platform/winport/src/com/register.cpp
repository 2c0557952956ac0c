// Self-registration of in-process servers: registration scripts as tables, type libraries, the
// per-user classes root and a module's own path.
#include <cwchar>
#include <set>
#include <vector>

#include "winport/com_server.h"
#include "winport/module.h"

namespace winport {
namespace com {
namespace {

// Writes and removes registry entries for in-process servers from tables of registry_entry, each
// holding a key, a value name, a value and flags, with %MODULE% in values replaced by the module's
// path. register_entries walks a table forwards, deletes a reg_force_remove key tree once before
// recreating it, and stops at the first failure. unregister_entries walks the table backwards,
// deleting trees or, for reg_no_remove entries, only their value, and it keeps going past
// failures. Type library registration builds such a table from a type_library description and runs
// it through the same two functions. registration_root picks the per-user or machine classes root.
std::wstring replace_module(const wchar_t* text, const std::wstring& module_path) {
  static const std::wstring token = L"%MODULE%";
  std::wstring out = text;
  // The search restarts after the inserted path, so a path that itself contains %MODULE% is not
  // replaced again; "%MODULE%,1" with path "a.dll" gives "a.dll,1".
  for (size_t at = out.find(token); at != std::wstring::npos; at = out.find(token, at + module_path.size()))
    out.replace(at, token.size(), module_path);
  return out;
}

HRESULT from_registry(LONG rc) { return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc); }

// A key that is already absent counts as removed.
bool gone(LONG rc) { return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND; }

std::wstring guid_text(REFGUID g) {
  wchar_t text[40];
  // 40 characters hold the 38-character braced form and its terminator.
  StringFromGUID2(g, text, 40);
  return text;
}

std::wstring hex(DWORD v) {
  wchar_t text[16];
  std::swprintf(text, 16, L"%X", v);
  return text;
}

std::wstring folder_of(const std::wstring& path) {
  // Only forward slashes are searched for; a path without one gives an empty folder.
  size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The script of a type library; `texts` keeps the strings the entries point at.
std::vector<registry_entry> library_script(const type_library& lib, const std::wstring& module_path,
                                           std::vector<std::wstring>& texts) {
  std::wstring libid = guid_text(*lib.libid);
  std::wstring version = std::to_wstring(lib.major) + L"." + std::to_wstring(lib.minor);
  // For version 1.0 the key is TypeLib\{libid}\1.0, and every entry below hangs off it.
  std::wstring key = L"TypeLib\\" + libid + L"\\" + version;
  texts.reserve(8 + 4 * lib.interface_count);  // entries point into texts: no reallocation
  auto keep = [&](std::wstring s) { return texts.emplace_back(std::move(s)).c_str(); };
  std::vector<registry_entry> script = {
      {keep(key), nullptr, lib.help, reg_force_remove},
      {keep(key + L"\\FLAGS"), nullptr, L"0", 0},
      {keep(key + L"\\HELPDIR"), nullptr, keep(folder_of(module_path)), 0},
      {keep(key + L"\\" + hex(lib.lcid) + L"\\win64"), nullptr, keep(module_path), 0},
  };
  for (size_t i = 0; i < lib.interface_count; ++i) {
    std::wstring ikey = L"Interface\\" + guid_text(*lib.interfaces[i].iid);
    script.push_back({keep(ikey), nullptr, lib.interfaces[i].name, reg_force_remove});
    // The automation marshaler.
    script.push_back({keep(ikey + L"\\ProxyStubClsid32"), nullptr, L"{00020424-0000-0000-C000-000000000046}", 0});
    script.push_back({keep(ikey + L"\\TypeLib"), nullptr, keep(libid), 0});
    script.push_back({keep(ikey + L"\\TypeLib"), L"Version", keep(version), 0});
  }
  return script;
}

}  // namespace

HRESULT register_entries(HKEY root, const registry_entry* entries, size_t count, const std::wstring& module_path) {
  if (!root || (count && !entries)) return E_INVALIDARG;
  std::set<std::wstring> replaced;
  for (size_t i = 0; i < count; ++i) {
    const registry_entry& e = entries[i];
    // A key listed several times with reg_force_remove is deleted only at its first entry, so
    // later entries for the same key add values instead of wiping earlier ones.
    if ((e.flags & reg_force_remove) && replaced.insert(e.key).second) {
      LONG rc = RegDeleteTreeW(root, e.key);
      if (!gone(rc)) return from_registry(rc);
    }
    HKEY key = nullptr;
    // An entry without a value only creates the key; the key is closed before any error return.
    LONG rc = RegCreateKeyExW(root, e.key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
    if (rc == ERROR_SUCCESS && e.value) {
      std::wstring text = replace_module(e.value, module_path);
      rc = RegSetValueExW(key, e.value_name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    if (key) RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return from_registry(rc);
  }
  return S_OK;
}

HRESULT unregister_entries(HKEY root, const registry_entry* entries, size_t count) {
  if (!root || (count && !entries)) return E_INVALIDARG;
  HRESULT result = S_OK;
  // Walking backwards undoes the table in the reverse of the order register_entries wrote it.
  for (size_t i = count; i-- > 0;) {
    const registry_entry& e = entries[i];
    LONG rc = ERROR_SUCCESS;
    // Without reg_no_remove the whole tree under the key goes; with it only the named value is
    // deleted, and a reg_no_remove entry with no value is left untouched.
    if (!(e.flags & reg_no_remove)) {
      rc = RegDeleteTreeW(root, e.key);
    } else if (e.value) {
      HKEY key = nullptr;
      rc = RegOpenKeyExW(root, e.key, 0, KEY_SET_VALUE, &key);
      if (rc == ERROR_SUCCESS) {
        rc = RegDeleteValueW(key, e.value_name);
        RegCloseKey(key);
      }
    }
    // Go on past a failure, so that as much as possible is removed; report the first.
    if (!gone(rc) && result == S_OK) result = from_registry(rc);
  }
  return result;
}

HRESULT register_type_library(HKEY root, const type_library& library, const std::wstring& module_path) {
  std::vector<std::wstring> texts;
  std::vector<registry_entry> script = library_script(library, module_path, texts);
  HRESULT hr = register_entries(root, script.data(), script.size(), module_path);
  // Any registry failure is reported as SELFREG_E_TYPELIB, without the underlying code.
  return FAILED(hr) ? SELFREG_E_TYPELIB : S_OK;
}

HRESULT unregister_type_library(HKEY root, const type_library& library) {
  std::vector<std::wstring> texts;
  // Key names do not depend on the module path, so an empty one is passed.
  std::vector<registry_entry> script = library_script(library, std::wstring(), texts);
  HRESULT hr = unregister_entries(root, script.data(), script.size());
  // TypeLib\{libid} goes too once no other version is left under it.
  std::wstring libkey = L"TypeLib\\" + guid_text(*library.libid);
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, libkey.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD subkeys = 0, values = 0;
    LONG rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr);
    RegCloseKey(key);
    // Only an empty TypeLib\{libid} key is deleted, and the result of that delete is not checked.
    if (rc == ERROR_SUCCESS && subkeys == 0 && values == 0) RegDeleteKeyW(root, libkey.c_str());
  }
  return FAILED(hr) ? SELFREG_E_TYPELIB : S_OK;
}

// Machine-wide registration uses HKEY_CLASSES_ROOT without owning it. Per-user opens or creates
// HKCU\Software\Classes, owns the handle and closes it in the destructor. On failure key_ is null
// and error_ holds the HRESULT.
registration_root::registration_root(bool per_user) {
  if (!per_user) {
    key_ = HKEY_CLASSES_ROOT;
    return;
  }
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key_, nullptr);
  if (rc != ERROR_SUCCESS) {
    key_ = nullptr;
    error_ = from_registry(rc);
    return;
  }
  owned_ = true;
}

registration_root::~registration_root() {
  if (owned_) RegCloseKey(key_);
}

std::wstring module_path_of(const void* address) {
  HMODULE module = nullptr;
  // The flags find the module that contains address without adding a reference, so nothing has to
  // be freed afterwards.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module))
    return std::wstring();
  wchar_t path[4096];
  DWORD n = GetModuleFileNameW(module, path, 4096);
  // A count of 4096 means the path may have been cut short, so it is treated like a failure and an
  // empty string is returned.
  return n > 0 && n < 4096 ? std::wstring(path, n) : std::wstring();
}

}  // namespace com
}  // namespace winport
