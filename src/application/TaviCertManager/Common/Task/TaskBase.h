// The base of the certificate manager's Qt background tasks: a QThread started again and again,
// reporting its TaskStatus through sigStatusUpdate, with an optional time-out that only reports 4.
// The object lives in the user interface thread; the end of the thread reaches it queued.
#pragma once
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdint>

#include "Task/TaskStatus.h"
#include "Task/xevent.h"

class TaskBase : public QThread {
  Q_OBJECT

 public:
  explicit TaskBase(QObject* parent = nullptr);
  // Waits for a thread that still runs (an abandoned one too: its memory is this object's).
  ~TaskBase() override;

  // Returns the task to status 0 without touching a running thread; tasks that keep results clear
  // them in their override.
  virtual void Reset();

  // Starts the thread (status 2), and the time-out when one is set. While a thread abandoned by
  // Terminate still runs, nothing can start: the failure is logged and status 0 reported.
  void Start();
  // -1 while the thread runs; otherwise Start and 0.
  int StartIfIdle();
  // Stops the time-out, sets the stop flag and waits up to `boundMs` for the thread. True when it
  // ended; otherwise it is abandoned (logged), status 0 is reported as for an ended thread, and its
  // own end is not reported again.
  bool Terminate(uint32_t boundMs = kTaskStopBoundMs);

  // Status change: the old value becomes the previous one when they differ; always reported.
  void SetStatus(TaskStatus status);
  // Status 3, timer stopped, then waits without limit on the pause event (nothing calls these).
  void Pause();
  // Sets the pause event (raises when that fails), status 2, timer restarted.
  void Resume();

  TaskStatus GetStatus() const { return status_.load(); }
  TaskStatus GetPreviousStatus() const { return previous_.load(); }
  void SetTimeout(int ms) { timeout_ = ms; }
  int GetTimeout() const { return timeout_; }
  bool IsTimedOut() const { return timedOut_; }
  bool IsTerminated() const { return terminated_; }

 signals:
  void sigStatusUpdate(TaskStatus status);
  void sigStartTimeoutCheck();

 public slots:
  void slotTaskFinished();
  void slotTerminated();
  void slotTimeOutEvent();
  void slotStartTimeoutCheck();

 protected:
  // Each task's body, on the task's thread.
  void run() override = 0;
  // True once Terminate asked the current thread to stop; a body checks it between its steps and
  // leaves its results unwritten.
  bool StopRequested() const { return stop_.load(); }
  // For destructors of tasks with members the thread uses: stop and wait before they go.
  void StopAndWait();

 private:
  std::atomic<TaskStatus> status_{kTaskIdle};
  std::atomic<TaskStatus> previous_{kTaskIdle};
  xevent event_;
  QTimer* timer_;
  int timeout_ = 0;
  bool terminated_ = false;
  bool timedOut_ = false;
  std::atomic<bool> stop_{false};
  // Terminate gave the thread up; nothing starts until it has ended.
  bool abandoned_ = false;
  // Counts starts and abandonments; a thread's end is reported only while it is still current.
  std::atomic<uint32_t> generation_{0};
  std::atomic<uint32_t> threadGeneration_{0};
};
