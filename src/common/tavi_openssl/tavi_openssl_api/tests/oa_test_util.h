// Small helpers shared by the crypto wrapper's tests.
#pragma once
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "winport/fs.h"

namespace oa_test {

using bytes = std::vector<unsigned char>;

inline bytes from_hex(const std::string& h) {
  bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// The wrapper's log file as it is now.
inline std::string read_log() {
  std::ifstream f(winport::drive_path("c:\\tavi_openssl_api.log"));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Deterministic filler bytes.
inline bytes pattern(size_t n, unsigned seed) {
  bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<unsigned char>(x);
  }
  return b;
}

}  // namespace oa_test
