#include "Task/TaskBaseEx.h"

#include "velora/xlog.h"
#include "winport/error.h"
#include "winport/handle.h"
#include "winport/thread.h"

// What a new worker needs to know: its task and which start made it.
struct TaskBaseEx::Launch {
  TaskBaseEx* task;
  uint32_t generation;
};

namespace {
// The task and start of the worker running on this thread (none on other threads).
thread_local const TaskBaseEx* t_task = nullptr;
thread_local uint32_t t_generation = 0;
}  // namespace

TaskBaseEx::TaskBaseEx() : timer_(xtimer_create()) {
  RegisterTaskStatusMetaType();
  record_.function = [this] { return run(); };
  timer_->set_callback([this](unsigned int id) { OnTimeout(id); });
}

TaskBaseEx::~TaskBaseEx() {
  StopAndWait();
  timer_.reset();
  std::lock_guard<std::mutex> hold(statusLock_);
  callback_ = nullptr;
}

void TaskBaseEx::StopAndWait() {
  timer_->stop();
  RequestStop();
  std::vector<HANDLE> workers;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (record_.handle) workers.push_back(record_.handle);
    record_.handle = nullptr;
    record_.id = 0;
    workers.insert(workers.end(), earlier_.begin(), earlier_.end());
    earlier_.clear();
  }
  for (HANDLE worker : workers) {
    if (WaitForSingleObject(worker, kTaskStopBoundMs) != WAIT_OBJECT_0) {
      // Its memory is this object's: it cannot be left behind.
      XLOG_ERROR("TaskBaseEx::~TaskBaseEx->a worker is still running; waiting for it\n");
      WaitForSingleObject(worker, INFINITE);
    }
    CloseHandle(worker);
  }
}

DWORD WINAPI TaskBaseEx::ThreadProc(LPVOID param) {
  std::unique_ptr<Launch> launch(static_cast<Launch*>(param));
  t_task = launch->task;
  t_generation = launch->generation;
  // Bound once by the constructor and never replaced.
  const std::function<DWORD()>& function = launch->task->record_.function;
  return function ? function() : static_cast<DWORD>(-1);
}

DWORD TaskBaseEx::run() { return 0; }

void TaskBaseEx::SetCallback(const Callback& callback) {
  std::lock_guard<std::mutex> hold(statusLock_);
  callback_ = callback;
}

void TaskBaseEx::SetStatus(TaskStatus status) {
  Callback callback;
  {
    std::lock_guard<std::mutex> hold(statusLock_);
    TaskStatus old = status_.load();
    if (status != old) previous_ = old;
    status_ = status;
    callback = callback_;
  }
  if (callback) callback(status);
}

void TaskBaseEx::PruneEarlier() {
  for (auto it = earlier_.begin(); it != earlier_.end();) {
    DWORD code = 0;
    if (GetExitCodeThread(*it, &code) && code == STILL_ACTIVE) {
      ++it;
      continue;
    }
    CloseHandle(*it);
    it = earlier_.erase(it);
  }
}

void TaskBaseEx::Start() {
  timedOut_ = false;
  ClearStop();
  const uint32_t generation = ++generation_;
  HANDLE thread = nullptr;
  DWORD error = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    PruneEarlier();
    // A worker that still runs is kept for the destructor to wait for.
    if (record_.handle) earlier_.push_back(record_.handle);
    record_.handle = nullptr;
    record_.id = 0;
    auto* launch = new Launch{this, generation};
    DWORD id = 0;
    thread = CreateThread(nullptr, 0, &TaskBaseEx::ThreadProc, launch, CREATE_SUSPENDED, &id);
    if (thread) {
      record_.handle = thread;
      record_.id = id;
      record_.suspended = true;
    } else {
      error = GetLastError();
      delete launch;
    }
  }
  if (!thread) {
    XLOG_ERROR("TaskBaseEx::Start->CreateThread %u\n", error);
    SetStatus(kTaskIdle);
    return;
  }
  // Reported before the worker runs, so that its 0 cannot come before this 2.
  SetStatus(kTaskRunning);
  if (timeout_ > 0) RestartTimeout();
  std::lock_guard<std::mutex> hold(lock_);
  if (record_.handle == thread && ResumeThread(thread) != static_cast<DWORD>(-1)) record_.suspended = false;
}

int TaskBaseEx::StartIfIdle() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    DWORD code = 0;
    if (record_.handle && GetExitCodeThread(record_.handle, &code) && code == STILL_ACTIVE) return -1;
  }
  Start();
  return 0;
}

bool TaskBaseEx::Terminate(uint32_t boundMs) {
  HANDLE thread = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    thread = record_.handle;
    record_.handle = nullptr;
    record_.id = 0;
  }
  RequestStop();
  // Every run started so far is stopped, also once a later Start has cleared the flag.
  stoppedGeneration_ = generation_.load();
  // A stopped run reports nothing more, so its time-out has nothing left to report either.
  if (timeout_ > 0) timer_->stop();
  if (!thread) return true;
  if (WaitForSingleObject(thread, boundMs) == WAIT_OBJECT_0) {
    CloseHandle(thread);
    return true;
  }
  XLOG_ERROR("TaskBaseEx::Terminate->the worker did not stop within %u ms; abandoned\n", boundMs);
  std::lock_guard<std::mutex> hold(lock_);
  earlier_.push_back(thread);
  return false;
}

void TaskBaseEx::Reset() {
  {
    std::lock_guard<std::mutex> hold(statusLock_);
    status_ = kTaskIdle;
    previous_ = kTaskIdle;
  }
  timedOut_ = false;
  std::lock_guard<std::mutex> hold(lock_);
  if (!record_.handle) return;
  DWORD code = 0;
  if (GetExitCodeThread(record_.handle, &code) && code == STILL_ACTIVE) {
    earlier_.push_back(record_.handle);  // still running: kept for the destructor
  } else if (!CloseHandle(record_.handle)) {
    return;
  }
  record_.handle = nullptr;
  record_.id = 0;
}

void TaskBaseEx::RestartTimeout() {
  timer_->set_delay(timeout_);
  timer_->start();
}

HANDLE TaskBaseEx::GetThreadHandle() {
  std::lock_guard<std::mutex> hold(lock_);
  return record_.handle;
}

void TaskBaseEx::OnTimeout(unsigned int) {
  timedOut_ = true;
  if (timeout_ > 0) timer_->stop();
  SetStatus(kTaskTimedOut);
}

bool TaskBaseEx::IsCurrentRun() const { return t_task != this || t_generation == generation_.load(); }

bool TaskBaseEx::IsStoppedRun() const { return t_task == this && t_generation <= stoppedGeneration_.load(); }

bool TaskBaseEx::StopRequested() const { return IsStopSet() || IsStoppedRun(); }

void TaskBaseEx::EndRun() {
  if (IsStoppedRun()) {
    XLOG_ERROR("TaskBaseEx::EndRun->a stopped worker has ended; its result is dropped\n");
    return;
  }
  // A run that a later Start replaced leaves the time-out to the later one.
  if (timeout_ > 0 && IsCurrentRun()) timer_->stop();
  SetStatus(kTaskIdle);
  std::lock_guard<std::mutex> hold(lock_);
  if (record_.handle && record_.id == GetCurrentThreadId() && CloseHandle(record_.handle)) {
    record_.handle = nullptr;
    record_.id = 0;
  }
}
