/*
 * Trigger starts or restarts the timer, and TimerEvent stops it, marks the object idle and emits
 * sigRun.
 */
#include "Task/RunControl.h"

#include "winport/timing.h"

RunControl::RunControl(QObject* parent) : QObject(parent), timer_(new QTimer) {
  connect(timer_, &QTimer::timeout, this, &RunControl::TimerEvent);
}

RunControl::~RunControl() { delete timer_; }

// With 500 ms: if the timer started at tick 1000, a trigger at 1300 restarts it to fire at 1800; a
// trigger 500 ms or more after the last start leaves it running as it is.
void RunControl::Trigger() {
  if (idle_) {
    timer_->start(static_cast<int>(interval_));
    lastStart_ = GetTickCount();
    idle_ = false;
    return;
  }
  current_ = GetTickCount();
  // Unsigned difference: right across the tick counter's wrap.
  if (current_ - lastStart_ < interval_) {
    timer_->start(static_cast<int>(interval_));
    lastStart_ = current_;
  }
}

void RunControl::TimerEvent() {
  timer_->stop();
  idle_ = true;
  emit sigRun();
}
