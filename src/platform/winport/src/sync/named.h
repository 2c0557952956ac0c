// Shared-memory kernel objects: named ones are files in an object folder, unnamed ones are memfds.
// Every object file starts with one control page (header + the object's block); mappings keep their
// data after it.
#pragma once
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "winport/types.h"

namespace winport {
class kobject;
namespace detail {

enum class obj_kind : uint32_t { mutex = 1, event = 2, semaphore = 3, mapping = 4 };

struct obj_header {
  uint32_t magic;
  uint32_t kind;
  uint64_t data_size;  // bytes after the control page (mappings)
  uint32_t creator;    // the user it was made by or for
  uint32_t flags;      // kObj* flags
  uint64_t birth;      // drawn at random when it was made: tells it from a later object of its name
};
enum : uint32_t {
  kObjShared = 1,         // made with a NULL DACL: every user may open it
  kObjServerMapping = 2,  // a mapping whose memory the object server holds; this file keeps its name
};
constexpr uint32_t kObjMagic = 0x4F50574Bu;  // "KWPO"
constexpr size_t kBlockOffset = 64;          // the object's block inside the control page

size_t page_size();

// One process's attachment to a shared object. All handles of the process to the same named
// object share one attachment; the last one to go runs the close protocol.
class shared_object {
 public:
  shared_object() = default;
  shared_object(const shared_object&) = delete;
  shared_object& operator=(const shared_object&) = delete;
  ~shared_object();

  obj_header* header() const { return static_cast<obj_header*>(page_); }
  template <class T>
  T* block() const {
    return reinterpret_cast<T*>(static_cast<char*>(page_) + kBlockOffset);
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }  // the backing file; empty for unnamed objects
  const std::string& guard() const { return guard_; }

  // Acquisitions of a mutex by threads of this process not yet released. While it is above 0 the
  // control page stays mapped after the last close: the owners' robust lists point into it.
  std::atomic<int> holds{0};

 private:
  friend std::shared_ptr<shared_object> open_object(const struct open_request& r, bool& created);
  friend std::shared_ptr<shared_object> make_unnamed(obj_kind kind, uint64_t data_size,
                                                     const std::function<void(void*)>& init);
  void* page_ = nullptr;
  int fd_ = -1;
  std::string path_;       // empty for unnamed objects
  std::string guard_;  // "<name>.lk"
};

struct open_request {
  obj_kind kind;
  std::string name;         // UTF-8 as given, with any "Global\" / "Local\" prefix
  bool create = false;      // Create* (else Open*)
  bool null_dacl = false;   // shared with every user
  int64_t grant_uid = -1;   // a new object is made for this user (root's and its alone)
  int64_t creator = -1;     // the object server creating for another user: that user
  uint32_t flags = 0;       // kObj* flags of a new object
  uint64_t data_size = 0;   // bytes after the control page of a new object
  std::function<void(void* block)> init;  // fills the block of a new object (caller's thread)
};

// Opens or creates a named object. Null with the last error set on failure (ERROR_FILE_NOT_FOUND
// for an absent name, ERROR_INVALID_HANDLE for a name of another kind, ERROR_ACCESS_DENIED,
// ERROR_INVALID_NAME). `created` tells a new object from an existing one. Root's own create never
// joins an object another user made, unless both are shared with every user and of one kind (or
// both are made for the same user): such an object goes from the name and root makes its own.
std::shared_ptr<shared_object> open_object(const open_request& r, bool& created);
std::shared_ptr<shared_object> make_unnamed(obj_kind kind, uint64_t data_size,
                                            const std::function<void(void*)>& init);

// Named objects this process is attached to (tests: it falls back as they close).
WINPORT_API size_t attachment_count();

// The file of a name: its folder and escaped file name (tests and diagnostics).
std::string object_path(const std::string& utf8_name);

// Name argument of an A or W call in UTF-8; false (ERROR_INVALID_NAME) when it does not convert.
bool name_from_acp(LPCSTR name, std::string& out);
bool name_from_wide(LPCWSTR name, std::string& out);
// True when the attributes carry a descriptor whose DACL was set to NULL.
bool has_null_dacl(const SECURITY_ATTRIBUTES* sa);
// The user a restricted descriptor (restrict_descriptor) gives the object to; -1 for any other.
int64_t granted_uid(const SECURITY_ATTRIBUTES* sa);

// Process-shared robust lock; a dead holder's lock is taken over.
void init_shared_mutex(pthread_mutex_t* m, bool recursive);
void lock_shared(pthread_mutex_t* m);

// Absolute CLOCK_MONOTONIC deadline of a wait of `ms` (INFINITE: none).
struct deadline {
  explicit deadline(DWORD ms);
  // At `ns` on CLOCK_MONOTONIC (the same clock in every process); 0: none.
  static deadline at_ns(uint64_t ns);
  bool infinite;
  timespec at;
  bool passed() const;
};
// CLOCK_MONOTONIC now, in nanoseconds.
uint64_t monotonic_ns();
// Sleeps while *word == seen, until woken or the deadline passes.
void futex_wait(uint32_t* word, uint32_t seen, const deadline& d);
void futex_wake_all(uint32_t* word);
void futex_wake_one(uint32_t* word);

}  // namespace detail
}  // namespace winport
