// A small thread framework: a named auto-reset event, a thread object with a state machine, a
// wake-up event, a state callback and a replaceable body, and the registry of named threads.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "winport/types.h"

// The certificate manager has a thread framework of its own; the tool's lives in its namespace.
namespace testkey {

enum xthread_event_type_ {
  XTHREAD_CREATED = 1,
  XTHREAD_WAITING = 2,
  XTHREAD_RUNNING = 3,
  XTHREAD_STOPPING = 6,
  XTHREAD_FINISHED = 7,
};

// The event "evt_<name>" (automatic reset, not signalled). create and set throw velora::exception.
class xevent {
 public:
  ~xevent() { close(); }
  void create(const std::string& name);
  void set();
  void close();
  HANDLE handle() const { return handle_; }
  bool existed() const { return existed_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool existed_ = false;
};

class xthread : public std::enable_shared_from_this<xthread> {
 public:
  using state_callback = std::function<void(std::shared_ptr<xthread>, xthread_event_type_, unsigned)>;
  using body = std::function<int(int)>;

  xthread() = default;
  xthread(const xthread&) = delete;
  xthread& operator=(const xthread&) = delete;
  virtual ~xthread();

  virtual int run(int arg) { return 0; }
  virtual void before_stop() {}
  virtual void reserved() {}

  // "evt_" + name + process id.
  void create_event();
  void set_state_callback(state_callback callback) { callback_ = std::move(callback); }
  void set_body(body b) { body_ = std::move(b); }
  // Starts a new operating-system thread running the loop; the earlier thread's handle, when it
  // has ended, is closed. False when the thread could not be made.
  bool start();
  // Waits for the latest thread, without a limit.
  void wait();

  int state() const { return state_.load(); }
  bool alive() const { int s = state_.load(); return s != XTHREAD_CREATED && s != XTHREAD_FINISHED; }
  DWORD os_thread_id() const { return os_thread_id_.load(); }
  const std::string& name() const { return name_; }
  void set_name(const std::string& name) { name_ = name; }
  void set_one_shot(bool v) { one_shot_ = v; }
  void set_timeout(int ms) { timeout_ms_ = ms; }
  void set_arg(int arg) { arg_ = arg; }

 private:
  static DWORD WINAPI thread_proc(LPVOID self);
  int loop();
  void set_state(xthread_event_type_ s);

  std::atomic<int> state_{XTHREAD_CREATED};
  std::mutex handle_lock_;
  HANDLE handle_ = nullptr;
  DWORD thread_id_ = 0;
  xevent wake_;
  bool one_shot_ = true;
  std::atomic<DWORD> os_thread_id_{0};
  std::string name_;
  int timeout_ms_ = -1;
  int arg_ = 0;
  state_callback callback_;
  body body_;
};

}  // namespace testkey
