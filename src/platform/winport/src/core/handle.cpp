/*
 * Keeps a process-wide table that maps handle values to shared kernel-object pointers, and builds
 * the handle and wait calls on it. handle_insert reuses a freed slot or appends one. handle_get
 * copies the object's shared pointer out under the lock, so the object stays alive while a caller
 * waits on it even if another thread closes the handle. handle_remove empties the slot and queues
 * it for reuse. The exported calls reach objects only through these three, and a failed lookup
 * leaves ERROR_INVALID_HANDLE as the last error.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "winport/handle.h"
#include "winport/timing.h"

namespace winport {
namespace {

// Handle values are (slot + 1) * 4, as Windows hands out multiples of four.
struct handle_table {
  std::mutex lock;
  // A null entry marks a closed slot, and that slot's index is then held in free_slots.
  std::vector<std::shared_ptr<kobject>> slots;
  // Used last-in first-out, so the most recently closed handle value is the next one handed out.
  std::vector<size_t> free_slots;
};

handle_table& table() {
  static auto* t = new handle_table;  // outlives static destructors that close handles
  return *t;
}

// Reverses the encoding: handle 8 gives slot 1. Null, values that are not a multiple of four and
// INVALID_HANDLE_VALUE are refused. A slot past the end is left for the caller to check against
// the table size.
bool slot_of(HANDLE h, size_t& slot) {
  auto v = reinterpret_cast<uintptr_t>(h);
  if (v == 0 || (v & 3) != 0 || v == reinterpret_cast<uintptr_t>(INVALID_HANDLE_VALUE)) return false;
  slot = v / 4 - 1;
  return true;
}

}  // namespace

// Default for objects that cannot be waited on: the wait fails as if the handle were bad.
DWORD kobject::wait(DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

HANDLE handle_insert(std::shared_ptr<kobject> obj) {
  auto& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  size_t slot;
  if (!t.free_slots.empty()) {
    slot = t.free_slots.back();
    t.free_slots.pop_back();
    t.slots[slot] = std::move(obj);
  } else {
    slot = t.slots.size();
    t.slots.push_back(std::move(obj));
  }
  // Slot 0 becomes handle 4, so no live handle is null.
  return reinterpret_cast<HANDLE>((slot + 1) * 4);
}

std::shared_ptr<kobject> handle_get(HANDLE h) {
  size_t slot;
  auto& t = table();
  if (slot_of(h, slot)) {
    std::lock_guard<std::mutex> g(t.lock);
    if (slot < t.slots.size() && t.slots[slot]) return t.slots[slot];
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

bool handle_remove(HANDLE h) {
  size_t slot;
  std::shared_ptr<kobject> victim;  // destroyed outside the lock
  auto& t = table();
  if (slot_of(h, slot)) {
    std::lock_guard<std::mutex> g(t.lock);
    if (slot < t.slots.size() && t.slots[slot]) {
      victim = std::move(t.slots[slot]);
      t.slots[slot].reset();
      t.free_slots.push_back(slot);
    }
  }
  if (!victim) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

}  // namespace winport

using namespace winport;

extern "C" BOOL CloseHandle(HANDLE h) { return handle_remove(h) ? TRUE : FALSE; }

extern "C" DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
  auto o = handle_get(h);
  if (!o) return WAIT_FAILED;
  return o->wait(ms);
}

extern "C" DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<kobject>> objs;
  for (DWORD i = 0; i < count; ++i) {
    auto o = handle_get(handles[i]);
    // One bad handle fails the whole call before any waiting, with the error already set by
    // handle_get.
    if (!o) return WAIT_FAILED;
    objs.push_back(std::move(o));
  }
  // A single object uses its own blocking wait; only two or more objects take the polling loop.
  if (count == 1) return objs[0]->wait(ms);
  // Polled: no Part waits on several objects on a hot path.
  auto start = std::chrono::steady_clock::now();
  // With wait_all, an object that has signalled is remembered and is not polled again.
  std::vector<bool> done(count, false);
  for (;;) {
    DWORD signalled = 0;
    for (DWORD i = 0; i < count; ++i) {
      if (done[i]) {
        ++signalled;
        continue;
      }
      DWORD r = objs[i]->try_wait();
      if (r == WAIT_FAILED) return WAIT_FAILED;
      if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
        // Without wait_all, the lowest index that signals in a pass wins: object 2 abandoned gives
        // WAIT_ABANDONED_0 + 2.
        if (!wait_all) return (r == WAIT_ABANDONED ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        done[i] = true;
        ++signalled;
      }
    }
    if (wait_all && signalled == count) return WAIT_OBJECT_0;
    // The timeout is checked after a full pass, so ms of 0 polls each object once.
    if (ms != INFINITE) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (elapsed.count() >= static_cast<long long>(ms)) return WAIT_TIMEOUT;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Both handles then name the same object, and closing one leaves the other working.
extern "C" BOOL DuplicateHandle(HANDLE, HANDLE src, HANDLE, LPHANDLE dst, DWORD, BOOL, DWORD options) {
  auto o = handle_get(src);
  if (!o || !dst) {
    // A bad source handle has already set ERROR_INVALID_HANDLE in handle_get.
    if (o) SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *dst = handle_insert(o);
  // The source is closed only after the copy is in the table, so the object keeps a handle
  // throughout.
  if (options & DUPLICATE_CLOSE_SOURCE) handle_remove(src);
  return TRUE;
}

// Neither of these two values passes slot_of, so handle_get and CloseHandle refuse them.
extern "C" HANDLE GetCurrentProcess(void) { return INVALID_HANDLE_VALUE; }
extern "C" HANDLE GetCurrentThread(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }
extern "C" DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(::getpid()); }
extern "C" DWORD GetCurrentThreadId(void) { return static_cast<DWORD>(::syscall(SYS_gettid)); }
