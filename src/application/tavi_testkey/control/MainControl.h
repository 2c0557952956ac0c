// The tool's control object and the registry of its named threads. The one task, "TaskServer",
// runs the key check sequence of whatever runner is installed (the main frame's).
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "xthread.h"

using testkey::xthread;
using testkey::xthread_event_type_;

// The key check task: a start while a run is active finds it busy and returns at once.
class TaskCheckKey : public xthread {
 public:
  using runner = std::function<void()>;
  int run(int arg) override;
  // Installed by the frame on the UI thread before any start; cleared when the frame closes.
  void set_runner(runner r);
  bool busy() const { return busy_.load(); }
  // Marks a run as wanted: false when one is already active (the busy flag is taken here, so a
  // second start is refused before a thread exists).
  bool try_claim();
  void release_claim() { claimed_ = false; }

 private:
  std::atomic<bool> busy_{false};
  std::atomic<bool> claimed_{false};
  std::mutex runner_lock_;
  runner runner_;
};

class ThreadRegistry {
 public:
  static ThreadRegistry& Instance();
  std::shared_ptr<xthread> Find(const std::string& name);
  std::shared_ptr<TaskCheckKey> GetTaskServer();
  // Starts "TaskServer" when registered; false when it is not, or a run is still active.
  bool StartTaskServer();
  void WaitAll();

 private:
  ThreadRegistry() = default;
  std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<xthread>> threads_;
};

class MainControl {
 public:
  static MainControl& GetInstance();
  // Flags, log, and the task registered with this object's state callback.
  void Startup();
  // Waits for the task threads, writes the exit line and closes the log.
  void Exit();
  void OnThreadEvent(std::shared_ptr<xthread> thread, xthread_event_type_ type, unsigned);

 private:
  MainControl() = default;
  int log_result_ = -1;
};
