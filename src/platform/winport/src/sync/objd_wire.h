// What a process and the object server say to each other over the server's socket: one
// SOCK_SEQPACKET message per request and per answer. Every request carries the caller's number for
// it and its answer carries the same number back, so an answer that comes after its caller gave up
// is never taken for another's. A request also carries the time its caller gives up: the server
// does nothing for a request it reads after that time.
#pragma once
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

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
  kObjdGrant = 9,      // root hands a mapping to user `arg`; `memory`: the memory the caller maps
  kObjdCloseEarlier = 10,  // close a handle the caller held through an earlier serving process:
                           // of the mapping named, of birth `identity`
};

// Flags of an open.
enum : uint32_t {
  kObjdCreate = 1,        // Create* (else Open*)
  kObjdNullDacl = 2,      // made shared with every user
  kObjdInitial = 4,       // a mutex created owned, an event created signalled
  kObjdManual = 8,        // a manual-reset event
  kObjdWritable = 16,     // a mapping opened for writing
  kObjdAgain = 32,        // a call sent again (its first try's answer never came): done when
                          // a record of its key says so, answered from that record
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
  uint32_t flags;    // open: kObjd* flags; any call with a key: kObjdAgain
  int32_t grant;     // open: the user a restricted object is made for, or -1
  int32_t initial;   // open: a semaphore's count
  int32_t maximum;   // open: a semaphore's maximum
  uint32_t name_len; // bytes of name that follow
  uint32_t pad;
  uint64_t identity; // open: the object a handle had (its birth), found again after a restart; 0: any
  uint64_t memory;   // a mapping's open again or grant: the memory the caller maps
  uint64_t caller;   // drawn by the caller's process: with `key`, a call's own key (opens,
  uint64_t key;      //   waits, sets, releases, closes), the same when it is sent again
};
static_assert(sizeof(objd_request) == 104, "request header layout");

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
  uint64_t identity;  // an open: the object's birth
  uint64_t memory;    // a mapping: the memory that rides along (kObjdHasFd), or the current one
};
static_assert(sizeof(objd_answer) == 56, "answer layout");

// Sends `n` bytes as one message, with a descriptor riding along when `pass_fd` >= 0 (a mapping's
// memory); what sendmsg returns.
inline ssize_t send_with_fd(int sock, const void* data, size_t n, int pass_fd, int flags) {
  iovec io{const_cast<void*>(data), n};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  if (pass_fd >= 0) {
    std::memset(control, 0, sizeof control);
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
  }
  ssize_t r;
  do r = ::sendmsg(sock, &m, flags | MSG_NOSIGNAL);
  while (r < 0 && errno == EINTR);
  return r;
}

// Receives one message of at most `n` bytes into `data`: its length (0 at the end, -1 with errno),
// the descriptor it carried in `fd` (-1: none), and whether it was cut short in `cut`.
inline ssize_t receive_with_fd(int sock, void* data, size_t n, int flags, int& fd, bool& cut) {
  iovec io{data, n};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t r;
  do r = ::recvmsg(sock, &m, flags | MSG_CMSG_CLOEXEC);
  while (r < 0 && errno == EINTR);
  fd = -1;
  if (r < 0) return r;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  cut = (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  return r;
}

}  // namespace detail
}  // namespace winport
