// CNG registration in the machine hive, laid out as Windows keeps it:
//   Providers\<provider>             "Aliases" (REG_MULTI_SZ, when given)
//   Providers\<provider>\UM          "Image" (REG_SZ)
//   Providers\<provider>\UM\<iface>\<function>   "Flags" (REG_DWORD)
//   Configuration\Local\Default\<iface>          "Functions" (REG_MULTI_SZ, in order)
//   Configuration\Local\Default\<iface>\<function> "Providers" (REG_MULTI_SZ, in priority order)
// <iface> is the interface number as eight hexadecimal digits.
#include <cwchar>
#include <string>
#include <vector>

#include "cng_internal.h"
#include "winport/registry.h"
#include "winport/text.h"

namespace winport {
namespace cng {
namespace {

// An open registry key, closed when it goes.
class reg_key {
 public:
  reg_key() = default;
  reg_key(const reg_key&) = delete;
  reg_key& operator=(const reg_key&) = delete;
  // Closes only a handle that was actually opened or created.
  ~reg_key() {
    if (h_) RegCloseKey(h_);
  }
  // Paths are relative to HKEY_LOCAL_MACHINE. The Win32 code is returned unchanged, and
  // ERROR_SUCCESS is 0, so callers test it as a boolean.
  LONG open(const std::wstring& path, REGSAM sam) {
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, sam, &h_);
  }
  // Creates any missing keys along the path, or opens the existing one, with read and write
  // access.
  LONG create(const std::wstring& path) {
    return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_READ | KEY_WRITE, nullptr, &h_, nullptr);
  }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Any code not listed becomes STATUS_INTERNAL_ERROR.
NTSTATUS status_of(LONG rc) {
  switch (rc) {
    case ERROR_SUCCESS: return STATUS_SUCCESS;
    case ERROR_ACCESS_DENIED: return STATUS_ACCESS_DENIED;
    case ERROR_FILE_NOT_FOUND: return STATUS_NOT_FOUND;
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_MEMORY: return STATUS_NO_MEMORY;
    default: return STATUS_INTERNAL_ERROR;
  }
}

// Interface 1 becomes L"00000001".
std::wstring interface_name(ULONG interface_id) {
  wchar_t buf[16];
  std::swprintf(buf, 16, L"%08X", interface_id);
  return buf;
}

// A name that becomes one registry key: not empty, no path separator.
bool valid_name(LPCWSTR s) { return s && *s && !std::wcschr(s, L'\\'); }

std::wstring provider_key(const std::wstring& provider) { return utf8_to_wide(kCngProvidersKey) + L"\\" + provider; }
std::wstring interface_key(ULONG interface_id) {
  return utf8_to_wide(kCngDefaultContextKey) + L"\\" + interface_name(interface_id);
}
std::wstring function_key(ULONG interface_id, const std::wstring& function) {
  return interface_key(interface_id) + L"\\" + function;
}

// A REG_MULTI_SZ value as its strings (up to the first empty one); empty when absent.
std::vector<std::wstring> read_list(HKEY key, LPCWSTR name) {
  std::vector<std::wstring> out;
  DWORD type = 0, size = 0;
  // The first query only learns the size. A wrong type counts as an absent value.
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_MULTI_SZ)
    return out;
  // One extra zeroed wide character keeps the scan bounded even if the stored data lacks its
  // terminators.
  std::vector<wchar_t> buf(size / sizeof(WCHAR) + 1, 0);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
    return out;
  // size now holds the bytes the second query actually returned.
  const size_t chars = size / sizeof(WCHAR);
  size_t at = 0;
  // An empty string ends the list, as in REG_MULTI_SZ, so "A\0B\0\0" gives {A, B}.
  while (at < chars && buf[at] != 0) {
    size_t end = at;
    while (end < chars && buf[end] != 0) ++end;
    out.emplace_back(buf.data() + at, end - at);
    at = end + 1;
  }
  return out;
}

// Writes each string followed by a NUL, then one more NUL; an empty list is stored as a single
// NUL.
LONG write_list(HKEY key, LPCWSTR name, const std::vector<std::wstring>& items) {
  std::wstring flat;
  for (const auto& s : items) flat += s + L'\0';
  flat += L'\0';
  return RegSetValueExW(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(flat.data()),
                        static_cast<DWORD>(flat.size() * sizeof(WCHAR)));
}

// Puts `item` into a list value at `position` (0 top, CRYPT_PRIORITY_BOTTOM or beyond the end:
// last); an item already there keeps its place.
NTSTATUS insert_item(HKEY key, LPCWSTR name, const std::wstring& item, ULONG position) {
  // Names are compared case-insensitively. A name already present is not moved even when another
  // position is asked for. For {A, B}, inserting C at 1 gives {A, C, B}, and at 7 gives {A, B, C}.
  std::vector<std::wstring> items = read_list(key, name);
  for (const auto& s : items)
    if (same_name(s, item)) return STATUS_SUCCESS;
  const size_t at = position >= items.size() ? items.size() : position;
  items.insert(items.begin() + static_cast<long>(at), item);
  return status_of(write_list(key, name, items));
}

// Checks the table and context arguments; only the local default context exists.
NTSTATUS check_context(ULONG table, LPCWSTR context) {
  // A null or empty context means Default. Any table other than CRYPT_LOCAL or CRYPT_DOMAIN is an
  // invalid parameter.
  if (table == CRYPT_DOMAIN) return STATUS_NOT_SUPPORTED;
  if (table != CRYPT_LOCAL) return STATUS_INVALID_PARAMETER;
  if (context && *context && !same_name(context, L"Default")) return STATUS_NOT_FOUND;
  return STATUS_SUCCESS;
}

NTSTATUS register_image(const std::wstring& key, const CRYPT_IMAGE_REG& um) {
  // Every interface and function name is validated before this function writes anything. It then
  // writes Image under UM and one key per function, each holding its interface's Flags.
  if (!um.pszImage || !*um.pszImage || (um.cInterfaces && !um.rgpInterfaces)) return STATUS_INVALID_PARAMETER;
  for (ULONG i = 0; i < um.cInterfaces; ++i) {
    const CRYPT_INTERFACE_REG* itf = um.rgpInterfaces[i];
    if (!itf || (itf->cFunctions && !itf->rgpszFunctions)) return STATUS_INVALID_PARAMETER;
    for (ULONG f = 0; f < itf->cFunctions; ++f)
      if (!valid_name(itf->rgpszFunctions[f])) return STATUS_INVALID_PARAMETER;
  }
  reg_key um_key;
  if (LONG rc = um_key.create(key + L"\\UM")) return status_of(rc);
  const std::wstring image = um.pszImage;
  // The size includes the terminating NUL.
  if (LONG rc = RegSetValueExW(um_key.get(), L"Image", 0, REG_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                               static_cast<DWORD>((image.size() + 1) * sizeof(WCHAR))))
    return status_of(rc);
  for (ULONG i = 0; i < um.cInterfaces; ++i) {
    const CRYPT_INTERFACE_REG* itf = um.rgpInterfaces[i];
    for (ULONG f = 0; f < itf->cFunctions; ++f) {
      reg_key fk;
      std::wstring path = key + L"\\UM\\" + interface_name(itf->dwInterface) + L"\\" + itf->rgpszFunctions[f];
      if (LONG rc = fk.create(path)) return status_of(rc);
      const DWORD flags = itf->dwFlags;
      if (LONG rc =
              RegSetValueExW(fk.get(), L"Flags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags), sizeof flags))
        return status_of(rc);
    }
  }
  return STATUS_SUCCESS;
}

}  // namespace

bool same_name(const std::wstring& a, const std::wstring& b) {
  // Folds only ASCII a-z; every other character must match exactly, and the lengths must be equal.
  auto fold = [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::vector<std::wstring> context_providers(ULONG interface_id, const std::wstring& function) {
  // Returns the providers in priority order; the result is empty when the name is invalid or the
  // key is missing.
  if (!valid_name(function.c_str())) return {};
  reg_key k;
  if (k.open(function_key(interface_id, function), KEY_READ) != ERROR_SUCCESS) return {};
  return read_list(k.get(), L"Providers");
}

std::wstring provider_image(const std::wstring& provider, ULONG interface_id) {
  if (!valid_name(provider.c_str())) return {};
  reg_key um, itf;
  const std::wstring um_path = provider_key(provider) + L"\\UM";
  // A provider counts only when it has a key for the requested interface under UM. REG_EXPAND_SZ
  // is returned unexpanded.
  if (um.open(um_path, KEY_READ) != ERROR_SUCCESS ||
      itf.open(um_path + L"\\" + interface_name(interface_id), KEY_READ) != ERROR_SUCCESS)
    return {};
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(um.get(), L"Image", nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return {};
  // The extra zeroed unit keeps the result terminated even if the stored text lacks a NUL.
  std::vector<wchar_t> buf(size / sizeof(WCHAR) + 1, 0);
  if (RegQueryValueExW(um.get(), L"Image", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) !=
      ERROR_SUCCESS)
    return {};
  return buf.data();
}

}  // namespace cng
}  // namespace winport

using namespace winport::cng;

extern "C" NTSTATUS BCryptRegisterProvider(LPCWSTR provider, ULONG flags, PCRYPT_PROVIDER_REG reg) {
  // Any flag other than CRYPT_OVERWRITE is invalid, and every user-mode registration needs pUM.
  if (!valid_name(provider) || !reg || !reg->pUM || (flags & ~static_cast<ULONG>(CRYPT_OVERWRITE)) ||
      (reg->cAliases && !reg->rgpszAliases))
    return STATUS_INVALID_PARAMETER;
  if (reg->pKM) return STATUS_NOT_SUPPORTED;  // no kernel mode here
  const std::wstring key = provider_key(provider);
  {
    reg_key existing;
    // The inner block closes this handle before the tree is deleted. Without CRYPT_OVERWRITE an
    // existing provider is a collision.
    if (existing.open(key, KEY_READ) == ERROR_SUCCESS) {
      if (!(flags & CRYPT_OVERWRITE)) return STATUS_OBJECT_NAME_COLLISION;
    }
  }
  // The whole old tree goes, so aliases and functions from an earlier registration do not linger.
  LONG rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
  // Not found is expected on a first registration.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return status_of(rc);
  reg_key pk;
  if ((rc = pk.create(key))) return status_of(rc);
  if (reg->cAliases) {
    std::vector<std::wstring> aliases;
    for (ULONG i = 0; i < reg->cAliases; ++i) {
      // Each alias must be a single key name.
      if (!valid_name(reg->rgpszAliases[i])) return STATUS_INVALID_PARAMETER;
      aliases.emplace_back(reg->rgpszAliases[i]);
    }
    if ((rc = write_list(pk.get(), L"Aliases", aliases))) return status_of(rc);
  }
  return register_image(key, *reg->pUM);
}

// Deletes the provider's whole subtree. Context lists that name it are left as they are, and an
// unknown provider gives STATUS_NOT_FOUND.
extern "C" NTSTATUS BCryptUnregisterProvider(LPCWSTR provider) {
  if (!valid_name(provider)) return STATUS_INVALID_PARAMETER;
  return status_of(RegDeleteTreeW(HKEY_LOCAL_MACHINE, provider_key(provider).c_str()));
}

extern "C" NTSTATUS BCryptAddContextFunction(ULONG table, LPCWSTR context, ULONG interface_id, LPCWSTR function,
                                             ULONG position) {
  if (NTSTATUS st = check_context(table, context)) return st;
  if (!valid_name(function)) return STATUS_INVALID_PARAMETER;
  reg_key itf, fk;
  // Creates the interface and function keys when missing, so a provider can be added to the
  // function afterwards.
  if (LONG rc = itf.create(interface_key(interface_id))) return status_of(rc);
  if (LONG rc = fk.create(function_key(interface_id, function))) return status_of(rc);
  return insert_item(itf.get(), L"Functions", function, position);
}

extern "C" NTSTATUS BCryptAddContextFunctionProvider(ULONG table, LPCWSTR context, ULONG interface_id,
                                                     LPCWSTR function, LPCWSTR provider, ULONG position) {
  if (NTSTATUS st = check_context(table, context)) return st;
  if (!valid_name(function) || !valid_name(provider)) return STATUS_INVALID_PARAMETER;
  reg_key fk;
  // The function key is opened, not created, so BCryptAddContextFunction must come first;
  // otherwise the call gives STATUS_NOT_FOUND.
  if (LONG rc = fk.open(function_key(interface_id, function), KEY_READ | KEY_WRITE)) return status_of(rc);
  return insert_item(fk.get(), L"Providers", provider, position);
}

extern "C" NTSTATUS BCryptRemoveContextFunctionProvider(ULONG table, LPCWSTR context, ULONG interface_id,
                                                        LPCWSTR function, LPCWSTR provider) {
  if (NTSTATUS st = check_context(table, context)) return st;
  if (!valid_name(function) || !valid_name(provider)) return STATUS_INVALID_PARAMETER;
  reg_key fk;
  if (LONG rc = fk.open(function_key(interface_id, function), KEY_READ | KEY_WRITE)) return status_of(rc);
  std::vector<std::wstring> items = read_list(fk.get(), L"Providers");
  // Removes the first case-insensitive match only.
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (same_name(*it, provider)) {
      items.erase(it);
      // Returns straight after the erase, so the invalidated iterator is never advanced.
      return status_of(write_list(fk.get(), L"Providers", items));
    }
  }
  return STATUS_NOT_FOUND;
}
