// The base of the key-loading task: a worker on a Win32 thread that reports its TaskStatus through a
// completion callback, with a time-out on the multimedia timer that only reports 4. The callback is
// called on the caller of Start (2), the timer's thread (4) and the worker (0).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Task/TaskStatus.h"
#include "Task/ThreadX.h"
#include "velora/xtimer.h"

class TaskBaseEx : protected ThreadX::CThreadStopAtBool {
 public:
  using Callback = std::function<void(TaskStatus)>;

  TaskBaseEx();
  // Stops the time-out, asks the worker to stop and waits for it (and for any earlier worker still
  // running), then releases the timer and the callback.
  virtual ~TaskBaseEx();
  TaskBaseEx(const TaskBaseEx&) = delete;
  TaskBaseEx& operator=(const TaskBaseEx&) = delete;

  // Status and previous status 0, flags cleared, the worker's handle closed; a running worker goes on.
  virtual void Reset();
  // The worker's body; returns its exit code. A body ends with EndRun.
  virtual DWORD run();

  void SetCallback(const Callback& callback);
  // Starts a new worker (status 2 with the callback), and the time-out when one is set. A worker
  // still running is not waited for: it runs on and reports its end. When no thread can be made the
  // failure is logged and 0 reported.
  void Start();
  // -1 while the worker's thread is still active; otherwise Start and 0.
  int StartIfIdle();
  // Sets the stop flag, stops the time-out and waits up to `boundMs` for the worker. True when it
  // ended (or there was none); otherwise it is abandoned (logged). What a stopped worker reports at
  // its end is dropped, and nothing is reported for the stop itself.
  bool Terminate(uint32_t boundMs = kTaskStopBoundMs);

  // Status change with the callback: the old value becomes the previous one when they differ.
  void SetStatus(TaskStatus status);
  // Sets the timer's delay to the time-out and starts it.
  void RestartTimeout();

  TaskStatus GetStatus() const { return status_.load(); }
  TaskStatus GetPreviousStatus() const { return previous_.load(); }
  void SetTimeout(uint32_t ms) { timeout_ = ms; }
  uint32_t GetTimeout() const { return timeout_; }
  bool IsTimedOut() const { return timedOut_; }
  // The current worker's thread handle (null when none).
  HANDLE GetThreadHandle();

 protected:
  // The end of a run, on the worker: the time-out stopped, status 0 with the callback and the
  // worker's handle closed; skipped (logged) for a worker that Terminate stopped.
  void EndRun();
  // True once the worker was asked to stop (by Terminate or the destructor).
  bool StopRequested() const;
  // For destructors of derived tasks: the time-out stopped, then every worker asked to stop and
  // waited for, before the derived part goes.
  void StopAndWait();

 private:
  struct Launch;
  static DWORD WINAPI ThreadProc(LPVOID param);
  void OnTimeout(unsigned int id);
  // The calling worker is the latest one started (a body run on another thread counts as current).
  bool IsCurrentRun() const;
  // The calling worker was running when Terminate was called.
  bool IsStoppedRun() const;
  // Closes the handles of earlier workers that have ended (the lock is held).
  void PruneEarlier();

  std::mutex lock_;  // the thread record and the earlier workers' handles
  ThreadX::CThreadT record_;
  std::vector<HANDLE> earlier_;
  std::atomic<uint32_t> generation_{0};         // counts starts
  std::atomic<uint32_t> stoppedGeneration_{0};  // starts up to this one were stopped

  std::mutex statusLock_;  // status change and callback copy
  std::atomic<TaskStatus> status_{kTaskIdle};
  std::atomic<TaskStatus> previous_{kTaskIdle};
  Callback callback_;
  uint32_t timeout_ = 0;
  std::atomic<bool> timedOut_{false};
  std::shared_ptr<xtimer> timer_;
};
