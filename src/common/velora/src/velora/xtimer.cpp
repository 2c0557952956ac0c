// Multimedia timer.
#include "velora/xtimer.h"

#include "winport/mmtimer.h"

multimedia_timer::~multimedia_timer() {
  // Returns only after a running tick has ended, so the callback is never used after this.
  timeKillEvent(timer_id_);
  callback_ = nullptr;
}

void multimedia_timer::set_callback(const callback& fn) { callback_ = fn; }
void multimedia_timer::set_delay(uint32_t ms) { delay_ = ms; }
void multimedia_timer::set_oneshot(int oneshot) { oneshot_ = oneshot; }
void multimedia_timer::set_resolution(uint32_t ms) { resolution_ = ms; }
uint32_t multimedia_timer::timer_id() { return timer_id_; }

// Any earlier event is killed first, so restarting never leaves two events calling back. The
// object's address travels as the user value, which is why the destructor must kill the event
// before the object goes away.
bool multimedia_timer::start() {
  timeKillEvent(timer_id_);
  timer_id_ = timeSetEvent(delay_, resolution_, &multimedia_timer::tick, reinterpret_cast<DWORD_PTR>(this),
                           oneshot_ ? TIME_ONESHOT : TIME_PERIODIC);
  return timer_id_ != 0;
}

uint32_t multimedia_timer::stop() { return timeKillEvent(timer_id_); }

// Static trampoline that recovers the object from the user value and forwards the timer id when a
// callback is set.
void multimedia_timer::tick(unsigned int id, unsigned int, uintptr_t user, uintptr_t, uintptr_t) {
  auto* self = reinterpret_cast<multimedia_timer*>(user);
  if (self->callback_) self->callback_(id);
}

std::shared_ptr<xtimer> xtimer_create() { return velora::make_object<xtimer, multimedia_timer>(); }
