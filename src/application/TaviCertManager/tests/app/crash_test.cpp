// The certificate manager's crash handshake, on the running program: a crash on a worker shows the
// crash report dialog and the process ends once it has closed; a crash of the GUI thread, which
// can show no dialog, ends the process straight after the dump. The crash is a SIGSEGV sent to one
// thread of the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include "CrashReport/CrashReport.h"
#include "certmgr_fixture.h"
#include "program_support.h"
#include "vkey_fixture.h"
#include "winport/text.h"
#include "winport/testing.h"
#include "winport/window.h"

namespace {

using program_support::kStartBoundMs;
using program_support::StartProgram;
using program_support::WaitForWindow;

constexpr const wchar_t kDialogTitle[] = L"提交错误报告";
constexpr UINT kMsgKeyReadStatus = 1228;

std::string DumpPath() { return winport::wide_to_utf8(GetCrashDumpFilePath(L"TAVICertManager")); }

int CrashThread(pid_t pid, pid_t tid) { return static_cast<int>(::syscall(SYS_tgkill, pid, tid, SIGSEGV)); }

class CertManagerCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool installed = certmgr_fixture::install();
    ASSERT_TRUE(installed);
    std::remove(DumpPath().c_str());
  }
  void TearDown() override {
    if (!key_.empty()) vkey_fixture::remove(key_);
  }
  // The program started, with the read of a new key `id` held up on a fresh worker: its pid and
  // window in *pid and *window; the worker's thread id, 0 when none showed.
  pid_t StartWithHeldUpRead(const std::string& id, pid_t* pid, HWND* window) {
    *pid = StartProgram();
    *window = WaitForWindow();
    if (!*window || !program_support::WaitForFirstRead()) return 0;
    std::set<pid_t> before = winport_test::threads_of(*pid);
    key_ = id;
    if (!vkey_fixture::make_key("rsa2048", key_) || !program_support::HoldUpKeyRead(key_, 120000)) return 0;
    return program_support::WaitForHeldUpWorker(*pid, before);
  }
  // The report dialog once it shows; null when it does not within the bound.
  static HWND WaitForDialog() {
    HWND dialog = nullptr;
    winport_test::wait_for(
        [&] { return (dialog = FindWindowW(L"QWidget", kDialogTitle)) != nullptr && IsWindowVisible(dialog); },
        kStartBoundMs);
    return dialog;
  }
  std::string key_;
};

}  // namespace

// A key read is held up in its worker, which then crashes: the dump is written, the report
// dialog shows while the worker waits, and closing it lets the process end by the signal.
TEST_F(CertManagerCrash, WorkerCrashShowsTheReportDialogThenEnds) {
  pid_t pid = 0;
  HWND window = nullptr;
  pid_t worker = StartWithHeldUpRead("C1", &pid, &window);
  ASSERT_NE(worker, 0);
  ASSERT_EQ(CrashThread(pid, worker), 0);

  HWND dialog = WaitForDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(::kill(pid, 0), 0) << "the process waits for the dialog";
  EXPECT_NE(winport_test::read_file(DumpPath()).find("WINPORT-DUMP 1"), std::string::npos);
  ASSERT_TRUE(PostMessageW(dialog, WM_CLOSE, 0, 0));
  EXPECT_EQ(winport_test::wait_child(pid, kStartBoundMs), 128 + SIGSEGV);
}

// The held-up worker holds the device service's lock when a key-read status makes the GUI thread
// read the service: the GUI thread answers without waiting for the lock, and when the worker then
// crashes the dialog shows and closing it lets the process end by the signal.
TEST_F(CertManagerCrash, WorkerCrashHoldingTheServiceLockStillShowsTheDialog) {
  pid_t pid = 0;
  HWND window = nullptr;
  pid_t worker = StartWithHeldUpRead("C2", &pid, &window);
  ASSERT_NE(worker, 0);
  DWORD_PTR answer = 0;
  ASSERT_NE(SendMessageTimeoutW(window, kMsgKeyReadStatus, 0, 0, SMTO_NORMAL, kStartBoundMs, &answer), 0)
      << "the GUI thread waits for the service";
  ASSERT_EQ(CrashThread(pid, worker), 0);

  HWND dialog = WaitForDialog();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(PostMessageW(dialog, WM_CLOSE, 0, 0));
  EXPECT_EQ(winport_test::wait_child(pid, kStartBoundMs), 128 + SIGSEGV);
}

// The GUI thread crashes: no dialog can run, so the process ends at once with its dump.
TEST_F(CertManagerCrash, GuiThreadCrashEndsPromptlyWithTheDump) {
  pid_t pid = StartProgram();
  ASSERT_NE(WaitForWindow(), nullptr);
  ASSERT_EQ(CrashThread(pid, pid), 0);
  EXPECT_EQ(winport_test::wait_child(pid, kStartBoundMs), 128 + SIGSEGV);
  std::string dump = winport_test::read_file(DumpPath());
  EXPECT_NE(dump.find("WINPORT-DUMP 1"), std::string::npos);
  EXPECT_NE(dump.find("thread " + std::to_string(pid) + "\n"), std::string::npos) << dump.substr(0, 200);
  EXPECT_EQ(FindWindowW(L"QWidget", kDialogTitle), nullptr);
}
