/*
 * Runs the tool's one background task and its lifetime. TaskCheckKey uses two flags:
 * StartTaskServer sets claimed_ before any thread starts, and run sets busy_; both are cleared
 * after the runner returns. ThreadRegistry holds named threads as shared pointers and creates
 * "TaskServer" lazily. MainControl::Startup must run before StartTaskServer, because until the
 * task is registered Find returns null and the start is refused. Exit waits for every registered
 * thread before closing the log.
 */
#include "MainControl.h"

#include "LogSetup.h"
#include "velora/xlog.h"

namespace {
constexpr xlog_attr kControlAttr = 0x610F11;  // information, channel 1, all outputs
const char kSource[] = ".\\control\\MainControl.cpp";
const char kTaskName[] = "TaskServer";
}  // namespace

void TaskCheckKey::set_runner(runner r) {
  std::lock_guard<std::mutex> hold(runner_lock_);
  runner_ = std::move(r);
}

bool TaskCheckKey::try_claim() {
  bool expected = false;
  return claimed_.compare_exchange_strong(expected, true);
}

// A run that overlaps another returns 0 at once. The runner is copied under its lock, so a
// set_runner call during a run does not change it. With no runner installed, nothing runs, but
// both flags are still cleared.
int TaskCheckKey::run(int) {
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true)) return 0;
  runner r;
  {
    std::lock_guard<std::mutex> hold(runner_lock_);
    r = runner_;
  }
  if (r) r();
  busy_ = false;
  claimed_ = false;
  return 0;
}

ThreadRegistry& ThreadRegistry::Instance() {
  static ThreadRegistry* instance = new ThreadRegistry;  // lives until the process ends
  return *instance;
}

std::shared_ptr<xthread> ThreadRegistry::Find(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = threads_.find(name);
  return it == threads_.end() ? nullptr : it->second;
}

std::shared_ptr<TaskCheckKey> ThreadRegistry::GetTaskServer() {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = threads_.find(kTaskName);
  // The cast holds because this is the only place that inserts under kTaskName, always a
  // TaskCheckKey.
  if (it != threads_.end()) return std::static_pointer_cast<TaskCheckKey>(it->second);
  auto task = std::make_shared<TaskCheckKey>();
  task->set_name(kTaskName);
  // The wake event is created before the task is registered; its name is built from the task name
  // and the process id.
  task->create_event();
  threads_[kTaskName] = task;
  return task;
}

bool ThreadRegistry::StartTaskServer() {
  auto found = Find(kTaskName);
  if (!found) return false;
  auto task = std::static_pointer_cast<TaskCheckKey>(found);
  if (!task->try_claim()) return false;  // a run is active: refused, no second thread
  if (task->start()) return true;
  // After a failed start the claim is released, so a later start can try again.
  task->release_claim();
  return false;
}

void ThreadRegistry::WaitAll() {
  // Waits on a copy so the lock is not held while blocking; the shared pointers in the copy keep
  // each thread alive through its wait.
  std::unordered_map<std::string, std::shared_ptr<xthread>> copy;
  {
    std::lock_guard<std::mutex> hold(lock_);
    copy = threads_;
  }
  for (auto& entry : copy) entry.second->wait();
}

MainControl& MainControl::GetInstance() {
  static MainControl* instance = new MainControl;  // lives until the process ends
  return *instance;
}

void MainControl::Startup() {
  LoadFlags();
  // InitLog's result decides whether Exit closes the log; in the shown code it is always 0.
  log_result_ = InitLog();
  if (g_debugLog) xlog_printf(kControlAttr, "", kSource, 20, "", "\n[tavi_testkey]:tavi_testkey进程开始执行......\n");
  auto task = ThreadRegistry::Instance().GetTaskServer();
  task->set_arg(0);
  // The callback captures this, which stays valid because the instance is never destroyed.
  task->set_state_callback([this](std::shared_ptr<xthread> t, xthread_event_type_ type, unsigned v) {
    OnThreadEvent(std::move(t), type, v);
  });
}

void MainControl::OnThreadEvent(std::shared_ptr<xthread> thread, xthread_event_type_ type, unsigned) {
  // Only running and finished events are logged, and only in debug-log mode.
  if (!g_debugLog || !thread) return;
  if (type == testkey::XTHREAD_RUNNING)
    xlog_printf(kControlAttr, "", kSource, 108, "", "\n[tavi_testkey]:线程[%d]:Name=%s,正常启动......\n",
                int(thread->os_thread_id()), thread->name().c_str());
  else if (type == testkey::XTHREAD_FINISHED)
    xlog_printf(kControlAttr, "", kSource, 113, "", "\n[tavi_testkey]:线程[%d]:Name=%s,正常退出......\n",
                int(thread->os_thread_id()), thread->name().c_str());
}

void MainControl::Exit() {
  ThreadRegistry::Instance().WaitAll();
  if (g_debugLog) xlog_printf(kControlAttr, "", kSource, 53, "", "\n[tavi_testkey]:tavi_testkey进程正常退出......\n");
  if (log_result_ == 0) xlog_close();
  // Set to -1 so that a second Exit does not close the log again.
  log_result_ = -1;
}
