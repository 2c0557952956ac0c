// The COM runtime: apartments, the class registry in HKCR, loading in-process servers, GUID texts.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "winport/com.h"
#include "winport/module.h"
#include "winport/registry.h"
#include "winport/text.h"

// Declared with their linkage and visibility in com.h.
extern "C" {
// Gives a process its COM runtime without a service: apartments are a per-thread count, class
// lookup reads HKEY_CLASSES_ROOT, and in-process servers are loaded with LoadLibraryW and asked
// through DllGetClassObject. CoCreateInstance goes through CoGetClassObject for an IClassFactory.
// That needs an apartment on the calling thread, or any thread in the multithreaded one. Loaded
// servers are kept in a map by module handle under a recursive lock until CoFreeUnusedLibraries
// finds that DllCanUnloadNow returns S_OK. Task memory is malloc and free, and GUID texts use the
// braced 38-character form.
const IID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const CLSID CLSID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IObjectSafety = {0xCB5BDC81, 0x93C1, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
const IID IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_ITypeLib = {0x00020402, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
}

namespace {

// ---- apartments ----

struct apartment {
  // Nesting depth of CoInitializeEx on this thread; zero means not initialized.
  int count = 0;
  bool single_threaded = false;
};
thread_local apartment t_apartment;
std::atomic<int> g_mta_threads{0};  // threads inside the multithreaded apartment

// A thread that never initialized still counts as inside while any thread is in the multithreaded
// apartment.
bool inside_apartment() { return t_apartment.count > 0 || g_mta_threads.load() > 0; }

// ---- registry ----

// The default value (REG_SZ or REG_EXPAND_SZ, not expanded) of HKCR\<path>.
bool read_default(const std::wstring& path, std::wstring& out) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  bool ok = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ);
  if (ok) {
    // size is in bytes; one extra zeroed character keeps the text terminated even when the stored
    // value lacks a terminator, and assigning through c_str drops everything from the first null.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    ok = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(&text[0]), &size) == ERROR_SUCCESS;
    if (ok) out.assign(text.c_str());
  }
  RegCloseKey(key);
  return ok;
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
bool parse_braced(const wchar_t* text, GUID& out) {
  // Braces plus the 36 GUID characters make 38; UuidFromStringW gets the text without braces.
  if (std::wcslen(text) != 38 || text[0] != L'{' || text[37] != L'}') return false;
  std::wstring inner(text + 1, 36);
  return UuidFromStringW(reinterpret_cast<RPC_WSTR>(&inner[0]), &out) == RPC_S_OK;
}

std::wstring guid_text(REFGUID g) {
  wchar_t text[40];
  StringFromGUID2(g, text, 40);
  return text;
}

// ---- loaded servers ----

typedef HRESULT (*get_class_object_fn)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT (*can_unload_fn)();

struct server {
  get_class_object_fn get_class_object;
  can_unload_fn can_unload;  // may be absent: the module then stays
};

// Servers stay loaded until CoFreeUnusedLibraries finds them unused; the lock is held while a server
// is asked, so it is never unloaded under a call (and a server may create objects while asked).
std::recursive_mutex& servers_lock() {
  // Allocated and never freed, so the lock and map outlive static destruction and stay usable from
  // code that runs at exit.
  static auto* m = new std::recursive_mutex;
  return *m;
}
std::map<HMODULE, server>& servers() {
  static auto* s = new std::map<HMODULE, server>;
  return *s;
}

HRESULT load_server(const std::wstring& image, server& out) {
  std::string file = winport::find_library(winport::wide_to_utf8(image), nullptr);
  if (file.empty()) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  HMODULE m = LoadLibraryW(winport::utf8_to_wide(file).c_str());
  if (!m) return CO_E_ERRORINDLL;
  auto it = servers().find(m);
  if (it != servers().end()) {
    // LoadLibraryW added a reference to a module that is already in the map; dropping it keeps
    // each server held exactly once.
    FreeLibrary(m);  // already held once
    out = it->second;
    return S_OK;
  }
  server s{reinterpret_cast<get_class_object_fn>(reinterpret_cast<void*>(GetProcAddress(m, "DllGetClassObject"))),
           reinterpret_cast<can_unload_fn>(reinterpret_cast<void*>(GetProcAddress(m, "DllCanUnloadNow")))};
  // A module without DllGetClassObject is not a server and is released at once.
  if (!s.get_class_object) {
    FreeLibrary(m);
    return CO_E_ERRORINDLL;
  }
  servers()[m] = s;
  out = s;
  return S_OK;
}

}  // namespace

extern "C" {

HRESULT CoInitializeEx(LPVOID, DWORD coinit) {
  // Any flag outside these three is refused; without COINIT_APARTMENTTHREADED the thread joins the
  // multithreaded apartment.
  if (coinit & ~DWORD{COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY})
    return E_INVALIDARG;
  bool sta = (coinit & COINIT_APARTMENTTHREADED) != 0;
  apartment& a = t_apartment;
  // A repeated call in the same mode only deepens the count and returns S_FALSE; asking for the
  // other mode gives RPC_E_CHANGED_MODE and changes nothing.
  if (a.count > 0) {
    if (a.single_threaded != sta) return RPC_E_CHANGED_MODE;
    ++a.count;
    return S_FALSE;
  }
  a.count = 1;
  a.single_threaded = sta;
  if (!sta) g_mta_threads.fetch_add(1);
  return S_OK;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize(void) {
  apartment& a = t_apartment;
  if (a.count == 0) return;
  // The multithreaded count drops only when this thread's last CoUninitialize brings its depth to
  // zero.
  if (--a.count == 0 && !a.single_threaded) g_mta_threads.fetch_sub(1);
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID, REFIID riid, LPVOID* object) {
  if (!object) return E_INVALIDARG;
  *object = nullptr;
  if (!inside_apartment()) return CO_E_NOTINITIALIZED;
  // Only in-process servers exist here, so a context without CLSCTX_INPROC_SERVER reports the
  // class as not registered.
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  std::wstring image;
  if (!read_default(L"CLSID\\" + guid_text(clsid) + L"\\InprocServer32", image) || image.empty())
    return REGDB_E_CLASSNOTREG;
  // Held across the server's DllGetClassObject, so CoFreeUnusedLibraries cannot unload it
  // mid-call; it is recursive so that call may reach back into this runtime.
  std::lock_guard<std::recursive_mutex> g(servers_lock());
  server s{};
  if (HRESULT hr = load_server(image, s); FAILED(hr)) return hr;
  return s.get_class_object(clsid, riid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, riid, object);
  factory->Release();
  return hr;
}

void CoFreeUnusedLibraries(void) {
  std::lock_guard<std::recursive_mutex> g(servers_lock());
  for (auto it = servers().begin(); it != servers().end();) {
    if (it->second.can_unload && it->second.can_unload() == S_OK) {
      FreeLibrary(it->first);
      it = servers().erase(it);
    } else {
      ++it;
    }
  }
}

// Zero sizes are raised to one byte, so a success always returns a distinct non-null block.
LPVOID CoTaskMemAlloc(SIZE_T size) { return std::malloc(size ? size : 1); }
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size) { return std::realloc(block, size ? size : 1); }
void CoTaskMemFree(LPVOID block) { std::free(block); }

HRESULT CLSIDFromProgID(LPCOLESTR progid, LPCLSID clsid) {
  if (!progid || !clsid) return E_INVALIDARG;
  std::wstring text;
  // An empty ProgID, or one without a CLSID subkey, gives CO_E_CLASSSTRING.
  if (!*progid || !read_default(std::wstring(progid) + L"\\CLSID", text)) return CO_E_CLASSSTRING;
  return parse_braced(text.c_str(), *clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (!clsid) return E_INVALIDARG;
  // A null text yields CLSID_NULL. Text starting with a brace must be a full braced GUID, and
  // anything else is tried as a ProgID.
  if (!text) {
    *clsid = CLSID_NULL;
    return S_OK;
  }
  if (text[0] == L'{') return parse_braced(text, *clsid) ? S_OK : CO_E_CLASSSTRING;
  return CLSIDFromProgID(text, clsid);
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progid) {
  if (!progid) return E_INVALIDARG;
  *progid = nullptr;
  std::wstring text;
  if (!read_default(L"CLSID\\" + guid_text(clsid) + L"\\ProgID", text) || text.empty()) return REGDB_E_CLASSNOTREG;
  // The caller frees the returned text with CoTaskMemFree.
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
  if (!out) return E_OUTOFMEMORY;
  std::wmemcpy(out, text.c_str(), text.size() + 1);
  *progid = out;
  return S_OK;
}

int StringFromGUID2(REFGUID guid, LPOLESTR text, int chars) {
  // Returns the characters written including the terminator (always 39), or 0 when the buffer is
  // smaller.
  if (!text || chars < 39) return 0;
  std::swprintf(text, static_cast<size_t>(chars), L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return 39;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
  if (!text) return E_INVALIDARG;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (!*text) return E_OUTOFMEMORY;
  StringFromGUID2(clsid, *text, 39);
  return S_OK;
}

}  // extern "C"
