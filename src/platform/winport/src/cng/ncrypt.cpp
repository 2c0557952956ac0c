// The NCrypt router: opens a key storage provider registered under its name and forwards every
// call on the handles it made to the provider's key storage table, with the provider's own
// handles. An empty slot of the table answers NTE_NOT_SUPPORTED.
#include <atomic>

#include "cng_internal.h"

namespace winport {
namespace cng {
namespace {

// One opened provider, freed in the provider when its handle and every key opened through it are
// gone.
struct storage {
  // Kept alive with every handle of this provider.
  std::shared_ptr<const image> img;
  const NCRYPT_KEY_STORAGE_FUNCTION_TABLE* t = nullptr;
  NCRYPT_PROV_HANDLE h = 0;
  // Starts true and is cleared only after OpenProvider succeeds.
  std::atomic<bool> freed{false};
  SECURITY_STATUS free_provider() {
    // The exchange makes FreeProvider run at most once, whether from NCryptFreeObject or from the
    // destructor; later calls report success.
    if (freed.exchange(true)) return ERROR_SUCCESS;
    return t->FreeProvider(h);
  }
  // Runs when the provider handle and the last key sharing this storage are gone; the status is
  // lost.
  ~storage() { free_provider(); }
};

struct prov_handle : object {
  // Kinds 11 and 12 differ from the BCrypt router's 1 to 3. The two routers share one table, so
  // neither router's handles pass for the other's.
  static constexpr int kKind = 11;
  prov_handle() : object(kKind) {}
  std::shared_ptr<storage> st;
};
struct key_handle : object {
  static constexpr int kKind = 12;
  key_handle() : object(kKind) {}
  std::shared_ptr<storage> st;
  // The provider's own key handle, passed together with the provider handle in every key call.
  NCRYPT_KEY_HANDLE h = 0;
};

// Null for null, unknown or other-kind handles.
std::shared_ptr<prov_handle> prov_of(NCRYPT_HANDLE h) { return handles().get<prov_handle>(h); }
std::shared_ptr<key_handle> key_of(NCRYPT_HANDLE h) { return handles().get<key_handle>(h); }

// A provider with no key storage registration gives NTE_BAD_PROVIDER. An image that does not load,
// or that lacks the key storage export, gives NTE_PROVIDER_DLL_FAIL, and load_image's own status
// is not passed on.
NTSTATUS find_provider(const std::wstring& name, std::shared_ptr<const image>& img) {
  const std::wstring file = provider_image(name, NCRYPT_KEY_STORAGE_INTERFACE);
  if (file.empty()) return NTE_BAD_PROVIDER;
  NTSTATUS st = STATUS_SUCCESS;
  img = load_image(file, &st);
  return img && img->key_storage ? ERROR_SUCCESS : NTE_PROVIDER_DLL_FAIL;
}

// The new key shares the storage, so the provider stays open until this key is freed or deleted.
NCRYPT_KEY_HANDLE publish_key(const std::shared_ptr<storage>& st, NCRYPT_KEY_HANDLE inner) {
  auto k = std::make_shared<key_handle>();
  k->st = st;
  k->h = inner;
  return handles().add(std::move(k));
}

// Calls a slot of the provider's table, or answers NTE_NOT_SUPPORTED when it is empty.
template <class Fn, class... Args>
SECURITY_STATUS call(Fn fn, Args... args) {
  // Arguments are passed through by value; the empty check lets a provider leave optional slots
  // empty.
  return fn ? fn(args...) : NTE_NOT_SUPPORTED;
}

}  // namespace
}  // namespace cng
}  // namespace winport

using namespace winport::cng;

extern "C" SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* provider, LPCWSTR name, DWORD flags) {
  // *provider is 0 on every failure after this check.
  if (!provider) return NTE_INVALID_PARAMETER;
  *provider = 0;
  // Without a name Windows takes its software provider, which is not here.
  if (!name || !*name) return NTE_BAD_PROVIDER;
  std::shared_ptr<const image> img;
  if (SECURITY_STATUS st = find_provider(name, img)) return st;
  NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = nullptr;
  // A nonzero status from the image's key storage export is returned unchanged.
  if (NTSTATUS st = img->key_storage(name, &table, 0)) return st;
  // OpenProvider, FreeProvider and FreeKey are called directly rather than through call(), so a
  // table lacking any of them, or of another major version, is refused. Every other slot may be
  // empty.
  if (!table || table->Version.MajorVersion != 1 || !table->OpenProvider || !table->FreeProvider || !table->FreeKey)
    return NTE_PROVIDER_DLL_FAIL;
  auto s = std::make_shared<storage>();
  s->img = img;
  s->t = table;
  s->freed = true;  // nothing to free until the provider has opened
  // On failure s is dropped with freed still true, so FreeProvider is not called for a provider
  // that never opened.
  if (SECURITY_STATUS st = table->OpenProvider(&s->h, name, flags)) return st;
  s->freed = false;
  auto h = std::make_shared<prov_handle>();
  h->st = std::move(s);
  *provider = handles().add(std::move(h));
  return ERROR_SUCCESS;
}

extern "C" SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key, LPCWSTR key_name,
                                         DWORD legacy_key_spec, DWORD flags) {
  // The provider handle is checked before the out pointer; *key is 0 on every later failure.
  auto p = prov_of(provider);
  if (!p) return NTE_INVALID_HANDLE;
  if (!key) return NTE_INVALID_PARAMETER;
  *key = 0;
  NCRYPT_KEY_HANDLE inner = 0;
  // The provider's key is published only on success.
  if (SECURITY_STATUS st = call(p->st->t->OpenKey, p->st->h, &inner, key_name, legacy_key_spec, flags)) return st;
  *key = publish_key(p->st, inner);
  return ERROR_SUCCESS;
}

extern "C" SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key,
                                                    LPCWSTR alg_id, LPCWSTR key_name, DWORD legacy_key_spec,
                                                    DWORD flags) {
  auto p = prov_of(provider);
  if (!p) return NTE_INVALID_HANDLE;
  if (!key) return NTE_INVALID_PARAMETER;
  *key = 0;
  NCRYPT_KEY_HANDLE inner = 0;
  if (SECURITY_STATUS st =
          call(p->st->t->CreatePersistedKey, p->st->h, &inner, alg_id, key_name, legacy_key_spec, flags))
    return st;
  *key = publish_key(p->st, inner);
  return ERROR_SUCCESS;
}

extern "C" SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE object, LPCWSTR property, PBYTE output, DWORD output_size,
                                             DWORD* result, DWORD flags) {
  // Provider handles use the provider-property slot with only the provider handle; key handles use
  // the key-property slot with both handles.
  if (auto p = prov_of(object))
    return call(p->st->t->GetProviderProperty, p->st->h, property, output, output_size, result, flags);
  if (auto k = key_of(object))
    return call(k->st->t->GetKeyProperty, k->st->h, k->h, property, output, output_size, result, flags);
  return NTE_INVALID_HANDLE;
}

extern "C" SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE object, LPCWSTR property, PBYTE input, DWORD input_size,
                                             DWORD flags) {
  if (auto p = prov_of(object))
    return call(p->st->t->SetProviderProperty, p->st->h, property, input, input_size, flags);
  if (auto k = key_of(object))
    return call(k->st->t->SetKeyProperty, k->st->h, k->h, property, input, input_size, flags);
  return NTE_INVALID_HANDLE;
}

extern "C" SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE key, DWORD flags) {
  auto k = key_of(key);
  return k ? call(k->st->t->FinalizeKey, k->st->h, k->h, flags) : NTE_INVALID_HANDLE;
}

extern "C" SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE key, DWORD flags) {
  auto k = key_of(key);
  if (!k) return NTE_INVALID_HANDLE;
  // The router handle is removed only after the provider has deleted the key, so on failure it
  // stays valid for NCryptFreeObject. Removing it may drop the last reference and free the
  // provider.
  if (SECURITY_STATUS st = call(k->st->t->DeleteKey, k->st->h, k->h, flags)) return st;
  // The provider has freed its key with it.
  handles().take<key_handle>(key);
  return ERROR_SUCCESS;
}

extern "C" SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE object) {
  // Key handles are tried first. FreeKey's status is returned, and if this key held the last
  // reference to its storage, the provider is freed once k goes out of scope after the call.
  if (auto k = handles().take<key_handle>(object)) return k->st->t->FreeKey(k->st->h, k->h);
  if (auto p = handles().take<prov_handle>(object)) {
    // Example: with two keys still open, use_count is 3 and ERROR_SUCCESS is returned now;
    // FreeProvider runs when the second of those keys is freed.
    std::shared_ptr<storage> st = std::move(p->st);
    p.reset();
    // With no key left, the provider's own answer is the caller's.
    return st.use_count() == 1 ? st->free_provider() : ERROR_SUCCESS;
  }
  return NTE_INVALID_HANDLE;
}

extern "C" SECURITY_STATUS NCryptEncrypt(NCRYPT_KEY_HANDLE key, PBYTE input, DWORD input_size, VOID* padding_info,
                                         PBYTE output, DWORD output_size, DWORD* result, DWORD flags) {
  auto k = key_of(key);
  return k ? call(k->st->t->Encrypt, k->st->h, k->h, input, input_size, padding_info, output, output_size, result,
                  flags)
           : NTE_INVALID_HANDLE;
}

extern "C" SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE key, PBYTE input, DWORD input_size, VOID* padding_info,
                                         PBYTE output, DWORD output_size, DWORD* result, DWORD flags) {
  auto k = key_of(key);
  return k ? call(k->st->t->Decrypt, k->st->h, k->h, input, input_size, padding_info, output, output_size, result,
                  flags)
           : NTE_INVALID_HANDLE;
}

extern "C" SECURITY_STATUS NCryptIsAlgSupported(NCRYPT_PROV_HANDLE provider, LPCWSTR alg_id, DWORD flags) {
  auto p = prov_of(provider);
  return p ? call(p->st->t->IsAlgSupported, p->st->h, alg_id, flags) : NTE_INVALID_HANDLE;
}

extern "C" SECURITY_STATUS NCryptImportKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE import_key,
                                           LPCWSTR blob_type, NCryptBufferDesc* parameters, NCRYPT_KEY_HANDLE* key,
                                           PBYTE data, DWORD data_size, DWORD flags) {
  auto p = prov_of(provider);
  if (!p) return NTE_INVALID_HANDLE;
  // An optional wrapping key is translated to the provider's handle; a non-null handle that is not
  // a live key fails before the key pointer is checked.
  NCRYPT_KEY_HANDLE wrapping = 0;
  if (import_key) {
    auto w = key_of(import_key);
    if (!w) return NTE_INVALID_HANDLE;
    wrapping = w->h;
  }
  if (!key) return NTE_INVALID_PARAMETER;
  *key = 0;
  NCRYPT_KEY_HANDLE inner = 0;
  if (SECURITY_STATUS st =
          call(p->st->t->ImportKey, p->st->h, wrapping, blob_type, parameters, &inner, data, data_size, flags))
    return st;
  *key = publish_key(p->st, inner);
  return ERROR_SUCCESS;
}

extern "C" SECURITY_STATUS NCryptExportKey(NCRYPT_KEY_HANDLE key, NCRYPT_KEY_HANDLE export_key, LPCWSTR blob_type,
                                           NCryptBufferDesc* parameters, PBYTE output, DWORD output_size,
                                           DWORD* result, DWORD flags) {
  auto k = key_of(key);
  if (!k) return NTE_INVALID_HANDLE;
  // The export wrapping key is translated in the same way as in NCryptImportKey.
  NCRYPT_KEY_HANDLE wrapping = 0;
  if (export_key) {
    auto w = key_of(export_key);
    if (!w) return NTE_INVALID_HANDLE;
    wrapping = w->h;
  }
  return call(k->st->t->ExportKey, k->st->h, k->h, wrapping, blob_type, parameters, output, output_size, result,
              flags);
}

extern "C" SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE key, VOID* padding_info, PBYTE hash, DWORD hash_size,
                                          PBYTE signature, DWORD signature_size, DWORD* result, DWORD flags) {
  auto k = key_of(key);
  return k ? call(k->st->t->SignHash, k->st->h, k->h, padding_info, hash, hash_size, signature, signature_size,
                  result, flags)
           : NTE_INVALID_HANDLE;
}

extern "C" SECURITY_STATUS NCryptVerifySignature(NCRYPT_KEY_HANDLE key, VOID* padding_info, PBYTE hash,
                                                 DWORD hash_size, PBYTE signature, DWORD signature_size, DWORD flags) {
  auto k = key_of(key);
  return k ? call(k->st->t->VerifySignature, k->st->h, k->h, padding_info, hash, hash_size, signature,
                  signature_size, flags)
           : NTE_INVALID_HANDLE;
}
