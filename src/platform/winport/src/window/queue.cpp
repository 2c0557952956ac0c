// Thread message queues and the window table of this process.
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "../core/self.h"
#include "bus.h"
#include "winport/timing.h"

namespace winport {
namespace wbus {
namespace {

constexpr size_t kMaxPosted = 10000;  // per queue, as Windows' quota

// Cached kernel thread id; the fork handler zeroes it so the child's single thread reads its own
// id again.
thread_local DWORD tl_tid = 0;

// Per-thread owner of the calling thread's queue; its destructor runs when the thread exits and
// tears the queue down.
struct tl_holder {
  std::shared_ptr<thread_queue> q;
  ~tl_holder();
};
thread_local tl_holder tl;

// Answers an unhandled sent message with `error` and result 0. A local sender's slot is filled
// under its mutex and its waiting queue is woken after the lock is released; a remote sender is
// answered on its connection. Posted items carry neither, so nothing happens for them.
void fail_item(queued& it, DWORD error) {
  if (it.local_reply) {
    std::shared_ptr<thread_queue> waiter;
    {
      std::lock_guard<std::mutex> g(it.local_reply->m);
      it.local_reply->done = true;
      it.local_reply->error = error;
      it.local_reply->result = 0;
      waiter = it.local_reply->waiter;
    }
    if (waiter) waiter->wake();
  } else if (it.remote_reply) {
    it.remote_reply->reply(error, 0);
  }
}

// Same as fail_item, but it carries the procedure's result.
void complete_item(queued& it, LRESULT result, DWORD error) {
  if (it.local_reply) {
    std::shared_ptr<thread_queue> waiter;
    {
      std::lock_guard<std::mutex> g(it.local_reply->m);
      it.local_reply->done = true;
      it.local_reply->error = error;
      it.local_reply->result = result;
      waiter = it.local_reply->waiter;
    }
    if (waiter) waiter->wake();
  } else if (it.remote_reply) {
    it.remote_reply->reply(error, result);
  }
}

// A thread that ends takes its windows with it (silently: its code may be gone) and fails the
// messages sent to it that were not handled.
tl_holder::~tl_holder() {
  if (!q) return;
  std::vector<std::shared_ptr<window>> gone;
  {
    auto& s = ps();
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.queues.find(q->tid);
    // The map entry is erased only if it is still this queue: my_queue may already have replaced a
    // closed queue under the same tid.
    if (it != s.queues.end() && it->second == q) s.queues.erase(it);
    for (auto w = s.windows.begin(); w != s.windows.end();) {
      if (w->second->queue.lock() == q) {
        gone.push_back(w->second);
        w = s.windows.erase(w);
      } else {
        ++w;
      }
    }
  }
  cut_thread_conns(q);  // before the entries go: see remove_window
  for (auto& w : gone) remove_entry(w->hwnd);
  std::deque<queued> sent;
  {
    std::lock_guard<std::mutex> g(q->m);
    // Setting closed under the same mutex that enqueue_posted and enqueue_sent take means nothing
    // can be queued after the swap. Every sent item is then failed below, and none is left waiting
    // forever.
    q->closed = true;
    sent.swap(q->sent);
    q->posted.clear();
  }
  for (auto& it : sent) fail_item(it, ERROR_INVALID_WINDOW_HANDLE);
  close_thread_socket(*q);
  q.reset();
}

// The handler registered by ps_ptr's initializer runs in the child after fork.
void after_fork_child() {
  // The child has one thread and none of the parent's windows or queues.
  ps_reset();
  tl_tid = 0;
  if (tl.q) {
    // Closes the child's copies of the descriptors and marks them -1, so the later reset does not
    // close them twice.
    tl.q->efd_owned_by_parent();
    tl.q.reset();
  }
  listener_after_fork();
}

}  // namespace

// Returns a reference to the pointer so that ps_reset can swap it. The lambda runs once,
// thread-safely, and registers the fork handler together with the first state.
proc_state*& ps_ptr() {
  static proc_state* p = [] {
    ::pthread_atfork(nullptr, nullptr, after_fork_child);
    return new proc_state;
  }();
  return p;
}

proc_state& ps() { return *ps_ptr(); }

void ps_reset() { ps_ptr() = new proc_state; }  // the old one may be locked by a vanished thread

// Sets up an eventfd counter watched by a new epoll set. If either creation fails the descriptor
// stays -1, and wake and drain then do nothing.
thread_queue::thread_queue(DWORD t) : tid(t) {
  efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epfd = ::epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.fd = efd;
  if (efd >= 0 && epfd >= 0) ::epoll_ctl(epfd, EPOLL_CTL_ADD, efd, &ev);
}

thread_queue::~thread_queue() {
  conns.clear();
  if (lfd >= 0) ::close(lfd);
  if (epfd >= 0) ::close(epfd);
  if (efd >= 0) ::close(efd);
}

void thread_queue::efd_owned_by_parent() {
  // After fork the descriptors are copies; the parent's queue keeps its own (and its socket file).
  for (int* fd : {&efd, &epfd, &lfd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  conns.clear();
}

// Adds 1 to the eventfd counter. Several wakes collapse into one readable count, which a single
// drain read resets to zero; on an empty counter that read fails with EAGAIN, and the failure is
// ignored.
void thread_queue::wake() {
  uint64_t one = 1;
  if (efd >= 0) (void)!::write(efd, &one, sizeof one);
}

void thread_queue::drain() {
  uint64_t v;
  if (efd >= 0) (void)!::read(efd, &v, sizeof v);
}

void rearm(const std::shared_ptr<thread_queue>& q) {
  bool pending;
  {
    std::lock_guard<std::mutex> g(q->m);
    pending = !q->sent.empty() || !q->posted.empty();
  }
  // held is atomic, so it is read outside q->m.
  pending = pending || q->held > 0;  // the owner's next pump queues them
  if (pending) q->wake();
}

uint32_t self_pid() { return detail::self_pid(); }

std::shared_ptr<thread_queue> existing_queue() { return tl.q; }

DWORD current_tid() {
  if (!tl_tid) tl_tid = static_cast<DWORD>(::syscall(SYS_gettid));
  return tl_tid;
}

// A queue that queue_of_thread made earlier for this tid is adopted unless it is closed. A closed
// one belonged to an ended thread whose tid was reused, so it gets a fresh queue.
std::shared_ptr<thread_queue> my_queue() {
  if (tl.q) return tl.q;
  DWORD tid = current_tid();
  auto& s = ps();
  std::lock_guard<std::mutex> g(s.m);
  auto it = s.queues.find(tid);
  if (it != s.queues.end() && !it->second->closed) {
    tl.q = it->second;
  } else {
    tl.q = std::make_shared<thread_queue>(tid);
    s.queues[tid] = tl.q;
  }
  return tl.q;
}

std::shared_ptr<thread_queue> queue_of_thread(DWORD tid, bool create) {
  // An existing queue is returned even when it is closed.
  if (tid == current_tid()) return my_queue();
  auto& s = ps();
  std::lock_guard<std::mutex> g(s.m);
  auto it = s.queues.find(tid);
  if (it != s.queues.end()) return it->second;
  if (!create) return nullptr;
  // A live thread of this process gets its queue now; it picks it up on its first message call.
  if (::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) != 0) return nullptr;
  auto q = std::make_shared<thread_queue>(tid);
  s.queues[tid] = q;
  return q;
}

std::shared_ptr<window> local_window(uint64_t hwnd) {
  // A handle owned by another pid is rejected before the lock is taken.
  if (hwnd_pid(hwnd) != self_pid()) return nullptr;
  auto& s = ps();
  std::lock_guard<std::mutex> g(s.m);
  auto it = s.windows.find(hwnd);
  return it == s.windows.end() ? nullptr : it->second;
}

// Rounds the size up to 8-byte words. For example, 13 bytes gives 2 words; resize zero-fills the 3
// trailing bytes. A size of 0 returns null.
std::shared_ptr<payload> make_payload(const void* data, size_t size) {
  if (!size) return nullptr;
  auto p = std::make_shared<payload>();
  p->size = size;
  p->words.resize((size + 7) / 8);
  std::memcpy(p->words.data(), data, size);
  return p;
}

bool enqueue_posted(const std::shared_ptr<thread_queue>& q, queued&& item, DWORD* error, const thread_queue* quiet) {
  {
    std::lock_guard<std::mutex> g(q->m);
    if (q->closed) {
      *error = ERROR_INVALID_WINDOW_HANDLE;
      return false;
    }
    if (q->posted.size() >= kMaxPosted) {
      *error = ERROR_NOT_ENOUGH_QUOTA;
      return false;
    }
    q->posted.push_back(std::move(item));
  }
  // The wake happens outside the lock and is skipped for `quiet`, the owning thread itself.
  if (q.get() != quiet) q->wake();
  return true;
}

DWORD postable(const std::shared_ptr<thread_queue>& q) {
  std::lock_guard<std::mutex> g(q->m);
  if (q->closed) return ERROR_INVALID_WINDOW_HANDLE;
  return q->posted.size() >= kMaxPosted ? ERROR_NOT_ENOUGH_QUOTA : 0;
}

DWORD postable(uint64_t hwnd) {
  auto w = local_window(hwnd);
  auto q = w ? w->queue.lock() : nullptr;
  return q ? postable(q) : ERROR_INVALID_WINDOW_HANDLE;
}

// Sent messages have no quota; only a closed queue refuses them.
bool enqueue_sent(const std::shared_ptr<thread_queue>& q, queued&& item, const thread_queue* quiet) {
  {
    std::lock_guard<std::mutex> g(q->m);
    if (q->closed) return false;
    q->sent.push_back(std::move(item));
  }
  if (q.get() != quiet) q->wake();
  return true;
}

// The message's hwnd is overwritten from the parameter. For a post, conn and slot are dropped, so
// no one is answered; for a send both are kept, and complete_item answers local_reply first.
DWORD deliver_local(uint64_t hwnd, bool send, const MSG& m, std::shared_ptr<payload> data,
                    std::shared_ptr<server_conn> conn, std::shared_ptr<reply_slot> slot,
                    const thread_queue* quiet) {
  auto w = local_window(hwnd);
  auto q = w ? w->queue.lock() : nullptr;
  if (!q) return ERROR_INVALID_WINDOW_HANDLE;
  queued item;
  item.msg = m;
  item.msg.hwnd = hw(hwnd);
  item.data = std::move(data);
  if (!send) {
    DWORD err = 0;
    return enqueue_posted(q, std::move(item), &err, quiet) ? 0 : err;
  }
  item.local_reply = std::move(slot);
  item.remote_reply = std::move(conn);
  return enqueue_sent(q, std::move(item), quiet) ? 0 : ERROR_INVALID_WINDOW_HANDLE;
}

LRESULT call_window(uint64_t hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto w = local_window(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Callbacks are copied under ps().m and called without it, so a procedure can call back into
  // functions that take that non-recursive mutex.
  if (w->foreign) {
    foreign_proc cb;
    {
      std::lock_guard<std::mutex> g(ps().m);
      cb = w->on_message;
    }
    MSG m{hw(hwnd), msg, wparam, lparam, GetTickCount(), {0, 0}};
    return cb ? cb(m) : 0;
  }
  WNDPROC proc;
  {
    std::lock_guard<std::mutex> g(ps().m);
    proc = w->proc;
  }
  return proc ? proc(hw(hwnd), msg, wparam, lparam) : DefWindowProcW(hw(hwnd), msg, wparam, lparam);
}

// Pops one message at a time and releases q->m before calling the procedure, so the procedure may
// queue onto this same queue. A message whose window is gone is failed and not counted.
size_t serve_sent(const std::shared_ptr<thread_queue>& q) {
  size_t n = 0;
  for (;;) {
    queued it;
    {
      std::lock_guard<std::mutex> g(q->m);
      if (q->sent.empty()) break;
      it = std::move(q->sent.front());
      q->sent.pop_front();
    }
    uint64_t h = hv(it.msg.hwnd);
    if (!local_window(h)) {
      fail_item(it, ERROR_INVALID_WINDOW_HANDLE);
      continue;
    }
    LRESULT r = call_window(h, it.msg.message, it.msg.wParam, it.msg.lParam);
    complete_item(it, r, 0);
    ++n;
  }
  return n;
}

}  // namespace wbus
}  // namespace winport
