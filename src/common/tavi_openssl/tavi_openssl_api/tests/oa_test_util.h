// Small helpers shared by the crypto wrapper's tests.
#pragma once
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_bytes.h"
#include "winport/fs.h"

namespace oa_test {

using bytes = test_bytes::bytes;

// The wrapper's log file as it is now.
inline std::string read_log() {
  std::ifstream f(winport::drive_path("c:\\tavi_openssl_api.log"));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

using test_bytes::from_hex;
// Deterministic filler bytes.
inline bytes pattern(size_t n, unsigned seed) { return test_bytes::filler(n, seed); }

}  // namespace oa_test
