// Critical sections (recursive in-process mutexes) and the Interlocked operations.
#include <pthread.h>

#include "winport/sync.h"

extern "C" void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  // The mutex lives on the heap and is owned through cs->impl until DeleteCriticalSection. It is
  // recursive, so the owning thread may enter again, and each Enter needs a matching Leave.
  auto* m = new pthread_mutex_t;
  pthread_mutexattr_t at;
  pthread_mutexattr_init(&at);
  pthread_mutexattr_settype(&at, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &at);
  pthread_mutexattr_destroy(&at);
  cs->impl = m;
}

// The spin count is ignored, and the result is TRUE whatever pthread reports.
extern "C" BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD) {
  InitializeCriticalSection(cs);
  return TRUE;
}

extern "C" void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  auto* m = static_cast<pthread_mutex_t*>(cs->impl);
  // A null impl makes the call a no-op. impl is reset after the free, so a second delete does
  // nothing.
  if (!m) return;
  pthread_mutex_destroy(m);
  delete m;
  cs->impl = nullptr;
}

extern "C" void EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(static_cast<pthread_mutex_t*>(cs->impl)); }

extern "C" BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  // This is TRUE when the lock is taken at once, including by a thread that already holds it.
  return pthread_mutex_trylock(static_cast<pthread_mutex_t*>(cs->impl)) == 0 ? TRUE : FALSE;
}

extern "C" void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutex_unlock(static_cast<pthread_mutex_t*>(cs->impl));
}

// These return the new value (add_fetch/sub_fetch). InterlockedExchangeAdd, in contrast, returns
// the old value.
extern "C" LONG InterlockedIncrement(LONG volatile* v) { return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST); }
extern "C" LONG InterlockedDecrement(LONG volatile* v) { return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST); }
extern "C" LONG InterlockedExchange(LONG volatile* v, LONG value) {
  return __atomic_exchange_n(v, value, __ATOMIC_SEQ_CST);
}
extern "C" LONG InterlockedCompareExchange(LONG volatile* v, LONG exchange, LONG comparand) {
  // On failure, the builtin writes the current value into comparand. On success, comparand already
  // equals the old value. So the value found is returned either way.
  __atomic_compare_exchange_n(v, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;  // the value found
}
extern "C" LONG InterlockedExchangeAdd(LONG volatile* v, LONG value) {
  return __atomic_fetch_add(v, value, __ATOMIC_SEQ_CST);
}
extern "C" PVOID InterlockedExchangePointer(PVOID volatile* v, PVOID value) {
  return __atomic_exchange_n(v, value, __ATOMIC_SEQ_CST);
}
extern "C" PVOID InterlockedCompareExchangePointer(PVOID volatile* v, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(v, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
