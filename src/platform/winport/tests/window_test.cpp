#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <filesystem>
#include <vector>

#include "winport/fs.h"
#include "winport/handle.h"
#include "winport/session.h"
#include "winport/testing.h"
#include "winport/text.h"
#include "winport/timing.h"
#include "winport/window.h"

namespace {

const wchar_t kMainTitle[] = L"TAVI数字证书客户端";

enum : UINT {
  kSeq = WM_USER + 1,      // posted: wParam carries 0, 1, 2, ...
  kSeqQuery = WM_USER + 2,  // sent: how many arrived in order, -1 after a gap
  kCompute = 1226,          // sent: wParam * 1000 + lParam
  kCallBack = WM_USER + 3,  // sent: sends kCallBackReply to the window in lParam first
  kCallBackReply = WM_USER + 4,
  kHang = 3034,             // sent: never returns
  kSlow = WM_USER + 5,      // sent: returns 7 once the mark slow_answer() is there (30 s at most)
  kData = WM_DEVICECHANGE,  // posted with bytes: their sum is kept
  kDataQuery = WM_USER + 6,
};

HWND wait_for_window(LPCWSTR cls, LPCWSTR title, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (HWND h = FindWindowW(cls, title)) return h;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return nullptr;
}

template <class F>
bool eventually(F f, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

std::string socket_of(HWND h) {
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  return winport::session_dir(winport::current_session_id()) + "/win/p" + std::to_string(pid) + ".sock";
}

// Root makes the window folder of `uid` in this session, as at the user's logon.
void log_on_to_session(uid_t uid) { ASSERT_TRUE(winport_test::make_window_folder(uid)) << uid; }

// ---- The window owner used by the child processes ----

// The mark that lets kSlow's handler answer, in the machine root the test and its children share.
std::string slow_answer() { return winport::root() + "/slow-answer"; }

long g_seq_next = 0;
bool g_seq_ok = true;
long g_data_sum = -1;

LRESULT CALLBACK owner_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case kSeq:
      if (static_cast<long>(wparam) != g_seq_next) g_seq_ok = false;
      ++g_seq_next;
      return 0;
    case kSeqQuery:
      return g_seq_ok ? g_seq_next : -1;
    case kCompute:
      return static_cast<LRESULT>(wparam) * 1000 + lparam;
    case kCallBack:
      return SendMessageW(reinterpret_cast<HWND>(lparam), kCallBackReply, wparam, 0) + 1;
    case kHang:
      for (;;) ::pause();
    case kSlow:
      (void)winport_test::wait_for_file(slow_answer(), 30000);
      return 7;
    case kData: {
      auto* p = reinterpret_cast<const unsigned char*>(lparam);
      long sum = 0;
      for (WPARAM i = 0; i < wparam; ++i) sum += p[i];
      g_data_sum = sum;
      return 0;
    }
    case kDataQuery:
      return g_data_sum;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

ATOM register_class(LPCWSTR name, WNDPROC proc) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.lpszClassName = name;
  return RegisterClassExW(&wc);
}

int run_loop() {
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return 0;
}

// argv[1]: title of the main window. Creates a hidden "QWidget" main window, a visible "#32770"
// window and a message-only window, then pumps until the main window is destroyed.
WINPORT_TEST_CHILD(bus_owner) {
  std::wstring title = winport::utf8_to_wide(argv[1]);
  if (!register_class(L"QWidget", owner_proc) || !register_class(L"#32770", owner_proc) ||
      !register_class(L"WpMsgOnly", owner_proc))
    return 10;
  HWND main = CreateWindowExW(0, L"QWidget", title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                              nullptr, nullptr);
  HWND shown = CreateWindowExW(0, L"#32770", (title + L"-visible").c_str(), WS_VISIBLE, 0, 0, 10, 10, nullptr,
                               nullptr, nullptr, nullptr);
  HWND msg_only = CreateWindowExW(0, L"WpMsgOnly", (title + L"-msg").c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  nullptr, nullptr);
  if (!main || !shown || !msg_only) return 11;
  return run_loop();
}

// Posts 1225 to the "QWidget" window titled argv[1], then sends 1232 (lParam 4) and checks the answer.
WINPORT_TEST_CHILD(bus_sender) {
  HWND h = FindWindowW(L"QWidget", winport::utf8_to_wide(argv[1]).c_str());
  if (!h) return 40;
  if (!PostMessageW(h, 1225, 0, 0)) return 41;
  return SendMessageW(h, 1232, 0, 4) == 40 ? 0 : 42;
}

using winport_test::become_nobody;
using winport_test::nobody_uid;

// Posts and sends to the window titled argv[1] as "nobody"; both must be refused.
WINPORT_TEST_CHILD(refused_sender) {
  if (!become_nobody()) return 20;
  HWND h = FindWindowW(nullptr, winport::utf8_to_wide(argv[1]).c_str());
  if (!h) return 21;
  SetLastError(0);
  if (PostMessageW(h, kSeq, 0, 0) || GetLastError() != ERROR_ACCESS_DENIED) return 22;
  SetLastError(0);
  if (SendMessageW(h, kCompute, 1, 2) != 0 || GetLastError() != ERROR_ACCESS_DENIED) return 23;
  return 0;
}

// Owns a window as "nobody" (root must still reach it).
WINPORT_TEST_CHILD(nobody_owner) {
  if (!become_nobody()) return 30;
  if (!register_class(L"WpNobody", owner_proc)) return 31;
  if (!CreateWindowExW(0, L"WpNobody", L"nobody window", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr)) return 32;
  return run_loop();
}

// As nobody_owner, making its window only once SIGUSR1 comes.
WINPORT_TEST_CHILD(nobody_late_owner) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  if (pthread_sigmask(SIG_BLOCK, &usr1, nullptr) != 0 || !become_nobody()) return 30;
  int sig = 0;
  if (sigwait(&usr1, &sig) != 0) return 33;
  if (!register_class(L"WpNobody", owner_proc)) return 31;
  if (!CreateWindowExW(0, L"WpNobody", L"late window", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr)) return 32;
  return run_loop();
}

// As "nobody": sends and posts to the window titled argv[1], which must take them.
WINPORT_TEST_CHILD(nobody_sender) {
  if (!become_nobody()) return 20;
  HWND h = FindWindowW(nullptr, winport::utf8_to_wide(argv[1]).c_str());
  if (!h) return 21;
  if (SendMessageW(h, kCompute, 8, 8) != 8008) return 22;
  return PostMessageW(h, kSeq, 3, 0) ? 0 : 23;
}

// Owns a look-alike of root's window (same class and title) as "nobody".
WINPORT_TEST_CHILD(nobody_look_alike) {
  if (!become_nobody()) return 30;
  if (!register_class(L"WpLook", owner_proc)) return 31;
  if (!CreateWindowExW(0, L"WpLook", L"look-alike", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr)) return 32;
  return run_loop();
}

// As the uid argv[1] (0: stays root): the lookup of the look-alike title answers the window of
// process argv[2].
WINPORT_TEST_CHILD(finds_look_alike) {
  uid_t uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  if (uid != 0 && !winport_test::become_user(uid, uid)) return 20;
  HWND h = FindWindowW(L"WpLook", L"look-alike");
  DWORD pid = 0;
  if (!h || !GetWindowThreadProcessId(h, &pid)) return 21;
  return std::to_string(pid) == argv[2] ? 0 : 22;
}

// Owns the window titled argv[1] on its only window thread, which does not pump until SIGUSR1
// comes; then pumps until the window is closed, and waits for SIGUSR1 again (the window gone,
// its thread alive) before it ends.
WINPORT_TEST_CHILD(busy_owner) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  if (pthread_sigmask(SIG_BLOCK, &usr1, nullptr) != 0) return 50;  // before the bus starts threads
  if (!register_class(L"WpBusy", owner_proc)) return 51;
  std::wstring title = winport::utf8_to_wide(argv[1]);
  if (!CreateWindowExW(0, L"WpBusy", title.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr)) return 52;
  int sig = 0;
  if (sigwait(&usr1, &sig) != 0) return 53;
  run_loop();
  return sigwait(&usr1, &sig) == 0 ? 0 : 54;
}

// ---- A window owned by a thread of this process ----

struct pump_thread {
  std::thread t;
  HWND hwnd = nullptr;
  DWORD tid = 0;
  explicit pump_thread(LPCWSTR cls, LPCWSTR title, WNDPROC proc) {
    std::promise<void> ready;
    t = std::thread([&, cls, title, proc] {
      register_class(cls, proc);  // may exist from an earlier test
      hwnd = CreateWindowExW(0, cls, title, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
      tid = GetCurrentThreadId();
      ready.set_value();
      if (hwnd) run_loop();
    });
    ready.get_future().wait();
  }
  ~pump_thread() {
    if (hwnd) PostMessageW(hwnd, WM_CLOSE, 0, 0);
    t.join();
  }
};

std::mutex g_rec_m;
std::vector<std::pair<WPARAM, DWORD>> g_records;  // (wParam, handling thread)

LRESULT CALLBACK record_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == kSeq) {
    std::lock_guard<std::mutex> g(g_rec_m);
    g_records.emplace_back(wparam, GetCurrentThreadId());
    return 0;
  }
  if (msg == kCallBackReply) return static_cast<LRESULT>(wparam) + 100;
  if (msg == kCompute) return static_cast<LRESULT>(wparam) * 1000 + lparam;
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

TEST(WindowBus, FindsWindowsOfAnotherProcessHiddenOnesToo) {
  pid_t child = winport_test::spawn_child("bus_owner", {winport::wide_to_utf8(kMainTitle)});
  HWND main = wait_for_window(L"QWidget", kMainTitle);
  ASSERT_NE(nullptr, main);
  std::wstring title(kMainTitle);
  ASSERT_NE(nullptr, wait_for_window(L"#32770", (title + L"-visible").c_str()));  // made after the main window
  EXPECT_EQ(main, FindWindowW(nullptr, kMainTitle));
  EXPECT_EQ(main, FindWindowW(L"qwidget", kMainTitle));  // class names ignore case
  EXPECT_EQ(main, FindWindowA("QWidget", winport::wide_to_acp(title).c_str()));
  EXPECT_EQ(nullptr, FindWindowW(L"#32770", kMainTitle));
  EXPECT_EQ(nullptr, FindWindowW(nullptr, (title + L"-msg").c_str()));  // message-only windows are not listed
  HWND shown = FindWindowW(L"#32770", (title + L"-visible").c_str());
  ASSERT_NE(nullptr, shown);

  EXPECT_TRUE(IsWindow(main));
  EXPECT_FALSE(IsWindowVisible(main));
  EXPECT_TRUE(IsWindowVisible(shown));
  DWORD pid = 0;
  EXPECT_NE(0u, GetWindowThreadProcessId(main, &pid));
  EXPECT_EQ(static_cast<DWORD>(child), pid);
  WCHAR buf[256];
  EXPECT_EQ(static_cast<int>(title.size()), GetWindowTextW(main, buf, 256));
  EXPECT_EQ(title, buf);
  EXPECT_EQ(4, GetWindowTextW(main, buf, 5));  // cut to the buffer, with its NUL
  EXPECT_EQ(std::wstring(kMainTitle).substr(0, 4), buf);
  char abuf[8];
  EXPECT_EQ(6, GetWindowTextA(main, abuf, 8));  // "TAVI" and one double-byte character
  EXPECT_EQ(7, GetClassNameW(main, buf, 256));
  EXPECT_STREQ(L"QWidget", buf);

  // Another session sees none of them.
  pid_t other = winport_test::spawn_child("bus_owner", {"other session"}, {"WINPORT_SESSION=2"});
  ASSERT_TRUE(eventually([&] {
    DIR* d = ::opendir((winport::session_dir(2) + "/win").c_str());
    int n = 0;
    if (d) {
      while (auto* e = ::readdir(d)) n += e->d_name[0] == 'h';
      ::closedir(d);
    }
    return n == 3;
  }));
  EXPECT_EQ(nullptr, FindWindowW(nullptr, L"other session"));

  EXPECT_TRUE(PostMessageW(main, WM_CLOSE, 0, 0)) << GetLastError();
  EXPECT_EQ(0, winport_test::wait_child(child));
  ::kill(other, SIGKILL);
  winport_test::wait_child(other);
  EXPECT_FALSE(IsWindow(main));
  EXPECT_EQ(nullptr, FindWindowW(nullptr, kMainTitle));
}

TEST(WindowBus, TitleAndVisibilityChangesAreListed) {
  register_class(L"WpTitle", record_proc);
  HWND h = CreateWindowExW(0, L"WpTitle", kMainTitle, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, h);
  EXPECT_FALSE(ShowWindow(h, SW_SHOW));  // was hidden
  EXPECT_TRUE(IsWindowVisible(h));
  EXPECT_TRUE(SetWindowPos(h, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_HIDEWINDOW));
  EXPECT_FALSE(IsWindowVisible(h));
  EXPECT_TRUE(SetWindowTextW(h, L"数字证书"));
  EXPECT_EQ(h, FindWindowW(L"WpTitle", L"数字证书"));
  EXPECT_EQ(nullptr, FindWindowW(L"WpTitle", kMainTitle));
  EXPECT_TRUE(DestroyWindow(h));
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(nullptr, FindWindowW(L"WpTitle", nullptr));
}

TEST(WindowBus, PostsArriveInOrderOnTheOwnerThread) {
  {
    std::lock_guard<std::mutex> g(g_rec_m);
    g_records.clear();
  }
  pump_thread owner(L"WpRecord", L"record", record_proc);
  ASSERT_NE(nullptr, owner.hwnd);
  // From this thread and from a worker thread: each sender's messages keep their order.
  std::thread worker([&] {
    for (WPARAM i = 0; i < 200; ++i) PostMessageW(owner.hwnd, kSeq, 1000 + i, 0);
  });
  for (WPARAM i = 0; i < 200; ++i) ASSERT_TRUE(PostMessageW(owner.hwnd, kSeq, i, 0));
  worker.join();
  // A sent message is handled on the owner thread too; once it returns, all posts are in.
  EXPECT_EQ(3004, SendMessageW(owner.hwnd, kCompute, 3, 4));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(g_rec_m);
    return g_records.size() == 400;
  }));
  std::lock_guard<std::mutex> g(g_rec_m);
  WPARAM next_main = 0, next_worker = 1000;
  for (auto& r : g_records) {
    EXPECT_EQ(owner.tid, r.second);
    if (r.first < 1000) EXPECT_EQ(next_main++, r.first);
    else EXPECT_EQ(next_worker++, r.first);
  }
}

TEST(WindowBus, PostsAcrossProcessesKeepOrderAndSendReturnsTheResult) {
  pid_t child = winport_test::spawn_child("bus_owner", {"cross"});
  HWND h = wait_for_window(L"QWidget", L"cross");
  ASSERT_NE(nullptr, h);
  for (WPARAM i = 0; i < 500; ++i) ASSERT_TRUE(PostMessageW(h, kSeq, i, 0));
  // Sent messages may overtake posted ones (as on Windows), so ask until all are in.
  EXPECT_TRUE(eventually([&] { return SendMessageW(h, kSeqQuery, 0, 0) == 500; }));
  EXPECT_EQ(1226 * 1000 + 4, SendMessageW(h, kCompute, 1226, 4));
  EXPECT_EQ(-5 * 1000 - 1, SendMessageA(h, kCompute, static_cast<WPARAM>(-5), -1));
  DWORD_PTR res = 0;
  EXPECT_TRUE(SendMessageTimeoutW(h, kCompute, 2, 0, SMTO_NORMAL, 5000, &res));
  EXPECT_EQ(2000u, res);

  // While this thread waits in SendMessageW, it serves the message the handler sends back to it.
  register_class(L"WpRecord", record_proc);
  HWND mine = CreateWindowExW(0, L"WpRecord", L"caller", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, mine);
  EXPECT_EQ(9 + 100 + 1, SendMessageW(h, kCallBack, 9, reinterpret_cast<LPARAM>(mine)));
  DestroyWindow(mine);

  // A byte payload arrives as a pointer to a copy.
  unsigned char bytes[300];
  long sum = 0;
  for (int i = 0; i < 300; ++i) sum += bytes[i] = static_cast<unsigned char>(i * 7);
  EXPECT_TRUE(winport::post_message_data(h, kData, sizeof bytes, bytes, sizeof bytes));
  EXPECT_TRUE(eventually([&] { return SendMessageW(h, kDataQuery, 0, 0) == sum; }));
  std::vector<char> big(winport::max_message_data + 1);
  EXPECT_FALSE(winport::post_message_data(h, kData, 0, big.data(), big.size()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

  EXPECT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0)) << GetLastError();
  EXPECT_EQ(0, winport_test::wait_child(child));
}

TEST(WindowBus, PostsToABusyThreadBeyondItsQuotaFailAndTheOthersArriveInOrder) {
  pid_t child = winport_test::spawn_child("busy_owner", {"busy"});
  HWND h = wait_for_window(L"WpBusy", L"busy");
  ASSERT_NE(nullptr, h);
  // The owner thread does not pump: posts are taken until its queue is full, then refused.
  WPARAM next = 0;
  DWORD err = 0;
  while (next < 100000) {
    if (!PostMessageW(h, kSeq, next, 0)) {
      err = GetLastError();
      break;
    }
    ++next;
  }
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA), err);
  EXPECT_GE(next, 10000u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(PostMessageW(h, kSeq, next, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA), GetLastError());
  }
  // Once it pumps, every post that was taken arrives in order and none that was refused; then
  // posts are taken again.
  ASSERT_EQ(0, ::kill(child, SIGUSR1));
  EXPECT_TRUE(eventually([&] { return SendMessageW(h, kSeqQuery, 0, 0) == static_cast<LRESULT>(next); }))
      << SendMessageW(h, kSeqQuery, 0, 0) << " of " << next;
  for (int i = 0; i < 500; ++i, ++next) ASSERT_TRUE(PostMessageW(h, kSeq, next, 0)) << GetLastError();
  EXPECT_TRUE(eventually([&] { return SendMessageW(h, kSeqQuery, 0, 0) == static_cast<LRESULT>(next); }));

  // The window has gone while its thread lives: a post fails as to an invalid window.
  EXPECT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));
  EXPECT_TRUE(eventually([&] { return !IsWindow(h); }));
  EXPECT_FALSE(PostMessageW(h, kSeq, next, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
  ASSERT_EQ(0, ::kill(child, SIGUSR1));
  EXPECT_EQ(0, winport_test::wait_child(child));
}

// Two windows on one thread; closing one leaves the other and the loop running. kDataQuery ends it.
long g_two_posts = 0;
LRESULT CALLBACK two_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case kSeq:
      ++g_two_posts;
      return 0;
    case kSeqQuery:
      return g_two_posts;
    case kDataQuery:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

WINPORT_TEST_CHILD(two_windows) {
  if (!register_class(L"WpTwo", two_proc)) return 10;
  for (LPCWSTR title : {L"two-a", L"two-b"})
    if (!CreateWindowExW(0, L"WpTwo", title, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr)) return 11;
  return run_loop();
}

TEST(WindowBus, APostToAWindowThatWentFailsWhileItsThreadsOtherWindowTakesThem) {
  pid_t child = winport_test::spawn_child("two_windows", {});
  HWND a = wait_for_window(L"WpTwo", L"two-a"), b = wait_for_window(L"WpTwo", L"two-b");
  ASSERT_TRUE(a && b);
  for (WPARAM i = 0; i < 10; ++i) {
    ASSERT_TRUE(PostMessageW(a, kSeq, i, 0));
    ASSERT_TRUE(PostMessageW(b, kSeq, i, 0));
  }
  EXPECT_TRUE(eventually([&] { return SendMessageW(b, kSeqQuery, 0, 0) == 20; }));
  EXPECT_TRUE(PostMessageW(a, WM_CLOSE, 0, 0));
  ASSERT_TRUE(eventually([&] { return !IsWindow(a); }));
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(PostMessageW(a, kSeq, 0, 0)) << round;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
    EXPECT_TRUE(PostMessageW(b, kSeq, 0, 0)) << GetLastError();
  }
  EXPECT_TRUE(eventually([&] { return SendMessageW(b, kSeqQuery, 0, 0) == 22; }));
  EXPECT_TRUE(PostMessageW(b, kDataQuery, 0, 0));
  EXPECT_EQ(0, winport_test::wait_child(child));
}

TEST(WindowBus, SendsToAThreadThatDoesNotPumpTimeOutHoweverManySendersWait) {
  pid_t child = winport_test::spawn_child("busy_owner", {"crowd"});
  HWND h = wait_for_window(L"WpBusy", L"crowd");
  ASSERT_NE(nullptr, h);
  // More sending threads than the thread's socket holds waiting connections: each gives up in time.
  constexpr int kSenders = 160;
  struct shared {
    std::atomic<int> timed_out{0}, other{0};
  };
  auto state = std::make_shared<shared>();
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.emplace_back([state, h] {
      DWORD_PTR res = 0;
      if (!SendMessageTimeoutW(h, kCompute, 1, 1, SMTO_NORMAL, 200, &res) && GetLastError() == ERROR_TIMEOUT)
        ++state->timed_out;
      else
        ++state->other;
    });
  const bool all = winport_test::wait_for([&] { return state->timed_out + state->other == kSenders; }, 60000);
  EXPECT_TRUE(all) << state->timed_out << " + " << state->other << " of " << kSenders;
  EXPECT_EQ(kSenders, state->timed_out.load());
  ASSERT_EQ(0, ::kill(child, SIGUSR1));
  for (auto& t : senders) all ? t.join() : t.detach();
  EXPECT_EQ(3000, SendMessageW(h, kCompute, 3, 0));
  EXPECT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));
  EXPECT_TRUE(eventually([&] { return !IsWindow(h); }));
  ASSERT_EQ(0, ::kill(child, SIGUSR1));
  EXPECT_EQ(0, winport_test::wait_child(child));
}

TEST(WindowBus, DeadOwnersFailFastAndTheirWindowsVanish) {
  pid_t child = winport_test::spawn_child("bus_owner", {"doomed"});
  HWND h = wait_for_window(L"QWidget", L"doomed");
  ASSERT_NE(nullptr, h);
  std::string sock = socket_of(h);

  // A handler that takes too long: the time-out variant gives up while the handler still runs
  // (it answers only once told to, after that).
  DWORD_PTR res = 99;
  EXPECT_FALSE(SendMessageTimeoutW(h, kSlow, 0, 0, SMTO_NORMAL, 200, &res));
  EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), GetLastError());
  ASSERT_TRUE(winport_test::write_new_file(slow_answer(), "x"));
  // The next call on a fresh connection is not confused by the late answer.
  EXPECT_EQ(5000, SendMessageW(h, kCompute, 5, 0));

  // A sender blocked in a handler that never returns comes back when the owner is killed.
  auto pending = std::async(std::launch::async, [&] {
    SetLastError(0);
    LRESULT r = SendMessageW(h, kHang, 0, 0);
    return std::make_pair(r, GetLastError());
  });
  ASSERT_TRUE(winport_test::wait_for_blocked(child, {SYS_pause, SYS_rt_sigsuspend}, 60000));  // in the handler
  ::kill(child, SIGKILL);
  ASSERT_EQ(std::future_status::ready, pending.wait_for(std::chrono::seconds(5)));
  auto got = pending.get();
  EXPECT_EQ(0, got.first);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), got.second);

  // Not reaped yet (a zombie): the window is gone all the same.
  EXPECT_TRUE(eventually([] { return FindWindowW(L"QWidget", L"doomed") == nullptr; }));
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(PostMessageW(h, kSeq, 0, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
  EXPECT_EQ(0, SendMessageW(h, kCompute, 1, 1));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
  EXPECT_EQ(128 + SIGKILL, winport_test::wait_child(child));
  // Listing removed what the dead process left behind.
  EnumWindows([](HWND, LPARAM) -> BOOL { return TRUE; }, 0);
  EXPECT_NE(0, ::access(sock.c_str(), F_OK));
}

TEST(WindowBus, SendToAThreadThatEndsWithoutPumpingFails) {
  register_class(L"WpIdle", record_proc);
  std::promise<HWND> made;
  std::promise<void> quit;
  std::thread t([&] {
    made.set_value(CreateWindowExW(0, L"WpIdle", L"idle", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr));
    quit.get_future().wait();  // never pumps; its windows go with it
  });
  HWND h = made.get_future().get();
  ASSERT_NE(nullptr, h);
  std::atomic<pid_t> sender{0};
  auto pending = std::async(std::launch::async, [&] {
    sender = winport_test::this_thread_id();
    LRESULT r = SendMessageW(h, kCompute, 1, 1);
    return std::make_pair(r, GetLastError());
  });
  // The send waits for its answer (the thread always ends, also when that is not seen).
  EXPECT_TRUE(winport_test::wait_for([&] { return sender != 0; }));
  EXPECT_TRUE(winport_test::wait_for_blocked(sender, {}, 60000));
  quit.set_value();
  t.join();
  ASSERT_EQ(std::future_status::ready, pending.wait_for(std::chrono::seconds(5)));
  auto got = pending.get();
  EXPECT_EQ(0, got.first);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), got.second);
  EXPECT_FALSE(IsWindow(h));
}

TEST(WindowBus, EnumWindowsVisitsEveryTopLevelWindowNewestFirst) {
  register_class(L"WpEnum", record_proc);
  std::vector<HWND> mine;
  for (int i = 0; i < 3; ++i)
    mine.push_back(CreateWindowExW(0, L"WpEnum", (L"enum" + std::to_wstring(i)).c_str(), 0, 0, 0, 0, 0, nullptr,
                                   nullptr, nullptr, nullptr));
  HWND child_win = CreateWindowExW(0, L"WpEnum", L"child", WS_CHILD, 0, 0, 0, 0, mine[0], nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, child_win);
  pid_t child = winport_test::spawn_child("bus_owner", {"enum-other"});
  HWND other = wait_for_window(L"QWidget", L"enum-other");
  ASSERT_NE(nullptr, other);
  ASSERT_NE(nullptr, wait_for_window(L"#32770", L"enum-other-visible"));

  std::vector<HWND> seen;
  EXPECT_TRUE(EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&seen)));
  auto pos = [&](HWND h) { return std::find(seen.begin(), seen.end(), h) - seen.begin(); };
  for (HWND h : mine) EXPECT_LT(pos(h), static_cast<long>(seen.size()));
  EXPECT_LT(pos(other), static_cast<long>(seen.size()));
  EXPECT_EQ(static_cast<long>(seen.size()), pos(child_win));  // child windows are not top-level
  EXPECT_LT(pos(mine[2]), pos(mine[1]));
  EXPECT_LT(pos(mine[1]), pos(mine[0]));
  EXPECT_EQ(5u, seen.size());  // ours, the child's visible window and its main window

  int calls = 0;
  EXPECT_FALSE(EnumWindows(
      [](HWND, LPARAM p) -> BOOL {
        ++*reinterpret_cast<int*>(p);
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&calls)));
  EXPECT_EQ(1, calls);

  PostMessageW(other, WM_CLOSE, 0, 0);
  EXPECT_EQ(0, winport_test::wait_child(child));
  for (HWND h : mine) DestroyWindow(h);
}

TEST(WindowBus, OnlyTheOwnerUserAndRootMaySend) {
  if (::geteuid() != 0 || nobody_uid() == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and a nobody account";
  {
    std::lock_guard<std::mutex> g(g_rec_m);
    g_records.clear();
  }
  pump_thread owner(L"WpRecord", L"root window", record_proc);
  ASSERT_NE(nullptr, owner.hwnd);
  // Refused by the socket's mode, then, with the socket opened to everyone, by the peer check.
  EXPECT_EQ(0, winport_test::run_child("refused_sender", {"root window"}));
  ASSERT_EQ(0, ::chmod(socket_of(owner.hwnd).c_str(), 0666));
  EXPECT_EQ(0, winport_test::run_child("refused_sender", {"root window"}));
  EXPECT_EQ(3004, SendMessageW(owner.hwnd, kCompute, 3, 4));
  {
    std::lock_guard<std::mutex> g(g_rec_m);
    EXPECT_TRUE(g_records.empty());
  }
  // Root reaches a window of the session's user.
  winport_test::session_logon nobody_on(nobody_uid());
  ASSERT_TRUE(nobody_on.on());
  pid_t child = winport_test::spawn_child("nobody_owner");
  HWND h = wait_for_window(L"WpNobody", L"nobody window");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(7007, SendMessageW(h, kCompute, 7, 7));
  EXPECT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));
  EXPECT_EQ(0, winport_test::wait_child(child));
}

TEST(WindowBus, AThreadSocketNameHeldByAnotherProcessLeavesTheListenerToServe) {
  if (::geteuid() != 0 || nobody_uid() == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and a nobody account";
  winport_test::session_logon nobody_on(nobody_uid());
  ASSERT_TRUE(nobody_on.on());
  pid_t child = winport_test::spawn_child("nobody_late_owner");
  ASSERT_TRUE(winport_test::wait_for_blocked(child, {SYS_rt_sigtimedwait}));
  // Another user's listening socket at the name of the window thread's socket: the thread cannot
  // remove it, and senders that reach it must not take it for the thread.
  const std::string name = winport::session_dir(winport::current_session_id()) + "/win/u" +
                           std::to_string(nobody_uid()) + "/p" + std::to_string(child) + ".t" +
                           std::to_string(child) + ".sock";
  int squat = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, name.c_str(), name.size() + 1);
  ASSERT_EQ(0, ::bind(squat, reinterpret_cast<sockaddr*>(&sa), sizeof sa)) << name;
  ASSERT_EQ(0, ::chmod(name.c_str(), 0600));
  ASSERT_EQ(0, ::listen(squat, 8));
  ASSERT_EQ(0, ::kill(child, SIGUSR1));
  HWND h = wait_for_window(L"WpNobody", L"late window");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(7007, SendMessageW(h, kCompute, 7, 7));
  for (WPARAM i = 0; i < 3; ++i) EXPECT_TRUE(PostMessageW(h, kSeq, i, 0)) << GetLastError();
  EXPECT_TRUE(eventually([&] { return SendMessageW(h, kSeqQuery, 0, 0) == 3; }));
  // The window's own user cannot even connect there.
  EXPECT_EQ(0, winport_test::run_child("nobody_sender", {"late window"}));
  EXPECT_TRUE(eventually([&] { return SendMessageW(h, kSeqQuery, 0, 0) == 4; }));
  EXPECT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));
  EXPECT_EQ(0, winport_test::wait_child(child));
  ::close(squat);
  ::unlink(name.c_str());
}

namespace {

// The top-level window of process `pid` (its only one), or null.
HWND window_of(pid_t pid) {
  struct Search {
    DWORD pid;
    HWND found;
  } search{static_cast<DWORD>(pid), nullptr};
  EnumWindows(
      [](HWND h, LPARAM arg) -> BOOL {
        auto* s = reinterpret_cast<Search*>(arg);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        if (owner == s->pid) s->found = h;
        return !s->found;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

TEST(WindowBus, LookupsPreferTheCallersOwnWindowsThenRoots) {
  if (::geteuid() != 0 || nobody_uid() == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and a nobody account";
  pump_thread mine(L"WpLook", L"look-alike", record_proc);
  ASSERT_NE(nullptr, mine.hwnd);
  ASSERT_NO_FATAL_FAILURE(log_on_to_session(nobody_uid()));
  // Nobody's look-alike is newer than root's window.
  pid_t other = winport_test::spawn_child("nobody_look_alike");
  const std::string root_pid = std::to_string(::getpid()), nobody_pid = std::to_string(other);
  ASSERT_TRUE(eventually([&] {
    return winport_test::run_child("finds_look_alike", {std::to_string(nobody_uid()), nobody_pid}) == 0;
  })) << "nobody finds its own";
  // A third user, in the session no one is logged on to, finds root's.
  EXPECT_EQ(0, winport_test::run_child("finds_look_alike", {"64123", root_pid}));
  // With nobody logged on to the session root lists nobody's look-alike too, and takes its own.
  winport_test::session_logon nobody_on(nobody_uid());
  ASSERT_TRUE(nobody_on.on());
  HWND look_alike = nullptr;
  ASSERT_TRUE(eventually([&] { return (look_alike = window_of(other)) != nullptr; }));
  EXPECT_EQ(0, winport_test::run_child("finds_look_alike", {"0", root_pid})) << "root finds its own";
  EXPECT_EQ(0, winport_test::run_child("finds_look_alike", {std::to_string(nobody_uid()), nobody_pid}))
      << "nobody finds its own";
  EXPECT_EQ(mine.hwnd, FindWindowW(L"WpLook", L"look-alike"));
  EXPECT_EQ(mine.hwnd, FindWindowA("WpLook", nullptr));
  EXPECT_TRUE(PostMessageW(look_alike, WM_CLOSE, 0, 0));
  EXPECT_EQ(0, winport_test::wait_child(other));
}

namespace {

constexpr uid_t kOtherUser = 64123;  // a second user besides nobody, no account needed

// As the uid argv[1]: makes the "WpLate" window titled argv[2] once SIGUSR1 comes, and pumps.
WINPORT_TEST_CHILD(late_owner_as) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  uid_t uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  if (pthread_sigmask(SIG_BLOCK, &usr1, nullptr) != 0 || !winport_test::become_user(uid, uid)) return 30;
  int sig = 0;
  if (sigwait(&usr1, &sig) != 0) return 33;
  if (!register_class(L"WpLate", owner_proc)) return 31;
  std::wstring title = winport::utf8_to_wide(argv[2]);
  if (!CreateWindowExW(0, L"WpLate", title.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr)) return 32;
  return run_loop();
}

// As nobody: tries a socket at every name that processes argv[1] to argv[1] + 399 (and their first
// threads) would listen on, in root's window folder of the session and in the folder of the user
// argv[2] there, and to make that user's folder; 0 when every try was refused.
WINPORT_TEST_CHILD(nobody_plants_sockets) {
  if (!become_nobody()) return 20;
  const std::string win = winport::session_dir(winport::current_session_id()) + "/win";
  const std::string theirs = win + "/u" + argv[2];
  unsigned long first = std::strtoul(argv[1], nullptr, 10);
  for (const std::string& dir : {win, theirs}) {
    for (unsigned long pid = first; pid < first + 400; ++pid) {
      for (const std::string& name : {"/p" + std::to_string(pid) + ".sock",
                                      "/p" + std::to_string(pid) + ".t" + std::to_string(pid) + ".sock"}) {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, (dir + name).c_str(), dir.size() + name.size() + 1);
        if (fd < 0) return 21;
        const bool planted = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (planted) return 22;
      }
    }
  }
  return ::mkdir(theirs.c_str(), 0777) == 0 ? 23 : 0;
}

// As the uid argv[1]: sends to the window titled argv[2] and closes it.
WINPORT_TEST_CHILD(user_sends_to) {
  uid_t uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  if (!winport_test::become_user(uid, uid)) return 20;
  HWND h = wait_for_window(nullptr, winport::utf8_to_wide(argv[2]).c_str());
  if (!h) return 21;
  if (SendMessageW(h, kCompute, 8, 8) != 8008) return 22;
  return PostMessageW(h, WM_CLOSE, 0, 0) ? 0 : 23;
}

}  // namespace

TEST(WindowBus, AUsersWindowsWorkWhateverAnotherUserPlantsUnderItsNames) {
  if (::geteuid() != 0 || nobody_uid() == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and a nobody account";
  const std::string user = std::to_string(kOtherUser);
  pid_t owner = winport_test::spawn_child("late_owner_as", {user, "planted"});
  ASSERT_TRUE(winport_test::wait_for_blocked(owner, {SYS_rt_sigtimedwait}));
  // Nobody can make no name there, before the user's logon (its folder not yet made) or after.
  ASSERT_EQ(0, winport_test::run_child("nobody_plants_sockets", {std::to_string(owner), user})) << "before the logon";
  ASSERT_NO_FATAL_FAILURE(log_on_to_session(kOtherUser));
  ASSERT_EQ(0, winport_test::run_child("nobody_plants_sockets", {std::to_string(owner), user})) << "after the logon";
  winport_test::session_logon user_on(kOtherUser);
  ASSERT_TRUE(user_on.on());
  ASSERT_EQ(0, ::kill(owner, SIGUSR1));
  // Root finds the window and reaches it; its own user reaches it and closes it.
  HWND h = wait_for_window(L"WpLate", L"planted");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(7007, SendMessageW(h, kCompute, 7, 7));
  EXPECT_EQ(0, winport_test::run_child("user_sends_to", {user, "planted"}));
  EXPECT_EQ(0, winport_test::wait_child(owner));
}

namespace {

// Registered by root as the agent of console session 2 for the uid argv[1], then as that user:
// owns a "WpLook" look-alike window in session 1, made while no one is logged on to it. The console
// session ends with the process.
WINPORT_TEST_CHILD(console_user_look_alike) {
  uid_t uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  if (!winport::session_register(2, uid, true)) return 21;
  if (!winport_test::become_user(uid, uid)) return 20;
  if (!register_class(L"WpLook", owner_proc)) return 22;
  if (!CreateWindowExW(0, L"WpLook", L"look-alike", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr)) return 23;
  run_loop();
  return 0;
}

}  // namespace

TEST(WindowBus, RootFindsTheConsoleUsersWindowBeforeAnotherUsers) {
  if (::geteuid() != 0 || nobody_uid() == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and a nobody account";
  for (uid_t uid : {kOtherUser, nobody_uid()}) ASSERT_NO_FATAL_FAILURE(log_on_to_session(uid));
  pid_t console = winport_test::spawn_child("console_user_look_alike", {std::to_string(kOtherUser)});
  const std::string consoles = winport::session_dir(1) + "/win/u" + std::to_string(kOtherUser);
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(consoles, ec))
      if (e.path().filename().string()[0] == 'h') return true;
    return false;
  })) << "the console user's window was not made";
  // The session's user's look-alike, newer: root lists the windows of both users it serves there.
  winport_test::session_logon nobody_on(nobody_uid());
  ASSERT_TRUE(nobody_on.on());
  pid_t other = winport_test::spawn_child("nobody_look_alike");
  HWND mine = nullptr, look_alike = nullptr;
  ASSERT_TRUE(eventually([&] { return (mine = window_of(console)) != nullptr; }));
  ASSERT_TRUE(eventually([&] { return (look_alike = window_of(other)) != nullptr; }));
  EXPECT_EQ(mine, FindWindowW(L"WpLook", L"look-alike"));
  EXPECT_EQ(mine, FindWindowA(nullptr, "look-alike"));
  EXPECT_TRUE(PostMessageW(look_alike, WM_CLOSE, 0, 0));
  EXPECT_TRUE(PostMessageW(mine, WM_CLOSE, 0, 0));
  EXPECT_EQ(0, winport_test::wait_child(other));
  EXPECT_EQ(0, winport_test::wait_child(console));
}

TEST(MessageLoop, ThreadMessagesQuitAndPeek) {
  // A thread message posted before the thread ever looked at its queue is kept for it.
  std::promise<DWORD> tid_p;
  std::promise<void> go;
  std::atomic<int> got_user{0};
  std::atomic<int> exit_code{-1};
  std::thread t([&] {
    tid_p.set_value(GetCurrentThreadId());
    go.get_future().wait();
    MSG m;
    BOOL r;
    while ((r = GetMessageW(&m, nullptr, 0, 0)) > 0)
      if (m.message == WM_USER + 9 && !m.hwnd) got_user += static_cast<int>(m.wParam);
    exit_code = r == 0 ? static_cast<int>(m.wParam) : -2;
  });
  DWORD tid = tid_p.get_future().get();
  EXPECT_TRUE(PostThreadMessageW(tid, WM_USER + 9, 5, 0));
  go.set_value();
  EXPECT_TRUE(PostThreadMessageW(tid, WM_QUIT, 3, 0));
  t.join();
  EXPECT_EQ(5, got_user);
  EXPECT_EQ(3, exit_code);
  EXPECT_FALSE(PostThreadMessageW(0x7FFFFFF0u, WM_USER, 0, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_THREAD_ID), GetLastError());

  // Peek: filters, PM_NOREMOVE and PM_REMOVE; WM_QUIT comes after the other messages.
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
  ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 1, 1, 0));
  ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 2, 2, 0));
  PostQuitMessage(4);
  EXPECT_TRUE(PeekMessageW(&m, nullptr, WM_USER + 2, WM_USER + 2, PM_NOREMOVE));
  EXPECT_EQ(2u, m.wParam);
  EXPECT_TRUE(PeekMessageW(&m, nullptr, WM_USER + 2, WM_USER + 2, PM_REMOVE));
  EXPECT_TRUE(PeekMessageW(&m, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
  EXPECT_EQ(static_cast<UINT>(WM_USER + 1), m.message);
  EXPECT_EQ(FALSE, GetMessageW(&m, nullptr, 0, 0));
  EXPECT_EQ(static_cast<UINT>(WM_QUIT), m.message);
  EXPECT_EQ(4u, m.wParam);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(-1, GetMessageW(&m, reinterpret_cast<HWND>(0x1234), 0, 0));
}

namespace {
DWORD g_proc_tid = 0;
LRESULT CALLBACK create_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  g_proc_tid = GetCurrentThreadId();
  if (msg == WM_CREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    return std::wstring(cs->lpszName) == L"refuse" ? -1 : 0;
  }
  if (msg == kCompute) return GetWindowLongPtrW(hwnd, GWLP_USERDATA) + static_cast<LRESULT>(wparam);
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}
}  // namespace

TEST(MessageLoop, ClassesCreationAndSameThreadSend) {
  ASSERT_NE(0, register_class(L"WpCreate", create_proc));
  EXPECT_EQ(0, register_class(L"wpcreate", create_proc));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS), GetLastError());
  EXPECT_EQ(nullptr, CreateWindowExW(0, L"NoSuchClass", L"x", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS), GetLastError());
  EXPECT_EQ(nullptr, CreateWindowExW(0, L"WpCreate", L"refuse", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, FindWindowW(nullptr, L"refuse"));

  HWND h = CreateWindowExW(0, L"WpCreate", L"made", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                           reinterpret_cast<LPVOID>(40));
  ASSERT_NE(nullptr, h);
  g_proc_tid = 0;
  // Same thread: the procedure runs at once, with no loop.
  EXPECT_EQ(42, SendMessageW(h, kCompute, 2, 0));
  EXPECT_EQ(GetCurrentThreadId(), g_proc_tid);
  EXPECT_FALSE(UnregisterClassW(L"WpCreate", nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS), GetLastError());
  // WM_CLOSE through DefWindowProcW destroys the window.
  ASSERT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));
  MSG m;
  ASSERT_TRUE(PeekMessageW(&m, h, 0, 0, PM_REMOVE));
  DispatchMessageW(&m);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_TRUE(UnregisterClassW(L"WpCreate", nullptr));

  EXPECT_FALSE(PostMessageW(reinterpret_cast<HWND>(0x123456789ull), WM_USER, 0, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
  EXPECT_TRUE(IsWindow(GetDesktopWindow()));
}

namespace {
struct foreign_log {
  std::mutex m;
  std::vector<UINT> msgs;
  DWORD tid = 0;
  long data_sum = -1;
  std::vector<winport::window_request::kind_t> requests;
};
}  // namespace

TEST(ForeignWindow, MessagesReachTheCallbackOnThePumpingThread) {
  foreign_log log;
  std::promise<HWND> made;
  std::atomic<bool> stop{false};
  std::thread gui([&] {
    HWND self = winport::register_foreign_window(
        L"QWidget", L"证书消息客户端", false,
        [&](const MSG& m) -> LRESULT {
          std::lock_guard<std::mutex> g(log.m);
          log.msgs.push_back(m.message);
          log.tid = GetCurrentThreadId();
          if (m.message == kData) {
            auto* p = reinterpret_cast<const unsigned char*>(m.lParam);
            log.data_sum = 0;
            for (WPARAM i = 0; i < m.wParam; ++i) log.data_sum += p[i];
          }
          return m.message == 1232 ? m.lParam * 10 : 0;
        },
        [&](HWND h, const winport::window_request& r) {
          {
            std::lock_guard<std::mutex> g(log.m);
            log.requests.push_back(r.kind);
          }
          if (r.kind == winport::window_request::show) {
            bool v = r.show_cmd != SW_HIDE;
            winport::update_foreign_window(h, nullptr, &v);
          }
        });
    made.set_value(self);
    // The toolkit's loop: wait on the queue's descriptor, then dispatch.
    struct pollfd pf {winport::message_queue_fd(), POLLIN, 0};
    while (!stop) {
      if (::poll(&pf, 1, 20) > 0) winport::dispatch_pending_messages();
    }
    winport::unregister_foreign_window(self);
  });
  HWND h = made.get_future().get();
  ASSERT_NE(nullptr, h);
  DWORD gui_tid = GetWindowThreadProcessId(h, nullptr);
  EXPECT_EQ(h, FindWindowW(L"QWidget", L"证书消息客户端"));
  EXPECT_FALSE(IsWindowVisible(h));

  EXPECT_TRUE(PostMessageW(h, 1227, 0, 0));
  EXPECT_EQ(40, SendMessageW(h, 1232, 0, 4));
  unsigned char bytes[] = {1, 2, 3, 250};
  EXPECT_TRUE(winport::post_message_data(h, kData, sizeof bytes, bytes, sizeof bytes));
  EXPECT_EQ(40, SendMessageW(h, 1232, 0, 4));
  auto count = [&] {
    std::lock_guard<std::mutex> g(log.m);
    return log.msgs.size();
  };
  EXPECT_TRUE(eventually([&] { return count() == 4; }));
  {
    std::lock_guard<std::mutex> g(log.m);
    // Sent messages are served before posted ones; posted ones keep their order.
    std::vector<UINT> posted;
    for (UINT m : log.msgs)
      if (m != 1232) posted.push_back(m);
    EXPECT_EQ((std::vector<UINT>{1227, kData}), posted);
    EXPECT_EQ(4u, log.msgs.size());
    EXPECT_EQ(gui_tid, log.tid);
    EXPECT_EQ(256, log.data_sum);
  }
  // From another process.
  EXPECT_EQ(0, winport_test::run_child("bus_sender", {"证书消息客户端"}));
  EXPECT_TRUE(eventually([&] { return count() == 6; }));
  {
    std::lock_guard<std::mutex> g(log.m);
    ASSERT_EQ(6u, log.msgs.size());
    EXPECT_TRUE((log.msgs[4] == 1225u && log.msgs[5] == 1232u) || (log.msgs[4] == 1232u && log.msgs[5] == 1225u));
  }
  // Window calls in the owning process go to the toolkit.
  EXPECT_FALSE(ShowWindow(h, SW_SHOW));
  EXPECT_TRUE(IsWindowVisible(h));
  EXPECT_TRUE(SetForegroundWindow(h));
  std::wstring t = L"TAVI数字证书客户端";
  EXPECT_TRUE(winport::update_foreign_window(h, &t, nullptr));
  EXPECT_EQ(h, FindWindowW(L"QWidget", t.c_str()));
  {
    std::lock_guard<std::mutex> g(log.m);
    EXPECT_EQ((std::vector<winport::window_request::kind_t>{winport::window_request::show,
                                                             winport::window_request::foreground}),
              log.requests);
  }
  stop = true;
  gui.join();
  EXPECT_FALSE(IsWindow(h));
}

// Root lists the windows of the user logged on to the session and no other's: once that user has
// left, or the session is another user's, the folder root made for it there is not read, and its
// names cost root nothing.
TEST(WindowBus, ALoggedOnSessionsListingsReadNoOtherUsersFolder) {
  if (::geteuid() != 0 || nobody_uid() == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and a nobody account";
  pid_t other = -1;
  HWND look_alike = nullptr;
  {
    winport_test::session_logon nobody_on(nobody_uid());
    ASSERT_TRUE(nobody_on.on());
    other = winport_test::spawn_child("nobody_look_alike");
    ASSERT_TRUE(eventually([&] { return (look_alike = window_of(other)) != nullptr; }));
  }
  // The session is no one's: its window is not listed, though it is there.
  EXPECT_EQ(nullptr, window_of(other)) << "nobody's window is still listed";
  EXPECT_EQ(nullptr, FindWindowW(L"WpLook", L"look-alike"));
  {
    winport_test::session_logon other_on(kOtherUser);
    ASSERT_TRUE(other_on.on());
    EXPECT_EQ(nullptr, window_of(other)) << "nobody's window is listed in another user's session";
    EXPECT_EQ(nullptr, FindWindowW(L"WpLook", L"look-alike"));
  }
  EXPECT_TRUE(PostMessageW(look_alike, WM_CLOSE, 0, 0));
  EXPECT_EQ(0, winport_test::wait_child(other));
}

namespace {

// As nobody: fills the folder argv[1] with argv[2] empty files named as windows of session 1.
WINPORT_TEST_CHILD(nobody_fills_window_folder) {
  if (argc != 3 || !become_nobody()) return 20;
  const int dir = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 21;
  const long files = std::atol(argv[2]);
  char name[32];
  for (long i = 0; i < files; ++i) {
    std::snprintf(name, sizeof name, "h%016llx",
                  static_cast<unsigned long long>((uint64_t(1) << 54) | (uint64_t(i + 1) << 32) | 1));
    const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::close(fd) != 0) return 22;
  }
  return ::close(dir) == 0 ? 0 : 23;
}

}  // namespace

// A session no one is logged on to: root's listings there read no folder of a user who was logged
// on to it, however many names that user left in it.
TEST(WindowBus, ASessionNoOneIsLoggedOnToListsNoFormerUsersFolder) {
  if (::geteuid() != 0 || nobody_uid() == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and a nobody account";
  const std::string folder = winport::session_dir(1) + "/win/u" + std::to_string(nobody_uid());
  {
    winport_test::session_logon nobody_on(nobody_uid());
    ASSERT_TRUE(nobody_on.on());
    ASSERT_EQ(0, winport_test::run_child("nobody_fills_window_folder", {folder, "300000"}, {}, 600000));
  }
  // Any opening of the former user's folder (a listing opens it) is seen.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_LE(0, watch);
  ASSERT_LE(0, ::inotify_add_watch(watch, folder.c_str(), IN_OPEN | IN_ACCESS));
  EnumWindows([](HWND, LPARAM) -> BOOL { return TRUE; }, 0);
  EXPECT_EQ(nullptr, FindWindowW(L"WpNoSuchClass", nullptr));
  char events[4096];
  EXPECT_EQ(-1, ::read(watch, events, sizeof events)) << "root's listing opened the former user's folder";
  EXPECT_EQ(EAGAIN, errno);
  ::close(watch);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = dir < 0 ? nullptr : ::fdopendir(dir);
  ASSERT_NE(nullptr, d);
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] == 'h') ::unlinkat(dir, e->d_name, 0);
  ::closedir(d);
}
