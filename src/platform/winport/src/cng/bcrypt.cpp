// The BCrypt router: finds the provider of an algorithm, opens it through the provider's
// interface table and forwards every call on the handles it made to that table, with the
// provider's own handles.
#include <atomic>

#include "cng_internal.h"

namespace winport {
namespace cng {
namespace {

// One opened algorithm provider. It is closed in the provider when the last of the application's
// algorithm handle and the keys and hashes made from it is gone.
struct algorithm {
  // Held for as long as any handle uses this provider's function tables.
  std::shared_ptr<const image> img;  // keeps the image's entry alive with the handle
  // open_with sets exactly one of cipher and hash, matching the interface the algorithm was opened
  // with; get_property, set_property and close pick the table by which one is non-null.
  const BCRYPT_CIPHER_FUNCTION_TABLE* cipher = nullptr;
  const BCRYPT_HASH_FUNCTION_TABLE* hash = nullptr;
  BCRYPT_ALG_HANDLE h = nullptr;
  // Set by BCryptCloseAlgorithmProvider, so a close that waits for the last key or hash still
  // passes the caller's flags to the provider.
  ULONG close_flags = 0;
  // True until the provider has opened h, and true again once close() has run.
  std::atomic<bool> closed{false};

  BCryptGetPropertyFn get_property() const { return cipher ? cipher->GetProperty : hash->GetProperty; }
  BCryptSetPropertyFn set_property() const { return cipher ? cipher->SetProperty : hash->SetProperty; }
  NTSTATUS close() {
    // The exchange makes close() reach the provider at most once, whether it is called from
    // BCryptCloseAlgorithmProvider or from the destructor; later calls report success.
    if (closed.exchange(true)) return STATUS_SUCCESS;
    return cipher ? cipher->CloseAlgorithmProvider(h, close_flags) : hash->CloseAlgorithmProvider(h, close_flags);
  }
  // Runs when the last alg_handle, key_handle or hash_handle sharing this algorithm drops it, so a
  // provider whose close was put off is closed here; its status is lost.
  ~algorithm() { close(); }
};

// Kinds 1 to 3 keep the three handle types apart in the shared table, so a key handle passed where
// an algorithm handle is expected is not found.
struct alg_handle : object {
  static constexpr int kKind = 1;
  alg_handle() : object(kKind) {}
  std::shared_ptr<algorithm> alg;
};
struct key_handle : object {
  static constexpr int kKind = 2;
  key_handle() : object(kKind) {}
  std::shared_ptr<algorithm> alg;
  // The provider's own key handle, passed to the algorithm's cipher table in every call on this
  // key.
  BCRYPT_KEY_HANDLE h = nullptr;
};
struct hash_handle : object {
  static constexpr int kKind = 3;
  hash_handle() : object(kKind) {}
  std::shared_ptr<algorithm> alg;
  BCRYPT_HASH_HANDLE h = nullptr;
};

// Looks up a caller's handle as kind T; null, an unknown address or a handle of another kind gives
// null, and a result keeps its object alive for the rest of the call.
template <class T>
std::shared_ptr<T> get(const void* h) {
  return handles().get<T>(reinterpret_cast<ULONG_PTR>(h));
}

// Tables the router can use: version 1 with every slot filled.
bool usable(const BCRYPT_CIPHER_FUNCTION_TABLE* t) {
  // A table of another major version, or with any empty slot, is refused, because the forwarding
  // functions below call every slot without checking it.
  return t && t->Version.MajorVersion == 1 && t->OpenAlgorithmProvider && t->GetProperty && t->SetProperty &&
         t->CloseAlgorithmProvider && t->GenerateKey && t->Encrypt && t->Decrypt && t->ImportKey && t->ExportKey &&
         t->DuplicateKey && t->DestroyKey;
}

bool usable(const BCRYPT_HASH_FUNCTION_TABLE* t) {
  return t && t->Version.MajorVersion == 1 && t->OpenAlgorithmProvider && t->GetProperty && t->SetProperty &&
         t->CloseAlgorithmProvider && t->CreateHash && t->HashData && t->FinishHash && t->DuplicateHash &&
         t->DestroyHash;
}

// Opens `alg_id` with the interface of one provider image; a status and nothing else on failure.
NTSTATUS open_with(const std::shared_ptr<const image>& img, ULONG interface_id, const std::wstring& provider,
                   LPCWSTR alg_id, ULONG flags, std::shared_ptr<algorithm>& out) {
  auto a = std::make_shared<algorithm>();
  a->img = img;
  a->closed = true;  // nothing to close until the provider has opened it
  // Any interface other than cipher is treated as hash; open_algorithm passes only these two.
  NTSTATUS st = STATUS_NOT_SUPPORTED;
  if (interface_id == BCRYPT_CIPHER_INTERFACE) {
    BCRYPT_CIPHER_FUNCTION_TABLE* t = nullptr;
    // An image without the matching export cannot serve this interface, and open_algorithm goes on
    // to its next candidate.
    if (!img->cipher) return STATUS_PROCEDURE_NOT_FOUND;
    if (!BCRYPT_SUCCESS(st = img->cipher(provider.c_str(), alg_id, &t, 0))) return st;
    if (!usable(t)) return STATUS_NOT_SUPPORTED;
    a->cipher = t;
    st = t->OpenAlgorithmProvider(&a->h, alg_id, flags);
  } else {
    BCRYPT_HASH_FUNCTION_TABLE* t = nullptr;
    if (!img->hash) return STATUS_PROCEDURE_NOT_FOUND;
    if (!BCRYPT_SUCCESS(st = img->hash(provider.c_str(), alg_id, &t, 0))) return st;
    if (!usable(t)) return STATUS_NOT_SUPPORTED;
    a->hash = t;
    st = t->OpenAlgorithmProvider(&a->h, alg_id, flags);
  }
  // On failure a is dropped with closed still true, so its destructor does not close an unopened
  // h, and out keeps its old value.
  if (!BCRYPT_SUCCESS(st)) return st;
  a->closed = false;
  out = std::move(a);
  return STATUS_SUCCESS;
}

// The providers of an algorithm in the order they are tried: the primitive provider for what it
// has, then the registered ones by priority.
NTSTATUS open_algorithm(LPCWSTR alg_id, LPCWSTR implementation, ULONG flags, std::shared_ptr<algorithm>& out) {
  // Stays STATUS_NOT_FOUND when neither interface has a candidate; otherwise it becomes the status
  // of the first candidate tried.
  NTSTATUS first_failure = STATUS_NOT_FOUND;
  bool tried = false;
  // The cipher interface is searched before the hash interface, and the first candidate of either
  // one that opens the algorithm wins.
  for (ULONG itf : {static_cast<ULONG>(BCRYPT_CIPHER_INTERFACE), static_cast<ULONG>(BCRYPT_HASH_INTERFACE)}) {
    struct candidate {
      std::wstring name;
      std::shared_ptr<const image> img;
    };
    std::vector<candidate> order;
    // The primitive provider comes first only when it serves this algorithm under this interface
    // and the caller named no implementation or named it. Its image is not owned, so the
    // shared_ptr's deleter does nothing.
    if (primitive_serves(itf, alg_id) && (!implementation || same_name(MS_PRIMITIVE_PROVIDER, implementation)))
      order.push_back({MS_PRIMITIVE_PROVIDER, std::shared_ptr<const image>(&primitive_image(), [](const image*) {})});
    // Registered providers follow in context priority order, each filtered against the named
    // implementation by case-insensitive name.
    for (const auto& name : context_providers(itf, alg_id)) {
      if (implementation && !same_name(name, implementation)) continue;
      order.push_back({name, nullptr});
    }
    for (auto& c : order) {
      NTSTATUS st = STATUS_SUCCESS;
      // A registered image is loaded only when its candidate is reached, so a later provider's
      // image is not loaded once an earlier one opens the algorithm.
      if (!c.img) {
        const std::wstring file = provider_image(c.name, itf);
        c.img = file.empty() ? nullptr : load_image(file, &st);
        // A provider with no image registered for this interface gives STATUS_NOT_FOUND; an image
        // that fails to load keeps the status load_image set.
        if (!c.img) st = file.empty() ? STATUS_NOT_FOUND : st;
      }
      if (c.img) st = open_with(c.img, itf, c.name, alg_id, flags, out);
      if (BCRYPT_SUCCESS(st)) return STATUS_SUCCESS;
      // Example: the primitive provider fails with status A, then a registered provider fails with
      // B. A is returned.
      if (!tried) first_failure = st;
      tried = true;
    }
  }
  return first_failure;
}

}  // namespace
}  // namespace cng
}  // namespace winport

using namespace winport::cng;

extern "C" NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* alg, LPCWSTR alg_id, LPCWSTR implementation,
                                                ULONG flags) {
  // These checks come before *alg is written; from here on *alg is null on every failure.
  if (!alg || !alg_id || !*alg_id) return STATUS_INVALID_PARAMETER;
  *alg = nullptr;
  std::shared_ptr<algorithm> a;
  // Any nonzero status from the search is returned unchanged, and a is set only on success.
  if (NTSTATUS st = open_algorithm(alg_id, implementation, flags, a)) return st;
  auto h = std::make_shared<alg_handle>();
  h->alg = std::move(a);
  *alg = reinterpret_cast<BCRYPT_ALG_HANDLE>(handles().add(std::move(h)));
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE alg, ULONG flags) {
  // take removes the handle before anything else, so a second close of the same handle gets
  // STATUS_INVALID_HANDLE.
  auto h = handles().take<alg_handle>(reinterpret_cast<ULONG_PTR>(alg));
  if (!h) return STATUS_INVALID_HANDLE;
  std::shared_ptr<algorithm> a = std::move(h->alg);
  // After this, the only other holders of a are the keys and hashes made from this algorithm.
  h.reset();
  // The flags are stored before the count check so that a close put off until ~algorithm uses them
  // too. Example: with one key still open, use_count is 2 and success is returned now; the
  // provider is closed when BCryptDestroyKey drops that key.
  a->close_flags = flags;
  // With no key or hash left, the provider's own answer is the caller's.
  return a.use_count() == 1 ? a->close() : STATUS_SUCCESS;
}

extern "C" NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR output, ULONG output_size,
                                      ULONG* result, ULONG flags) {
  // The handle is tried as each kind in turn. Key and hash handles pass their own provider handle
  // to the property function of their algorithm's table.
  if (auto h = get<alg_handle>(object))
    return h->alg->get_property()(h->alg->h, property, output, output_size, result, flags);
  if (auto k = get<key_handle>(object))
    return k->alg->get_property()(k->h, property, output, output_size, result, flags);
  if (auto x = get<hash_handle>(object))
    return x->alg->get_property()(x->h, property, output, output_size, result, flags);
  return STATUS_INVALID_HANDLE;
}

extern "C" NTSTATUS BCryptSetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR input, ULONG input_size,
                                      ULONG flags) {
  // Same routing as BCryptGetProperty, through the table's SetProperty.
  if (auto h = get<alg_handle>(object)) return h->alg->set_property()(h->alg->h, property, input, input_size, flags);
  if (auto k = get<key_handle>(object)) return k->alg->set_property()(k->h, property, input, input_size, flags);
  if (auto x = get<hash_handle>(object)) return x->alg->set_property()(x->h, property, input, input_size, flags);
  return STATUS_INVALID_HANDLE;
}

namespace {

// A key made by the provider becomes a router key handle.
NTSTATUS publish_key(const std::shared_ptr<algorithm>& alg, BCRYPT_KEY_HANDLE inner, BCRYPT_KEY_HANDLE* key) {
  // The key shares the algorithm, so the provider's algorithm stays open while this key exists,
  // even after its algorithm handle is closed.
  auto k = std::make_shared<key_handle>();
  k->alg = alg;
  k->h = inner;
  *key = reinterpret_cast<BCRYPT_KEY_HANDLE>(handles().add(std::move(k)));
  return STATUS_SUCCESS;
}

// Null unless alg is a live algorithm handle opened through the cipher interface; callers turn
// null into STATUS_INVALID_HANDLE.
std::shared_ptr<algorithm> cipher_of(BCRYPT_ALG_HANDLE alg) {
  auto h = get<alg_handle>(alg);
  return h && h->alg->cipher ? h->alg : nullptr;
}

// Only algorithms opened through the hash interface pass.
std::shared_ptr<algorithm> hash_of(BCRYPT_ALG_HANDLE alg) {
  auto h = get<alg_handle>(alg);
  return h && h->alg->hash ? h->alg : nullptr;
}

}  // namespace

extern "C" NTSTATUS BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE alg, BCRYPT_KEY_HANDLE* key, PUCHAR key_object,
                                               ULONG key_object_size, PUCHAR secret, ULONG secret_size, ULONG flags) {
  // The handle is checked before the out pointer, so a bad handle takes precedence over a null
  // key; *key is null on every later failure.
  auto a = cipher_of(alg);
  if (!a) return STATUS_INVALID_HANDLE;
  if (!key) return STATUS_INVALID_PARAMETER;
  *key = nullptr;
  BCRYPT_KEY_HANDLE inner = nullptr;
  // A nonzero provider status is returned and no router handle is made.
  if (NTSTATUS st = a->cipher->GenerateKey(a->h, &inner, key_object, key_object_size, secret, secret_size, flags))
    return st;
  return publish_key(a, inner, key);
}

extern "C" NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE key, PUCHAR input, ULONG input_size, VOID* padding_info,
                                  PUCHAR iv, ULONG iv_size, PUCHAR output, ULONG output_size, ULONG* result,
                                  ULONG flags) {
  // Every key handle is made from a cipher algorithm (by generate, import or duplicate), so cipher
  // is set here.
  auto k = get<key_handle>(key);
  if (!k) return STATUS_INVALID_HANDLE;
  return k->alg->cipher->Encrypt(k->h, input, input_size, padding_info, iv, iv_size, output, output_size, result,
                                 flags);
}

extern "C" NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE key, PUCHAR input, ULONG input_size, VOID* padding_info,
                                  PUCHAR iv, ULONG iv_size, PUCHAR output, ULONG output_size, ULONG* result,
                                  ULONG flags) {
  auto k = get<key_handle>(key);
  if (!k) return STATUS_INVALID_HANDLE;
  return k->alg->cipher->Decrypt(k->h, input, input_size, padding_info, iv, iv_size, output, output_size, result,
                                 flags);
}

extern "C" NTSTATUS BCryptImportKey(BCRYPT_ALG_HANDLE alg, BCRYPT_KEY_HANDLE import_key, LPCWSTR blob_type,
                                    BCRYPT_KEY_HANDLE* key, PUCHAR key_object, ULONG key_object_size, PUCHAR input,
                                    ULONG input_size, ULONG flags) {
  auto a = cipher_of(alg);
  if (!a) return STATUS_INVALID_HANDLE;
  // An optional wrapping key is translated to the provider's handle; a non-null handle that is not
  // a live key fails before *key is touched.
  BCRYPT_KEY_HANDLE wrapping = nullptr;
  if (import_key) {
    auto w = get<key_handle>(import_key);
    if (!w) return STATUS_INVALID_HANDLE;
    wrapping = w->h;
  }
  if (!key) return STATUS_INVALID_PARAMETER;
  *key = nullptr;
  BCRYPT_KEY_HANDLE inner = nullptr;
  if (NTSTATUS st = a->cipher->ImportKey(a->h, wrapping, blob_type, &inner, key_object, key_object_size, input,
                                         input_size, flags))
    return st;
  return publish_key(a, inner, key);
}

extern "C" NTSTATUS BCryptExportKey(BCRYPT_KEY_HANDLE key, BCRYPT_KEY_HANDLE export_key, LPCWSTR blob_type,
                                    PUCHAR output, ULONG output_size, ULONG* result, ULONG flags) {
  auto k = get<key_handle>(key);
  if (!k) return STATUS_INVALID_HANDLE;
  // The export wrapping key is translated in the same way as in BCryptImportKey.
  BCRYPT_KEY_HANDLE wrapping = nullptr;
  if (export_key) {
    auto w = get<key_handle>(export_key);
    if (!w) return STATUS_INVALID_HANDLE;
    wrapping = w->h;
  }
  return k->alg->cipher->ExportKey(k->h, wrapping, blob_type, output, output_size, result, flags);
}

extern "C" NTSTATUS BCryptDuplicateKey(BCRYPT_KEY_HANDLE key, BCRYPT_KEY_HANDLE* out, PUCHAR key_object,
                                       ULONG key_object_size, ULONG flags) {
  auto k = get<key_handle>(key);
  if (!k) return STATUS_INVALID_HANDLE;
  if (!out) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  BCRYPT_KEY_HANDLE inner = nullptr;
  // The copy shares the source key's algorithm, so that algorithm stays open while either key
  // exists.
  if (NTSTATUS st = k->alg->cipher->DuplicateKey(k->h, &inner, key_object, key_object_size, flags)) return st;
  return publish_key(k->alg, inner, out);
}

extern "C" NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE key) {
  // The handle leaves the table before the provider call, so it is gone even if DestroyKey fails.
  // If this key held the last reference, the algorithm is closed in the provider once k goes out
  // of scope, after DestroyKey has returned.
  auto k = handles().take<key_handle>(reinterpret_cast<ULONG_PTR>(key));
  if (!k) return STATUS_INVALID_HANDLE;
  return k->alg->cipher->DestroyKey(k->h);
}

extern "C" NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE alg, BCRYPT_HASH_HANDLE* hash, PUCHAR hash_object,
                                     ULONG hash_object_size, PUCHAR secret, ULONG secret_size, ULONG flags) {
  auto a = hash_of(alg);
  if (!a) return STATUS_INVALID_HANDLE;
  if (!hash) return STATUS_INVALID_PARAMETER;
  *hash = nullptr;
  BCRYPT_HASH_HANDLE inner = nullptr;
  if (NTSTATUS st = a->hash->CreateHash(a->h, &inner, hash_object, hash_object_size, secret, secret_size, flags))
    return st;
  // Like publish_key, the hash keeps its algorithm open until the hash is destroyed.
  auto x = std::make_shared<hash_handle>();
  x->alg = a;
  x->h = inner;
  *hash = reinterpret_cast<BCRYPT_HASH_HANDLE>(handles().add(std::move(x)));
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG input_size, ULONG flags) {
  auto x = get<hash_handle>(hash);
  return x ? x->alg->hash->HashData(x->h, input, input_size, flags) : STATUS_INVALID_HANDLE;
}

extern "C" NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG output_size, ULONG flags) {
  auto x = get<hash_handle>(hash);
  return x ? x->alg->hash->FinishHash(x->h, output, output_size, flags) : STATUS_INVALID_HANDLE;
}

extern "C" NTSTATUS BCryptDuplicateHash(BCRYPT_HASH_HANDLE hash, BCRYPT_HASH_HANDLE* out, PUCHAR hash_object,
                                        ULONG hash_object_size, ULONG flags) {
  auto x = get<hash_handle>(hash);
  if (!x) return STATUS_INVALID_HANDLE;
  if (!out) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  BCRYPT_HASH_HANDLE inner = nullptr;
  if (NTSTATUS st = x->alg->hash->DuplicateHash(x->h, &inner, hash_object, hash_object_size, flags)) return st;
  // The duplicate shares the source hash's algorithm.
  auto d = std::make_shared<hash_handle>();
  d->alg = x->alg;
  d->h = inner;
  *out = reinterpret_cast<BCRYPT_HASH_HANDLE>(handles().add(std::move(d)));
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
  // As in BCryptDestroyKey, the handle leaves the table first, and the algorithm may be closed
  // when x is released after DestroyHash.
  auto x = handles().take<hash_handle>(reinterpret_cast<ULONG_PTR>(hash));
  return x ? x->alg->hash->DestroyHash(x->h) : STATUS_INVALID_HANDLE;
}
