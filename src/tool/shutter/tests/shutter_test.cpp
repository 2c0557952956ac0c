// shutter against recording windows of class "QWidget" on the window bus, run as its own process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "installer/installer.h"
#include "program_fixture.h"
#include "shutter/shutter.h"
#include "winport/testing.h"
#include "winport/text.h"
#include "winport/window.h"

namespace {

using message = std::tuple<UINT, WPARAM, LPARAM>;

// Guards g_seen, which record fills on the desktop thread while the test thread clears and reads
// it.
std::mutex g_lock;
// Messages at or above WM_USER per window title, in arrival order; looking up a title that got
// nothing yields an empty vector.
std::map<std::wstring, std::vector<message>> g_seen;

// Returns 0 for user messages once they are stored, so shutter's SendMessageW returns only after
// the message is recorded.
LRESULT CALLBACK record(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg >= WM_USER) {
    wchar_t title[300] = {0};
    GetWindowTextW(hwnd, title, 300);
    std::lock_guard<std::mutex> g(g_lock);
    g_seen[title].emplace_back(msg, wparam, lparam);
    return 0;
  }
  // Destroying the first window posts the quit that ends the desktop thread's pump.
  if (msg == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

const std::vector<std::wstring> kClients{L"数字证书客户端", L"TAVI数字证书客户端", L"PERVO数字证书客户端",
                                         L"LOMB数字证书客户端", L"组织机构数字证书  KESTRO"};
const std::wstring kMessageClient = L"证书消息客户端";
// Titles shutter must leave alone.
const std::vector<std::wstring> kOthers{L"TAVI数字证书客户端 ", L"组织机构数字证书 KESTRO", L"Other"};

// One thread owning a "QWidget" window for every title, pumping until the test ends.
class desktop {
 public:
  // Windows are created on the thread that pumps their messages, so shutter's sends are answered
  // there while the test thread runs shutter.
  desktop() {
    std::promise<bool> ready;
    thread_ = std::thread([&] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = record;
      wc.lpszClassName = L"QWidget";
      RegisterClassExW(&wc);
      // Clients first, so windows_.front(), which the destructor closes, is a listed client
      // window.
      std::vector<std::wstring> titles(kClients);
      titles.push_back(kMessageClient);
      titles.insert(titles.end(), kOthers.begin(), kOthers.end());
      bool ok = true;
      for (const auto& t : titles) {
        HWND h = CreateWindowExW(0, L"QWidget", t.c_str(), WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                 nullptr);
        // A failed CreateWindowExW makes ok false; its null handle is still kept in windows_.
        ok = ok && h;
        windows_.push_back(h);
      }
      ready.set_value(ok);
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
      for (HWND h : windows_) DestroyWindow(h);
    });
    // Blocks until every window exists; the promise is a local captured by reference, so this wait
    // must come before the constructor returns.
    EXPECT_TRUE(ready.get_future().get());
  }
  ~desktop() {
    // DefWindowProcW turns WM_CLOSE into the window's destruction, and its WM_DESTROY ends the
    // pump; join then waits for the remaining windows to be destroyed.
    PostMessageW(windows_.front(), WM_CLOSE, 0, 0);
    thread_.join();
  }

 private:
  std::thread thread_;
  std::vector<HWND> windows_;
};

int run_shutter(const std::vector<std::string>& args) { return program_fixture::run("shutter", args, 30000); }

// Each listed client gets a pass's message with wParam 2 and lParam 0.
std::vector<message> client_messages(std::initializer_list<UINT> msgs) {
  std::vector<message> out;
  for (UINT m : msgs) out.emplace_back(m, 2, 0);
  return out;
}

// Order follows the passes, not the arguments: {"-c","-s","-r"} gives 1226, 1135, 3034; "x" is
// ignored within three arguments; four arguments send nothing.
TEST(Shutter, OptionsSelectPassesInAFixedOrder) {
  desktop d;
  const message to_message_client{1232, 0, 4};
  struct row {
    std::vector<std::string> args;
    std::vector<message> client;
  } rows[] = {
      {{}, client_messages({3034})},
      {{"-c"}, client_messages({3034})},
      {{"-c", "-r"}, client_messages({1226, 3034})},
      {{"-s", "x"}, client_messages({1135})},
      {{"-c", "-s", "-r"}, client_messages({1226, 1135, 3034})},
      {{"-r", "-r"}, client_messages({1226})},
      {{"-C"}, {}},
      {{"-r", "-s", "-c", "x"}, {}},
  };
  for (const auto& r : rows) {
    std::string line;
    for (const auto& a : r.args) line += a + " ";
    {
      std::lock_guard<std::mutex> g(g_lock);
      // Cleared per row, so each row's expectations see only its own run.
      g_seen.clear();
    }
    ASSERT_EQ(0, run_shutter(r.args)) << line;
    // SendMessageW waited for each window, so everything has been recorded.
    std::lock_guard<std::mutex> g(g_lock);
    for (const auto& t : kClients) EXPECT_EQ(r.client, g_seen[t]) << line << winport::wide_to_utf8(t);
    // The message client gets one 1232 per pass, so a row expecting two client messages expects
    // two copies.
    std::vector<message> client(r.client.size(), to_message_client);
    EXPECT_EQ(client, g_seen[kMessageClient]) << line;
    // Lookup is exact, so a trailing space or a single space instead of two keeps a title
    // unlisted.
    for (const auto& t : kOthers) EXPECT_TRUE(g_seen[t].empty()) << line << winport::wide_to_utf8(t);
  }
}

TEST(Shutter, ParsesTheOptionsExactly) {
  using shutter::kClose;
  using shutter::kReload;
  using shutter::kShow;
  EXPECT_EQ(unsigned(kClose), shutter::parse_options({}));
  EXPECT_EQ(unsigned(kReload | kShow | kClose), shutter::parse_options({"-s", "-c", "-r"}));
  EXPECT_EQ(0u, shutter::parse_options({"-C", "-R", "/c"}));
  EXPECT_EQ(0u, shutter::parse_options({"-r", "-s", "-c", "-c"}));
  // An empty argument matches no option and counts toward the limit of three.
  EXPECT_EQ(unsigned(kShow), shutter::parse_options({"", "-s"}));
}

TEST(Shutter, NoWindowNoMessageAndExitZero) { EXPECT_EQ(0, run_shutter({"-r", "-s", "-c"})); }

// The installed copy in the product folder, where the device-watch service starts it.
TEST(Shutter, InstalledBesideTheCertificateManager) {
  tavi::installer::context ctx{tavi::installer::options{}};
  ASSERT_TRUE(tavi::installer::install_folders(ctx)) << ctx.error();
  ASSERT_TRUE(tavi::installer::install_setup_helpers(ctx)) << ctx.error();
  const std::string installed = ctx.paths().product + "/shutter";
  desktop d;
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_seen.clear();
  }
  // Runs the installed binary itself; if execl fails the child exits 127, so wait_child does not
  // return 0.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(installed.c_str(), "shutter", "-c", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_EQ(0, winport_test::wait_child(pid, 30000));
  std::lock_guard<std::mutex> g(g_lock);
  EXPECT_EQ(client_messages({3034}), g_seen[L"TAVI数字证书客户端"]);
}

}  // namespace
