// A private pcscd with the vpcd reader "FT USB TOKEN 3000GM", started once per test process through
// scripts/pcsc-env and stopped when the process ends. Header-only; also used by the FT command tests
// and benchmark.
#pragma once
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace pcsc_test {

struct environment {
  bool up = false;
  std::string why;  // why it is not up
  std::string dir;
  uint16_t port = 0;  // vpcd's first slot; the second slot listens on port + 1
};

// The build gives the script's full path (TAVI_PCSC_ENV_SCRIPT) to every target that uses this.
inline std::string script_path() { return TAVI_PCSC_ENV_SCRIPT; }

// A port p with p and p + 1 both free on every interface (vpcd binds both), kept bound by this
// process until it ends (never listening; address reuse set once each was bound alone, which only a
// port no one holds allows): no other program takes either before vpcd listens there.
inline uint16_t reserve_port_pair() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    socklen_t len = sizeof s;
    uint16_t port = 0;
    if (::bind(a, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0 &&
        ::getsockname(a, reinterpret_cast<sockaddr*>(&s), &len) == 0) {
      port = ntohs(s.sin_port);
      s.sin_port = htons(uint16_t(port + 1));
      if (port >= 65535 || ::bind(b, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) port = 0;
    }
    const int on = 1;
    if (port && ::setsockopt(a, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::setsockopt(b, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0)
      return port;
    ::close(a), ::close(b);
  }
  return 0;
}

inline void stop_at_exit();

inline environment& env() {
  static environment e = [] {
    environment r;
    char tmpl[] = "/tmp/pcsc-env-XXXXXX";
    if (!::mkdtemp(tmpl)) return r.why = "no temporary folder", r;
    r.dir = tmpl;
    r.port = reserve_port_pair();
    if (!r.port) return r.why = "no free port pair", r;
    std::string cmd = "'" + script_path() + "' start '" + r.dir + "' " + std::to_string(r.port) + " 2>&1";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, f)) out += buf;
      int rc = ::pclose(f);
      auto pos = out.find("PCSCLITE_CSOCK_NAME=");
      if (rc == 0 && pos != std::string::npos) {
        std::string sock = out.substr(pos + 20, out.find('\n', pos) - pos - 20);
        ::setenv("PCSCLITE_CSOCK_NAME", sock.c_str(), 1);
        r.up = true;
      }
    }
    if (!r.up) r.why = "pcscd with vpcd could not start: " + out;
    return r;
  }();
  // Registered after `e` is built, so it runs before `e` is destroyed.
  static bool stop_registered = std::atexit(stop_at_exit) == 0;
  (void)stop_registered;
  return e;
}

inline void stop_at_exit() {
  environment& e = env();
  if (e.dir.empty()) return;
  std::string cmd = "'" + script_path() + "' stop '" + e.dir + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "pcsc-env stop failed in %s\n", e.dir.c_str());
  std::error_code ec;
  std::filesystem::remove_all(e.dir, ec);
}

}  // namespace pcsc_test
