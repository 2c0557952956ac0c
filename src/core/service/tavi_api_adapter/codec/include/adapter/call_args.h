// The C arguments of a SAF call as the call table sees them: one slot per parameter, packed from a
// call by the proxy and unpacked into a call by the service, with the compile-time checks that a
// row's codes fit the parameter types of its export.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "adapter/call_table.h"
#include "saf_api.h"

namespace adapter {

// One C argument: pointers in `p`, 32-bit values in `u`.
struct Slot {
  const void* p = nullptr;
  uint32_t u = 0;
};

inline Slot slot(uint32_t v) {
  Slot s;
  s.u = v;
  return s;
}
template <class T>
Slot slot(T* ptr) {
  Slot s;
  s.p = ptr;
  return s;
}

template <class... A>
std::array<Slot, sizeof...(A)> pack(A... args) {
  return {slot(args)...};
}

// The argument of type T held by a slot.
template <class T>
T unslot(const Slot& s) {
  if constexpr (std::is_pointer_v<T>)
    return static_cast<T>(const_cast<void*>(s.p));
  else
    return static_cast<T>(s.u);
}

// Calls `fn` with the arguments held by `slots` (one per parameter).
template <class... A, size_t... I>
SAF_UINT invoke_with(SAF_UINT (*fn)(A...), const Slot* slots, std::index_sequence<I...>) {
  return fn(unslot<A>(slots[I])...);
}
template <class... A>
SAF_UINT invoke(SAF_UINT (*fn)(A...), const Slot* slots) {
  return invoke_with(fn, slots, std::index_sequence_for<A...>{});
}

// Whether a parameter code fits the C type of its parameter.
template <class T>
constexpr bool code_fits(char c) {
  if constexpr (std::is_same_v<T, SAF_HANDLE>) return c == 'a' || c == 'k';
  else if constexpr (std::is_same_v<T, uint32_t>) return c == 'u' || c == 'l' || c == 'c' || c == 'm';
  else if constexpr (std::is_same_v<T, const uint8_t*>) return c == 'i' || c == 'j';
  else if constexpr (std::is_same_v<T, const char*>) return c == 'z';
  else if constexpr (std::is_same_v<T, uint8_t*>) return c == 'o' || c == 'f' || c == 'b';
  else if constexpr (std::is_same_v<T, uint32_t*>)
    return c == 'n' || c == 'N' || c == 'p' || c == 'q' || c == 'd' || c == 's';
  else if constexpr (std::is_same_v<T, SAF_HANDLE*>) return c == 'h' || c == 'g';
  else if constexpr (std::is_same_v<T, SAF_DEVINFO*>) return c == 'r';
  else if constexpr (std::is_same_v<T, BLOB_LIST*>) return c == 'e';
  else if constexpr (std::is_same_v<T, UserCertList*> || std::is_same_v<T, ContainerInfoList*>)
    return c == 'x' || c == 'X';
  else
    return false;
}

// Whether the row of an api_type (if any) carries the export's name.
constexpr bool row_is_named(uint16_t api_type, const char* name) {
  const CallRow* row = find_call(api_type);
  if (!row) return true;
  const char* a = row->name;
  while (*a && *a == *name) ++a, ++name;
  return *a == *name;
}

// Whether `codes` has one code per parameter of `fn`, each fitting its type.
template <class... A>
constexpr bool signature_fits(SAF_UINT (*)(A...), const char* codes) {
  size_t n = 0;
  while (codes[n]) ++n;
  if (n != sizeof...(A)) return false;
  size_t i = 0;
  bool ok = true;
  ((ok = ok && code_fits<A>(codes[i++])), ...);
  return ok;
}

// The checks every export of the X-macro list passes: a row for each forwarding export and none
// for the others, the row's name, and the row's codes against the parameters.
#define ADAPTER_CHECK_EXPORT_ROW(id, name)                                                              \
  static_assert((id == 0) != (adapter::find_call(id) != nullptr), "every forwarding export has a row"); \
  static_assert(!adapter::find_call(id) || adapter::signature_fits(&name, adapter::find_call(id)->params), \
                "the call table row of " #name " fits its parameters");                                 \
  static_assert(adapter::row_is_named(id, #name), "the call table row of " #name " carries its name")

}  // namespace adapter
