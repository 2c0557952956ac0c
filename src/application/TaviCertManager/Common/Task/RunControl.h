// Turns a burst of device-change events into one run: sigRun() fires once, an interval (500 ms)
// after the last event that came less than the interval after the timer's last (re)start.
#pragma once
#include <QObject>
#include <QTimer>

#include <cstdint>

class RunControl : public QObject {
  Q_OBJECT

 public:
  explicit RunControl(QObject* parent = nullptr);
  ~RunControl() override;

  // Called for every device-change event, on the object's thread.
  void Trigger();
  bool IsIdle() const { return idle_; }
  uint32_t GetInterval() const { return interval_; }

 signals:
  void sigRun();

 public slots:
  void TimerEvent();

 private:
  uint32_t interval_ = 500;
  uint32_t lastStart_ = 0;  // tick count of the last (re)start
  uint32_t current_ = 0;    // tick count of the current trigger
  bool idle_ = true;
  QTimer* timer_;
};
