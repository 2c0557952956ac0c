// The task framework: the Qt task base and its time-out, the Win32 task base with its completion
// callback and multimedia-timer time-out, stops that abandon a blocked worker within their bound,
// and the debounce of device events.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Task/RunControl.h"
#include "Task/TaskBase.h"
#include "Task/TaskBaseEx.h"
#include "log_capture.h"
#include "task_support.h"
#include "velora/exception.h"
#include "velora/xlog.h"
#include "winport/error.h"
#include "winport/fs.h"
#include "winport/testing.h"
#include "winport/thread.h"

namespace {

using task_test::pump_until;
using task_test::qt_core;
using task_test::status_log;

// A body that waits until released, or, when it obeys, until asked to stop.
struct gate {
  std::atomic<bool> released{false};
  std::atomic<bool> obey_stop{true};
  std::atomic<int> entered{0};
  std::atomic<int> left{0};
  template <class Stopped>
  void pass(Stopped stopped) {
    ++entered;
    while (!released && !(obey_stop && stopped())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++left;
  }
};

class GateTask : public TaskBase {
 public:
  gate g;
  ~GateTask() override {
    g.released = true;
    StopAndWait();
  }

 protected:
  void run() override {
    g.pass([this] { return StopRequested(); });
  }
};

class GateTaskEx : public TaskBaseEx {
 public:
  gate g;
  bool end_run = true;  // false: a body that leaves its end to the base (no report, handle kept)
  ~GateTaskEx() override { StopAndWait(); }
  DWORD run() override {
    g.pass([this] { return StopRequested(); });
    if (end_run) EndRun();
    return 7;
  }
};

// ---- TaskBase ----

class TaskBaseRun : public ::testing::Test {
 protected:
  TaskBaseRun() {
    qt_core();
    QObject::connect(&t, &TaskBase::sigStatusUpdate, [this](TaskStatus s) { log.add(s); });
  }
  // Starts the task and waits until its body runs for the `n`th time.
  void start(int n = 1) {
    t.Start();
    ASSERT_TRUE(pump_until([&] { return t.g.entered == n; }));
  }
  // Serves events until `n` statuses have come.
  void reports(size_t n) { ASSERT_TRUE(pump_until([&] { return log.size() == n; })); }

  GateTask t;
  status_log log;
};

TEST_F(TaskBaseRun, RunsReportTwoThenZeroAndARunningTaskIsNotStartedAgain) {
  start();
  EXPECT_EQ(t.GetStatus(), kTaskRunning);
  EXPECT_EQ(t.StartIfIdle(), -1);
  // Without a time-out no 4 comes.
  task_test::pump_until([] { return false; }, 200);
  EXPECT_EQ(log.get(), (std::vector<int>{2}));
  t.g.released = true;
  reports(2);
  EXPECT_EQ(log.get(), (std::vector<int>{2, 0}));
  EXPECT_EQ(t.GetPreviousStatus(), kTaskRunning);
  EXPECT_FALSE(t.IsTimedOut());
  // Idle again: StartIfIdle starts it.
  EXPECT_EQ(t.StartIfIdle(), 0);
  reports(4);
  EXPECT_EQ(log.get(), (std::vector<int>{2, 0, 2, 0}));
  EXPECT_EQ(t.g.entered, 2);
}

TEST_F(TaskBaseRun, TimeOutReportsFourWhileTheThreadRunsOn) {
  t.SetTimeout(50);
  t.Start();
  reports(2);
  EXPECT_EQ(log.get(), (std::vector<int>{2, 4}));
  EXPECT_TRUE(t.IsTimedOut());
  EXPECT_TRUE(t.isRunning());
  t.g.released = true;
  reports(3);
  EXPECT_EQ(log.get(), (std::vector<int>{2, 4, 0}));
  EXPECT_EQ(t.GetPreviousStatus(), kTaskTimedOut);
  // Reset clears status and flags without a report.
  t.Reset();
  EXPECT_EQ(t.GetStatus(), kTaskIdle);
  EXPECT_EQ(t.GetPreviousStatus(), kTaskIdle);
  EXPECT_FALSE(t.IsTimedOut());
  EXPECT_EQ(log.size(), 3u);
}

TEST_F(TaskBaseRun, StopOfACooperativeThreadEndsIt) {
  start();
  EXPECT_TRUE(t.Terminate(10000));
  EXPECT_EQ(t.g.left, 1);
  reports(2);
  EXPECT_EQ(log.get(), (std::vector<int>{2, 0}));
}

TEST_F(TaskBaseRun, StopOfABlockedThreadEndsWithinItsBound) {
  velora_test::log_capture logs;
  t.g.obey_stop = false;
  t.SetTimeout(60000);
  start();
  QElapsedTimer clock;
  clock.start();
  EXPECT_FALSE(t.Terminate(200));
  EXPECT_LT(clock.elapsed(), 5000);
  EXPECT_TRUE(t.IsTerminated());
  // Reported as ended; the thread still runs and nothing can start meanwhile.
  EXPECT_EQ(log.get(), (std::vector<int>{2, 0}));
  EXPECT_TRUE(logs.contains("TaskBase::Terminate->the thread did not stop within 200 ms; abandoned"));
  t.Start();
  EXPECT_EQ(log.get(), (std::vector<int>{2, 0, 0}));
  EXPECT_TRUE(logs.contains("TaskBase::Start->an abandoned thread of this task is still running"));
  EXPECT_EQ(t.g.entered, 1);
  // Its own end later is not reported again.
  t.g.released = true;
  ASSERT_TRUE(t.wait(10000));
  task_test::pump_until([] { return false; }, 100);
  EXPECT_EQ(log.get(), (std::vector<int>{2, 0, 0}));
  // Then it starts and reports as before.
  t.g.released = false;
  t.g.obey_stop = true;
  EXPECT_EQ(t.StartIfIdle(), 0);
  ASSERT_TRUE(pump_until([&] { return t.g.entered == 2; }));
  t.g.released = true;
  reports(5);
  EXPECT_EQ(log.get(), (std::vector<int>{2, 0, 0, 2, 0}));
}

TEST_F(TaskBaseRun, PauseAndResumeUseTheUnsetEvent) {
  t.Pause();  // nothing made the event: the wait returns at once
  EXPECT_EQ(t.GetStatus(), kTaskPaused);
  try {
    t.Resume();
    FAIL() << "no exception";
  } catch (const velora::exception& e) {
    EXPECT_EQ(e.category, 0);
    EXPECT_EQ(e.code(), ERROR_INVALID_HANDLE);
    EXPECT_STREQ(e.message, "xevent::set->SetEvent");
  }
  EXPECT_EQ(log.get(), (std::vector<int>{3}));
}

// ---- TaskBaseEx ----

class TaskBaseExRun : public ::testing::Test {
 protected:
  TaskBaseExRun() {
    t.SetCallback([this](TaskStatus s) { log.add(s); });
  }
  // Starts the task and waits until its body runs for the `n`th time.
  void start(int n = 1) {
    t.Start();
    ASSERT_TRUE(winport_test::wait_for([&] { return t.g.entered == n; }));
  }

  GateTaskEx t;
  status_log log;
};

TEST_F(TaskBaseExRun, RunsReportThroughTheCallbackAndCloseTheirHandle) {
  start();
  EXPECT_EQ(t.StartIfIdle(), -1);
  EXPECT_NE(t.GetThreadHandle(), nullptr);
  // Without a time-out no 4 comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(log.get(), (std::vector<int>{2}));
  t.g.released = true;
  ASSERT_TRUE(log.wait_size(2));
  EXPECT_EQ(log.get(), (std::vector<int>{2, 0}));
  EXPECT_EQ(t.GetPreviousStatus(), kTaskRunning);
  ASSERT_TRUE(winport_test::wait_for([&] { return t.GetThreadHandle() == nullptr; }));
  EXPECT_EQ(t.StartIfIdle(), 0);
  ASSERT_TRUE(log.wait_size(4));
  EXPECT_EQ(t.g.entered, 2);
}

TEST_F(TaskBaseExRun, ResetAfterTheEndClosesTheHandleAndStartIfIdleStartsAgain) {
  t.end_run = false;
  t.g.released = true;
  start();
  HANDLE h = t.GetThreadHandle();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(WaitForSingleObject(h, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(t.GetStatus(), kTaskRunning);  // the body reported nothing
  t.Reset();
  EXPECT_EQ(t.GetThreadHandle(), nullptr);
  EXPECT_EQ(t.GetStatus(), kTaskIdle);
  EXPECT_EQ(t.GetPreviousStatus(), kTaskIdle);
  EXPECT_EQ(t.StartIfIdle(), 0);
  ASSERT_TRUE(winport_test::wait_for([&] { return t.g.entered == 2; }));
  EXPECT_EQ(log.get(), (std::vector<int>{2, 2}));
}

TEST_F(TaskBaseExRun, StartWhileAWorkerRunsLetsBothEnd) {
  t.SetTimeout(60000);
  start();
  start(2);  // not waited for: a second worker beside the first
  t.g.released = true;
  ASSERT_TRUE(log.wait_size(4));
  EXPECT_EQ(log.get(), (std::vector<int>{2, 2, 0, 0}));
  EXPECT_EQ(t.g.left, 2);
}

TEST_F(TaskBaseExRun, TimeOutReportsFourThenTheEndReportsZero) {
  t.SetTimeout(50);
  t.Start();
  ASSERT_TRUE(log.wait_size(2));
  EXPECT_EQ(log.get(), (std::vector<int>{2, 4}));
  EXPECT_TRUE(t.IsTimedOut());
  t.g.released = true;
  ASSERT_TRUE(log.wait_size(3));
  EXPECT_EQ(log.get(), (std::vector<int>{2, 4, 0}));
  EXPECT_EQ(t.GetPreviousStatus(), kTaskTimedOut);
}

TEST_F(TaskBaseExRun, StopOfABlockedWorkerEndsWithinItsBoundAndDropsItsLateResult) {
  velora_test::log_capture logs;
  t.g.obey_stop = false;
  t.SetTimeout(60000);
  start();
  auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(t.Terminate(200));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  EXPECT_EQ(t.GetThreadHandle(), nullptr);
  EXPECT_TRUE(logs.contains("TaskBaseEx::Terminate->the worker did not stop within 200 ms; abandoned"));
  // When the abandoned worker ends later, its end is dropped.
  t.g.released = true;
  ASSERT_TRUE(winport_test::wait_for([&] { return t.g.left == 1; }));
  ASSERT_TRUE(winport_test::wait_for([&] { return logs.contains("its result is dropped"); }));
  EXPECT_EQ(log.get(), (std::vector<int>{2}));
  // A new worker reports as before.
  t.g.obey_stop = true;
  t.Start();
  ASSERT_TRUE(log.wait_size(3));
  EXPECT_EQ(log.get(), (std::vector<int>{2, 2, 0}));
  // A cooperative worker ends within the bound; neither its end nor its time-out is reported (a
  // time-out that came before the stop, as on a loaded machine, is).
  t.g.released = false;
  t.SetTimeout(150);
  const auto started = std::chrono::steady_clock::now();
  start(3);
  EXPECT_TRUE(t.Terminate(10000));
  const bool stopped_first = std::chrono::steady_clock::now() - started < std::chrono::milliseconds(150);
  EXPECT_EQ(t.g.left, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::vector<int> reported{2, 2, 0, 2};
  if (!stopped_first && log.size() > reported.size()) reported.push_back(kTaskTimedOut);
  EXPECT_EQ(log.get(), reported);
}

TEST(TaskBaseEx, DestructionStopsTheTimerAndWaitsForTheWorkerBeforeReleasing) {
  status_log log;
  auto t = std::make_unique<GateTaskEx>();
  t->SetCallback([&log](TaskStatus s) { log.add(s); });
  t->SetTimeout(60000);
  t->Start();
  ASSERT_TRUE(winport_test::wait_for([&] { return t->g.entered == 1; }));
  t.reset();  // asks the worker to stop; its report still reaches the callback
  EXPECT_EQ(log.get(), (std::vector<int>{2, 0}));
}

// The worker cannot be made: the account's process limit is reached.
WINPORT_TEST_CHILD(start_without_threads) {
  // The log is opened while the machine root can still be reached.
  const std::string path = winport::root() + "/Temp/start_without_threads.log";
  xlog_set_file(0, path.c_str());
  xlog_set_keep_open(0, true);
  xlog_open();
  struct passwd* pw = ::getpwnam("nobody");
  if (!pw || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) return 10;
  rlimit one{1, 1};
  if (::setrlimit(RLIMIT_NPROC, &one) != 0) return 11;
  GateTaskEx t;
  status_log log;
  t.SetCallback([&log](TaskStatus s) { log.add(s); });
  t.SetTimeout(50);
  t.Start();
  if (log.get() != std::vector<int>{0}) return 12;
  if (t.GetStatus() != kTaskIdle || t.GetThreadHandle() != nullptr) return 13;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (log.size() != 1) return 14;  // no time-out either
  xlog_close();
  return 0;
}

TEST(TaskBaseEx, WorkerThatCannotBeMadeReportsZero) {
  EXPECT_EQ(winport_test::run_child("start_without_threads"), 0);
  std::string log = winport_test::read_file(winport::root() + "/Temp/start_without_threads.log");
  EXPECT_NE(log.find("TaskBaseEx::Start->CreateThread"), std::string::npos) << log;
}

// ---- RunControl ----

TEST(RunControl, BurstOfEventsGivesOneRunAnIntervalAfterTheLast) {
  qt_core();
  RunControl rc;
  int runs = 0;
  QElapsedTimer since_last;
  qint64 delay = -1;
  QObject::connect(&rc, &RunControl::sigRun, [&] {
    ++runs;
    delay = since_last.elapsed();
  });
  EXPECT_TRUE(rc.IsIdle());
  // Five events 100 ms apart; the timer cannot fire between them (no events are served).
  QElapsedTimer gap;
  qint64 widest = 0;
  for (int i = 0; i < 5; ++i) {
    if (i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      widest = std::max(widest, gap.elapsed());
    }
    gap.start();
    since_last.start();
    rc.Trigger();
    EXPECT_FALSE(rc.IsIdle());
  }
  ASSERT_TRUE(pump_until([&] { return runs == 1; }));
  task_test::pump_until([] { return false; }, 700);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(rc.IsIdle());
  if (widest < 400) {
    EXPECT_GE(delay, 450);  // restarted by the last event
  }

  // An event after the run starts another.
  rc.Trigger();
  ASSERT_TRUE(pump_until([&] { return runs == 2; }));
}

TEST(RunControl, EventLongAfterTheStartLeavesThePendingRun) {
  qt_core();
  RunControl rc;
  int runs = 0;
  QObject::connect(&rc, &RunControl::sigRun, [&] { ++runs; });
  rc.Trigger();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  rc.Trigger();  // more than the interval since the start: the due firing stays
  // Due already, it runs at the next events served; a restart would put it 500 ms away.
  for (int i = 0; i < 3 && runs == 0; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(runs, 1);
  task_test::pump_until([] { return false; }, 700);
  EXPECT_EQ(runs, 1);
}

}  // namespace
