#include "velora/xregistry.h"

#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <vector>

#include "velora/exception.h"
#include "velora/impl/win_registry.h"
#include "velora/xlog.h"

std::shared_ptr<xregistry> xregistry_create() { return velora::make_object<xregistry, win_registry>(); }

namespace {

#define XREG_FILE_W L"" __FILE__

const char* text_or_empty(const char* s) { return s ? s : ""; }
const wchar_t* text_or_empty(const wchar_t* s) { return s ? s : L""; }

// Closes the key it holds when it goes.
class key_scope {
 public:
  key_scope() = default;
  ~key_scope() {
    if (key) RegCloseKey(key);
  }
  key_scope(const key_scope&) = delete;
  key_scope& operator=(const key_scope&) = delete;
  HKEY key = nullptr;
};

[[noreturn]] void throw_w(int line, const wchar_t* function, LONG code, const wchar_t* format, ...);

void throw_w(int line, const wchar_t* function, LONG code, const wchar_t* format, ...) {
  // exceptionw formats from its own variadic list: re-format first, then hand over the text.
  va_list ap;
  va_start(ap, format);
  std::vector<wchar_t> buf(512);
  for (;;) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vswprintf(buf.data(), buf.size(), format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < buf.size()) break;
    if (buf.size() > (1u << 20)) {
      buf.assign(1, L'\0');
      break;
    }
    buf.resize(buf.size() * 2);
  }
  va_end(ap);
  throw velora::exceptionw(XREG_FILE_W, line, function, velora::xcat_windows, static_cast<int>(code), L"%ls",
                           buf.data());
}

const wchar_t kQueryW[] = L"velora::registry::query";
const wchar_t kWriteW[] = L"velora::registry::write";
const wchar_t kCreateW[] = L"velora::registry::create";
const wchar_t kDeleteW[] = L"velora::registry::delete_val";

void open_narrow(key_scope& k, HKEY root, const char* subkey, REGSAM access, const char* function) {
  LONG rc = RegOpenKeyExA(root, subkey, 0, access, &k.key);
  if (rc == ERROR_SUCCESS) return;
  k.key = nullptr;
  if (access == KEY_READ)
    VELORA_THROW(function, velora::xcat_windows, rc, "registry::query->RegOpenKeyExA[%s]", text_or_empty(subkey));
  VELORA_THROW(function, velora::xcat_windows, rc, "registry::query->RegOpenKeyExA[KEY_WRITE][%s]",
               text_or_empty(subkey));
}

void open_wide(key_scope& k, HKEY root, const wchar_t* subkey, REGSAM access, const wchar_t* function) {
  LONG rc = RegOpenKeyExW(root, subkey, 0, access, &k.key);
  if (rc == ERROR_SUCCESS) return;
  k.key = nullptr;
  if (access == KEY_READ) throw_w(__LINE__, function, rc, L"registry::query->RegOpenKeyExW[%ls]", text_or_empty(subkey));
  throw_w(__LINE__, function, rc, L"registry::query->RegOpenKeyExW[KEY_WRITE][%ls]", text_or_empty(subkey));
}

// Type and size of a value, or throws the query failure.
void value_info_w(HKEY key, const wchar_t* subkey, const wchar_t* name, DWORD* type, DWORD* size) {
  LONG rc = RegQueryValueExW(key, name, nullptr, type, nullptr, size);
  if (rc != ERROR_SUCCESS)
    throw_w(__LINE__, kQueryW, rc, L"registry::query->RegQueryValueExW[%ls][%ls]", text_or_empty(subkey),
            text_or_empty(name));
}

void read_value_w(HKEY key, const wchar_t* subkey, const wchar_t* name, BYTE* data, DWORD* size) {
  LONG rc = RegQueryValueExW(key, name, nullptr, nullptr, data, size);
  if (rc != ERROR_SUCCESS)
    throw_w(__LINE__, kQueryW, rc, L"registry::query->RegQueryValueExW[%ls][%ls]", text_or_empty(subkey),
            text_or_empty(name));
}

void set_wide(HKEY root, const wchar_t* subkey, const wchar_t* name, DWORD type, const BYTE* data, DWORD size,
              const wchar_t* format, const void* shown) {
  key_scope k;
  open_wide(k, root, subkey, KEY_WRITE, kWriteW);
  LONG rc = RegSetValueExW(k.key, name, 0, type, data, size);
  if (rc == ERROR_SUCCESS) return;
  if (type == REG_SZ)
    throw_w(__LINE__, kWriteW, rc, format, text_or_empty(subkey), text_or_empty(name),
            static_cast<const wchar_t*>(shown));
  throw_w(__LINE__, kWriteW, rc, format, text_or_empty(subkey), text_or_empty(name),
          *static_cast<const DWORD*>(shown));
}

}  // namespace

namespace velora {
namespace registry {

void query(HKEY root, const char* subkey, const char* name, std::string& out) {
  static const char kFunction[] = "velora::registry::query";
  key_scope k;
  open_narrow(k, root, subkey, KEY_READ, kFunction);
  DWORD type = 0, size = 0;
  LONG rc = RegQueryValueExA(k.key, name, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS)
    VELORA_THROW(kFunction, xcat_windows, rc, "registry::query->RegQueryValueExA[%s][%s]", text_or_empty(subkey),
                 text_or_empty(name));
  if (type != REG_SZ)
    VELORA_THROW(kFunction, xcat_windows, 0, "registry::query->RegQueryValueExA[REG_SZ] wrong value type[%u]", type);
  std::vector<char> block(static_cast<size_t>(size) + 1, '\0');
  rc = RegQueryValueExA(k.key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(block.data()), &size);
  if (rc != ERROR_SUCCESS)
    VELORA_THROW(kFunction, xcat_windows, rc, "registry::query->RegQueryValueExA[%s][%s]", text_or_empty(subkey),
                 text_or_empty(name));
  out.assign(block.data());
}

void query(HKEY root, const wchar_t* subkey, const wchar_t* name, std::wstring& out) {
  key_scope k;
  open_wide(k, root, subkey, KEY_READ, kQueryW);
  DWORD type = 0, size = 0;
  value_info_w(k.key, subkey, name, &type, &size);
  if (type != REG_SZ)
    throw_w(__LINE__, kQueryW, 0, L"registry::query->RegQueryValueExW[REG_SZ] wrong value type[%u]", type);
  std::vector<wchar_t> block(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>((block.size() - 1) * sizeof(wchar_t));
  read_value_w(k.key, subkey, name, reinterpret_cast<BYTE*>(block.data()), &got);
  out.assign(block.data());
}

void query(HKEY root, const wchar_t* subkey, const wchar_t* name, DWORD& out) {
  key_scope k;
  open_wide(k, root, subkey, KEY_READ, kQueryW);
  DWORD type = 0, size = 0;
  value_info_w(k.key, subkey, name, &type, &size);
  if (type != REG_DWORD)
    throw_w(__LINE__, kQueryW, 0, L"registry::query->RegQueryValueExW[REG_DWORD] wrong value type[%u]", type);
  DWORD value = 0;
  DWORD got = sizeof value;
  read_value_w(k.key, subkey, name, reinterpret_cast<BYTE*>(&value), &got);
  out = value;
}

void query(HKEY root, const wchar_t* subkey, const wchar_t* name, xbuffer& out) {
  key_scope k;
  open_wide(k, root, subkey, KEY_READ, kQueryW);
  DWORD type = 0, size = 0;
  value_info_w(k.key, subkey, name, &type, &size);
  if (type != REG_BINARY)
    throw_w(__LINE__, kQueryW, 0, L"registry::query->RegQueryValueExW[REG_BINARY] wrong value type[%u]", type);
  out.alloc(size);
  DWORD got = size;
  read_value_w(k.key, subkey, name, out.data(), &got);
  if (got <= out.capacity()) out.set_length(got);
}

void write(HKEY root, const char* subkey, const char* name, const char* text) {
  static const char kFunction[] = "velora::registry::write";
  const char* t = text_or_empty(text);
  key_scope k;
  open_narrow(k, root, subkey, KEY_WRITE, kFunction);
  LONG rc = RegSetValueExA(k.key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(t), static_cast<DWORD>(std::strlen(t)));
  if (rc != ERROR_SUCCESS)
    VELORA_THROW(kFunction, xcat_windows, rc, "registry::write->RegSetValueExA[REG_SZ][%s][%s][%s]",
                 text_or_empty(subkey), text_or_empty(name), t);
}

void write(HKEY root, const char* subkey, const char* name, const std::string& text) {
  write(root, subkey, name, text.c_str());
}

void write(HKEY root, const wchar_t* subkey, const wchar_t* name, const wchar_t* text) {
  const wchar_t* t = text_or_empty(text);
  set_wide(root, subkey, name, REG_SZ, reinterpret_cast<const BYTE*>(t),
           static_cast<DWORD>(std::wcslen(t) * sizeof(wchar_t)), L"registry::write->RegSetValueExW[REG_SZ][%ls][%ls][%ls]",
           t);
}

void write(HKEY root, const wchar_t* subkey, const wchar_t* name, const std::wstring& text) {
  write(root, subkey, name, text.c_str());
}

void write(HKEY root, const wchar_t* subkey, const wchar_t* name, DWORD value) {
  set_wide(root, subkey, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value,
           L"registry::write->RegSetValueExW[REG_DWORD][%ls][%ls][%u]", &value);
}

void write(HKEY root, const wchar_t* subkey, const wchar_t* name, const xbuffer& data) {
  write(root, subkey, name, data.data(), data.length());
}

void write(HKEY root, const wchar_t* subkey, const wchar_t* name, const void* bytes, DWORD length) {
  set_wide(root, subkey, name, REG_BINARY, static_cast<const BYTE*>(bytes), length,
           L"registry::write->RegSetValueExW[REG_BINARY][%ls][%ls][%u]", &length);
}

void create(HKEY root, const char* subkey, const char* name) {
  static const char kFunction[] = "velora::registry::create";
  key_scope k;
  open_narrow(k, root, subkey, KEY_WRITE, kFunction);
  key_scope created;
  LONG rc = RegCreateKeyExA(k.key, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_CREATE_SUB_KEY, nullptr,
                            &created.key, nullptr);
  if (rc != ERROR_SUCCESS) {
    created.key = nullptr;
    VELORA_THROW(kFunction, xcat_windows, rc, "registry::write->RegCreateKeyExA[%s][%s]", text_or_empty(subkey),
                 text_or_empty(name));
  }
}

void create(HKEY root, const wchar_t* subkey, const wchar_t* name) {
  key_scope k;
  open_wide(k, root, subkey, KEY_WRITE, kCreateW);
  key_scope created;
  LONG rc = RegCreateKeyExW(k.key, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_CREATE_SUB_KEY, nullptr,
                            &created.key, nullptr);
  if (rc != ERROR_SUCCESS) {
    created.key = nullptr;
    throw_w(__LINE__, kCreateW, rc, L"registry::write->RegCreateKeyExW[%ls][%ls]", text_or_empty(subkey),
            text_or_empty(name));
  }
}

void delete_val(HKEY root, const char* subkey, const char* name) {
  static const char kFunction[] = "velora::registry::delete_val";
  key_scope k;
  open_narrow(k, root, subkey, KEY_WRITE, kFunction);
  LONG rc = RegDeleteValueA(k.key, name);
  if (rc != ERROR_SUCCESS)
    VELORA_THROW(kFunction, xcat_windows, rc, "registry::write->RegDeleteValueA[%s][%s]", text_or_empty(subkey),
                 text_or_empty(name));
}

void delete_val(HKEY root, const wchar_t* subkey, const wchar_t* name) {
  key_scope k;
  open_wide(k, root, subkey, KEY_WRITE, kDeleteW);
  LONG rc = RegDeleteValueW(k.key, name);
  if (rc != ERROR_SUCCESS)
    throw_w(__LINE__, kDeleteW, rc, L"registry::write->RegDeleteValueW[%ls][%ls]", text_or_empty(subkey),
            text_or_empty(name));
}

}  // namespace registry
}  // namespace velora

int xreg_query_string(HKEY root, const char* subkey, const char* name, char* buffer) {
  const DWORD kBytes = 256;
  key_scope k;
  if (RegOpenKeyExA(root, subkey, 0, KEY_READ, &k.key) != ERROR_SUCCESS) {
    k.key = nullptr;
    return xreg_key_not_open;
  }
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(k.key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return xreg_query_failed;
  if (type != REG_SZ) return xreg_wrong_type;
  // The text must fit with its terminator.
  std::vector<char> block(kBytes + 1, '\0');
  size = kBytes;
  if (RegQueryValueExA(k.key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(block.data()), &size) != ERROR_SUCCESS)
    return xreg_query_failed;
  size_t n = strnlen(block.data(), size);
  if (n >= kBytes) return xreg_query_failed;
  std::memcpy(buffer, block.data(), n + 1);
  return xreg_ok;
}

int xreg_query_string_w(const wchar_t* subkey, const wchar_t* name, wchar_t* buffer) {
  const size_t kChars = 128;
  key_scope k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, KEY_READ, &k.key) != ERROR_SUCCESS) {
    k.key = nullptr;
    return xreg_key_not_open;
  }
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(k.key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return xreg_query_failed;
  if (type != REG_SZ) return xreg_wrong_type;
  std::vector<wchar_t> block(kChars + 1, L'\0');
  size = static_cast<DWORD>(kChars * sizeof(wchar_t));
  if (RegQueryValueExW(k.key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(block.data()), &size) != ERROR_SUCCESS)
    return xreg_query_failed;
  size_t n = wcsnlen(block.data(), size / sizeof(wchar_t));
  if (n >= kChars) return xreg_query_failed;
  std::wmemcpy(buffer, block.data(), n + 1);
  return xreg_ok;
}

int xreg_query_binary_w(HKEY root, const wchar_t* subkey, const wchar_t* name, DWORD* size, void* buffer) {
  if (!size) {
    XLOG_ERROR_W(L"xreg_query_binary_w:\n");
    return xreg_failed;
  }
  key_scope k;
  if (RegOpenKeyExW(root, subkey, 0, KEY_READ, &k.key) != ERROR_SUCCESS) {
    k.key = nullptr;
    return xreg_key_not_open;
  }
  DWORD type = 0, need = 0;
  LONG rc = RegQueryValueExW(k.key, name, nullptr, &type, nullptr, &need);
  if (rc != ERROR_SUCCESS) {
    XLOG_ERROR_W(L"xreg_query_binary_w->RegQueryValueEx[%ls][%d]\n", text_or_empty(name), rc);
    return xreg_failed;
  }
  if (type != REG_BINARY) {
    XLOG_ERROR_W(L"xreg_query_binary_w->RegQueryValueEx:value type is not REG_BINARY,is %d\n", static_cast<int>(type));
    return xreg_wrong_type;
  }
  if (!buffer) {
    *size = need;
    return xreg_size_only;
  }
  if (*size < need) {
    XLOG_ERROR_W(L"xreg_query_binary_w->given buffer size [%u] is too small, expect[%u]\n", *size, need);
    return xreg_failed;
  }
  DWORD got = *size;
  rc = RegQueryValueExW(k.key, name, nullptr, nullptr, static_cast<BYTE*>(buffer), &got);
  if (rc != ERROR_SUCCESS) {
    XLOG_ERROR_W(L"xreg_query_binary_w->RegQueryValueEx[%ls][%d]\n", text_or_empty(name), rc);
    return xreg_failed;
  }
  *size = got;
  return xreg_ok;
}
