// The tracked allocator behind every handle and lock cell (a table of 1,024 slots), the handle
// lookups over it, and the device lock on a named semaphore.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "skf_internal.h"
#include "winport/sync.h"

namespace skf {

namespace {

// One tracked allocation: the pointer, the requested size, the source file's base name (cut to 31
// characters and always terminated), the line and the kind. A null ptr marks a free slot, and
// tracked_free zeroes the whole slot.
struct slot {
  void* ptr;
  size_t size;
  char file[32];
  int line;
  kind k;
};

std::mutex g_alloc_lock;
slot g_slots[kAllocSlots];

// Linear search over every slot; callers hold g_alloc_lock. A free slot holds null, so a null p
// never matches.
slot* find(const void* p) {
  for (auto& s : g_slots)
    if (s.ptr && s.ptr == p) return &s;
  return nullptr;
}

}  // namespace

// Takes the first free slot and returns null without allocating when all kAllocSlots are in use. A
// zero size still gets one zeroed byte, so the pointer is non-null and distinct, but the slot
// records size 0.
void* tracked_alloc(size_t size, kind k, const char* file, int line) {
  std::lock_guard<std::mutex> g(g_alloc_lock);
  for (auto& s : g_slots) {
    if (s.ptr) continue;
    void* p = std::calloc(1, size ? size : 1);
    if (!p) return nullptr;
    s.ptr = p;
    s.size = size;
    std::strncpy(s.file, base_name(file ? file : ""), sizeof s.file - 1);
    s.file[sizeof s.file - 1] = 0;
    s.line = line;
    s.k = k;
    return p;
  }
  return nullptr;
}

// Returns false for a pointer not in the table, so a second free of the same pointer, or a pointer
// from elsewhere, never reaches std::free.
bool tracked_free(void* p) {
  std::lock_guard<std::mutex> g(g_alloc_lock);
  slot* s = find(p);
  if (!s) return false;
  std::free(s->ptr);
  std::memset(s, 0, sizeof *s);
  return true;
}

kind tracked_kind(const void* p) {
  std::lock_guard<std::mutex> g(g_alloc_lock);
  const slot* s = p ? find(p) : nullptr;
  return s ? s->k : kind::none;
}

// Finds the live block of kind k whose recorded range contains p, such as a field inside an
// application block. A size-0 block contains no address.
void* tracked_owner(const void* p, kind k) {
  std::lock_guard<std::mutex> g(g_alloc_lock);
  if (!p) return nullptr;
  auto at = reinterpret_cast<uintptr_t>(p);
  for (const auto& s : g_slots) {
    auto base = reinterpret_cast<uintptr_t>(s.ptr);
    if (s.ptr && s.k == k && at >= base && at < base + s.size) return s.ptr;
  }
  return nullptr;
}

size_t tracked_live() {
  std::lock_guard<std::mutex> g(g_alloc_lock);
  size_t n = 0;
  for (const auto& s : g_slots) n += s.ptr != nullptr;
  return n;
}

device_handle* device_of(HANDLE h) { return live<device_handle>(h); }

// An application counts as live only while its device handle is also live.
app_handle* app_of(HANDLE h) {
  app_handle* app = live<app_handle>(h);
  return app && device_of(app->dev) ? app : nullptr;
}

container_record* container_of(HANDLE h) {
  // The record lives inside its application: the handle must be that place in a live one.
  app_handle* app = app_of(tracked_owner(h, kind::application));
  return app && h == &app->container ? &app->container : nullptr;
}

// The mark check rejects a tracked block whose mark was cleared, as SKF_CloseHandle does before
// freeing.
session_key* session_key_of(HANDLE h) {
  session_key* k = live<session_key>(h);
  return k && k->mark == kSessionKeyMark ? k : nullptr;
}

// Creates the named semaphore, or opens an existing one of that name, with a count and maximum of
// 1, so only one holder at a time. The cell is freed again when that fails; -500 means no memory.
int PR_DAL_CreateDevicePLock(const char* name, lock_cell** out) {
  lock_cell* cell = SKF_NEW(lock_cell);
  if (!cell) return -500;
  cell->semaphore = CreateSemaphoreA(nullptr, 1, 1, name);
  if (!cell->semaphore) {
    destroy_tracked(cell);
    return -1;
  }
  *out = cell;
  return 0;
}

// A timeout of 0 waits forever. Returns -493 on timeout and -1 for any other wait result.
int PR_DAL_LockPLock(lock_cell* cell, ULONG timeout) {
  if (!cell) return -496;
  DWORD wait = WaitForSingleObject(cell->semaphore, timeout == 0 ? INFINITE : timeout);
  if (wait == WAIT_TIMEOUT) return -493;
  return wait == WAIT_OBJECT_0 ? 0 : -1;
}

int PR_DAL_UnlockPLock(lock_cell* cell) {
  if (!cell) return -496;
  ReleaseSemaphore(cell->semaphore, 1, nullptr);
  return 0;
}

int PR_DAL_DestroyPLock(lock_cell* cell) {
  if (!cell) return -496;
  if (cell->semaphore) CloseHandle(cell->semaphore);
  destroy_tracked(cell);
  return 0;
}

}  // namespace skf
