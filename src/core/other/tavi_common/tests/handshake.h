// Marker files in the test's machine root, through which test processes wait for each other.
#pragma once
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "winport/fs.h"

namespace tc_test {

inline std::string marker(const std::string& name) { return winport::root() + "/" + name; }

inline void raise(const std::string& name, const std::string& text = "") {
  const std::string path = marker(name);
  {
    std::ofstream(path + ".tmp") << text;
  }
  std::filesystem::rename(path + ".tmp", path);
}

// Waits up to `ms` for the marker; true when it is there.
inline bool await(const std::string& name, int ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!std::filesystem::exists(marker(name))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::string content(const std::string& name) {
  std::ifstream f(marker(name));
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace tc_test
