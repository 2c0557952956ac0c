// What the object server does with the objects it holds for other users: it is a process of
// root's, so it opens them as root's own and works on them through these calls.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "remote.h"
#include "winport/handle.h"

namespace winport {
namespace detail {

// A remote call that must take effect once: the user, its process's own number and the call's;
// when its caller gives up (CLOCK_MONOTONIC ns, 0: never), and whether its user is one of those
// (neither root nor the console's user) who share half of an object's records.
struct op_key {
  uint32_t uid;
  uint64_t caller;
  uint64_t op;
  uint64_t until = 0;
  bool limited = false;
};

// This process serves from now on: what an earlier serving process recorded is told apart.
void served_begin();

// Opens or creates a mutex, event or semaphore in this process for user `uid` (root: 0). An object
// that is neither shared with every user nor made by or for `uid` is refused (ERROR_ACCESS_DENIED).
// A mutex created owned belongs to the calling thread. Null with the last error set on failure.
std::shared_ptr<kobject> served_open(const objd_open_params& p, uid_t uid, bool& created);
// The attachment an object of this process lies in: two handles of one object give the same.
const void* served_identity(kobject& k);
// The number drawn when the object was made: a later object under its name has another.
uint64_t served_birth(kobject& k);
// The object's file (its process's open one): whoever holds it keeps the object alive.
int served_file(kobject& k);

// Waits on an event or a semaphore until it is signalled, `d` passes (a look only, when
// `try_only`) or `cancel` is set (a wait that ends so gives WAIT_FAILED; a release it was given
// goes on to the next waiter). What it takes is recorded with the object under `key` until
// served_forget, and it takes nothing while no record is free: it waits for one, past `d` while
// there is something for it to take (a release it was given, a signal), until its caller gives up
// (`key.until`), so that what reached it never turns into a time-out. One sent `again` whose
// record is there took it already, and takes nothing more.
DWORD served_wait(kobject& k, const deadline& d, bool try_only, const std::atomic<bool>& cancel, const op_key& key,
                  bool again);
// What a successful wait on an event or a semaphore took goes back (its caller never saw it).
void served_give_back(kobject& k);
// Wakes every wait on the object so that each looks at its cancel flag.
void served_poke(kobject& k);
// SetEvent, ResetEvent or ReleaseSemaphore (kObjdSet, kObjdReset, kObjdRelease); FALSE with the
// last error set when it failed. A set or release is recorded with the object under `key` until
// served_forget; one sent `again` (its first try's answer never came) whose record is there is
// answered from it and not done twice. One that finds no free record by `d` (or once `cancel` is
// set) is not done: FALSE with `unrecorded`.
BOOL served_operate(kobject& k, uint32_t op, uint32_t arg, int32_t* extra, const op_key& key, bool again,
                    const deadline& d, const std::atomic<bool>& cancel, bool& unrecorded);
// The answer of the wait recorded under `key` goes out now: should this process end before
// served_forget, what it took stays taken.
void served_sending(kobject& k, const op_key& key);
// The record of `key` goes: its answer went out, or its caller gave up. True when the record was
// there and no call sent again was answered from it (what it took may go back).
bool served_forget(kobject& k, const op_key& key);
// A mutex taken by the calling thread by `d` (at once only, when `try_only`): WAIT_OBJECT_0,
// WAIT_ABANDONED, WAIT_TIMEOUT, or WAIT_FAILED once `cancel` is set (and the object poked).
DWORD served_lock(kobject& mutex, const deadline& d, bool try_only, const std::atomic<bool>& cancel);
// Given back by the calling thread; with `key`, recorded until served_forget (it waits for a
// free record first, holding the mutex).
bool served_unlock(kobject& mutex, const op_key* key = nullptr);
// Whether a release recorded under `key` was done (its record stays until served_forget).
bool served_was_released(kobject& mutex, const op_key& key);
// The thread of this process that held the mutex has ended (joined), so the kernel has marked it
// abandoned: its memory need not stay mapped for that hold any more.
void served_holder_ended(kobject& mutex);

}  // namespace detail
}  // namespace winport
