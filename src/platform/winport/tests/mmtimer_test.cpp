/*
 * Tests the multimedia timer calls from winport/mmtimer.h: one-shot and periodic timers, killing
 * before a tick, bad arguments, and what timeKillEvent does while a callback runs or from inside
 * one. Each test passes a stack `counter` through the user value, and the shared `tick` callback
 * writes into it on the timer thread. The test thread polls the counter with `wait_for`.
 * `fence_after` relies on timers firing in the order they fall due.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "winport/mmtimer.h"

namespace {

using namespace std::chrono;

// Shared between the test thread and the timer thread, hence the atomics. self_result starts at
// 99, so a callback that never called timeKillEvent fails the check against TIMERR_NOERROR.
struct counter {
  std::atomic<int> calls{0};
  std::atomic<UINT> last_id{0};
  std::atomic<bool> in_callback{false};
  std::atomic<bool> finished{false};
  int sleep_ms = 0;
  UINT kill_self = 0;  // id the callback kills on the timer thread
  MMRESULT self_result = 99;
};

// Sets in_callback first and finished last, with the kill and the sleep in between. This lets a
// test tell whether a kill returned while the callback was still inside.
void CALLBACK tick(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto* c = reinterpret_cast<counter*>(user);
  c->in_callback = true;
  c->last_id = id;
  if (c->kill_self) c->self_result = timeKillEvent(c->kill_self);
  if (c->sleep_ms) std::this_thread::sleep_for(milliseconds(c->sleep_ms));
  ++c->calls;
  c->finished = true;
}

// Polls every 2 ms until the deadline. It returns the final comparison, so a value reached right
// at the deadline still counts.
bool wait_for(const std::atomic<int>& v, int at_least, int ms) {
  auto end = steady_clock::now() + milliseconds(ms);
  while (v < at_least && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(2));
  return v >= at_least;
}

// Timers fire in the order they fall due: once a timer due after `ms` has fired, every timer due
// earlier would have fired too.
bool fence_after(int ms) {
  counter f;
  // `f` lives on this stack, so the wait must end before returning, because the callback writes
  // into it. If the timer cannot be created, this returns false at once.
  if (timeSetEvent(UINT(ms), 1, tick, (DWORD_PTR)&f, TIME_ONESHOT) == 0) return false;
  return wait_for(f.calls, 1, 60000 + ms);
}

}  // namespace

TEST(MmTimer, OneShotFiresOnceWithItsId) {
  counter c;
  auto t0 = steady_clock::now();
  UINT id = timeSetEvent(50, 1, tick, (DWORD_PTR)&c, TIME_ONESHOT);
  ASSERT_NE(0u, id);
  ASSERT_TRUE(wait_for(c.calls, 1, 60000));
  // The bound is 45 rather than 50, which leaves slack for clock granularity.
  EXPECT_GE(steady_clock::now() - t0, milliseconds(45));
  EXPECT_EQ(id, c.last_id.load());
  // 120 ms is room for more ticks, so a one-shot that repeated would show as calls > 1.
  std::this_thread::sleep_for(milliseconds(120));
  EXPECT_EQ(1, c.calls.load());
  // A one-shot that has fired is gone, so its id is no longer valid.
  EXPECT_EQ((MMRESULT)MMSYSERR_INVALPARAM, timeKillEvent(id));
}

TEST(MmTimer, PeriodicUntilKilled) {
  counter c;
  UINT id = timeSetEvent(20, 1, tick, (DWORD_PTR)&c, TIME_PERIODIC);
  ASSERT_TRUE(wait_for(c.calls, 3, 60000));
  EXPECT_EQ((MMRESULT)TIMERR_NOERROR, timeKillEvent(id));
  int after = c.calls;
  // 80 ms is four periods of 20 ms in which no late tick may land.
  std::this_thread::sleep_for(milliseconds(80));
  EXPECT_EQ(after, c.calls.load());
  EXPECT_EQ((MMRESULT)MMSYSERR_INVALPARAM, timeKillEvent(id));
}

TEST(MmTimer, KillBeforeTickAndBadArguments) {
  counter c;
  // Killed before its tick (unless a stall between the two calls passed it): then past the tick it
  // would have had, it has not fired.
  auto t0 = steady_clock::now();
  UINT id = timeSetEvent(1000, 1, tick, (DWORD_PTR)&c, TIME_ONESHOT);
  const MMRESULT killed = timeKillEvent(id);
  const bool before_tick = steady_clock::now() < t0 + milliseconds(1000);
  // The fence falls due at t0 + 1100 ms, 100 ms past the killed timer's tick, and at least 1 ms
  // from now. For example, 5 ms after t0 it is armed for 1095 ms.
  ASSERT_TRUE(fence_after(int(std::max<long>(1, duration_cast<milliseconds>(t0 + milliseconds(1100) - steady_clock::now()).count()))));
  // Only a kill that came before the 1000 ms tick guarantees there were no calls.
  if (before_tick) {
    EXPECT_EQ((MMRESULT)TIMERR_NOERROR, killed);
    EXPECT_EQ(0, c.calls.load());
  }
  // A null callback gives id 0.
  EXPECT_EQ(0u, timeSetEvent(10, 1, nullptr, 0, TIME_ONESHOT));
  EXPECT_EQ((MMRESULT)MMSYSERR_INVALPARAM, timeKillEvent(0));
  EXPECT_EQ((MMRESULT)TIMERR_NOERROR, timeBeginPeriod(1));
  EXPECT_EQ((MMRESULT)TIMERR_NOERROR, timeEndPeriod(1));
  // A period of 0 is refused.
  EXPECT_EQ((MMRESULT)TIMERR_NOCANDO, timeBeginPeriod(0));
}

TEST(MmTimer, KillWaitsForRunningCallback) {
  counter c;
  c.sleep_ms = 200;
  UINT id = timeSetEvent(10, 1, tick, (DWORD_PTR)&c, TIME_PERIODIC);
  while (!c.in_callback) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ((MMRESULT)TIMERR_NOERROR, timeKillEvent(id));
  EXPECT_TRUE(c.finished.load());  // the callback had returned before the kill did
  int after = c.calls;
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(after, c.calls.load());
}

TEST(MmTimer, KillFromItsOwnCallbackDoesNotWait) {
  counter c;
  UINT id = timeSetEvent(10, 1, tick, (DWORD_PTR)&c, TIME_PERIODIC);
  // The callback kills its own timer on the timer thread. A kill that waited for the running
  // callback there would never return.
  c.kill_self = id;
  ASSERT_TRUE(wait_for(c.calls, 1, 60000));
  std::this_thread::sleep_for(milliseconds(60));
  // Although the timer is periodic at 10 ms, 60 ms later there has been just one call.
  EXPECT_EQ(1, c.calls.load());
  EXPECT_EQ((MMRESULT)TIMERR_NOERROR, c.self_result);
}
