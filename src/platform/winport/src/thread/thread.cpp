// Threads over pthreads. The thread object is shared by its handles and the running thread, so
// closing every handle leaves the thread running.
#include <limits.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "winport/thread.h"

namespace winport {
namespace {

// Shared state of one thread. Each handle holds it through handle_insert and thread_main holds it
// through the holder, so it lives until the last of these releases it. Every field is accessed
// under lock, and cv is signalled both when the thread starts and when it finishes.
class thread_object : public kobject {
 public:
  // Waits for done, which thread_main sets after the body returns. INFINITE waits without a limit;
  // otherwise wait_for gives WAIT_TIMEOUT if done is still false after ms milliseconds, and ms 0
  // just polls.
  DWORD wait(DWORD ms) override {
    std::unique_lock<std::mutex> l(lock);
    if (ms == INFINITE) {
      cv.wait(l, [this] { return done; });
      return WAIT_OBJECT_0;
    }
    return cv.wait_for(l, std::chrono::milliseconds(ms), [this] { return done; }) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }

  std::mutex lock;
  std::condition_variable cv;
  std::function<DWORD()> body;
  // started releases the wait in start_thread; done marks that the body has returned.
  bool started = false, done = false;
  // While nonzero it holds the new thread back before its body runs; CREATE_SUSPENDED starts it at
  // 1.
  DWORD suspend_count = 0;
  // Stays STILL_ACTIVE until the body returns, so GetExitCodeThread reports that value while the
  // thread runs.
  DWORD exit_code = STILL_ACTIVE;
  DWORD tid = 0;
  int priority = THREAD_PRIORITY_NORMAL;
};

// This is the pthread entry point. It takes the heap-allocated shared_ptr from start_thread and
// deletes the holder, so the running thread owns a reference even after every handle is closed.
void* thread_main(void* arg) {
  auto* holder = static_cast<std::shared_ptr<thread_object>*>(arg);
  std::shared_ptr<thread_object> self = std::move(*holder);
  delete holder;
  {
    // The thread publishes its kernel id and started, then sleeps on the same lock until
    // ResumeThread brings suspend_count to zero.
    std::unique_lock<std::mutex> l(self->lock);
    self->tid = static_cast<DWORD>(::syscall(SYS_gettid));
    self->started = true;
    self->cv.notify_all();
    self->cv.wait(l, [&] { return self->suspend_count == 0; });
  }
  DWORD code = self->body();
  {
    std::lock_guard<std::mutex> l(self->lock);
    // Clearing body destroys whatever the start lambda captured as soon as the body has run.
    self->body = nullptr;
    self->exit_code = code;
    self->done = true;
  }
  // Notifies after the lock is released and wakes every caller blocked in wait().
  self->cv.notify_all();
  return nullptr;
}

// Launches a detached pthread and blocks until it has recorded its id, so tid_out and GetThreadId
// are valid as soon as this returns. A handle is created only after the launch succeeds.
HANDLE start_thread(SIZE_T stack_size, std::function<DWORD()> body, DWORD flags, DWORD* tid_out) {
  auto t = std::make_shared<thread_object>();
  t->body = std::move(body);
  t->suspend_count = (flags & CREATE_SUSPENDED) ? 1 : 0;
  pthread_attr_t at;
  pthread_attr_init(&at);
  // Detached, so nothing joins the thread; completion is seen only through done.
  pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
  if (stack_size > 0) {
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t min = static_cast<size_t>(PTHREAD_STACK_MIN);
    // Sizes below PTHREAD_STACK_MIN are raised to it. The result is then rounded up to whole
    // pages: 100000 with 4096-byte pages becomes 25 pages, 102400 bytes.
    size_t s = stack_size < min ? min : stack_size;
    pthread_attr_setstacksize(&at, (s + page - 1) / page * page);
  }
  // This extra reference belongs to thread_main once the thread is running.
  auto* holder = new std::shared_ptr<thread_object>(t);
  pthread_t pt;
  int r = pthread_create(&pt, &at, thread_main, holder);
  pthread_attr_destroy(&at);
  if (r != 0) {
    // thread_main never ran, so the holder it would have freed is freed here.
    delete holder;
    // EAGAIN maps to not-enough-memory; any other failure maps to invalid parameter.
    SetLastError(r == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  {
    std::unique_lock<std::mutex> l(t->lock);
    t->cv.wait(l, [&] { return t->started; });
    if (tid_out) *tid_out = t->tid;
  }
  return handle_insert(t);
}

}  // namespace
}  // namespace winport

using namespace winport;

extern "C" HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID param,
                               DWORD flags, LPDWORD thread_id) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return start_thread(stack_size, [start, param] { return start(param); }, flags, thread_id);
}

extern "C" uintptr_t _beginthreadex(void*, unsigned stack_size, unsigned (*start)(void*), void* arg, unsigned flags,
                                    unsigned* thread_id) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD tid = 0;
  // The unsigned result is widened to DWORD; the id is written only when a handle came back, and
  // failure returns 0.
  HANDLE h = start_thread(stack_size, [start, arg] { return static_cast<DWORD>(start(arg)); }, flags, &tid);
  if (h && thread_id) *thread_id = tid;
  return reinterpret_cast<uintptr_t>(h);
}

extern "C" DWORD ResumeThread(HANDLE thread) {
  auto t = handle_get_as<thread_object>(thread);
  // An unknown handle gives (DWORD)-1, that is 0xFFFFFFFF.
  if (!t) return static_cast<DWORD>(-1);
  std::lock_guard<std::mutex> l(t->lock);
  DWORD previous = t->suspend_count;
  // Returns the count before the call and never goes below zero: from 1 it returns 1 and releases
  // the thread, and a second call returns 0.
  if (previous > 0 && --t->suspend_count == 0) t->cv.notify_all();
  return previous;
}

extern "C" BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  auto t = handle_get_as<thread_object>(thread);
  if (!t) return FALSE;
  if (!exit_code) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> l(t->lock);
  *exit_code = t->exit_code;
  return TRUE;
}

extern "C" BOOL SetThreadPriority(HANDLE thread, int priority) {
  // The current-thread pseudo-handle is accepted without being looked up.
  if (thread == GetCurrentThread()) return TRUE;
  auto t = handle_get_as<thread_object>(thread);
  if (!t) return FALSE;
  std::lock_guard<std::mutex> l(t->lock);
  // The value is only stored in the object, where GetThreadPriority reads it back.
  t->priority = priority;
  return TRUE;
}

extern "C" int GetThreadPriority(HANDLE thread) {
  if (thread == GetCurrentThread()) return THREAD_PRIORITY_NORMAL;
  auto t = handle_get_as<thread_object>(thread);
  if (!t) return THREAD_PRIORITY_ERROR_RETURN;
  std::lock_guard<std::mutex> l(t->lock);
  return t->priority;
}

extern "C" DWORD GetThreadId(HANDLE thread) {
  if (thread == GetCurrentThread()) return GetCurrentThreadId();
  auto t = handle_get_as<thread_object>(thread);
  if (!t) return 0;
  std::lock_guard<std::mutex> l(t->lock);
  // This is the id recorded by thread_main, set before start_thread returned the handle.
  return t->tid;
}
