// Multimedia timers on one timer thread per process.
#include "winport/mmtimer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "winport/timing.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct timer_entry {
  clock_type::time_point due;
  std::chrono::milliseconds period;
  bool periodic;
  LPTIMECALLBACK callback;
  DWORD_PTR user;
};

class timer_thread {
 public:
  // Ids start at 1, skip 0 (which running_ uses for "none"), skip ids still in the table or still
  // running, and wrap from the largest UINT back to 1.
  MMRESULT add(UINT delay, LPTIMECALLBACK cb, DWORD_PTR user, bool periodic) {
    std::lock_guard<std::mutex> l(lock_);
    start_locked();
    UINT id;
    do {
      id = next_id_++;
      if (next_id_ == 0) next_id_ = 1;
    } while (id == 0 || timers_.count(id) || id == running_);
    // A delay of 0 makes the timer due at once with a 1 ms period, so a periodic timer's due time
    // always advances.
    timers_[id] = timer_entry{clock_type::now() + std::chrono::milliseconds(delay),
                              std::chrono::milliseconds(delay ? delay : 1), periodic, cb, user};
    // Wakes run so it rescans in case the new timer is due before the one it waits for.
    wake_.notify_all();
    return id;
  }

  MMRESULT kill(UINT id) {
    std::unique_lock<std::mutex> l(lock_);
    bool known = timers_.erase(id) > 0;
    // The entry was already erased before its callback started, so a running one is found only
    // through running_.
    if (running_ == id && id != 0) {
      known = true;
      // Waiting on the timer thread itself would never end, so a kill from inside a callback
      // returns at once.
      if (std::this_thread::get_id() != thread_id_)
        done_.wait(l, [&] { return running_ != id; });
    }
    wake_.notify_all();
    return known ? TIMERR_NOERROR : MMSYSERR_INVALPARAM;
  }

 private:
  void start_locked() {
    if (started_) return;
    started_ = true;
    // The thread's first lock of lock_ waits until add releases it, so thread_id_ is set before
    // run sees any timer.
    std::thread t([this] { run(); });
    thread_id_ = t.get_id();
    t.detach();
  }

  void run() {
    std::unique_lock<std::mutex> l(lock_);
    for (;;) {
      if (timers_.empty()) {
        wake_.wait(l);
        continue;
      }
      auto next = timers_.begin();
      // timers_ is ordered by id, not time, so the earliest due entry is found by a full scan.
      for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (it->second.due < next->second.due) next = it;
      auto now = clock_type::now();
      if (next->second.due > now) {
        // Returns on a notify or at the deadline; either way the loop rescans, since add or kill
        // may have changed the table.
        wake_.wait_until(l, next->second.due);
        continue;
      }
      UINT id = next->first;
      // Copied before unlocking because kill may erase the entry while its callback runs.
      timer_entry e = next->second;
      if (e.periodic) {
        next->second.due += e.period;
        // Keeps a steady rate from the previous due time; if behind by more than a period it
        // restarts from now. With period 10, due 100 and now 125, 110 < 125 gives 135.
        if (next->second.due < now) next->second.due = now + e.period;
      } else {
        timers_.erase(next);
      }
      // The lock is dropped during the callback so it may call add or kill; other threads' kill
      // waits on done_ for running_ to change.
      running_ = id;
      l.unlock();
      e.callback(id, 0, e.user, 0, 0);
      l.lock();
      running_ = 0;
      done_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_, done_;
  std::map<UINT, timer_entry> timers_;
  UINT next_id_ = 1;
  UINT running_ = 0;
  bool started_ = false;
  std::thread::id thread_id_;
};

// Lives as long as the process: the detached thread uses it until exit.
timer_thread& timers() {
  static timer_thread* t = new timer_thread;
  return *t;
}

std::mutex g_period_lock;
// Count of timeBeginPeriod calls not yet matched; timeEndPeriod fails with TIMERR_NOCANDO once it
// is 0.
unsigned g_periods = 0;

}  // namespace

WINPORT_EXTERN_C WINPORT_API MMRESULT timeSetEvent(UINT delay_ms, UINT, LPTIMECALLBACK callback, DWORD_PTR user,
                                                   UINT flags) {
  if (!callback) return 0;
  return timers().add(delay_ms, callback, user, (flags & TIME_PERIODIC) != 0);
}

WINPORT_EXTERN_C WINPORT_API MMRESULT timeKillEvent(UINT id) { return timers().kill(id); }

WINPORT_EXTERN_C WINPORT_API MMRESULT timeBeginPeriod(UINT period_ms) {
  if (period_ms == 0) return TIMERR_NOCANDO;
  std::lock_guard<std::mutex> l(g_period_lock);
  ++g_periods;
  return TIMERR_NOERROR;
}

WINPORT_EXTERN_C WINPORT_API MMRESULT timeEndPeriod(UINT period_ms) {
  if (period_ms == 0) return TIMERR_NOCANDO;
  std::lock_guard<std::mutex> l(g_period_lock);
  if (g_periods == 0) return TIMERR_NOCANDO;
  --g_periods;
  return TIMERR_NOERROR;
}

WINPORT_EXTERN_C WINPORT_API DWORD timeGetTime(void) { return GetTickCount(); }
