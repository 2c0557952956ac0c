// What the benchmark programs share: a private machine root for the run, CPUs for the two
// processes of a latency benchmark, and a look at whether a process is asleep.
#pragma once
#include <dirent.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "winport/fs.h"

namespace bench {

// A private machine root, made, laid out and set for this process; removed with the runtime's
// folders of it when the run ends, however main returns. Forked children that end with _exit leave
// it be.
class private_root {
 public:
  private_root() {
    if (::mkdtemp(path_)) {
      winport::set_root(path_);
      made_ = true;
      winport::lay_out_root();
    }
  }
  ~private_root() {
    if (!made_) return;
    std::error_code ec;
    for (const std::string& folder : winport::runtime_folders_of({path_})) std::filesystem::remove_all(folder, ec);
    std::filesystem::remove_all(path_, ec);
  }
  private_root(const private_root&) = delete;
  private_root& operator=(const private_root&) = delete;
  bool made() const { return made_; }
  std::string path() const { return path_; }

 private:
  char path_[32] = "/tmp/wproot-bench-XXXXXX";
  bool made_ = false;
};

// The two processes of a latency benchmark, each kept on a CPU of its own (the first two this
// process may use), so that every round trip of either kind crosses the same two CPUs; left to the
// scheduler, where the threads land changes a run's figures more than the code does.

// `which`: 0 for the client, 1 for the server. Threads made afterwards stay with it. Does nothing
// when fewer than two CPUs may be used.
inline void pin_to_cpu(int which) {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed) || seen++ != which) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
    return;
  }
}

// Whether every thread of process `pid` is blocked in a system call (a wait, a sleep): the thread's
// /proc/<pid>/task/<tid>/syscall starts with the call's number then, and reads "running" otherwise.
inline bool all_threads_blocked(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool all = true;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/syscall");
    long number = -1;
    if (!(in >> number) || number < 0) all = false;
  }
  ::closedir(d);
  return all;
}

}  // namespace bench
