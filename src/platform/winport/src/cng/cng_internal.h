// Inside the CNG area: the registry of providers, provider images, the primitive provider and
// the router's handle table.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "winport/cng.h"

namespace winport {
namespace cng {

// Provider, function and algorithm names compare as registry keys do, without regard to case
// (they are ASCII).
bool same_name(const std::wstring& a, const std::wstring& b);

// The provider names of a function of the local default context, in priority order.
std::vector<std::wstring> context_providers(ULONG interface_id, const std::wstring& function);
// The user-mode image a provider registered for an interface; empty when the provider or its
// registration of the interface is missing.
std::wstring provider_image(const std::wstring& provider, ULONG interface_id);

// A loaded provider image: the interface exports it has (null when absent).
struct image {
  GetCipherInterfaceFn cipher = nullptr;
  GetHashInterfaceFn hash = nullptr;
  GetKeyStorageInterfaceFn key_storage = nullptr;
};
// Loads a registered image ("x.dll" -> libx.so in the system folder, then beside the program and
// the runtime) once per process; images stay loaded. Null with STATUS_DLL_NOT_FOUND when it does
// not load.
std::shared_ptr<const image> load_image(const std::wstring& name, NTSTATUS* status);

// winport's primitive provider over OpenSSL.
const image& primitive_image();
bool primitive_serves(ULONG interface_id, const std::wstring& alg_id);

// Objects the router hands out as handles. A handle is the object's address; it is valid while
// the table holds the object, and only for the kind it was made as.
struct object {
  explicit object(int k) : kind(k) {}
  virtual ~object() = default;
  const int kind;
};

class handle_table {
 public:
  ULONG_PTR add(std::shared_ptr<object> obj) {
    std::lock_guard<std::mutex> g(lock_);
    const void* key = obj.get();
    live_[key] = std::move(obj);
    return reinterpret_cast<ULONG_PTR>(key);
  }
  // The live object of a kind, kept alive for the caller; null for anything else.
  template <class T>
  std::shared_ptr<T> get(ULONG_PTR h) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = live_.find(reinterpret_cast<const void*>(h));
    if (h == 0 || it == live_.end() || it->second->kind != T::kKind) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // The same, taken out of the table.
  template <class T>
  std::shared_ptr<T> take(ULONG_PTR h) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = live_.find(reinterpret_cast<const void*>(h));
    if (h == 0 || it == live_.end() || it->second->kind != T::kKind) return nullptr;
    auto obj = std::static_pointer_cast<T>(it->second);
    live_.erase(it);
    return obj;
  }

 private:
  std::mutex lock_;
  std::unordered_map<const void*, std::shared_ptr<object>> live_;
};

// The one table of the BCrypt and NCrypt routers' handles.
inline handle_table& handles() {
  static auto* t = new handle_table;
  return *t;
}

}  // namespace cng
}  // namespace winport
