// The device-watch worker: turns device notifications into key checks, publishes the key in the
// shared key block and the change event, and starts or closes the desktop programs in the console
// user's session.
#pragma once
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "winport/types.h"

namespace winport {
class console_follower;
}

namespace device_watch {

// The waits the worker keeps; the defaults are the service's, tests shorten them.
struct helper_timing {
  DWORD poll_ms = 300;           // one pass of the worker
  DWORD shutter_wait_ms = 5000;  // how long closing waits for shutter
  DWORD close_step_ms = 500;     // then waits in these steps ...
  int close_steps = 5;           // ... at most this many, for the programs to end
  // How long a stop waits for the worker: a pass that closes the desktop (300 + 5000 + 2500 ms)
  // with room for its key check, whose wait for the device mutex (any user may hold it) and for
  // the key's reply are bounded (5 s each) but a real device's report call is not.
  DWORD worker_stop_ms = 10000;
  DWORD ending_ms = 2500;  // room for ending the helper programs after the desktop is closed

  // The most closing the desktop takes.
  DWORD closing_ms() const { return shutter_wait_ms + DWORD(close_steps) * close_step_ms; }
  // The stop's wait hint: the worker, closing the desktop, ending the helpers.
  DWORD stop_hint_ms() const { return worker_stop_ms + closing_ms() + ending_ms; }
};

// Events of the control handler.
constexpr int kEventArrival = 1;  // DBT_DEVICEARRIVAL
constexpr int kEventRemoval = 2;  // DBT_DEVICEREMOVECOMPLETE

// The change event set while a key is present.
constexpr const wchar_t* kChangeEventName = L"Global\\TAVIDeviceChangeGlobalSessionEvent";

class Helper {
 public:
  // The process's worker, built on first use with the service's timing.
  static Helper& instance();

  explicit Helper(const helper_timing& timing = helper_timing());
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Opens the shared key block, fixes the program paths, starts the worker and the console's
  // follower, starts the poster and creates the change event (reset). The worker checks the key
  // first: that check waits for the device mutex, which another user may hold, so start does not
  // wait for it. False only when a thread cannot be created.
  bool start();
  // Unregisters the device notification, ends the worker and the follower, closes the desktop
  // programs, ends the helper programs and releases the shared key block. A worker that has not
  // ended within worker_stop_ms is left where it is, with the log saying what it was doing, and
  // what it may still use (the key block, the HTTPS helper's handle, the helper itself) is kept.
  void unInitialize();
  // True once a stop has gone on without the worker: the process must end without destroying
  // what the worker may still use.
  bool workerLeft() const { return worker_left_; }
  const helper_timing& timing() const { return timing_; }
  // Queues a device event (kEventArrival or kEventRemoval) for the worker.
  void postEvent(int event);
  // The session-ready flag: set on logon and unlock, cleared on logoff, set by a successful check.
  void setSessionReady(bool ready) { session_ready_.store(ready, std::memory_order_relaxed); }
  bool sessionReady() const { return session_ready_.load(std::memory_order_relaxed); }
  // The USB notification registered by the service; unregistered by unInitialize.
  void setDeviceNotification(HDEVNOTIFY notification);

  // The steps, one call each (the worker and start run them; tests call them alone).
  void resolvePaths();
  // A check leaves the change event alone when `signal_event` is false (the first one: the event
  // starts reset even when a key is in). False when it could not tell: the key's type was not
  // probed because the device mutex stayed taken; the block then keeps its key and status 2 (a
  // check under way), and nothing is started or closed.
  bool checkDevice(bool signal_event = true);
  void startClient();
  void closeClient();
  void startPoster();
  void keepHttpsService();
  void createChangeEvent();
  bool isUserSessionReady();
  // Takes the oldest queued event and empties the queue; false when it was empty.
  bool takeEvent(int* event);

  struct program_paths {
    std::wstring https_helper;  // middleware folder + "tavi_client_https_service.exe"
    std::wstring shutter;       // product folder + "shutter.exe"
    std::wstring manager;       // product folder + "TaviCertManager.exe"
    std::wstring quorra;        // middleware folder + "quorra/quorra.exe"
    std::wstring poster;        // middleware folder + "tavi_ua_post.exe"
    std::wstring middleware;    // the HTTPS helper's working folder
  };
  const program_paths& paths() const { return paths_; }

 private:
  static unsigned __stdcall workerThread(void* self);
  static unsigned __stdcall followerThread(void* self);
  void runWorker();
  // The follower: hands the block over each time the console may have passed, on a thread of its
  // own, so that nothing the worker waits for (the device mutex, a key's reply, the desktop's
  // closing) holds it back.
  void runFollower();
  // The worker's key check, marked as the step that waits longest; false as checkDevice.
  bool checkUnderLock(bool signal_event);
  void signalChangeEvent(bool set);
  // The pause between passes: it ends when the pass is due or at a stop.
  void pauseWorker();
  void wakeWorker();
  // Waits for a thread of ours to end, at most worker_stop_ms; false when it goes on.
  bool joinThread(HANDLE& thread);
  // Hands the key block to the console session's user (root alone when there is none), so that a
  // user who logs on reads the key already in, and one who left the console opens the block no
  // more and keeps only what it held.
  void followConsole();
  // Whether the HTTPS helper runs: the one last seen, held open, else a lookup by name.
  bool httpsHelperRunning();
  void forgetHttpsHelper();

  // Whether the worker is in a key check, the step that waits longest.
  std::atomic<bool> checking_{false};
  bool mutex_taken_ = false;  // the last check found the device mutex taken (the worker's alone)
  bool worker_left_ = false;

  const helper_timing timing_;
  HANDLE worker_ = nullptr;
  HANDLE follower_ = nullptr;
  std::atomic<bool> running_{false};
  int wake_fd_ = -1;  // an eventfd: a stop ends the worker's pause and the follower's wait
  std::atomic<HDEVNOTIFY> notification_{nullptr};
  std::mutex device_lock_;
  program_paths paths_;
  std::atomic<bool> session_ready_{false};
  std::atomic<HANDLE> change_event_{nullptr};
  std::deque<int> events_;
  std::mutex queue_lock_;
  // Wakes the follower when the console may have passed; null: the worker hands the block over
  // every pass.
  std::unique_ptr<winport::console_follower> console_;
  std::mutex https_lock_;
  HANDLE https_process_ = nullptr;  // the HTTPS helper last seen running
};

}  // namespace device_watch
