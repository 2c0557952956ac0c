/*
 * Runs each task body on a QThread that can be started again and again, reporting every status
 * change through sigStatusUpdate. Start advances a generation counter, starts the thread and, when
 * a time-out is set, the QTimer through sigStartTimeoutCheck. The thread's end is passed on queued
 * to slotTaskFinished only while its generation is still the current one. Terminate sets the stop
 * flag and waits a bounded time; a thread that outlives the wait is abandoned and the generation
 * moves on, so its late end is dropped.
 */
#include "Task/TaskBase.h"

#include "velora/xlog.h"

void RegisterTaskStatusMetaType() {
  // The function-local static makes the registration run once, however many tasks call this.
  static const int id = qRegisterMetaType<TaskStatus>("TaskStatus");
  (void)id;
}

TaskBase::TaskBase(QObject* parent) : QThread(parent), timer_(new QTimer) {
  RegisterTaskStatusMetaType();
  // The end of a thread reaches slotTaskFinished queued, tagged with the thread's start, so that
  // the end of a thread that Terminate abandoned is not taken for the end of a later one.
  connect(
      this, &QThread::finished, this,
      [this] {
        // Read on the ending thread before the event is queued. Example: a thread started under
        // generation 1 is abandoned, so generation_ becomes 2; its queued end then finds 1 != 2
        // and is ignored.
        uint32_t started = threadGeneration_.load();
        QMetaObject::invokeMethod(
            this,
            [this, started] {
              if (started == generation_.load()) slotTaskFinished();
            },
            Qt::QueuedConnection);
      },
      Qt::DirectConnection);
  connect(this, &TaskBase::sigStartTimeoutCheck, this, &TaskBase::slotStartTimeoutCheck);
  // The timer has no parent, so the destructor deletes it after the thread has ended.
  connect(timer_, &QTimer::timeout, this, &TaskBase::slotTimeOutEvent);
}

TaskBase::~TaskBase() {
  StopAndWait();
  delete timer_;
}

void TaskBase::StopAndWait() {
  stop_ = true;
  // A true wait covers both a thread that ended and one that never started; otherwise the object
  // must outlive the thread, so the wait goes on without a bound.
  if (wait(kTaskStopBoundMs)) return;
  XLOG_ERROR("TaskBase::~TaskBase->the thread is still running; waiting for it\n");
  wait();
}

void TaskBase::SetStatus(TaskStatus status) {
  TaskStatus old = status_.load();
  // A repeated status leaves the previous one alone: 2, then 0, then 0 again keeps previous at 2.
  if (status != old) previous_ = old;
  status_ = status;
  emit sigStatusUpdate(status);
}

void TaskBase::Start() {
  // QThread::start does nothing on a running thread, so the call is refused instead of reporting a
  // run that did not begin.
  if (abandoned_ && isRunning()) {
    XLOG_ERROR("TaskBase::Start->an abandoned thread of this task is still running\n");
    SetStatus(kTaskIdle);
    return;
  }
  abandoned_ = false;
  terminated_ = false;
  timedOut_ = false;
  stop_ = false;
  // The generation moves only when a new thread will really start; while the thread still runs,
  // start is a no-op and the current generation stays.
  if (!isRunning()) threadGeneration_ = ++generation_;
  QThread::start(QThread::InheritPriority);
  SetStatus(kTaskRunning);
  if (timeout_ > 0) emit sigStartTimeoutCheck();
}

int TaskBase::StartIfIdle() {
  if (isRunning()) return -1;
  Start();
  return 0;
}

bool TaskBase::Terminate(uint32_t boundMs) {
  // The timer is stopped first so a time-out cannot report 4 during the wait.
  if (timeout_ > 0) timer_->stop();
  stop_ = true;
  if (wait(boundMs)) return true;
  XLOG_ERROR("TaskBase::Terminate->the thread did not stop within %u ms; abandoned\n", boundMs);
  abandoned_ = true;
  // Advancing the generation makes the queued end of this thread fail its check, so status 0 is
  // reported here instead.
  ++generation_;
  slotTerminated();
  SetStatus(kTaskIdle);
  return false;
}

// The stop flag, the abandonment and the generation are left untouched.
void TaskBase::Reset() {
  status_ = kTaskIdle;
  previous_ = kTaskIdle;
  terminated_ = false;
  timedOut_ = false;
}

void TaskBase::slotTaskFinished() {
  if (timeout_ > 0) timer_->stop();
  SetStatus(kTaskIdle);
}

void TaskBase::slotTerminated() { terminated_ = true; }

void TaskBase::slotTimeOutEvent() {
  timedOut_ = true;
  if (timeout_ > 0) timer_->stop();
  SetStatus(kTaskTimedOut);
}

void TaskBase::slotStartTimeoutCheck() { timer_->start(timeout_); }

void TaskBase::Pause() {
  SetStatus(kTaskPaused);
  timer_->stop();
  event_.wait();
}

void TaskBase::Resume() {
  event_.set();
  SetStatus(kTaskRunning);
  timer_->start(timeout_);
}
