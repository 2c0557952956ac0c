// HID report descriptors as a device hands them over: the report lengths must be those of the
// longest report of each kind, counted without wrapping, or the descriptor refused.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "winport/device.h"

namespace {

constexpr uint64_t kMany = uint64_t(1) << 40;  // far over any length's room

// The longest report (bits, per kind, up to kMany) of a descriptor: global items only,
// Push/Pop honoured. False where the descriptor itself does not parse.
bool longest(const std::vector<uint8_t>& d, uint64_t most[3]) {
  struct globals {
    uint64_t size = 0, count = 0, id = 0;
  } g;
  std::vector<globals> stack;
  std::map<uint64_t, uint64_t> bits[3];
  for (size_t i = 0; i < d.size();) {
    if (d[i] == 0xFE) {
      if (i + 2 >= d.size()) return false;
      i += 3 + d[i + 1];
      continue;
    }
    const size_t len = (d[i] & 3) == 3 ? 4 : (d[i] & 3);
    if (i + 1 + len > d.size()) return false;
    uint64_t v = 0;
    for (size_t k = 0; k < len; ++k) v |= uint64_t(d[i + 1 + k]) << (8 * k);
    switch (d[i] & 0xFC) {
      case 0x74: g.size = v; break;
      case 0x94: g.count = v; break;
      case 0x84: g.id = v; break;
      case 0xA4: stack.push_back(g); break;
      case 0xB4:
        if (stack.empty()) return false;
        g = stack.back(), stack.pop_back();
        break;
      case 0x80:
      case 0x90:
      case 0xB0: {
        uint64_t& b = bits[(d[i] & 0xFC) == 0x80 ? 0 : (d[i] & 0xFC) == 0x90 ? 1 : 2][g.id];
        b = std::min(kMany, b + std::min(kMany, g.size * g.count));
        break;
      }
    }
    i += 1 + len;
  }
  for (int k = 0; k < 3; ++k) {
    most[k] = 0;
    for (auto& [id, b] : bits[k]) most[k] = std::max(most[k], b);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // a descriptor is at most 4,096 bytes (HID_MAX_DESCRIPTOR_SIZE)
  const std::vector<uint8_t> desc(data, data + size);  // exact size, so a read past it is caught
  uint16_t lengths[3] = {1, 1, 1};
  bool ids = false;
  const bool ok = winport::hid_report_lengths(desc.data(), desc.size(), lengths[0], lengths[1], lengths[2], ids);
  uint64_t most[3];
  if (!longest(desc, most)) {
    if (ok) std::abort();
    return 0;
  }
  bool fits = true;
  for (int k = 0; k < 3; ++k) {
    const uint64_t bytes = most[k] ? (most[k] + 7) / 8 + 1 : 0;
    if (bytes > 0xFFFF) fits = false;
    else if (ok && lengths[k] != bytes) std::abort();
  }
  if (ok != fits) std::abort();
  return 0;
}
