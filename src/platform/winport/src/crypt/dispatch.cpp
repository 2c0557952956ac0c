// CryptoAPI dispatcher: finds a provider in the registry, loads its image and forwards each call to
// the image's CP entry points. Handles given to the caller are dispatcher objects that carry the
// image and the provider's own handle.
#include <dlfcn.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "winport/crypt.h"
#include "winport/registry.h"
#include "winport/text.h"

namespace {

// Entry points of one provider image; load_image fills all of them or discards the image.
struct image {
  void* dl = nullptr;
  CP_ACQUIRE_CONTEXT acquire;
  CP_RELEASE_CONTEXT release;
  CP_GEN_KEY gen_key;
  CP_DERIVE_KEY derive_key;
  CP_DESTROY_KEY destroy_key;
  CP_SET_KEY_PARAM set_key_param;
  CP_GET_KEY_PARAM get_key_param;
  CP_SET_PROV_PARAM set_prov_param;
  CP_GET_PROV_PARAM get_prov_param;
  CP_SET_HASH_PARAM set_hash_param;
  CP_GET_HASH_PARAM get_hash_param;
  CP_EXPORT_KEY export_key;
  CP_IMPORT_KEY import_key;
  CP_ENCRYPT encrypt;
  CP_DECRYPT decrypt;
  CP_CREATE_HASH create_hash;
  CP_HASH_DATA hash_data;
  CP_HASH_SESSION_KEY hash_session_key;
  CP_SIGN_HASH sign_hash;
  CP_DESTROY_HASH destroy_hash;
  CP_VERIFY_SIGNATURE verify_signature;
  CP_GEN_RANDOM gen_random;
  CP_GET_USER_KEY get_user_key;
  CP_DUPLICATE_HASH duplicate_hash;
  CP_DUPLICATE_KEY duplicate_key;
};

struct prov_obj {
  // kind tags the object in the live table so lookup can tell contexts from keys and hashes.
  static constexpr int kind = 1;
  std::shared_ptr<image> img;
  // The provider's own context handle, passed to every CP call made for this context.
  HCRYPTPROV h = 0;
  // Counts CryptAcquireContext plus each CryptContextAddRef; the provider's context is released
  // when this reaches zero.
  std::atomic<int> refs{1};
};

// Keys and hashes keep the image and the provider's handle; releasing the context leaves them.
struct item_obj {
  std::shared_ptr<image> img;
  // The provider's context handle, copied at creation so the item keeps working after its
  // dispatcher context is released.
  HCRYPTPROV prov = 0;
  // The provider's own handle of the key or hash.
  ULONG_PTR h = 0;
};

std::mutex& table_lock() {
  static std::mutex m;
  return m;
}
// Live handles with their kind, so that a handle of one kind is never taken for another.
std::unordered_map<const void*, int>& live() {
  static std::unordered_map<const void*, int> m;
  return m;
}

template <class T>
ULONG_PTR publish(T* obj) {
  std::lock_guard<std::mutex> g(table_lock());
  live()[obj] = T::kind;
  return reinterpret_cast<ULONG_PTR>(obj);
}

template <class T>
T* lookup(ULONG_PTR h, HRESULT bad) {
  std::lock_guard<std::mutex> g(table_lock());
  auto it = live().find(reinterpret_cast<const void*>(h));
  if (h && it != live().end() && it->second == T::kind) return reinterpret_cast<T*>(h);
  SetLastError(static_cast<DWORD>(bad));
  return nullptr;
}

template <class T>
void retire(T* obj) {
  {
    std::lock_guard<std::mutex> g(table_lock());
    live().erase(obj);
  }
  delete obj;
}

// Keys and hashes are told apart, so a hash handle is never taken for a key.
struct key_obj : item_obj {
  static constexpr int kind = 2;
};
struct hash_obj : item_obj {
  static constexpr int kind = 3;
};

template <class F>
bool resolve(void* dl, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(dl, name));
  return out != nullptr;
}

// One image per path for the whole process, so a given path returns the shared cached image.
// RTLD_NOW makes unresolved symbols fail at dlopen. A failed load is not cached, so a later
// acquire tries again.
std::shared_ptr<image> load_image(const std::string& path) {
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<image>> cache;
  std::lock_guard<std::mutex> g(m);
  auto it = cache.find(path);
  if (it != cache.end()) return it->second;
  void* dl = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) return nullptr;
  auto img = std::make_shared<image>();
  img->dl = dl;
  bool ok = resolve(dl, "CPAcquireContext", img->acquire) && resolve(dl, "CPReleaseContext", img->release) &&
            resolve(dl, "CPGenKey", img->gen_key) && resolve(dl, "CPDeriveKey", img->derive_key) &&
            resolve(dl, "CPDestroyKey", img->destroy_key) && resolve(dl, "CPSetKeyParam", img->set_key_param) &&
            resolve(dl, "CPGetKeyParam", img->get_key_param) && resolve(dl, "CPSetProvParam", img->set_prov_param) &&
            resolve(dl, "CPGetProvParam", img->get_prov_param) &&
            resolve(dl, "CPSetHashParam", img->set_hash_param) &&
            resolve(dl, "CPGetHashParam", img->get_hash_param) && resolve(dl, "CPExportKey", img->export_key) &&
            resolve(dl, "CPImportKey", img->import_key) && resolve(dl, "CPEncrypt", img->encrypt) &&
            resolve(dl, "CPDecrypt", img->decrypt) && resolve(dl, "CPCreateHash", img->create_hash) &&
            resolve(dl, "CPHashData", img->hash_data) && resolve(dl, "CPHashSessionKey", img->hash_session_key) &&
            resolve(dl, "CPSignHash", img->sign_hash) && resolve(dl, "CPDestroyHash", img->destroy_hash) &&
            resolve(dl, "CPVerifySignature", img->verify_signature) &&
            resolve(dl, "CPGenRandom", img->gen_random) && resolve(dl, "CPGetUserKey", img->get_user_key) &&
            resolve(dl, "CPDuplicateHash", img->duplicate_hash) && resolve(dl, "CPDuplicateKey", img->duplicate_key);
  // An image lacking any of the 25 CP entry points is unloaded and refused, which acquire reports
  // as NTE_PROVIDER_DLL_FAIL.
  if (!ok) {
    ::dlclose(dl);
    return nullptr;
  }
  // Images stay loaded for the life of the process: keys and hashes may outlive their contexts.
  cache[path] = img;
  return img;
}

bool read_string(HKEY key, const wchar_t* name, std::wstring& out) {
  DWORD type = 0, size = 0;
  // The first query reads only the type and byte size.
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  // Zero-filled with one element to spare, so assign finds a terminator even when the stored data
  // lacks one.
  std::vector<wchar_t> buf(size / sizeof(WCHAR) + 1, 0);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
    return false;
  out.assign(buf.data());
  return true;
}

// Name of the default provider of a type; an error code when there is none.
HRESULT default_provider(DWORD type, std::wstring& name) {
  wchar_t sub[160];
  // The key is the types key plus "Type" and the type in three digits: type 1 gives "Type 001",
  // type 24 gives "Type 024".
  std::swprintf(sub, 160, L"%ls\\Type %03u", winport::utf8_to_wide(winport::kCryptProviderTypesKey).c_str(), type);
  HKEY key;
  // No key means the type is not defined; a key without a Name string is a bad entry.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub, 0, KEY_READ, &key) != ERROR_SUCCESS) return NTE_PROV_TYPE_NOT_DEF;
  bool ok = read_string(key, L"Name", name);
  RegCloseKey(key);
  return ok ? S_OK : NTE_PROV_TYPE_ENTRY_BAD;
}

HRESULT find_provider(const std::wstring& name, DWORD type, std::string& image_path) {
  std::wstring sub = winport::utf8_to_wide(winport::kCryptProvidersKey) + L"\\" + name;
  HKEY key;
  // An empty name is refused without opening any key.
  if (name.empty() || RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return NTE_KEYSET_NOT_DEF;
  std::wstring path;
  DWORD reg_type = 0, value = 0, size = sizeof value;
  bool have_type = RegQueryValueExW(key, L"Type", nullptr, &reg_type, reinterpret_cast<BYTE*>(&value), &size) ==
                       ERROR_SUCCESS &&
                   reg_type == REG_DWORD;
  bool have_path = read_string(key, L"Image Path", path);
  RegCloseKey(key);
  if (!have_type || !have_path) return NTE_KEYSET_ENTRY_BAD;
  // A provider registered for another type is refused even when its name matches.
  if (value != type) return NTE_PROV_TYPE_NO_MATCH;
  image_path = winport::wide_to_utf8(path);
  return S_OK;
}

// Stores an HRESULT as the last error, where CryptoAPI callers read it with GetLastError.
BOOL fail(HRESULT code) {
  SetLastError(static_cast<DWORD>(code));
  return FALSE;
}

// Callbacks handed to the provider in its table: every image check passes and no window is
// offered.
BOOL verify_image_ok(LPCSTR, BYTE*) { return TRUE; }
void no_window(HWND* w) {
  if (w) *w = nullptr;
}

// Shared by both acquire calls. container is null when the caller gave none, which a provider can
// tell apart from an empty name.
BOOL acquire(HCRYPTPROV* out, const std::string* container, std::wstring provider, DWORD type, DWORD flags) {
  if (!out) return fail(ERROR_INVALID_PARAMETER);
  *out = 0;
  if (provider.empty()) {
    // No provider name means the registered default provider for the type.
    HRESULT rc = default_provider(type, provider);
    if (rc != S_OK) return fail(rc);
  }
  std::string path;
  HRESULT rc = find_provider(provider, type, path);
  if (rc != S_OK) return fail(rc);
  std::shared_ptr<image> img = load_image(path);
  if (!img) return fail(NTE_PROVIDER_DLL_FAIL);

  // narrow_name lives only until this function returns, so the table's name pointer is valid only
  // during the provider's call.
  std::string narrow_name = winport::wide_to_acp(provider);
  VTableProvStruc table{};
  table.Version = 3;
  table.FuncVerifyImage = verify_image_ok;
  table.FuncReturnhWnd = no_window;
  table.dwProvType = type;
  table.pszProvName = &narrow_name[0];
  HCRYPTPROV h = 0;
  // Cleared so that the last error after a provider failure comes from the provider, not from the
  // registry lookups.
  SetLastError(0);
  if (!img->acquire(&h, container ? container->c_str() : nullptr, flags, &table)) return FALSE;
  // Deleting a key set yields no context, so nothing is published and *out stays 0.
  if (flags & CRYPT_DELETEKEYSET) return TRUE;
  auto* p = new prov_obj;
  p->img = img;
  p->h = h;
  *out = publish(p);
  return TRUE;
}

// Each kind has its own bad-handle code: a hash handle passed as a key fails with NTE_BAD_KEY.
prov_obj* prov_of(HCRYPTPROV h) { return lookup<prov_obj>(h, NTE_BAD_UID); }
key_obj* key_of(HCRYPTKEY h) { return lookup<key_obj>(h, NTE_BAD_KEY); }
hash_obj* hash_of(HCRYPTHASH h) { return lookup<hash_obj>(h, NTE_BAD_HASH); }

// Wraps the provider's new key with the image and provider handle it must be called with; each
// call publishes a separate object.
HCRYPTKEY new_key(const std::shared_ptr<image>& img, HCRYPTPROV prov, HCRYPTKEY inner) {
  auto* k = new key_obj;
  k->img = img;
  k->prov = prov;
  k->h = inner;
  return publish(k);
}

HCRYPTHASH new_hash(const std::shared_ptr<image>& img, HCRYPTPROV prov, HCRYPTHASH inner) {
  auto* k = new hash_obj;
  k->img = img;
  k->prov = prov;
  k->h = inner;
  return publish(k);
}

// The provider's handle of an optional key given beside the main object (0 stays 0).
bool inner_key(HCRYPTKEY h, HCRYPTKEY& inner) {
  inner = 0;
  if (!h) return true;
  key_obj* k = key_of(h);
  if (!k) return false;
  inner = k->h;
  return true;
}

// Like inner_key, for an optional hash: 0 stays 0, and any other value must be a live hash.
bool inner_hash(HCRYPTHASH h, HCRYPTHASH& inner) {
  inner = 0;
  if (!h) return true;
  hash_obj* k = hash_of(h);
  if (!k) return false;
  inner = k->h;
  return true;
}

// A null ANSI string becomes an empty wide one; where null matters, callers keep it themselves.
std::wstring opt_wide(LPCSTR s) { return s ? winport::acp_to_wide(s) : std::wstring(); }

}  // namespace

extern "C" {

WINPORT_API BOOL CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider, DWORD type, DWORD flags) {
  // c is used only when container is not null, so a null container reaches the provider as null.
  std::string c = container ? container : "";
  return acquire(prov, container ? &c : nullptr, opt_wide(provider), type, flags);
}

WINPORT_API BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD type,
                                      DWORD flags) {
  // Providers take the container in the ANSI code page.
  std::string c = container ? winport::wide_to_acp(container) : "";
  // A null provider becomes an empty name, which selects the type's default provider.
  return acquire(prov, container ? &c : nullptr, provider ? provider : L"", type, flags);
}

WINPORT_API BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
  prov_obj* p = prov_of(prov);
  if (!p) return FALSE;
  // Only the last release removes the handle and releases the provider's context; earlier releases
  // just count down.
  if (--p->refs > 0) return TRUE;
  // The image and handle are copied out because retire deletes p. The dispatcher handle is gone
  // even if the provider's release fails.
  std::shared_ptr<image> img = p->img;
  HCRYPTPROV h = p->h;
  retire(p);
  return img->release(h, flags);
}

WINPORT_API BOOL CryptContextAddRef(HCRYPTPROV prov, DWORD* reserved, DWORD flags) {
  // reserved must be null and flags must be 0.
  if (reserved || flags) return fail(ERROR_INVALID_PARAMETER);
  prov_obj* p = prov_of(prov);
  if (!p) return FALSE;
  ++p->refs;
  return TRUE;
}

WINPORT_API BOOL CryptGetProvParam(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* len, DWORD flags) {
  prov_obj* p = prov_of(prov);
  return p ? p->img->get_prov_param(p->h, param, data, len, flags) : FALSE;
}

WINPORT_API BOOL CryptSetProvParam(HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags) {
  prov_obj* p = prov_of(prov);
  return p ? p->img->set_prov_param(p->h, param, data, flags) : FALSE;
}

WINPORT_API BOOL CryptGenKey(HCRYPTPROV prov, ALG_ID alg, DWORD flags, HCRYPTKEY* key) {
  prov_obj* p = prov_of(prov);
  // The context is checked before the output pointer, so a bad context reports NTE_BAD_UID even
  // when key is null.
  if (!p) return FALSE;
  if (!key) return fail(ERROR_INVALID_PARAMETER);
  HCRYPTKEY inner = 0;
  if (!p->img->gen_key(p->h, alg, flags, &inner)) return FALSE;
  *key = new_key(p->img, p->h, inner);
  return TRUE;
}

WINPORT_API BOOL CryptDeriveKey(HCRYPTPROV prov, ALG_ID alg, HCRYPTHASH base, DWORD flags, HCRYPTKEY* key) {
  prov_obj* p = prov_of(prov);
  if (!p) return FALSE;
  hash_obj* hb = hash_of(base);
  if (!hb) return FALSE;
  if (!key) return fail(ERROR_INVALID_PARAMETER);
  HCRYPTKEY inner = 0;
  // The provider gets the hash's own handle, not the dispatcher's handle.
  if (!p->img->derive_key(p->h, alg, hb->h, flags, &inner)) return FALSE;
  *key = new_key(p->img, p->h, inner);
  return TRUE;
}

WINPORT_API BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD spec, HCRYPTKEY* key) {
  prov_obj* p = prov_of(prov);
  if (!p) return FALSE;
  if (!key) return fail(ERROR_INVALID_PARAMETER);
  HCRYPTKEY inner = 0;
  if (!p->img->get_user_key(p->h, spec, &inner)) return FALSE;
  *key = new_key(p->img, p->h, inner);
  return TRUE;
}

WINPORT_API BOOL CryptDestroyKey(HCRYPTKEY key) {
  key_obj* k = key_of(key);
  if (!k) return FALSE;
  std::shared_ptr<image> img = k->img;
  HCRYPTPROV prov = k->prov;
  HCRYPTKEY inner = k->h;
  // Unregistered before the provider is called, so the handle is invalid afterwards even if
  // destroy_key fails.
  retire(k);
  return img->destroy_key(prov, inner);
}

WINPORT_API BOOL CryptDuplicateKey(HCRYPTKEY key, DWORD* reserved, DWORD flags, HCRYPTKEY* out) {
  key_obj* k = key_of(key);
  if (!k) return FALSE;
  if (!out) return fail(ERROR_INVALID_PARAMETER);
  HCRYPTKEY inner = 0;
  // The copy shares the original key's image and provider handle.
  if (!k->img->duplicate_key(k->prov, k->h, reserved, flags, &inner)) return FALSE;
  *out = new_key(k->img, k->prov, inner);
  return TRUE;
}

WINPORT_API BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY exp_key, DWORD blob_type, DWORD flags, BYTE* data,
                                DWORD* len) {
  key_obj* k = key_of(key);
  HCRYPTKEY e = 0;
  // An exp_key of 0 means no export key; any other value must be a live key.
  if (!k || !inner_key(exp_key, e)) return FALSE;
  return k->img->export_key(k->prov, k->h, e, blob_type, flags, data, len);
}

WINPORT_API BOOL CryptImportKey(HCRYPTPROV prov, const BYTE* data, DWORD len, HCRYPTKEY pub_key, DWORD flags,
                                HCRYPTKEY* key) {
  prov_obj* p = prov_of(prov);
  HCRYPTKEY pk = 0;
  if (!p || !inner_key(pub_key, pk)) return FALSE;
  if (!key) return fail(ERROR_INVALID_PARAMETER);
  HCRYPTKEY inner = 0;
  if (!p->img->import_key(p->h, data, len, pk, flags, &inner)) return FALSE;
  *key = new_key(p->img, p->h, inner);
  return TRUE;
}

WINPORT_API BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* len, DWORD flags) {
  key_obj* k = key_of(key);
  return k ? k->img->get_key_param(k->prov, k->h, param, data, len, flags) : FALSE;
}

WINPORT_API BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags) {
  key_obj* k = key_of(key);
  return k ? k->img->set_key_param(k->prov, k->h, param, data, flags) : FALSE;
}

WINPORT_API BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* len,
                              DWORD buf_len) {
  key_obj* k = key_of(key);
  HCRYPTHASH hh = 0;
  // The hash is optional: 0 passes no hash to the provider.
  if (!k || !inner_hash(hash, hh)) return FALSE;
  return k->img->encrypt(k->prov, k->h, hh, final, flags, data, len, buf_len);
}

WINPORT_API BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* len) {
  key_obj* k = key_of(key);
  HCRYPTHASH hh = 0;
  if (!k || !inner_hash(hash, hh)) return FALSE;
  return k->img->decrypt(k->prov, k->h, hh, final, flags, data, len);
}

WINPORT_API BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  prov_obj* p = prov_of(prov);
  HCRYPTKEY ik = 0;
  if (!p || !inner_key(key, ik)) return FALSE;
  if (!hash) return fail(ERROR_INVALID_PARAMETER);
  HCRYPTHASH inner = 0;
  if (!p->img->create_hash(p->h, alg, ik, flags, &inner)) return FALSE;
  *hash = new_hash(p->img, p->h, inner);
  return TRUE;
}

WINPORT_API BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD len, DWORD flags) {
  hash_obj* h = hash_of(hash);
  return h ? h->img->hash_data(h->prov, h->h, data, len, flags) : FALSE;
}

WINPORT_API BOOL CryptHashSessionKey(HCRYPTHASH hash, HCRYPTKEY key, DWORD flags) {
  hash_obj* h = hash_of(hash);
  HCRYPTKEY ik = 0;
  if (!h || !inner_key(key, ik)) return FALSE;
  return h->img->hash_session_key(h->prov, h->h, ik, flags);
}

WINPORT_API BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* len, DWORD flags) {
  hash_obj* h = hash_of(hash);
  return h ? h->img->get_hash_param(h->prov, h->h, param, data, len, flags) : FALSE;
}

WINPORT_API BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags) {
  hash_obj* h = hash_of(hash);
  return h ? h->img->set_hash_param(h->prov, h->h, param, data, flags) : FALSE;
}

WINPORT_API BOOL CryptDestroyHash(HCRYPTHASH hash) {
  hash_obj* h = hash_of(hash);
  if (!h) return FALSE;
  std::shared_ptr<image> img = h->img;
  HCRYPTPROV prov = h->prov;
  HCRYPTHASH inner = h->h;
  // As with keys, the handle is invalid after this point even if destroy_hash fails.
  retire(h);
  return img->destroy_hash(prov, inner);
}

WINPORT_API BOOL CryptDuplicateHash(HCRYPTHASH hash, DWORD* reserved, DWORD flags, HCRYPTHASH* out) {
  hash_obj* h = hash_of(hash);
  if (!h) return FALSE;
  if (!out) return fail(ERROR_INVALID_PARAMETER);
  HCRYPTHASH inner = 0;
  if (!h->img->duplicate_hash(h->prov, h->h, reserved, flags, &inner)) return FALSE;
  *out = new_hash(h->img, h->prov, inner);
  return TRUE;
}

WINPORT_API BOOL CryptSignHashW(HCRYPTHASH hash, DWORD spec, LPCWSTR description, DWORD flags, BYTE* sig,
                                DWORD* len) {
  hash_obj* h = hash_of(hash);
  return h ? h->img->sign_hash(h->prov, h->h, spec, description, flags, sig, len) : FALSE;
}

WINPORT_API BOOL CryptSignHashA(HCRYPTHASH hash, DWORD spec, LPCSTR description, DWORD flags, BYTE* sig,
                                DWORD* len) {
  // The description is converted to wide with null kept as null, and the W call does the work.
  std::wstring d = opt_wide(description);
  return CryptSignHashW(hash, spec, description ? d.c_str() : nullptr, flags, sig, len);
}

WINPORT_API BOOL CryptVerifySignatureW(HCRYPTHASH hash, const BYTE* sig, DWORD sig_len, HCRYPTKEY pub_key,
                                       LPCWSTR description, DWORD flags) {
  hash_obj* h = hash_of(hash);
  HCRYPTKEY pk = 0;
  if (!h || !inner_key(pub_key, pk)) return FALSE;
  return h->img->verify_signature(h->prov, h->h, sig, sig_len, pk, description, flags);
}

WINPORT_API BOOL CryptVerifySignatureA(HCRYPTHASH hash, const BYTE* sig, DWORD sig_len, HCRYPTKEY pub_key,
                                       LPCSTR description, DWORD flags) {
  std::wstring d = opt_wide(description);
  return CryptVerifySignatureW(hash, sig, sig_len, pub_key, description ? d.c_str() : nullptr, flags);
}

// Only the context is checked here; len and buffer go to the provider as given.
WINPORT_API BOOL CryptGenRandom(HCRYPTPROV prov, DWORD len, BYTE* buffer) {
  prov_obj* p = prov_of(prov);
  return p ? p->img->gen_random(p->h, len, buffer) : FALSE;
}

}  // extern "C"
