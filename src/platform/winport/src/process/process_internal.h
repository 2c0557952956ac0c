// Process records shared by process handles, thread handles and the session launcher.
#pragma once
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "winport/process.h"

namespace winport {

struct proc_record {
  ~proc_record();
  pid_t pid = 0;
  int pidfd = -1;
  bool child = false;   // started by this process: its exit status can be collected
  bool self = false;
  std::mutex lock;
  bool exited = false;
  DWORD exit_code = STILL_ACTIVE;
  bool terminated = false;  // ended by TerminateProcess from this process
  DWORD terminate_code = 0;
  FILETIME creation{};
  // Polls (ms) for the end of the process; true once it has ended.
  bool wait_end(DWORD ms);
  void collect_locked();
};

class process_object : public kobject {
 public:
  process_object(std::shared_ptr<proc_record> r, DWORD access) : rec(std::move(r)), access(access) {}
  DWORD wait(DWORD ms) override { return rec->wait_end(ms) ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
  std::shared_ptr<proc_record> rec;
  DWORD access;
};

// The main thread of a started process: signalled when the process ends.
class main_thread_object : public kobject {
 public:
  explicit main_thread_object(std::shared_ptr<proc_record> r) : rec(std::move(r)) {}
  DWORD wait(DWORD ms) override { return rec->wait_end(ms) ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
  std::shared_ptr<proc_record> rec;
};

// The record of a process: this process's child record when it has one, else a new one.
// Null (with the last error) when the process does not exist.
std::shared_ptr<proc_record> open_record(pid_t pid);
// The record behind a process handle (GetCurrentProcess() included); null with the last error.
std::shared_ptr<proc_record> record_of(HANDLE h, DWORD need_access);
// Owner of /proc/<pid>; false when the process does not exist.
bool process_owner(pid_t pid, uid_t& uid);
// The value of `name` in an environment block of NUL-separated "NAME=value" entries
// (/proc/<pid>/environ); false when it is not there.
bool env_block_var(const std::string& block, const std::string& name, std::string& value);
// Start time of a process as FILETIME; zero when unknown.
FILETIME process_start_time(pid_t pid);

}  // namespace winport

namespace winport {
// The common road of CreateProcessW/A and CreateProcessAsUserW; `req` may carry the user and
// session to run as.
BOOL create_process_common(const std::wstring* application, const std::wstring* command_line, DWORD flags,
                           LPVOID environment, const std::wstring* current_dir, DWORD si_flags, HANDLE std_in,
                           HANDLE std_out, HANDLE std_err, spawn_request& req, LPPROCESS_INFORMATION pi);
}  // namespace winport
