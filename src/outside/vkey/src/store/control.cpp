#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "vkey/store.h"
#include "winport/device.h"
#include "winport/environment.h"
#include "winport/fs.h"
#include "winport/process.h"

namespace vkey {
namespace {

std::string& daemon_override() {
  static std::string p;
  return p;
}

std::string self_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

bool wait_gone(int pid, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (daemon_alive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    ::waitpid(pid, nullptr, WNOHANG);  // reaps it when it is our own child
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

void set_daemon_path(const std::string& path) { daemon_override() = path; }

std::string daemon_path() {
  if (auto e = winport::env_get("VKEYD_PATH"); e && !e->empty()) return *e;
  if (!daemon_override().empty()) return daemon_override();
  std::string d = self_dir();
  if (::access((d + "/vkeyd").c_str(), X_OK) == 0) return d + "/vkeyd";
  return d + "/../bin/vkeyd";
}

bool daemon_alive(int pid) {
  if (pid <= 0) return false;
  const std::optional<winport::proc_stat> st = winport::read_proc_stat(static_cast<uint32_t>(pid));
  return st && !st->ended();
}

int insert_key(const std::string& id, const std::string& pcsc) {
  uint64_t gen = 0;
  {
    store s;
    int r = s.open(id);
    if (r != ok) return r;
    r = s.mark_inserted(gen);
    if (r != ok) return r;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failure;
  std::string exe = daemon_path();
  // The key stands for a device in the machine: no logon's end (a logoff of the session that
  // inserted it) takes it out, so its server carries no logon.
  std::vector<std::string> vars = winport::env_block_without("WINPORT_LOGON");
  std::vector<char*> env;
  for (auto& v : vars) env.push_back(&v[0]);
  env.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) return failure;
  if (child == 0) {
    // Detached: a new session, and a second fork so that the server is nobody's child.
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    // None of the caller's descriptors stay with the server: a caller that reads our output
    // (x=$(vkey insert K 2>&1)) sees its end when we return, not when the key is removed.
    int ready = ::fcntl(fds[1], F_DUPFD, 3);
    int nul = ::open("/dev/null", O_RDWR);
    if (ready < 0 || nul < 0) ::_exit(126);
    ::dup2(nul, 0), ::dup2(nul, 1), ::dup2(nul, 2);
    if (ready != 3) ::dup2(ready, 3);
    ::close_range(4, ~0U, 0);
    ::fcntl(3, F_SETFD, 0);
    if (pcsc.empty())
      ::execle(exe.c_str(), exe.c_str(), "--key", id.c_str(), "--ready-fd", "3", static_cast<char*>(nullptr),
               env.data());
    else
      ::execle(exe.c_str(), exe.c_str(), "--key", id.c_str(), "--ready-fd", "3", "--vpcd", pcsc.c_str(),
               static_cast<char*>(nullptr), env.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ::waitpid(child, nullptr, 0);
  pollfd p{fds[0], POLLIN, 0};
  char c = 0;
  bool ready = ::poll(&p, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c == 'R';
  ::close(fds[0]);
  if (!ready) {
    key_info k;
    store s;
    if (s.open(id) == ok) s.mark_removed(k);
    if (!k.hub_entry.empty()) winport::hub_withdraw(k.hub_entry);
    return failure;
  }
  return ok;
}

int remove_key(const std::string& id) {
  key_info k;
  {
    store s;
    int r = s.open(id);
    if (r != ok) return r;
    r = s.mark_removed(k);
    if (r != ok) return r;
  }
  if (!k.hub_entry.empty()) winport::hub_withdraw(k.hub_entry);
  if (k.daemon_pid > 0 && daemon_alive(k.daemon_pid)) {
    ::kill(k.daemon_pid, SIGTERM);
    if (!wait_gone(k.daemon_pid, 5000)) {
      ::kill(k.daemon_pid, SIGKILL);
      wait_gone(k.daemon_pid, 2000);
    }
  }
  return ok;
}

int delete_key(const std::string& id) {
  key_info k;
  int r = load_key(id, k);
  if (r != ok) return r;
  if (k.present && daemon_alive(k.daemon_pid)) return conflict;
  std::string dir = keys_dir() + "/" + id;
  for (const char* f : {"/key.db", "/key.db-wal", "/key.db-shm"}) ::unlink((dir + f).c_str());
  return ::rmdir(dir.c_str()) == 0 ? ok : failure;
}

}  // namespace vkey
