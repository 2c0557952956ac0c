#include "fuzz_support.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "winport/fs.h"

// Undefined behaviour ends the run like any other fault, so the fuzzer keeps the input.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace fuzz_support {

namespace {

std::string& made() {
  static std::string* path = new std::string();
  return *path;
}

// The folder and the runtime's folders of it as a machine root (its sockets, locks and shared pages).
void remove_made() {
  std::error_code ignored;
  if (made().empty()) return;
  for (const std::string& folder : winport::runtime_folders_of({made()})) std::filesystem::remove_all(folder, ignored);
  std::filesystem::remove_all(made(), ignored);
}

}  // namespace

const std::string& temp_folder() {
  if (made().empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavi-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) std::abort();
    made() = name.data();
    std::atexit(remove_made);
    // It is the process's machine root, laid out as its starter lays one out.
    winport::lay_out_root(made());
  }
  return made();
}

void write_file(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

bool peer_sent(const uint8_t* data, size_t size, int fds[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  for (size_t sent = 0; sent < size;) {
    ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) std::abort();  // the callers keep their inputs within one socket buffer
    sent += size_t(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  return true;
}

namespace {

// The machine root of the runtime (settings, stores, logs) is the process's temporary folder.
const bool g_rooted = [] {
  ::setenv("WINPORT_ROOT", temp_folder().c_str(), 1);
  return true;
}();

}  // namespace

}  // namespace fuzz_support
