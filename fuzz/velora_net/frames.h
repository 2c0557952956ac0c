// The frames a reader must hand on from a peer's bytes: "hx7", the type (2 bytes) and the body's
// length (4 bytes, little-endian), then the body; a session consumes empty bodies without a call
// (`keep_empty` false), a request takes them as replies. The walk stops at the first header that
// is not one, a body over `max_body` or a cut frame.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fuzz_frames {

using frame = std::pair<uint16_t, std::string>;

inline std::vector<frame> expected(const uint8_t* data, size_t size, uint32_t max_body, bool keep_empty) {
  std::vector<frame> out;
  size_t at = 0;
  while (at + 9 <= size) {
    const uint8_t* h = data + at;
    if (h[0] != 'h' || h[1] != 'x' || h[2] != '7') break;
    const uint16_t type = uint16_t(h[3] | h[4] << 8);
    const uint32_t length = uint32_t(h[5]) | uint32_t(h[6]) << 8 | uint32_t(h[7]) << 16 | uint32_t(h[8]) << 24;
    if (length > max_body || at + 9 + length > size) break;
    if (length || keep_empty) out.emplace_back(type, std::string(reinterpret_cast<const char*>(h + 9), length));
    at += 9 + length;
  }
  return out;
}

}  // namespace fuzz_frames
