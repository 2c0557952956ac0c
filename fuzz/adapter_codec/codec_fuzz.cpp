// Drives the argument codec's decoder with any body; a decoded list must encode, decode again and
// encode to the same bytes, and the call table's checks must take it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "adapter/arg_codec.h"
#include "adapter/call_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> body(data, data + size);  // exact size, so a read past it is caught
  adapter::ArgList list;
  if (!adapter::ArgCodec::Deserialize(body.data(), body.size(), list)) {
    if (!list.empty()) __builtin_trap();
    return 0;
  }
  for (const adapter::CallRow& row : adapter::kCallTable) {
    adapter::check_request(row, list);
    adapter::check_reply(row, list);
  }
  for (const adapter::ArgValue& v : list) {
    const uint8_t* p = adapter::ArgCodec::GetPtrLengthData(v);
    size_t n = adapter::ptr_length_size(v);
    if (p && p[n] != 0) __builtin_trap();  // every buffer ends in a 0 past its bytes
  }
  xbuffer once, twice;
  if (!adapter::ArgCodec::Serialize(list, once)) __builtin_trap();
  adapter::ArgList again;
  if (!adapter::ArgCodec::Deserialize(once.data(), once.length(), again) || again.size() != list.size())
    __builtin_trap();
  if (!adapter::ArgCodec::Serialize(again, twice) || once.length() != twice.length() ||
      (once.length() && std::memcmp(once.data(), twice.data(), once.length()) != 0))
    __builtin_trap();
  return 0;
}
