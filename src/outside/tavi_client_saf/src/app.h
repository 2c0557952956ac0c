// Applications of the SAF stand-in: the context block whose address is the application handle,
// the registry that every handle is checked against (with its lock), and the binding to the
// present key.
#pragma once
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "saf_context.h"
#include "saf_internal.h"
#include "vkey/key.h"

namespace tavi_saf {

// One open application. `block` is the SafAppContext readers see in place; the rest is ours.
struct app {
  app() = default;
  ~app();  // the block unmapped
  app(const app&) = delete;
  app& operator=(const app&) = delete;
  SafAppContext* block = nullptr;
  config cfg;
  std::string cfg_name;
  // Bytes the lists point into (certificates and container names, each NUL-terminated), and the
  // context's texts; they live until SAF_Finalize.
  std::set<std::string> interned;
  // Held by each call in the application: its calls follow one another.
  std::mutex lock;
  // Set by SAF_Finalize under the lock: a call that waited for the lock meanwhile finds the
  // application closed.
  bool closed = false;
};

// Maps `length` bytes of fresh zeroed memory: with `low` set the kernel is asked for memory below
// 2 GiB (MAP_32BIT); otherwise `hint` is a placement hint. MAP_FAILED on failure.
using mapper_fn = void* (*)(void* hint, size_t length, bool low);
// Replaces the mapper (tests force the fallback with it); null restores mmap.
void set_mapper(mapper_fn m);
// A context block whose address is below 2^32 (MAP_32BIT, else hints from 0x10000000 up to
// 0xF0000000); null when none can be had.
SafAppContext* map_context();
void unmap_context(SafAppContext* block);

// The application a handle names, kept while held; null for an unknown or closed handle (never
// dereferenced). The registry has a lock of its own, held only to look up, add or remove.
std::shared_ptr<app> find_app(SAF_HANDLE h);
// SAF_Initialize and SAF_Finalize; close_app runs with the application's lock held.
SAF_UINT open_app(SAF_HANDLE* ph, const char* cfg_name);
SAF_UINT close_app(SAF_HANDLE h);

// The present keys in hub order: id and insertion.
std::vector<std::pair<std::string, uint64_t>> present_keys();
// The first present key in hub order, bound for its current insertion; null when there is none.
// Each thread has a binding of its own (the key's store orders what they do), kept while that
// insertion lasts, and made with the process's own file rights whatever the thread's are.
vkey::key* present_key();

// The certificate list of the present key into the context (and `caller`, when given); count 0
// without a key. Container lists likewise.
SAF_UINT enum_certificates(app& a, vkey::key* k, UserCertList* caller);
SAF_UINT enum_containers(app& a, vkey::key* k, ContainerInfoList* caller);

// The bytes kept for the application's lists: a stable, NUL-terminated copy.
uint8_t* intern(app& a, const std::string& bytes);

}  // namespace tavi_saf
