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
#include <vector>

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
  uint64_t identity = 0;  // opened again: the object's birth, which it must still have
  uint64_t memory = 0;    // a mapping opened again: the memory its handle maps
};

// The memory of a mapping the server holds, as this process maps it: one per mapping and access in
// the process, shared by its handles. Root's processes are moved onto the mapping's new memory
// when the server gave it fresh memory (a hand-over away from a user): the descriptor changes and
// every view is mapped again in place (memory_moved).
struct served_memory {
  std::mutex lock;
  uint64_t identity = 0;
  bool writable = false;
  int fd = -1;
  uint64_t memory = 0;
  uint64_t size = 0;
  ~served_memory();
};
// Implemented by the mappings: maps every view of `m` again onto its descriptor (m.lock held).
void memory_moved(served_memory& m);

// An object of the server, reached through this process's connection.
class remote_object : public kobject {
 public:
  remote_object(const objd_open_params& opened, uint64_t link_generation, uint32_t handle, obj_kind kind,
                uint64_t identity, std::shared_ptr<served_memory> memory);
  ~remote_object() override;
  DWORD wait(DWORD ms) override;
  // Runs SetEvent, ResetEvent or a release; FALSE with the last error set when it failed.
  BOOL call(uint32_t op, uint32_t arg, int32_t* extra);
  // Root hands a mapping to `uid`.
  BOOL grant(uint32_t uid);
  obj_kind kind() const { return kind_; }
  // A mapping's memory (null for other kinds).
  const std::shared_ptr<served_memory>& memory() const { return mem_; }

 private:
  enum class found { again, closed, unavailable };
  // Runs `op` on this handle, waiting for the answer until `until` (0: without end): the server's
  // answer, or false with the error when none came. A call under way when the server ended is
  // sent again on the handle opened again; a set or release says so, to be done once.
  bool ask(uint32_t op, uint32_t arg, uint64_t arg64, uint64_t until, objd_answer& a, DWORD& err,
           int* passed_fd = nullptr);
  // Opens the object again on a new connection, once the one of `stale` has ended: its own object
  // (the same birth), or none, and then the handle is closed for good.
  found reattach(uint64_t stale, DWORD& err);
  // A close whose connection ended: sent to the next server under its `key` when the handle
  // outlives a restart there.
  bool close_earlier(uint64_t key, uint64_t until, objd_answer& a, DWORD& err);

  const std::string name_;
  const obj_kind kind_;
  const uint64_t identity_;
  const std::shared_ptr<served_memory> mem_;
  std::mutex lock_;
  uint64_t gen_;
  uint32_t handle_;
  bool closed_ = false;  // its object is gone from the server, or no longer this process's
};

// Takes the memory an answer carried (`fd`, `memory`, `size`) into `m`: a move onto new memory maps
// the views again; the same memory's descriptor is closed.
void take_memory(served_memory& m, int fd, uint64_t memory, uint64_t size);

// Opens or creates a named object through the server: null with the last error set when it
// failed (ERROR_FILE_NOT_FOUND also when no server runs; ERROR_REQ_NOT_ACCEP or
// ERROR_TOO_MANY_OPEN_FILES when the server's bounds refused it).
std::shared_ptr<remote_object> remote_open(const objd_open_params& p, bool& created);

}  // namespace detail
}  // namespace winport
