// The thread record of TaskBaseEx's worker: a Win32 thread handle and id, the suspended, stop and
// stop-on-destroy flags and the bound thread function. Threads are never killed: they are asked to
// stop through the stop flag.
#pragma once
#include <atomic>
#include <functional>

#include "winport/types.h"

namespace ThreadX {

// The stop flag a worker polls between its steps.
class CThreadStopAtBool {
 public:
  void RequestStop() { stop_ = true; }
  void ClearStop() { stop_ = false; }
  bool IsStopSet() const { return stop_.load(); }

 private:
  std::atomic<bool> stop_{false};
};

// One worker thread's record. The owner serialises access to it.
struct CThreadT {
  HANDLE handle = nullptr;
  DWORD id = 0;
  bool suspended = false;
  bool stopOnDestroy = true;
  // The thread's body; its result is the thread's exit code.
  std::function<DWORD()> function;
};

}  // namespace ThreadX
