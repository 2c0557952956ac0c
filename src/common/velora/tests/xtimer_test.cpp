/*
 * Tests xtimer objects, which call a callback on a thread other than the test's, after a delay and
 * either repeatedly or once, and which expose the id of the current underlying timer. The tests
 * cover the defaults, one-shot timing, stop and restart, replacement of the timer by a second
 * start and destruction during a running tick. The callbacks share only atomics with the test, and
 * timing checks are guarded so a stalled scheduler does not give false failures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "velora/xtimer.h"
#include "winport/mmtimer.h"
#include "winport/testing.h"

using namespace std::chrono;

namespace {

// Polls every 2 ms until the counter reaches at_least or ms milliseconds pass, then reports
// whether it got there.
bool wait_for(const std::atomic<int>& v, int at_least, int ms) {
  auto end = steady_clock::now() + milliseconds(ms);
  while (v < at_least && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(2));
  return v >= at_least;
}

}  // namespace

TEST(XTimer, DefaultsArePeriodicTenSeconds) {
  auto t = xtimer_create();
  std::atomic<int> calls{0};
  t->set_callback([&](unsigned) { ++calls; });
  auto t0 = steady_clock::now();
  ASSERT_TRUE(t->start());
  EXPECT_NE(0u, t->timer_id());
  // With no delay set, no tick arrives within 100 ms.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(0, calls.load());  // the first tick is 10 s away
  EXPECT_EQ(0u, t->stop());
  EXPECT_NE(0u, t->timer_id());  // stop keeps the id
  EXPECT_LT(steady_clock::now() - t0, seconds(10));
}

TEST(XTimer, OneShotFiresOnceAfterItsDelay) {
  auto t = xtimer_create();
  std::atomic<int> calls{0};
  std::atomic<unsigned> seen{0};
  std::thread::id tick_thread;
  t->set_callback([&](unsigned id) {
    seen = id;
    tick_thread = std::this_thread::get_id();
    ++calls;
  });
  t->set_delay(150);
  t->set_oneshot(1);
  auto t0 = steady_clock::now();
  ASSERT_TRUE(t->start());
  ASSERT_TRUE(wait_for(calls, 1, 60000));
  // Allows 10 ms below the 150 ms delay for timer granularity.
  EXPECT_GE(steady_clock::now() - t0, milliseconds(140));
  EXPECT_EQ(t->timer_id(), seen.load());
  EXPECT_NE(std::this_thread::get_id(), tick_thread);
  // Waiting a further 200 ms shows the one-shot timer does not repeat.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(1, calls.load());
}

TEST(XTimer, StopBeforeTheTickAndRestart) {
  auto t = xtimer_create();
  std::atomic<int> calls{0};
  t->set_callback([&](unsigned id) { ++calls; });
  // Stopped before its tick (unless a stall between the two calls passed it).
  t->set_delay(1000);
  t->set_oneshot(1);
  auto t0 = steady_clock::now();
  ASSERT_TRUE(t->start());
  const uint32_t stopped = t->stop();
  // The expectations below only hold if stop really came before the tick, so this flag records
  // whether it did.
  const bool before_tick = steady_clock::now() < t0 + milliseconds(1000);
  // A later timer of the same timer thread fires after the stopped one's tick would have.
  auto fence = xtimer_create();
  std::atomic<int> fenced{0};
  fence->set_callback([&](unsigned) { ++fenced; });
  // The delay is chosen so the fence fires 1100 ms after t0, and never below 1 ms; if 20 ms have
  // passed it is 1080 ms.
  fence->set_delay(uint32_t(std::max<long>(1, duration_cast<milliseconds>(t0 + milliseconds(1100) - steady_clock::now()).count())));
  fence->set_oneshot(1);
  ASSERT_TRUE(fence->start());
  ASSERT_TRUE(winport_test::wait_for([&] { return fenced.load() == 1; }, 60000));
  if (before_tick) {
    EXPECT_EQ((uint32_t)TIMERR_NOERROR, stopped);
    EXPECT_EQ(0, calls.load());
  }
  calls = 0;

  // Two starts: only the second timer remains.
  std::atomic<unsigned> last{0};
  t->set_callback([&](unsigned id) {
    last = id;
    ++calls;
  });
  const auto s0 = steady_clock::now();
  ASSERT_TRUE(t->start());
  unsigned first = t->timer_id();
  // The second start replaces the first timer with a new id.
  ASSERT_TRUE(t->start());
  const bool restarted_before_tick = steady_clock::now() < s0 + milliseconds(1000);
  EXPECT_NE(first, t->timer_id());
  ASSERT_TRUE(wait_for(calls, 1, 60000));
  std::this_thread::sleep_for(milliseconds(100));
  if (restarted_before_tick) {
    EXPECT_EQ(1, calls.load());
    EXPECT_EQ(t->timer_id(), last.load());
  }
  // The first timer was already killed, so killing it again reports MMSYSERR_INVALPARAM.
  EXPECT_EQ((MMRESULT)MMSYSERR_INVALPARAM, timeKillEvent(first));
}

TEST(XTimer, DestroyingWaitsForARunningTick) {
  std::atomic<int> started{0};
  std::atomic<bool> finished{false};
  {
    auto t = xtimer_create();
    t->set_callback([&](unsigned) {
      ++started;
      std::this_thread::sleep_for(milliseconds(150));
      finished = true;
    });
    // Without set_oneshot the timer repeats every 5 ms.
    t->set_delay(5);
    ASSERT_TRUE(t->start());
    ASSERT_TRUE(wait_for(started, 1, 60000));
  }
  // The scope ended while the first callback slept, so finished being true shows destruction
  // waited for it.
  EXPECT_TRUE(finished.load());
  int after = started;
  std::this_thread::sleep_for(milliseconds(50));
  // No tick runs after destruction.
  EXPECT_EQ(after, started.load());
}
