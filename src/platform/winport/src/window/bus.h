// Window bus internals: HWND layout, the session's window registry, thread queues and the socket
// transport.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "winport/window.h"

namespace winport {
namespace wbus {

// HWND layout (63 bits): session (9) | owner pid (22) | per-process sequence (32).
constexpr uint32_t kMaxSession = 0x1FF;
inline uint64_t make_hwnd(uint32_t session, uint32_t pid, uint32_t seq) {
  return (uint64_t(session & kMaxSession) << 54) | (uint64_t(pid & 0x3FFFFF) << 32) | seq;
}
inline uint32_t hwnd_session(uint64_t h) { return uint32_t(h >> 54) & kMaxSession; }
inline uint32_t hwnd_pid(uint64_t h) { return uint32_t(h >> 32) & 0x3FFFFF; }
inline uint64_t hv(HWND h) { return reinterpret_cast<uintptr_t>(h); }
inline HWND hw(uint64_t v) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(v)); }
constexpr uint64_t kDesktop = 0x10010;

// ---- Registry of windows (one file per window in its user's folder of the session) ----

enum entry_flags : uint32_t { kVisible = 1, kTopLevel = 2, kForeign = 4 };

struct entry {
  uint64_t hwnd = 0;
  uint32_t pid = 0;
  uint32_t tid = 0;
  uint32_t uid = 0;
  uint32_t flags = 0;
  uint64_t start_ticks = 0;  // owner's start time, tells a reused pid apart
  uint64_t created_ns = 0;
  std::string class_name;  // UTF-8
  std::string title;       // UTF-8
};

// This process's folder of the session's windows (its entries and sockets): root's `s<N>/win`
// (0755, where only root makes names), another user's `win/u<uid>` that root made for it at its
// logon, else its own folder of the session's `.win`; empty when none can be used.
std::string win_dir(uint32_t session);
// The folder of `uid`'s windows and window sockets in the session, as above; for another user only
// the one root made (empty without it). socket_path gives a process's socket there (empty when the
// process is gone).
std::string socket_dir(uint32_t session, uint32_t uid);
std::string socket_path(uint32_t session, uint32_t pid);
// The socket of one window-owning thread of a process: p<pid>.t<tid>.sock beside the process's.
std::string thread_socket_path(uint32_t session, uint32_t pid, uint32_t tid);
// Start time of a live process (clock ticks since boot); 0 when it is gone or a zombie.
uint64_t process_start_ticks(uint32_t pid);
uint64_t self_start_ticks();

bool write_entry(const entry& e);
void remove_entry(uint64_t hwnd);
// The registry file of a window (there while the window is); empty when the folder is not usable.
std::string entry_path(uint64_t hwnd);
// The live entry of a window of any session; stale entries are removed on the way.
bool read_entry(uint64_t hwnd, entry& out);
// Live top-level windows of a session that the caller may see, newest first: root's, its own, and
// those of the session's user and the console's (of every user root logged on to the session while
// no one is); no folder another user can write is read.
std::vector<entry> list_top_level(uint32_t session);

// ---- Queues and windows of this process ----

struct reply_slot;
struct server_conn;
struct thread_queue;

struct payload {
  std::vector<uint64_t> words;  // 8-byte aligned storage
  size_t size = 0;
};

struct queued {
  MSG msg{};
  std::shared_ptr<payload> data;
  std::shared_ptr<reply_slot> local_reply;   // sent from this process
  std::shared_ptr<server_conn> remote_reply;  // sent from another process
};

struct reply_slot {
  std::mutex m;
  bool done = false;
  DWORD error = 0;
  LRESULT result = 0;
  std::shared_ptr<thread_queue> waiter;  // woken when done
};

struct thread_queue {
  explicit thread_queue(DWORD t);
  ~thread_queue();
  const DWORD tid;
  int efd = -1;
  // What the owning thread waits on: its event, and once it owns a window its own socket and the
  // connections of the senders to it, read by the thread itself in its message calls.
  int epfd = -1;
  std::mutex io;  // one reader of the sockets at a time (the owner, or the listener for a busy one)
  int lfd = -1;   // under io
  std::string lpath;
  std::unordered_map<int, std::shared_ptr<server_conn>> conns;  // under io
  std::atomic<size_t> held{0};  // posts held on those connections (changed under io)
  std::mutex m;
  std::deque<queued> sent;
  std::deque<queued> posted;
  bool quit = false;
  int quit_code = 0;
  bool closed = false;
  std::deque<std::shared_ptr<payload>> recent;  // payloads of the last messages handed out
  void wake();
  void drain();
  void efd_owned_by_parent();
};

struct window {
  uint64_t hwnd = 0;
  DWORD tid = 0;
  std::weak_ptr<thread_queue> queue;
  WNDPROC proc = nullptr;
  foreign_proc on_message;
  foreign_request on_request;
  LONG_PTR user_data = 0;
  bool foreign = false;
  bool destroying = false;
  entry e;  // what the registry shows
};

// Server side of one connection from a sender process.
struct server_conn {
  int fd = -1;
  uid_t uid = 0;
  bool allowed = false;  // the sender is this process's user or root
  // Posts that came through a thread's socket while the thread's queue was full: the sender was
  // told they went, so they wait here (in order) for room. Under the thread's io.
  std::deque<queued> held;
  bool paused = false;  // not read while it holds its most
  bool ended = false;   // the sender has gone; forgotten once its held posts are queued
  ~server_conn();
  void reply(DWORD status, LRESULT result);
};

struct wnd_class {
  std::wstring name;
  ATOM atom = 0;
  WNDPROC proc = nullptr;
  HINSTANCE instance = nullptr;
};

// Everything this process knows about its own windows and queues.
struct proc_state {
  std::mutex m;
  std::unordered_map<DWORD, std::shared_ptr<thread_queue>> queues;
  std::unordered_map<uint64_t, std::shared_ptr<window>> windows;
  std::unordered_map<std::wstring, wnd_class> classes;  // by lower-case name
  ATOM next_atom = 0xC000;
  uint32_t next_seq = 0;
  bool seq_ready = false;
};
proc_state& ps();
void ps_reset();

// Own queue of the calling thread (created on first use).
std::shared_ptr<thread_queue> my_queue();
// Queue of a thread of this process; created for a live thread that has none yet.
std::shared_ptr<thread_queue> queue_of_thread(DWORD tid, bool create);
std::shared_ptr<window> local_window(uint64_t hwnd);
DWORD current_tid();
// This process's pid, read once (and again in a forked child).
uint32_t self_pid();
// The calling thread's queue when it has one; null otherwise (none is made).
std::shared_ptr<thread_queue> existing_queue();

// A copy of a message's bytes (null for none).
std::shared_ptr<payload> make_payload(const void* data, size_t size);
// Wakes the queue again when something is still waiting on it (for outside pollers of its fd).
void rearm(const std::shared_ptr<thread_queue>& q);
// Puts a message on a queue; false (with the reason) when the queue's thread has ended or the
// queue is full. The queue is woken unless it is `quiet` (its own thread, which looks next).
bool enqueue_posted(const std::shared_ptr<thread_queue>& q, queued&& item, DWORD* error,
                    const thread_queue* quiet = nullptr);
// Whether a post would be queued now: 0, or the error enqueue_posted would give.
DWORD postable(const std::shared_ptr<thread_queue>& q);
DWORD postable(uint64_t hwnd);
bool enqueue_sent(const std::shared_ptr<thread_queue>& q, queued&& item, const thread_queue* quiet = nullptr);
// Queues a posted or sent message for a window of this process; the answer to a sent message
// goes to `conn` (another process) or `slot` (this process). Returns 0 or the Windows error.
DWORD deliver_local(uint64_t hwnd, bool send, const MSG& m, std::shared_ptr<payload> data,
                    std::shared_ptr<server_conn> conn, std::shared_ptr<reply_slot> slot,
                    const thread_queue* quiet = nullptr);
// Serves the sent messages waiting on the calling thread's queue; returns how many.
size_t serve_sent(const std::shared_ptr<thread_queue>& q);
// Calls a window's procedure or foreign callback on this thread.
LRESULT call_window(uint64_t hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

// ---- Transport ----

// kPostQuiet: a post to a window through its thread's socket, which nobody answers.
enum : uint16_t { kPost = 1, kSend = 2, kPostThread = 3, kPostQuiet = 4 };

// One datagram handled as a request from a connected peer of user `peer`: through the process's
// listener, or through the socket of `reader`'s thread. Answers go to `reply_fd`, which the call
// owns from then on (closed once the last answer is given); posts held for want of room end with
// the call. The fuzzer's way in; the sockets' own path is unchanged.
void handle_datagram(int reply_fd, uid_t peer, const char* buf, size_t n, const std::shared_ptr<thread_queue>& reader);

// Starts this process's listener (once); false with the last error set when it cannot.
bool ensure_listener();
void listener_after_fork();
// Gives the calling thread its own socket (once); false when it cannot, and senders then reach
// its windows through the process's listener.
bool ensure_thread_socket(const std::shared_ptr<thread_queue>& q);
// Closes a thread's socket and the connections to it (its thread has ended).
// Shuts a thread's sender connections for reading (taking in those not yet accepted): each
// sender's next request fails, and it connects again. Answers still go out on them.
void cut_thread_conns(const std::shared_ptr<thread_queue>& q, bool wait_for_io = true);
void close_thread_socket(thread_queue& q);
// Waits up to `timeout_ms` (-1: no limit) for the queue's event or socket and reads what came:
// requests are answered or queued, the event is taken when the caller owns the queue. Returns
// whether anything was ready.
bool pump(const std::shared_ptr<thread_queue>& q, int timeout_ms);
// Sends one request to the process owning `target` (a window, or a thread for kPostThread) in
// `session`/`pid`. Waits for the answer: until `timeout_ms` (INFINITE for none), serving sent
// messages to the caller's windows meanwhile unless `block`. Returns the Windows error (0 = done).
DWORD remote_call(uint32_t session, uint32_t pid, uint16_t kind, uint64_t target, UINT msg, WPARAM wparam,
                  LPARAM lparam, const void* data, size_t size, DWORD timeout_ms, bool block, LRESULT* result);

}  // namespace wbus
}  // namespace winport
