// Window classes, windows, lookups, messages and message loops.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cwctype>

#include "bus.h"
#include "winport/fs.h"
#include "winport/session.h"
#include "winport/text.h"
#include "winport/timing.h"

using namespace winport;
using namespace winport::wbus;

namespace {

constexpr DWORD kPostAckMs = 5000;  // a listener answers posts at once; this only bounds a stopped one
// take_posted keeps the payloads of the last 16 removed messages in q->recent, so the lParam it
// handed out still points into a buffer that is held. When a 17th payload is added, the oldest is
// dropped.
constexpr size_t kRecentPayloads = 16;
#ifndef ERROR_INVALID_INDEX
#define ERROR_INVALID_INDEX 1413L
#endif

// Class keys and FindWindowW comparisons both go through this function, which makes them
// case-insensitive character by character.
std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return s;
}

uint32_t my_pid() { return self_pid(); }

bool is_local(uint64_t h) { return hwnd_pid(h) == my_pid(); }

// Class name given to a window call: a name, or an atom of a class of this process.
bool class_name_of(LPCWSTR cls, std::wstring& out) {
  if (!IS_INTRESOURCE(cls)) {
    out = cls;
    return true;
  }
  // An atom is matched against every registered class under the lock. Unknown atoms return false,
  // and the name returned is the spelling that was registered.
  ATOM atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(cls));
  auto& s = ps();
  std::lock_guard<std::mutex> g(s.m);
  for (auto& c : s.classes)
    if (c.second.atom == atom) {
      out = c.second.name;
      return true;
    }
  return false;
}

uint64_t now_ns() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// The counter is seeded once with self_start_ticks() << 16, truncated to 32 bits, and is
// incremented before each use. For a seed S, the first handle carries S+1. When the value wraps to
// 0 it is incremented again, so sequence 0 never appears.
uint64_t alloc_hwnd(uint32_t session) {
  auto& s = ps();
  std::lock_guard<std::mutex> g(s.m);
  if (!s.seq_ready) {
    // Starts from the process start time, so that a later process with the same pid does not
    // hand out the same values.
    s.next_seq = static_cast<uint32_t>(self_start_ticks() << 16);
    s.seq_ready = true;
  }
  if (++s.next_seq == 0) ++s.next_seq;
  return make_hwnd(session, my_pid(), s.next_seq);
}

std::mutex& entry_write_lock() {
  // The mutex is never deleted, so it is not destroyed at exit along with other statics.
  static auto* m = new std::mutex;
  return *m;
}

// Writes the registry entry from the window's current state.
bool publish(const std::shared_ptr<window>& w) {
  // Holding this lock across the map check and the write means publish cannot rewrite an entry
  // that remove_window has already erased. remove_window erases and deletes under the same lock.
  // The entry is copied under the map mutex, so the file write happens outside that mutex.
  std::lock_guard<std::mutex> wl(entry_write_lock());
  entry e;
  {
    std::lock_guard<std::mutex> g(ps().m);
    if (ps().windows.find(w->hwnd) == ps().windows.end()) return false;
    e = w->e;
  }
  return write_entry(e);
}

void set_visible(const std::shared_ptr<window>& w, bool visible) {
  {
    std::lock_guard<std::mutex> g(ps().m);
    // The publish result is ignored here; the in-memory flag changes even if the registry write
    // fails.
    w->e.flags = visible ? (w->e.flags | kVisible) : (w->e.flags & ~uint32_t(kVisible));
  }
  publish(w);
}

void set_title(const std::shared_ptr<window>& w, const std::wstring& title) {
  {
    std::lock_guard<std::mutex> g(ps().m);
    w->e.title = wide_to_utf8(title);
  }
  publish(w);
}

bool visible_of(const std::shared_ptr<window>& w) {
  std::lock_guard<std::mutex> g(ps().m);
  return (w->e.flags & kVisible) != 0;
}

foreign_request request_hook(const std::shared_ptr<window>& w) {
  std::lock_guard<std::mutex> g(ps().m);
  // Non-foreign windows get null, so callers fall through to the local behaviour.
  return w->foreign ? w->on_request : nullptr;
}

// Registers a new window of the calling thread on the bus.
std::shared_ptr<window> new_window(const std::wstring& cls, const std::wstring& title, uint32_t flags) {
  auto q = my_queue();
  // The window is only built here. insert_window adds it to the map and publishes it, and a null
  // return means the listener could not be started.
  if (!ensure_listener()) return nullptr;
  ensure_thread_socket(q);  // without it, messages come through the listener
  uint32_t session = current_session_id();
  auto w = std::make_shared<window>();
  w->hwnd = alloc_hwnd(session);
  w->tid = current_tid();
  w->queue = q;
  w->e.hwnd = w->hwnd;
  w->e.pid = my_pid();
  w->e.tid = w->tid;
  w->e.uid = static_cast<uint32_t>(::geteuid());
  w->e.flags = flags;
  w->e.start_ticks = self_start_ticks();
  // Wall-clock nanoseconds, taken from CLOCK_REALTIME.
  w->e.created_ns = now_ns();
  w->e.class_name = wide_to_utf8(cls);
  w->e.title = wide_to_utf8(title);
  return w;
}

bool insert_window(const std::shared_ptr<window>& w) {
  {
    std::lock_guard<std::mutex> g(ps().m);
    // The window goes into the map first, because publish refuses any handle that is not in it.
    ps().windows[w->hwnd] = w;
  }
  if (publish(w)) return true;
  DWORD err = GetLastError();
  std::lock_guard<std::mutex> g(ps().m);
  ps().windows.erase(w->hwnd);
  // The error left by the failed write is kept; ERROR_ACCESS_DENIED is used only when none was
  // set.
  SetLastError(err ? err : ERROR_ACCESS_DENIED);
  return false;
}

// Takes a window off the bus and drops the messages posted to it.
void remove_window(const std::shared_ptr<window>& w) {
  auto q = w->queue.lock();
  // Senders that found the window keep posting without looking again until their connection
  // is cut: cut before the entry goes (no one who sees it gone still holds a connection that
  // found it) and again after (one who connected just before).
  if (q) cut_thread_conns(q);
  {
    // The map erase and remove_entry happen together under the write lock, so a concurrent publish
    // cannot recreate the entry between them.
    std::lock_guard<std::mutex> wl(entry_write_lock());
    {
      std::lock_guard<std::mutex> g(ps().m);
      ps().windows.erase(w->hwnd);
    }
    remove_entry(w->hwnd);
  }
  if (q) {
    cut_thread_conns(q);
    std::lock_guard<std::mutex> g(q->m);
    // Only messages addressed to this handle are dropped; messages posted to other windows of the
    // thread remain queued.
    for (auto it = q->posted.begin(); it != q->posted.end();)
      it = hv(it->msg.hwnd) == w->hwnd ? q->posted.erase(it) : it + 1;
  }
}

// What the bus knows of a window of any process.
bool info_of(HWND hwnd, entry& e) {
  // Local handles are answered from the in-memory entry under the lock, and the registry is never
  // read for them. A local handle that is absent from the map fails even if a file exists. Other
  // handles are read from the registry.
  uint64_t h = hv(hwnd);
  if (is_local(h)) {
    auto w = local_window(h);
    if (!w) return false;
    std::lock_guard<std::mutex> g(ps().m);
    e = w->e;
    return true;
  }
  return read_entry(h, e);
}

bool fail(DWORD err) {
  SetLastError(err);
  return false;
}

// Error for a window call that only the owning process may make.
BOOL not_local(HWND hwnd) {
  entry e;
  // ACCESS_DENIED is set when the handle names a live window, for example another process's.
  // INVALID_WINDOW_HANDLE is set otherwise.
  SetLastError(info_of(hwnd, e) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
  return FALSE;
}

// Returns 0 or an error code. A handle whose packed pid is 0 is invalid. Local targets have the
// message and a copy of the payload queued directly; remote ones go through remote_call, bounded
// by kPostAckMs.
DWORD post_one(uint64_t h, UINT msg, WPARAM wparam, LPARAM lparam, const void* data, size_t size) {
  if (hwnd_pid(h) == 0) return ERROR_INVALID_WINDOW_HANDLE;
  if (is_local(h)) {
    MSG m{hw(h), msg, wparam, lparam, GetTickCount(), {0, 0}};
    return deliver_local(h, false, m, make_payload(data, size), nullptr, nullptr);
  }
  return remote_call(hwnd_session(h), hwnd_pid(h), kPost, h, msg, wparam, lparam, data, size, kPostAckMs, true,
                     nullptr);
}

BOOL post_impl(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, const void* data, size_t size) {
  // Payloads over max_message_data are refused, and so is a nonzero size with no data.
  if (size > max_message_data || (size && !data)) return fail(ERROR_INVALID_PARAMETER);
  if (!hwnd) {
    // A message to no window goes to the calling thread's own queue.
    queued item;
    item.msg = MSG{nullptr, msg, wparam, lparam, GetTickCount(), {0, 0}};
    item.data = make_payload(data, size);
    DWORD err = 0;
    return enqueue_posted(my_queue(), std::move(item), &err) ? TRUE : fail(err);
  }
  if (hwnd == HWND_BROADCAST) {
    // Per-window errors are ignored and TRUE is always returned. Only top-level windows of the
    // caller's session receive the message.
    for (auto& e : list_top_level(current_session_id())) post_one(e.hwnd, msg, wparam, lparam, data, size);
    return TRUE;
  }
  // A post to the desktop handle is accepted and dropped.
  if (hv(hwnd) == kDesktop) return TRUE;
  DWORD err = post_one(hv(hwnd), msg, wparam, lparam, data, size);
  return err ? fail(err) : TRUE;
}

// Waits for an in-process answer, serving messages sent to the caller meanwhile.
DWORD wait_local_reply(const std::shared_ptr<reply_slot>& slot, const std::shared_ptr<thread_queue>& me,
                       bool block, DWORD timeout_ms, LRESULT* result) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard<std::mutex> g(slot->m);
      // Both exits call rearm(me) before returning: after an answer, and on timeout.
      if (slot->done) {
        if (result) *result = slot->result;
        rearm(me);
        return slot->error;
      }
    }
    // Without SMTO_BLOCK, messages sent to this thread are answered first and the slot is checked
    // again; with it, serve_sent is skipped here.
    if (!block && serve_sent(me)) continue;
    int wait = -1;
    if (timeout_ms != INFINITE) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      // With timeout_ms = 1000 and 400 ms already spent, left = 600 and pump waits at most 600 ms.
      // Once left reaches 0 or less, ERROR_TIMEOUT is returned.
      long long left = static_cast<long long>(timeout_ms) - spent.count();
      if (left <= 0) {
        rearm(me);
        return ERROR_TIMEOUT;
      }
      wait = static_cast<int>(left);
    }
    pump(me, wait);
  }
}

DWORD send_one(uint64_t h, UINT msg, WPARAM wparam, LPARAM lparam, UINT flags, DWORD timeout_ms, LRESULT* result) {
  *result = 0;
  // The desktop handle always succeeds with result 0.
  if (h == kDesktop) return 0;
  if (hwnd_pid(h) == 0) return ERROR_INVALID_WINDOW_HANDLE;
  bool block = (flags & SMTO_BLOCK) != 0;
  if (!is_local(h))
    return remote_call(hwnd_session(h), hwnd_pid(h), kSend, h, msg, wparam, lparam, nullptr, 0, timeout_ms, block,
                       result);
  auto w = local_window(h);
  if (!w) return ERROR_INVALID_WINDOW_HANDLE;
  // A window of the calling thread has its procedure called directly, without queueing or waiting.
  if (w->tid == current_tid()) {
    *result = call_window(h, msg, wparam, lparam);
    return 0;
  }
  auto me = my_queue();
  // The slot records the waiting queue, and the receiving thread fills in result and error and
  // marks it done; wait_local_reply then returns slot->error.
  auto slot = std::make_shared<reply_slot>();
  slot->waiter = me;
  MSG m{hw(h), msg, wparam, lparam, GetTickCount(), {0, 0}};
  if (DWORD err = deliver_local(h, true, m, nullptr, nullptr, slot)) return err;
  return wait_local_reply(slot, me, block, timeout_ms, result);
}

bool send_impl(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT flags, DWORD timeout_ms, LRESULT* result) {
  *result = 0;
  // Broadcast results and errors are discarded, and it always reports success.
  if (hwnd == HWND_BROADCAST) {
    LRESULT ignored;
    for (auto& e : list_top_level(current_session_id()))
      send_one(e.hwnd, msg, wparam, lparam, flags, timeout_ms, &ignored);
    return true;
  }
  DWORD err = send_one(hv(hwnd), msg, wparam, lparam, flags, timeout_ms, result);
  return err ? fail(err) : true;
}

bool filter_ok(HWND filter) {
  // Null means any message and -1 means thread messages only. Any other filter must be a window of
  // the calling thread.
  if (!filter || filter == reinterpret_cast<HWND>(-1)) return true;
  auto w = local_window(hv(filter));
  return w && w->tid == current_tid();
}

bool matches(const MSG& m, HWND filter, UINT mn, UINT mx) {
  if (filter == reinterpret_cast<HWND>(-1)) {
    // With filter -1, only messages with no window match.
    if (m.hwnd) return false;
  } else if (filter && m.hwnd != filter) {
    return false;
  }
  // A range of 0,0 accepts every message. Otherwise both bounds are inclusive, so mn = mx =
  // WM_USER accepts only WM_USER.
  return (mn == 0 && mx == 0) || (m.message >= mn && m.message <= mx);
}

// Takes (or looks at) the first posted message that passes the filter; WM_QUIT comes when no other
// message is waiting.
bool take_posted(const std::shared_ptr<thread_queue>& q, MSG* out, HWND filter, UINT mn, UINT mx, bool remove) {
  std::lock_guard<std::mutex> g(q->m);
  for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
    if (!matches(it->msg, filter, mn, mx)) continue;
    *out = it->msg;
    // When a payload is attached, lParam is replaced by a pointer to its words, even if the
    // message is only peeked at.
    if (it->data) out->lParam = reinterpret_cast<LPARAM>(it->data->words.data());
    if (remove) {
      if (it->data) {
        q->recent.push_back(it->data);
        if (q->recent.size() > kRecentPayloads) q->recent.pop_front();
      }
      q->posted.erase(it);
    }
    return true;
  }
  // WM_QUIT is produced only when no posted message matches, and it ignores the window and range
  // filter. Removing it clears the flag, so it is delivered once.
  if (q->quit) {
    *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->quit_code), 0, GetTickCount(), {0, 0}};
    if (remove) q->quit = false;
    return true;
  }
  return false;
}

int text_out_w(const std::wstring& s, LPWSTR buf, int max_count) {
  if (!buf || max_count <= 0) return 0;
  // At most max_count-1 characters are copied, followed by a terminator. With "Hello" and
  // max_count 4, "Hel" is written and 3 returned. A null buffer or a count of 0 or less returns 0
  // and writes nothing.
  size_t n = std::min(s.size(), static_cast<size_t>(max_count - 1));
  std::memcpy(buf, s.data(), n * sizeof(WCHAR));
  buf[n] = 0;
  return static_cast<int>(n);
}

}  // namespace

// ---- Classes and windows ----

extern "C" ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  // Atom class names, empty names and a missing window procedure are rejected, as is a wrong
  // cbSize.
  if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpszClassName || IS_INTRESOURCE(wc->lpszClassName) ||
      !*wc->lpszClassName || !wc->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto& s = ps();
  std::lock_guard<std::mutex> g(s.m);
  // Classes are keyed by lowercase name, so a name that differs only in case counts as a
  // duplicate. Atoms come from a counter and are not given out again after UnregisterClassW.
  std::wstring key = lower(wc->lpszClassName);
  if (s.classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  wnd_class c;
  c.name = wc->lpszClassName;
  c.atom = s.next_atom++;
  c.proc = wc->lpfnWndProc;
  c.instance = wc->hInstance;
  s.classes[key] = c;
  return c.atom;
}

extern "C" ATOM RegisterClassW(const WNDCLASSW* wc) {
  if (!wc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The plain form is widened to the Ex form with no small icon and goes through the same checks.
  WNDCLASSEXW ex{sizeof(WNDCLASSEXW), wc->style,         wc->lpfnWndProc,  wc->cbClsExtra,
                 wc->cbWndExtra,      wc->hInstance,     wc->hIcon,        wc->hCursor,
                 wc->hbrBackground,   wc->lpszMenuName,  wc->lpszClassName, nullptr};
  return RegisterClassExW(&ex);
}

extern "C" BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE) {
  std::wstring name;
  if (!class_name || !class_name_of(class_name, name)) return fail(ERROR_CLASS_DOES_NOT_EXIST);
  auto& s = ps();
  std::lock_guard<std::mutex> g(s.m);
  auto it = s.classes.find(lower(name));
  if (it == s.classes.end()) return fail(ERROR_CLASS_DOES_NOT_EXIST);
  std::string utf8 = wide_to_utf8(it->second.name);
  // The class is refused while any non-foreign window of this process carries its registered name;
  // foreign windows do not block it. The instance argument is ignored.
  for (auto& w : s.windows)
    if (!w.second->foreign && w.second->e.class_name == utf8) return fail(ERROR_CLASS_HAS_WINDOWS);
  s.classes.erase(it);
  return TRUE;
}

extern "C" HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR title, DWORD style, int x, int y,
                                int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  std::wstring name;
  WNDPROC proc = nullptr;
  if (class_name && class_name_of(class_name, name)) {
    std::lock_guard<std::mutex> g(ps().m);
    auto it = ps().classes.find(lower(name));
    if (it != ps().classes.end()) {
      proc = it->second.proc;
      // The window records the class name as registered, not as the caller spelled it.
      name = it->second.name;
    }
  }
  if (!proc) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  uint32_t flags = 0;
  // A window is top-level unless it has a message-only parent or the WS_CHILD style.
  if (parent != HWND_MESSAGE && !(style & WS_CHILD)) flags |= kTopLevel;
  if (style & WS_VISIBLE) flags |= kVisible;
  auto w = new_window(name, title ? title : L"", flags);
  if (!w) return nullptr;
  w->proc = proc;
  // The window is inserted and published before WM_NCCREATE, so its procedure can already use the
  // handle in window calls.
  if (!insert_window(w)) return nullptr;
  HWND h = hw(w->hwnd);
  CREATESTRUCTW cs{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style), title, name.c_str(),
                   ex_style};
  // If WM_NCCREATE returns 0 or WM_CREATE returns -1, the window is removed without WM_DESTROY and
  // the call fails.
  if (!call_window(w->hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) ||
      call_window(w->hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    remove_window(w);
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  return h;
}

extern "C" BOOL DestroyWindow(HWND hwnd) {
  uint64_t h = hv(hwnd);
  auto w = is_local(h) ? local_window(h) : nullptr;
  if (!w) return not_local(hwnd);
  // Only the owning thread may destroy a window.
  if (w->tid != current_tid()) return fail(ERROR_ACCESS_DENIED);
  if (w->foreign) {
    if (auto hook = request_hook(w)) {
      // A foreign window with a request hook is not removed here; only the hook is called.
      hook(hwnd, window_request{window_request::destroy});
      return TRUE;
    }
    remove_window(w);
    return TRUE;
  }
  {
    std::lock_guard<std::mutex> g(ps().m);
    // Setting destroying first makes a DestroyWindow call made during WM_DESTROY or WM_NCDESTROY
    // return TRUE without recursion.
    if (w->destroying) return TRUE;
    w->destroying = true;
  }
  // Both messages are sent while the window is still in the map, so the procedure can still reach
  // it through its handle. The window is removed afterwards.
  call_window(h, WM_DESTROY, 0, 0);
  call_window(h, WM_NCDESTROY, 0, 0);
  remove_window(w);
  return TRUE;
}

extern "C" LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM, LPARAM) {
  switch (msg) {
    // TRUE is needed because CreateWindowExW aborts when WM_NCCREATE returns 0.
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    default:
      return 0;
  }
}

extern "C" BOOL ShowWindow(HWND hwnd, int cmd) {
  auto w = is_local(hv(hwnd)) ? local_window(hv(hwnd)) : nullptr;
  if (!w) return not_local(hwnd);
  // The return value is the visibility before the call. Without a hook, every command except
  // SW_HIDE shows the window.
  bool was = visible_of(w);
  if (auto hook = request_hook(w)) {
    window_request r{window_request::show};
    r.show_cmd = cmd;
    hook(hwnd, r);
  } else {
    set_visible(w, cmd != SW_HIDE);
  }
  return was ? TRUE : FALSE;
}

extern "C" BOOL SetWindowTextW(HWND hwnd, LPCWSTR text) {
  auto w = is_local(hv(hwnd)) ? local_window(hv(hwnd)) : nullptr;
  if (!w) return not_local(hwnd);
  std::wstring t = text ? text : L"";
  if (auto hook = request_hook(w)) {
    window_request r{window_request::set_text};
    r.text = t;
    hook(hwnd, r);
  } else {
    set_title(w, t);
  }
  return TRUE;
}

extern "C" BOOL SetWindowPos(HWND hwnd, HWND insert_after, int, int, int, int, UINT flags) {
  auto w = is_local(hv(hwnd)) ? local_window(hv(hwnd)) : nullptr;
  if (!w) return not_local(hwnd);
  // Position and size are ignored. Without a hook only the show and hide flags act, and
  // SWP_SHOWWINDOW wins when both are set.
  if (auto hook = request_hook(w)) {
    window_request r{window_request::set_pos};
    r.insert_after = insert_after;
    r.swp_flags = flags;
    hook(hwnd, r);
  } else if (flags & SWP_SHOWWINDOW) {
    set_visible(w, true);
  } else if (flags & SWP_HIDEWINDOW) {
    set_visible(w, false);
  }
  return TRUE;
}

extern "C" BOOL SetForegroundWindow(HWND hwnd) {
  auto w = is_local(hv(hwnd)) ? local_window(hv(hwnd)) : nullptr;
  if (!w) {
    // Another process's window: there is no focus to hand over here.
    SetLastError(IsWindow(hwnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // A local window succeeds whether or not a hook exists.
  if (auto hook = request_hook(w)) hook(hwnd, window_request{window_request::foreground});
  return TRUE;
}

extern "C" HWND GetDesktopWindow(void) { return hw(kDesktop); }

extern "C" LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
  auto w = is_local(hv(hwnd)) ? local_window(hv(hwnd)) : nullptr;
  // Only GWLP_USERDATA and GWLP_WNDPROC are supported. Foreign windows have no readable procedure.
  if (!w) return not_local(hwnd);
  std::lock_guard<std::mutex> g(ps().m);
  switch (index) {
    case GWLP_USERDATA:
      return w->user_data;
    case GWLP_WNDPROC:
      if (!w->foreign) return reinterpret_cast<LONG_PTR>(w->proc);
      break;
  }
  SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

extern "C" LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  auto w = is_local(hv(hwnd)) ? local_window(hv(hwnd)) : nullptr;
  if (!w) return not_local(hwnd);
  std::lock_guard<std::mutex> g(ps().m);
  // Last error is cleared first, so a caller can tell a stored value of 0 from a failure, which
  // sets ERROR_INVALID_INDEX.
  SetLastError(0);
  LONG_PTR old;
  switch (index) {
    case GWLP_USERDATA:
      old = w->user_data;
      w->user_data = value;
      return old;
    case GWLP_WNDPROC:
      // Foreign windows keep no procedure here, and a null procedure is refused.
      if (w->foreign || !value) break;
      old = reinterpret_cast<LONG_PTR>(w->proc);
      w->proc = reinterpret_cast<WNDPROC>(value);
      return old;
  }
  SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

// ---- Lookups ----

namespace {

// The console session's user as the session table records it; -1 when it records none.
int64_t console_user() {
  session_info info;
  return session_lookup(WTSGetActiveConsoleSessionId(), info) ? static_cast<int64_t>(info.uid) : -1;
}

}  // namespace

extern "C" HWND FindWindowW(LPCWSTR class_name, LPCWSTR title) {
  std::wstring cls;
  // A class atom unknown to this process finds nothing.
  if (class_name && !class_name_of(class_name, cls)) return nullptr;
  std::wstring want_cls = class_name ? lower(cls) : std::wstring();
  std::wstring want_title = title ? lower(title) : std::wstring();
  // The newest match of this user, else of the one it trusts next (root for a user; the console
  // session's user for root), else of another user of the session: a look-alike window of another
  // user never takes what is meant for this user's own.
  const uint32_t me = ::geteuid();
  const int64_t next = me == 0 ? console_user() : 0;
  // For user 1000: own windows rank 0, root rank 1, others rank 2. For root: root ranks 0 and the
  // console user 1. If console_user returns -1, no uid ranks 1.
  auto rank = [me, next](uint32_t uid) { return uid == me ? 0 : static_cast<int64_t>(uid) == next ? 1 : 2; };
  uint64_t found = 0;
  int found_rank = 3;
  for (auto& e : list_top_level(current_session_id())) {
    // The first window found at each better rank wins, in list_top_level order; the loop stops at
    // the first rank-0 match. Class and title comparisons are case-insensitive.
    if (rank(e.uid) >= found_rank) continue;
    if (class_name && lower(utf8_to_wide(e.class_name)) != want_cls) continue;
    if (title && lower(utf8_to_wide(e.title)) != want_title) continue;
    found = e.hwnd;
    found_rank = rank(e.uid);
    if (found_rank == 0) break;
  }
  return found ? hw(found) : nullptr;
}

extern "C" HWND FindWindowA(LPCSTR class_name, LPCSTR title) {
  std::wstring cls, t;
  LPCWSTR pc = nullptr;
  if (class_name) {
    // Atoms pass through unchanged, and strings are converted from the ANSI code page.
    if (IS_INTRESOURCE(class_name)) {
      pc = reinterpret_cast<LPCWSTR>(class_name);
    } else {
      cls = acp_to_wide(class_name);
      pc = cls.c_str();
    }
  }
  if (title) t = acp_to_wide(title);
  return FindWindowW(pc, title ? t.c_str() : nullptr);
}

extern "C" BOOL EnumWindows(WNDENUMPROC proc, LPARAM lparam) {
  if (!proc) return fail(ERROR_INVALID_PARAMETER);
  for (auto& e : list_top_level(current_session_id()))
    if (!proc(hw(e.hwnd), lparam)) return FALSE;
  return TRUE;
}

extern "C" int GetWindowTextW(HWND hwnd, LPWSTR buf, int max_count) {
  entry e;
  if (!info_of(hwnd, e)) {
    // The buffer is emptied on failure so callers never read stale text.
    if (buf && max_count > 0) buf[0] = 0;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return text_out_w(utf8_to_wide(e.title), buf, max_count);
}

extern "C" int GetWindowTextA(HWND hwnd, LPSTR buf, int max_count) {
  entry e;
  // With no usable buffer, 0 is returned without setting an error.
  if (!buf || max_count <= 0) return 0;
  buf[0] = 0;
  if (!info_of(hwnd, e)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  std::string a = utf8_to_acp(e.title);
  // Cut at a character boundary of the double-byte code page.
  size_t n = 0, limit = static_cast<size_t>(max_count - 1);
  while (n < a.size()) {
    // A byte of 0x81 or above that has a following byte counts as a two-byte character. With
    // max_count 4, limit is 3; for the bytes A, L1 T1, L2 T2, n goes 1 then 3, and adding the next
    // pair would make 5, so 3 bytes are returned.
    size_t step = static_cast<unsigned char>(a[n]) >= 0x81 && n + 1 < a.size() ? 2 : 1;
    if (n + step > limit) break;
    n += step;
  }
  std::memcpy(buf, a.data(), n);
  buf[n] = 0;
  return static_cast<int>(n);
}

extern "C" int GetWindowTextLengthW(HWND hwnd) {
  entry e;
  if (!info_of(hwnd, e)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // The length is counted in UTF-16 units after conversion from the stored UTF-8.
  return static_cast<int>(utf8_to_wide(e.title).size());
}

extern "C" int GetClassNameW(HWND hwnd, LPWSTR buf, int max_count) {
  entry e;
  if (!info_of(hwnd, e)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return text_out_w(utf8_to_wide(e.class_name), buf, max_count);
}

extern "C" BOOL IsWindow(HWND hwnd) {
  // The desktop handle always counts as an existing window, and as a visible one.
  if (hv(hwnd) == kDesktop) return TRUE;
  entry e;
  return info_of(hwnd, e) ? TRUE : FALSE;
}

extern "C" BOOL IsWindowVisible(HWND hwnd) {
  if (hv(hwnd) == kDesktop) return TRUE;
  entry e;
  return info_of(hwnd, e) && (e.flags & kVisible) ? TRUE : FALSE;
}

extern "C" DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD process_id) {
  entry e;
  if (!info_of(hwnd, e)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (process_id) *process_id = e.pid;
  // Returns the thread id, and the process id through the optional pointer; both are 0 on failure.
  return e.tid;
}

// ---- Messages ----

extern "C" BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  return post_impl(hwnd, msg, wparam, lparam, nullptr, 0);
}

extern "C" BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  // lParam is passed through unchanged, so the ANSI and wide forms behave alike.
  return post_impl(hwnd, msg, wparam, lparam, nullptr, 0);
}

extern "C" LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  LRESULT r;
  // Failures return 0, because send_impl zeroes the result first.
  send_impl(hwnd, msg, wparam, lparam, SMTO_NORMAL, INFINITE, &r);
  return r;
}

extern "C" LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  return SendMessageW(hwnd, msg, wparam, lparam);
}

extern "C" LRESULT SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT flags,
                                       UINT timeout_ms, PDWORD_PTR result) {
  LRESULT r;
  bool ok = send_impl(hwnd, msg, wparam, lparam, flags, timeout_ms, &r);
  if (result) *result = ok ? static_cast<DWORD_PTR>(r) : 0;
  return ok ? TRUE : FALSE;
}

extern "C" BOOL PostThreadMessageW(DWORD thread_id, UINT msg, WPARAM wparam, LPARAM lparam) {
  // A queue of this process is used first.
  if (auto q = queue_of_thread(thread_id, true)) {
    queued item;
    item.msg = MSG{nullptr, msg, wparam, lparam, GetTickCount(), {0, 0}};
    DWORD err = 0;
    return enqueue_posted(q, std::move(item), &err) ? TRUE : fail(err);
  }
  // A thread of another process of the session that owns windows.
  char path[48];
  // On Linux, /proc/<tid>/status is readable for any thread id, and its Tgid line gives the owning
  // process.
  std::snprintf(path, sizeof path, "/proc/%u/status", thread_id);
  uint32_t pid = 0;
  if (FILE* f = std::fopen(path, "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "Tgid: %u", &pid) == 1) break;
    std::fclose(f);
  }
  if (!pid || thread_id == 0) return fail(ERROR_INVALID_THREAD_ID);
  DWORD err = remote_call(current_session_id(), pid, kPostThread, thread_id, msg, wparam, lparam, nullptr, 0,
                          kPostAckMs, true, nullptr);
  // The remote side reports an unknown thread as an invalid handle; here it becomes
  // ERROR_INVALID_THREAD_ID.
  if (err == ERROR_INVALID_WINDOW_HANDLE) err = ERROR_INVALID_THREAD_ID;
  return err ? fail(err) : TRUE;
}

extern "C" BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    // -1 is returned for a null MSG or a filter window not owned by this thread.
    return -1;
  }
  if (!filter_ok(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  auto q = my_queue();
  for (;;) {
    // Sent messages are answered before each check for posted ones, so senders are served while
    // this thread waits. pump blocks without a time limit.
    serve_sent(q);
    if (take_posted(q, msg, hwnd, filter_min, filter_max, true)) {
      rearm(q);
      // FALSE signals WM_QUIT and TRUE any other message.
      return msg->message == WM_QUIT ? FALSE : TRUE;
    }
    pump(q, -1);
  }
}

extern "C" BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove) {
  if (!msg) return fail(ERROR_INVALID_PARAMETER);
  if (!filter_ok(hwnd)) return fail(ERROR_INVALID_WINDOW_HANDLE);
  auto q = my_queue();
  // A zero wait gathers pending input without blocking before the queue is checked.
  pump(q, 0);
  serve_sent(q);
  bool got = take_posted(q, msg, hwnd, filter_min, filter_max, (remove & PM_REMOVE) != 0);
  rearm(q);
  return got ? TRUE : FALSE;
}

extern "C" BOOL WaitMessage(void) {
  auto q = my_queue();
  for (;;) {
    serve_sent(q);
    {
      std::lock_guard<std::mutex> g(q->m);
      // Any posted message or pending quit ends the wait; filters do not apply.
      if (!q->posted.empty() || q->quit) break;
    }
    pump(q, -1);
  }
  rearm(q);
  return TRUE;
}

extern "C" BOOL TranslateMessage(const MSG*) { return FALSE; }  // no keyboard messages here

extern "C" LRESULT DispatchMessageW(const MSG* msg) {
  // Thread messages (no window) are not dispatched and return 0.
  if (!msg || !msg->hwnd) return 0;
  auto w = local_window(hv(msg->hwnd));
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Only windows of the calling thread are dispatched. lParam already points to any payload, since
  // take_posted substituted it.
  if (w->tid != current_tid()) {
    SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
    return 0;
  }
  return call_window(hv(msg->hwnd), msg->message, msg->wParam, msg->lParam);
}

extern "C" void PostQuitMessage(int exit_code) {
  auto q = my_queue();
  {
    std::lock_guard<std::mutex> g(q->m);
    // A second call before the quit is taken overwrites the exit code; only one WM_QUIT results.
    q->quit = true;
    q->quit_code = exit_code;
  }
  // Waking the queue lets a thread blocked in pump return and see the flag.
  q->wake();
}

// ---- C++ interface ----

namespace winport {

BOOL post_message_data(HWND hwnd, UINT msg, WPARAM wparam, const void* data, size_t size) {
  // lParam is passed as 0; the receiver's lParam becomes a pointer to the payload copy.
  return post_impl(hwnd, msg, wparam, 0, data, size);
}

HWND register_foreign_window(const std::wstring& class_name, const std::wstring& title, bool visible,
                             foreign_proc on_message, foreign_request on_request) {
  // An empty class name or a missing message callback is refused.
  if (class_name.empty() || !on_message) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Foreign windows are always top-level and carry kForeign in their published flags.
  auto w = new_window(class_name, title, uint32_t(kTopLevel | kForeign) | (visible ? uint32_t(kVisible) : 0u));
  if (!w) return nullptr;
  w->foreign = true;
  w->on_message = std::move(on_message);
  w->on_request = std::move(on_request);
  return insert_window(w) ? hw(w->hwnd) : nullptr;
}

// A null title or visible pointer leaves that field unchanged; the entry is then published again.
bool update_foreign_window(HWND hwnd, const std::wstring* title, const bool* visible) {
  auto w = local_window(hv(hwnd));
  if (!w || !w->foreign) return fail(ERROR_INVALID_WINDOW_HANDLE);
  {
    std::lock_guard<std::mutex> g(ps().m);
    if (title) w->e.title = wide_to_utf8(*title);
    if (visible) w->e.flags = *visible ? (w->e.flags | kVisible) : (w->e.flags & ~uint32_t(kVisible));
  }
  return publish(w);
}

bool unregister_foreign_window(HWND hwnd) {
  auto w = local_window(hv(hwnd));
  if (!w || !w->foreign) return fail(ERROR_INVALID_WINDOW_HANDLE);
  remove_window(w);
  return true;
}

int message_queue_fd() {
  auto q = my_queue();
  // The epoll descriptor is returned when one exists, otherwise efd.
  return q->epfd >= 0 ? q->epfd : q->efd;
}

size_t dispatch_pending_messages() {
  auto q = my_queue();
  pump(q, 0);
  // Sent messages are answered first. The return value counts them together with the window calls
  // made.
  size_t n = serve_sent(q);
  size_t budget;
  {
    std::lock_guard<std::mutex> g(q->m);
    // With 3 messages posted and 2 more arriving during dispatch, only 3 are taken in this round.
    budget = q->posted.size();  // what is posted meanwhile waits for the next round
  }
  while (budget--) {
    queued it;
    {
      std::lock_guard<std::mutex> g(q->m);
      if (q->posted.empty()) break;
      it = std::move(q->posted.front());
      q->posted.pop_front();
    }
    if (it.msg.hwnd) {
      uint64_t h = hv(it.msg.hwnd);
      auto w = local_window(h);
      // Thread messages, and messages for windows that are gone or belong to another thread, are
      // dropped without a call. WM_QUIT is a flag, not a queued item, so it is never handled here.
      if (w && w->tid == q->tid) {
        LPARAM lp = it.data ? reinterpret_cast<LPARAM>(it.data->words.data()) : it.msg.lParam;
        call_window(h, it.msg.message, it.msg.wParam, lp);
        ++n;
      }
    }
    n += serve_sent(q);
  }
  rearm(q);
  return n;
}

}  // namespace winport
