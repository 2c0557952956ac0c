// Object handles (Base64, hash, symmetric-key and key objects): opaque ids
// kind << 28 | generation << 16 | slot, below 2^31, never an address. A live id is never given out
// twice; every use checks the kind, the slot and the generation. One table per process, guarded
// by the library's lock.
#pragma once
#include <memory>

#include "base64.h"
#include "digest.h"
#include "saf_internal.h"

namespace tavi_saf {

enum object_kind : uint32_t { kind_base64 = 1, kind_hash = 2, kind_symm_key = 3, kind_key = 4 };

struct object {
  virtual ~object() = default;
};

struct base64_object : object {
  b64_encoder enc;
  b64_decoder dec;
};

struct hash_object : object {
  hasher h;
};

// The id of a new object; null when the table is full.
SAF_HANDLE add_object(object_kind kind, std::unique_ptr<object> o);
// The live object of that kind; null for any other handle.
object* find_object(SAF_HANDLE h, object_kind kind);
template <class T>
T* find(SAF_HANDLE h, object_kind kind) {
  return static_cast<T*>(find_object(h, kind));
}
bool remove_object(SAF_HANDLE h, object_kind kind);

}  // namespace tavi_saf
