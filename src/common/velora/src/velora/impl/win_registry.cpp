/*
 * Wraps the Windows registry API around one key handle held in `key_`, which `open` fills,
 * `attach` adopts, and `close` or the destructor releases. Every read, write, create and delete
 * works relative to that handle, so `open` or `attach` must come first. The queries ask for the
 * value's size and type in a first call, then read into a buffer of that size in a second. Each
 * failure is logged with the value or subkey name and the API's return code, and reported as
 * false.
 */
#include "velora/impl/win_registry.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "velora/xlog.h"

namespace {

// A null name is logged as empty text, so the format never receives a null pointer.
const char* text_or_empty(const char* s) { return s ? s : ""; }
const wchar_t* text_or_empty(const wchar_t* s) { return s ? s : L""; }

}  // namespace

// The owned handle is released through `close`, the same path an explicit close takes.
win_registry::~win_registry() { close(); }

bool win_registry::is_open() { return key_ != nullptr; }

// Closing first keeps a reopen from holding the earlier handle. `key_` and `access_` change only
// on success, so after a failed open the object reads as closed.
bool win_registry::open(const wchar_t* subkey, REGSAM access, HKEY root) {
  close();
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(root, subkey, 0, access, &key);
  if (rc != ERROR_SUCCESS) {
    XLOG_ERROR_W(L"win_registry::open->RegOpenKeyExW [%ls] [%d]\n", text_or_empty(subkey), rc);
    return false;
  }
  key_ = key;
  access_ = access;
  return true;
}

// Mirrors the wide overload through the ANSI API, with the same close-first order and the same
// failure state.
bool win_registry::open(const char* subkey, REGSAM access, HKEY root) {
  close();
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(root, subkey, 0, access, &key);
  if (rc != ERROR_SUCCESS) {
    XLOG_ERROR("win_registry::open->RegOpenKeyExA [%s] [%d]\n", text_or_empty(subkey), rc);
    return false;
  }
  key_ = key;
  access_ = access;
  return true;
}

// Resetting `key_` makes a second close, or the destructor after a close, do nothing.
void win_registry::close() {
  if (key_) {
    RegCloseKey(key_);
    key_ = nullptr;
  }
}

// The adopted handle is released later by `close` or the destructor, as one from `open` would be.
// `access_` keeps its earlier value.
void win_registry::attach(HKEY key) { key_ = key; }

HKEY win_registry::handle() { return key_; }

// `RegCreateKeyExW` makes the subkey under `key_`, or opens it when it already exists, and stores
// it non-volatile. The handle it returns is closed at once, so only success is reported.
bool win_registry::CreateKey(const wchar_t* subkey) {
  HKEY created = nullptr;
  LONG rc = RegCreateKeyExW(key_, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_CREATE_SUB_KEY, nullptr,
                            &created, nullptr);
  if (rc != ERROR_SUCCESS) {
    XLOG_ERROR_W(L"win_registry::CreateKey->RegCreateKeyExW [%ls] [%d]\n", text_or_empty(subkey), rc);
    return false;
  }
  RegCloseKey(created);
  return true;
}

bool win_registry::CreateKey(const char* subkey) {
  HKEY created = nullptr;
  LONG rc = RegCreateKeyExA(key_, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_CREATE_SUB_KEY, nullptr,
                            &created, nullptr);
  if (rc != ERROR_SUCCESS) {
    XLOG_ERROR("win_registry::CreateKey->RegCreateKeyExA [%s] [%d]\n", text_or_empty(subkey), rc);
    return false;
  }
  RegCloseKey(created);
  return true;
}

bool win_registry::query(const wchar_t* name, std::wstring& out) {
  DWORD type = 0, size = 0;
  // A null data buffer makes this call return only the value's type and its size in bytes.
  LONG rc = RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) {
    XLOG_ERROR_W(L"win_registry::query[std::string]->RegQueryValueExW [%ls] [%d]\n", text_or_empty(name), rc);
    return false;
  }
  // Only REG_SZ is taken; other string types such as REG_EXPAND_SZ are refused.
  if (type != REG_SZ) {
    XLOG_ERROR_W(L"win_registry::query[std::string]->RegQueryValueExW[%ls] Wrong type:%u\n", text_or_empty(name),
                 type);
    return false;
  }
  // One character more than the value, so that the text always ends.
  std::vector<wchar_t> block(size / sizeof(wchar_t) + 1, L'\0');
  // The read is told the buffer is one character shorter than it is, so the last character stays
  // zero. For example, a 10-byte value gives 6 characters here, and `got` is 10.
  DWORD got = static_cast<DWORD>((block.size() - 1) * sizeof(wchar_t));
  rc = RegQueryValueExW(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(block.data()), &got);
  if (rc != ERROR_SUCCESS) {
    XLOG_ERROR_W(L"win_registry::query[std::string]->RegQueryValueExW [%ls] [%d]\n", text_or_empty(name), rc);
    return false;
  }
  // The copy stops at the first null character, so anything after it is dropped.
  out.assign(block.data());
  return true;
}

bool win_registry::query(const char* name, std::string& out) {
  DWORD type = 0, size = 0;
  LONG rc = RegQueryValueExA(key_, name, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) {
    XLOG_ERROR("win_registry::query[std::string]->RegQueryValueExA [%s] [%d]\n", text_or_empty(name), rc);
    return false;
  }
  if (type != REG_SZ) {
    XLOG_ERROR("win_registry::query[std::string]->RegQueryValueExA[%s] Wrong type:%u\n", text_or_empty(name), type);
    return false;
  }
  // The vector has one byte more than the reported size, and `got` is set to only that size, so
  // the final byte stays zero.
  std::vector<char> block(static_cast<size_t>(size) + 1, '\0');
  DWORD got = size;
  rc = RegQueryValueExA(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(block.data()), &got);
  if (rc != ERROR_SUCCESS) {
    XLOG_ERROR("win_registry::query[std::string]->RegQueryValueExA [%s] [%d]\n", text_or_empty(name), rc);
    return false;
  }
  out.assign(block.data());
  return true;
}

bool win_registry::query(const char* name, DWORD& out) {
  DWORD type = 0, size = 0;
  LONG rc = RegQueryValueExA(key_, name, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) {
    XLOG_ERROR("win_registry::query[DWORD]->RegQueryValueExA [%s] [%d]\n", text_or_empty(name), rc);
    return false;
  }
  // Only REG_DWORD is accepted, so the 4 bytes read below are always a DWORD.
  if (type != REG_DWORD) {
    XLOG_ERROR("win_registry::query[DWORD]->RegQueryValueExA[%s] Wrong type:%u\n", text_or_empty(name), type);
    return false;
  }
  DWORD value = 0;
  DWORD got = sizeof value;
  rc = RegQueryValueExA(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &got);
  if (rc != ERROR_SUCCESS) {
    XLOG_ERROR("win_registry::query[DWORD]->RegQueryValueExA [%s] [%d]\n", text_or_empty(name), rc);
    return false;
  }
  out = value;
  return true;
}

// Any value type is read here as raw bytes into the caller's `xbuffer`.
bool win_registry::query(const char* name, xbuffer& out) {
  DWORD size = 0;
  LONG rc = RegQueryValueExA(key_, name, nullptr, nullptr, nullptr, &size);
  if (rc != ERROR_SUCCESS) {
    XLOG_ERROR("win_registry::query[xbuffer]->RegQueryValueExA [%s] [%d]\n", text_or_empty(name), rc);
    return false;
  }
  // The buffer grows only when it is too small: with capacity 64 and a 100-byte value it is
  // reallocated to 100, while with capacity 200 it is reused.
  if (out.capacity() == 0 || out.capacity() < size) out.alloc(size);
  DWORD got = out.capacity();
  rc = RegQueryValueExA(key_, name, nullptr, nullptr, out.data(), &got);
  if (rc != ERROR_SUCCESS) {
    XLOG_ERROR("win_registry::query[xbuffer]->RegQueryValueExA [%s] [%d]\n", text_or_empty(name), rc);
    return false;
  }
  // The buffer's length becomes the number of bytes actually read.
  if (got <= out.capacity()) out.set_length(got);
  return true;
}

bool win_registry::write(const wchar_t* name, const wchar_t* text) {
  const wchar_t* t = text_or_empty(text);
  // The byte count includes the terminator: "abc" gives (3 + 1) * 2 = 8 bytes.
  DWORD bytes = static_cast<DWORD>((std::wcslen(t) + 1) * sizeof(wchar_t));
  LONG rc = RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(t), bytes);
  if (rc != ERROR_SUCCESS) {
    XLOG_ERROR_W(L"win_registry::write[ccstr]->RegSetValueExW [%ls][%ls][%d]\n", text_or_empty(name), t, rc);
    return false;
  }
  return true;
}

bool win_registry::write(const char* name, const char* text) {
  // A null text is stored as an empty value.
  const char* t = text_or_empty(text);
  LONG rc = RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(t), static_cast<DWORD>(std::strlen(t)));
  if (rc != ERROR_SUCCESS) {
    XLOG_ERROR("win_registry::write[ccstr]->RegSetValueExA [%s][%s][%d]\n", text_or_empty(name), t, rc);
    return false;
  }
  return true;
}

// The bytes are stored as REG_BINARY with exactly `length` bytes.
bool win_registry::write(const char* name, const void* bytes, DWORD length) {
  LONG rc = RegSetValueExA(key_, name, 0, REG_BINARY, static_cast<const BYTE*>(bytes), length);
  if (rc != ERROR_SUCCESS) {
    XLOG_ERROR("win_registry::write[pbyte]->RegSetValueExA [%s][%d][%u]\n", text_or_empty(name), rc, length);
    return false;
  }
  return true;
}

bool win_registry::write(const char* name, DWORD value) {
  // The DWORD's own 4 bytes are stored as REG_DWORD.
  LONG rc = RegSetValueExA(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  if (rc != ERROR_SUCCESS) {
    XLOG_ERROR("win_registry::write[DWORD]->RegSetValueExA [%s] [%d]\n", text_or_empty(name), rc);
    return false;
  }
  return true;
}

bool win_registry::write(const char* name, const xbuffer& data) {
  // Only the first `length()` bytes of the buffer are stored, as REG_BINARY.
  LONG rc = RegSetValueExA(key_, name, 0, REG_BINARY, data.data(), data.length());
  if (rc != ERROR_SUCCESS) {
    XLOG_ERROR("win_registry::write[xbuffer]->RegSetValueExA [%s] [%d]\n", text_or_empty(name), rc);
    return false;
  }
  return true;
}

bool win_registry::delete_val(const wchar_t* name) {
  // The API's return code is not logged here, only the value name.
  if (RegDeleteValueW(key_, name) != ERROR_SUCCESS) {
    XLOG_ERROR_W(L"win_registry::delete_val->RegDeleteValueW [%ls]\n", text_or_empty(name));
    return false;
  }
  return true;
}

bool win_registry::delete_val(const char* name) {
  if (RegDeleteValueA(key_, name) != ERROR_SUCCESS) {
    XLOG_ERROR("win_registry::delete_val->RegDeleteValueA [%s]\n", text_or_empty(name));
    return false;
  }
  return true;
}
