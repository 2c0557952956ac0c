// The forwarding engine of the proxy: a call-table row turns the caller's C arguments into a
// request list and a reply list back into the caller's variables and buffers. No connection here.
#pragma once
#include <array>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "adapter/call_table.h"
#include "saf_api.h"

namespace proxy {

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

// The values read once behind the caller's n, N, q, d, s and h pointers (0 for a null pointer), by
// parameter index.
std::vector<uint32_t> read_values(const adapter::CallRow& row, const Slot* args);

// False when the call must fail before anything is sent: a null handle pointer of an h parameter,
// a length too large for a PTR_LENGTH, or a BLOB_LIST of more than 64 entries.
bool arguments_usable(const adapter::CallRow& row, const Slot* args, const std::vector<uint32_t>& values);

// The request of a forward row; `remote` stands in for the application handle. The entries of a
// BLOB_LIST follow the row's items, one P each.
adapter::ArgList build_request(const adapter::CallRow& row, const Slot* args, const std::vector<uint32_t>& values,
                               uint32_t remote);

// Writes the reply back: each length through its pointer, at most the offered capacity (and the
// bytes the reply holds) into each output buffer, each value and handle through its pointer (a
// digest algorithm only when not 0).
// The SAF result, or SAF_PROXY_FAILURE with nothing written when the row cannot read the reply.
SAF_UINT apply_reply(const adapter::CallRow& row, const Slot* args, const std::vector<uint32_t>& values,
                     const adapter::ArgList& reply);

// Compile-time check that a row's codes fit the C parameter types of its export.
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

// Compile-time check that the row of an api_type (if any) carries the export's name.
constexpr bool row_is_named(uint16_t api_type, const char* name) {
  const adapter::CallRow* row = adapter::find_call(api_type);
  if (!row) return true;
  const char* a = row->name;
  while (*a && *a == *name) ++a, ++name;
  return *a == *name;
}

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

}  // namespace proxy
