// Window-bus requests as this process serves them, from a peer of its own user or of another, on
// the listener or on a window thread's own socket. The first byte says how (bit 0: another user;
// bit 1: the thread's socket), the rest is the datagram. Its target is xored with this process's
// window (with its thread for a thread message), so a seed's target 0 reaches real delivery.
// What is queued is taken at once: a peer that is refused delivers nothing, every answer decodes,
// what arrives is what was sent, and a sent message's answer is the window's.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bus.h"
#include "winport/fs.h"
#include "wire.h"

using namespace winport::wbus;

namespace {

struct seen {
  UINT msg;
  WPARAM wparam;
  LPARAM lparam;
  std::string data;  // the bytes lParam points to, when the request carried some
};
std::vector<seen> g_seen;
size_t g_data_len = 0;

LRESULT answer_of(WPARAM wparam) { return static_cast<LRESULT>(wparam ^ 0x5A5A); }

LRESULT CALLBACK proc(HWND, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) return TRUE;
  // The bytes of a post are there while it is handled.
  std::string bytes = g_data_len ? std::string(reinterpret_cast<const char*>(lparam), g_data_len) : std::string();
  g_seen.push_back({msg, wparam, lparam, bytes});
  return answer_of(wparam);
}

// The window of this thread, made once.
HWND own_window() {
  static HWND h = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.lpszClassName = L"FuzzTarget";
    if (!RegisterClassW(&wc)) std::abort();
    HWND w = CreateWindowExW(0, L"FuzzTarget", L"fuzz", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (!w) std::abort();
    return w;
  }();
  return h;
}

// Takes what the request queued: sent messages are served, posted ones handed over; posts to the
// process's other threads (its listener's) are dropped.
void drain() {
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (m.hwnd)
      DispatchMessageW(&m);
    else
      g_seen.push_back({m.message, m.wParam, m.lParam, {}});
  }
  const DWORD me = current_tid();
  std::lock_guard<std::mutex> g(ps().m);
  for (auto& q : ps().queues) {
    if (q.first == me) continue;
    std::lock_guard<std::mutex> qg(q.second->m);
    q.second->posted.clear();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool other_user = data[0] & 1, thread_socket = data[0] & 2;
  std::vector<char> dgram(data + 1, data + size);
  const uint64_t hwnd = hv(own_window());
  wire_request r{};
  if (dgram.size() >= sizeof r) {
    std::memcpy(&r, dgram.data(), sizeof r);
    r.target ^= r.kind == kPostThread ? uint64_t(current_tid()) : hwnd;
    std::memcpy(dgram.data(), &r, sizeof r);
  }
  const bool valid = decode_request(dgram.data(), dgram.size(), r) == 0;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  const uid_t peer = other_user ? ::geteuid() + 1 : ::geteuid();
  g_seen.clear();
  g_data_len = valid ? r.data_len : 0;
  handle_datagram(fds[0], peer, dgram.data(), dgram.size(), thread_socket ? my_queue() : nullptr);
  drain();

  std::vector<wire_reply> replies;
  char raw[64];
  ssize_t n;
  while ((n = ::recv(fds[1], raw, sizeof raw, MSG_DONTWAIT)) > 0) {
    wire_reply rep;
    if (!decode_reply(raw, size_t(n), rep)) std::abort();
    replies.push_back(rep);
  }
  ::close(fds[1]);

  if (!valid || other_user) {
    const DWORD why = valid ? DWORD(ERROR_ACCESS_DENIED) : DWORD(ERROR_INVALID_PARAMETER);
    if (!g_seen.empty() || replies.size() != 1 || replies[0].status != why) std::abort();
    return 0;
  }
  if (g_seen.size() > 1 || replies.size() > 1) std::abort();
  if (!g_seen.empty()) {
    const seen& s = g_seen[0];
    if (s.msg != r.msg || s.wparam != WPARAM(r.wparam)) std::abort();
    if (r.data_len ? s.data != std::string(dgram.data() + sizeof r, r.data_len) : s.lparam != LPARAM(r.lparam))
      std::abort();
    if (r.kind == kSend && (replies.size() != 1 || replies[0].status != 0 || replies[0].result != answer_of(s.wparam)))
      std::abort();
  }
  return 0;
}
