// Timer interface and its multimedia-timer implementation: a stored function is called with the
// timer id, once or periodically, on the process's timer thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "velora/xobject.h"

class xtimer : public xobject {
 public:
  using callback = std::function<void(unsigned int)>;
  // Kills the timer and drops the callback.
  ~xtimer() override = default;
  virtual void set_callback(const callback& fn) = 0;
  virtual void set_delay(uint32_t ms) = 0;
  virtual void set_oneshot(int oneshot) = 0;
  virtual void set_resolution(uint32_t ms) = 0;
  virtual uint32_t timer_id() = 0;
  // (Re)starts the timer with the current settings; true when the system gave an id.
  virtual bool start() = 0;
  // Kills the timer; the system's result. The id stays stored.
  virtual uint32_t stop() = 0;
};

class multimedia_timer : public xtimer {
 public:
  multimedia_timer() = default;
  ~multimedia_timer() override;
  multimedia_timer(const multimedia_timer&) = delete;
  multimedia_timer& operator=(const multimedia_timer&) = delete;
  void set_callback(const callback& fn) override;
  void set_delay(uint32_t ms) override;
  void set_oneshot(int oneshot) override;
  void set_resolution(uint32_t ms) override;
  uint32_t timer_id() override;
  bool start() override;
  uint32_t stop() override;

 private:
  static void tick(unsigned int id, unsigned int msg, uintptr_t user, uintptr_t, uintptr_t);

  uint32_t delay_ = 10000;
  uint32_t resolution_ = 1;
  int oneshot_ = 0;
  uint32_t timer_id_ = 0;
  callback callback_;
};

// A new multimedia timer with the defaults: 10,000 ms, resolution 1 ms, periodic.
std::shared_ptr<xtimer> xtimer_create();
