// Shared pieces of the task tests: the program's QCoreApplication and a recorder of the statuses a
// task reports, from whichever thread reports them.
#pragma once
#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>
#include <mutex>
#include <vector>

#include "Task/TaskStatus.h"
#include "winport/testing.h"

namespace task_test {

// Made on first use, never freed.
inline QCoreApplication& qt_core() {
  static QCoreApplication* app = [] {
    static int argc = 1;
    static char name[] = "certmgr_common_tests";
    static char* argv[] = {name, nullptr};
    return new QCoreApplication(argc, argv);
  }();
  return *app;
}

// Serves Qt events until `cond` holds (true) or `timeout_ms` has passed (false).
inline bool pump_until(const std::function<bool()>& cond, int timeout_ms = 15000) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

class status_log {
 public:
  void add(TaskStatus s) {
    std::lock_guard<std::mutex> l(m_);
    v_.push_back(s);
  }
  std::vector<int> get() {
    std::lock_guard<std::mutex> l(m_);
    return std::vector<int>(v_.begin(), v_.end());
  }
  size_t size() { return get().size(); }
  // Waits for at least `n` reports without serving Qt events (callbacks of TaskBaseEx).
  bool wait_size(size_t n, int timeout_ms = 15000) {
    return winport_test::wait_for([&] { return size() >= n; }, timeout_ms);
  }

 private:
  std::mutex m_;
  std::vector<TaskStatus> v_;
};

}  // namespace task_test
