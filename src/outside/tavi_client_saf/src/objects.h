// Object handles (Base64, hash, symmetric-key and key objects): opaque ids
// kind << 28 | generation << 16 | slot, below 2^31, never an address. A live id is never given out
// twice; every use checks the kind, the slot and the generation. One table per process with a
// lock of its own; each object has its own lock, held by whoever uses it.
#pragma once
#include <memory>
#include <mutex>
#include <utility>

#include "base64.h"
#include "digest.h"
#include "saf_internal.h"

namespace tavi_saf {

enum object_kind : uint32_t { kind_base64 = 1, kind_hash = 2, kind_symm_key = 3, kind_key = 4 };

struct object {
  virtual ~object() = default;
  const void* owner = nullptr;  // the application of symmetric-key and key objects
  std::mutex lock;              // held for each use
};

// A live object, locked for the holder's life and kept alive while held (even when it is
// destroyed meanwhile); empty for an unknown handle.
template <class T>
class held {
 public:
  held() = default;
  explicit held(std::shared_ptr<object> o) : obj_(std::move(o)) {
    if (obj_) lock_ = std::unique_lock<std::mutex>(obj_->lock);
  }
  explicit operator bool() const { return obj_ != nullptr; }
  T* operator->() const { return static_cast<T*>(obj_.get()); }
  T& operator*() const { return *static_cast<T*>(obj_.get()); }

 private:
  std::shared_ptr<object> obj_;
  std::unique_lock<std::mutex> lock_;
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
std::shared_ptr<object> find_object(SAF_HANDLE h, object_kind kind);
template <class T>
held<T> find(SAF_HANDLE h, object_kind kind) {
  return held<T>(find_object(h, kind));
}
bool remove_object(SAF_HANDLE h, object_kind kind);
// Destroys every object an application made (at its SAF_Finalize).
void remove_owned(const void* owner);

// One step of a stream object (Base64, cipher) run on a copy of its state, which is kept only when
// the output was delivered: a length query or a short buffer leaves the object as it was.
template <class State, class Step>
SAF_UINT stream_step(State& state, uint8_t* out, SAF_UINT* len, Step step) {
  State next = state;
  bytes produced;
  SAF_UINT rv = step(next, produced);
  if (rv != SAR_OK) return rv;
  rv = put_out(produced, out, len);
  if (rv == SAR_OK && out) state = std::move(next);
  return rv;
}

}  // namespace tavi_saf
