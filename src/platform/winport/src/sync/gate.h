// The gate of an object other users may open: a socket at the object's name (mode 0666) through
// which they call its operations. Its owner's processes serve it; the backing stays owner-only.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "named.h"
#include "winport/handle.h"

namespace winport {
namespace detail {

enum gate_op : uint32_t { kGateHello = 1, kGateWait = 2, kGateSet = 3, kGateReset = 4, kGateRelease = 5 };

struct gate_result {
  DWORD value = 0;  // a wait's result, else TRUE or FALSE
  DWORD error = 0;
  int32_t extra = 0;  // ReleaseSemaphore's previous count
};

// Binds a listening socket at `path` (mode 0666, through a temporary name, never replacing what
// is there). The descriptor, or -1 with errno.
int gate_bind(const std::string& path);
// Whether some process listens on the socket at `path`.
bool gate_alive(const std::string& path);
// Serves `o` to other users on the listening socket `fd` until gate_close(fd).
void gate_serve(const std::shared_ptr<shared_object>& o, int fd);
void gate_close(int fd);

// Supplied by the object kinds: a server-side object for an attachment, its operations, and a wait
// that gives up (WAIT_FAILED) once `gone` answers true.
std::shared_ptr<kobject> gate_object_for(const std::shared_ptr<shared_object>& o);
gate_result gate_operate(kobject& k, uint32_t op, uint32_t arg);
DWORD gate_wait(kobject& k, DWORD ms, const std::function<bool()>& gone);

// Another user's object, reached through its gate. Each thread talks on a connection of its own,
// so a mutex is owned per thread on the serving side too.
class remote_object : public kobject, public std::enable_shared_from_this<remote_object> {
 public:
  remote_object(std::string path, uid_t owner, obj_kind kind) : path_(std::move(path)), owner_(owner), kind_(kind) {}
  ~remote_object() override;
  // Connects the calling thread; 0 or the Windows error.
  DWORD connect_thread();
  DWORD wait(DWORD ms) override;
  // Runs an operation; FALSE with the last error set when it failed.
  BOOL call(uint32_t op, uint32_t arg, int32_t* extra);
  obj_kind kind() const { return kind_; }
  void thread_ended(pid_t tid);

 private:
  bool exchange(uint32_t op, uint32_t arg, int timeout_ms, gate_result& out);
  const std::string path_;
  const uid_t owner_;
  const obj_kind kind_;
  std::mutex m_;
  std::map<pid_t, int> conns_;  // by thread
};

}  // namespace detail
}  // namespace winport
