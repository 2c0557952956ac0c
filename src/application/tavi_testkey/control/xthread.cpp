/*
 * xevent wraps a named auto-reset Win32 event, and xthread drives a Win32 thread around it. Unless
 * the thread is one-shot, the loop waits on its wake event or a timeout, runs body_ or the virtual
 * run, and then waits again. It stops once the state becomes stopping. start creates the thread
 * suspended, resumes it and sets the wake event, so the loop runs one pass. Each state change goes
 * through the callback, which gets a shared pointer to the thread.
 */
#include "xthread.h"

#include <cstdio>

#include "velora/exception.h"
#include "winport/error.h"
#include "winport/handle.h"
#include "winport/process.h"
#include "winport/sync.h"
#include "winport/thread.h"

namespace testkey {

void xevent::create(const std::string& name) {
  char full[64] = {};
  std::snprintf(full, sizeof full, "evt_%s", name.c_str());
  // Auto-reset and initially unset: each set releases one wait.
  HANDLE h = CreateEventA(nullptr, FALSE, FALSE, full);
  if (!h) {
    DWORD err = GetLastError();
    throw velora::exception(__FILE__, "xevent::create", 49, 0, int(err), "xevent::create->CreateEvent %s", full);
  }
  // GetLastError is read right after CreateEventA, before any other call can change it.
  existed_ = GetLastError() == ERROR_ALREADY_EXISTS;
  // The old handle is closed only once the new one exists, so a failed create throws and keeps the
  // old one.
  close();
  handle_ = h;
}

void xevent::set() {
  if (!SetEvent(handle_))
    throw velora::exception(__FILE__, "xevent::set", 89, 0, int(GetLastError()), "xevent::set->SetEvent");
}

void xevent::close() {
  if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

xthread::~xthread() {
  // A live thread is told to stop and is woken so it leaves its wait. The destructor then waits
  // for it before closing handles.
  if (alive()) {
    before_stop();
    state_ = XTHREAD_STOPPING;
    if (wake_.handle() != INVALID_HANDLE_VALUE) SetEvent(wake_.handle());
  }
  wait();
  {
    std::lock_guard<std::mutex> hold(handle_lock_);
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
  }
  body_ = nullptr;
  callback_ = nullptr;
  name_.clear();
  wake_.close();
}

void xthread::create_event() {
  char name[64] = {};
  // The process id makes the name differ between processes, for example "TaskServer1234", which
  // xevent prefixes with "evt_".
  std::snprintf(name, sizeof name, "%s%u", name_.c_str(), unsigned(GetCurrentProcessId()));
  wake_.create(name);
}

bool xthread::start() {
  std::lock_guard<std::mutex> hold(handle_lock_);
  if (handle_) {
    // The earlier thread has ended (a start is refused while a run is active), so its handle goes.
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
  }
  // Created suspended, so handle_ and thread_id_ are stored before the thread runs.
  HANDLE h = CreateThread(nullptr, 0, thread_proc, this, CREATE_SUSPENDED, &thread_id_);
  if (!h) return false;
  handle_ = h;
  SetThreadPriority(h, THREAD_PRIORITY_NORMAL);
  ResumeThread(h);
  if (wake_.handle() != INVALID_HANDLE_VALUE) wake_.set();
  return true;
}

void xthread::wait() {
  HANDLE h;
  {
    std::lock_guard<std::mutex> hold(handle_lock_);
    h = handle_;
  }
  if (h) WaitForSingleObject(h, INFINITE);
}

DWORD WINAPI xthread::thread_proc(LPVOID self) { return DWORD(static_cast<xthread*>(self)->loop()); }

void xthread::set_state(xthread_event_type_ s) {
  state_ = s;
  // shared_from_this requires the thread to be owned by a shared pointer whenever its state
  // changes.
  if (callback_) callback_(shared_from_this(), s, 0);
}

int xthread::loop() {
  os_thread_id_ = GetCurrentThreadId();
  do {
    if (!one_shot_) {
      set_state(XTHREAD_WAITING);
      // A negative timeout waits forever; otherwise a timeout also leads to a run.
      WaitForSingleObject(wake_.handle(), timeout_ms_ < 0 ? INFINITE : DWORD(timeout_ms_));
    }
    // A stop requested during the wait ends the loop before another run.
    if (state_ == XTHREAD_STOPPING) break;
    set_state(XTHREAD_RUNNING);
    if (body_)
      body_(arg_);
    else
      run(arg_);
  } while (!one_shot_ && state_ != XTHREAD_STOPPING);
  set_state(XTHREAD_FINISHED);
  return 0;
}

}  // namespace testkey
