// What the benchmark programs share: a private machine root for the run, CPUs for the two
// processes of a latency benchmark, and a look at whether a process is asleep.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "winport/fs.h"

namespace bench {

// A private machine root, made, laid out and set for this process; removed with the runtime's
// folders of it when the run ends, however main returns. Forked children that end with _exit leave
// it be. A run holds a lock on its root's ".bench-run" while it lasts, so a run that was killed is
// seen by the next one (its lock is free), which removes what it left.
class private_root {
 public:
  private_root() {
    remove_ended();
    if (!::mkdtemp(path_)) return;
    winport::set_root(path_);
    made_ = true;
    // Locked before it has its name: no other run finds the record of a live run free.
    const std::string record = std::string(path_) + "/" + kRecord;
    run_ = ::open((record + ".new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (run_ >= 0 && (::flock(run_, LOCK_EX) != 0 || ::rename((record + ".new").c_str(), record.c_str()) != 0)) {
      ::close(run_);
      run_ = -1;
    }
    winport::lay_out_root();
  }
  ~private_root() {
    if (!made_) return;
    remove(path_);
    if (run_ >= 0) ::close(run_);
  }
  private_root(const private_root&) = delete;
  private_root& operator=(const private_root&) = delete;
  bool made() const { return made_; }
  std::string path() const { return path_; }

 private:
  static constexpr const char* kPrefix = "wproot-bench-";
  static constexpr const char* kRecord = ".bench-run";

  static void remove(const std::string& root) {
    std::error_code ec;
    for (const std::string& folder : winport::runtime_folders_of({root})) std::filesystem::remove_all(folder, ec);
    std::filesystem::remove_all(root, ec);
  }
  // The roots of this user's runs that ended without removing theirs: only a folder of its own that
  // no one else may write in, whose run record is free.
  static void remove_ended() {
    DIR* tmp = ::opendir("/tmp");
    if (!tmp) return;
    while (const dirent* e = ::readdir(tmp)) {
      if (std::string(e->d_name).rfind(kPrefix, 0) != 0) continue;
      const std::string root = std::string("/tmp/") + e->d_name;
      struct stat st;
      if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022))
        continue;
      const int fd = ::open((root + "/" + kRecord).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      const bool ended = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (ended) remove(root);
      ::close(fd);
    }
    ::closedir(tmp);
  }

  char path_[32] = "/tmp/wproot-bench-XXXXXX";
  bool made_ = false;
  int run_ = -1;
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
