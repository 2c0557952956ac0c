// The caller's side of the object server: root's process that holds the machine-wide objects
// other users may open. A user other than root reaches every `Global\` object through it; root
// reaches through it the mappings it shares with a user. One connection per process, shared by
// its threads; each request is answered under its own number.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "named.h"
#include "objd_wire.h"
#include "winport/handle.h"

namespace winport {
namespace detail {

// The server's socket for this process's runtime folder.
std::string objd_socket_path();
// Whether this process reaches `Global\` objects through the server: a user other than root on a
// runtime folder of root's.
bool global_through_server();
// Root: starts the server when none answers (the winport-objd program beside this library, or
// WINPORT_OBJD). True once one answers.
bool ensure_object_server();

struct objd_open_params {
  obj_kind kind = obj_kind::mutex;
  std::string name;      // UTF-8 with its "Global\" prefix
  uint32_t flags = 0;    // kObjd* open flags
  int32_t grant = -1;    // a restricted mapping's user
  int32_t initial = 0;   // a semaphore's count
  int32_t maximum = 0;   // a semaphore's maximum
  uint64_t size = 0;     // a mapping's size
};

// An object of the server, reached through this process's connection.
class remote_object : public kobject {
 public:
  remote_object(const objd_open_params& opened, uint64_t link_generation, uint32_t handle, obj_kind kind, int fd,
                uint64_t size);
  ~remote_object() override;
  DWORD wait(DWORD ms) override;
  // Runs SetEvent, ResetEvent or a release; FALSE with the last error set when it failed.
  BOOL call(uint32_t op, uint32_t arg, int32_t* extra);
  // Root hands a mapping to `uid`.
  BOOL grant(uint32_t uid);
  obj_kind kind() const { return kind_; }
  int fd() const { return fd_; }          // a mapping's memory; -1 for other kinds
  uint64_t size() const { return size_; }  // a mapping's size

 private:
  // Runs `op` on this handle, waiting for the answer until `until` (0: without end): the server's
  // answer, or false with the error when none came.
  bool ask(uint32_t op, uint32_t arg, uint64_t arg64, uint64_t until, objd_answer& a, DWORD& err);
  // Opens the object again on a new connection, once the one of `stale` has ended.
  bool reattach(uint64_t stale);

  const std::string name_;
  const obj_kind kind_;
  const int fd_;
  const uint64_t size_;
  std::mutex lock_;
  uint64_t gen_;
  uint32_t handle_;
};

// Opens or creates a named object through the server: null with the last error set when it
// failed (ERROR_FILE_NOT_FOUND also when no server runs; ERROR_REQ_NOT_ACCEP or
// ERROR_TOO_MANY_OPEN_FILES when the server's bounds refused it).
std::shared_ptr<remote_object> remote_open(const objd_open_params& p, bool& created);

}  // namespace detail
}  // namespace winport
