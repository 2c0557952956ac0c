// What a process and the object server say to each other over the server's socket: one
// SOCK_SEQPACKET message per request and per answer. Every request carries the caller's number for
// it and its answer carries the same number back, so an answer that comes after its caller gave up
// is never taken for another's. A request also carries the time its caller gives up: the server
// does nothing for a request it reads after that time.
#pragma once
#include <cstdint>

namespace winport {
namespace detail {

constexpr uint32_t kObjdRequestMagic = 0x514A4257u;  // "WBJQ"
constexpr uint32_t kObjdAnswerMagic = 0x414A4257u;   // "WBJA"
constexpr uint32_t kObjdMaxName = 1024;              // bytes of UTF-8, without a NUL

enum objd_op : uint32_t {
  kObjdOpen = 1,       // open or create a named object: a handle of the connection
  kObjdClose = 2,      // close a handle
  kObjdWait = 3,       // wait on a handle for `arg` ms, until `arg64` (0: without end)
  kObjdSet = 4,        // SetEvent
  kObjdReset = 5,      // ResetEvent
  kObjdRelease = 6,    // ReleaseMutex (arg unused) or ReleaseSemaphore (arg: count)
  kObjdThreadEnd = 7,  // the calling thread ended: mutexes it holds are abandoned; no answer
  kObjdCancel = 8,     // the caller gave up on request `arg64`; no answer
  kObjdGrant = 9,      // root hands a mapping to user `arg`
};

// Flags of an open.
enum : uint32_t {
  kObjdCreate = 1,        // Create* (else Open*)
  kObjdNullDacl = 2,      // made shared with every user
  kObjdInitial = 4,       // a mutex created owned, an event created signalled
  kObjdManual = 8,        // a manual-reset event
  kObjdWritable = 16,     // a mapping opened for writing
};

struct objd_request {
  uint32_t magic;
  uint32_t op;
  uint64_t id;       // the caller's number for this request; 0 for requests that get no answer
  uint64_t arg64;    // kObjdCancel: the request given up; kObjdOpen: a mapping's size; kObjdWait:
                     // the wait's end (CLOCK_MONOTONIC ns, 0: none)
  uint64_t until;    // when the caller gives up on the answer (CLOCK_MONOTONIC ns, 0: never)
  uint32_t handle;   // the connection's handle the operation is on
  uint32_t tid;      // the calling thread: a mutex belongs to it whatever the handle
  uint32_t arg;      // wait: ms; release: count; grant: uid
  uint32_t kind;     // open: the object kind (obj_kind)
  uint32_t flags;    // open: kObjd* flags
  int32_t grant;     // open: the user a restricted object is made for, or -1
  int32_t initial;   // open: a semaphore's count
  int32_t maximum;   // open: a semaphore's maximum
  uint32_t name_len; // bytes of name that follow
  uint32_t pad;
};
static_assert(sizeof(objd_request) == 72, "request header layout");

enum : uint32_t {
  kObjdCreated = 1,  // the open made a new object
  kObjdHasFd = 2,    // a descriptor rides with the answer (a mapping's memory)
  kObjdRefused = 4,  // the server refused the connection or the request: bounds
};

struct objd_answer {
  uint32_t magic;
  uint32_t flags;
  uint64_t id;
  uint64_t size;    // a mapping's size
  uint32_t value;   // a wait's result, else TRUE or FALSE; an open: the handle
  uint32_t error;   // the Windows error when it failed
  int32_t extra;    // ReleaseSemaphore's previous count
  uint32_t kind;    // an open: the object's kind
};
static_assert(sizeof(objd_answer) == 40, "answer layout");

}  // namespace detail
}  // namespace winport
