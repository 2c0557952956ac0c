// The certificate manager as a process: single instance, restart after a kill, the window messages
// other programs send it, and its orderly end. Each test starts the real program offscreen on the
// test's machine root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "certmgr_fixture.h"
#include "program_support.h"
#include "velora/tvproduct.h"
#include "winport/fs.h"
#include "winport/registry.h"
#include "winport/sync.h"
#include "winport/testing.h"
#include "winport/text.h"
#include "winport/window.h"

namespace {

using program_support::kStartBoundMs;
using program_support::kTitle;
using program_support::Shutdown;
using program_support::StartProgram;
using program_support::WaitForWindow;

// A second start from the test: the program run to its end.
int SecondStart() {
  pid_t pid = StartProgram();
  return winport_test::wait_child(pid, kStartBoundMs);
}

void SetSysSetup(bool present) {
  if (present) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TAVI\\trustPLX\\SysSetup", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  } else {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TAVI\\trustPLX\\SysSetup");
  }
}

// The program's settings file in the data folder of the test's machine root.
std::string SettingsPath() {
  std::wstring data;
  tavi_get_data_path_w(data);
  return winport::wide_to_utf8(data) + "config/cert_manager.json";
}

// The settings file holds `text` (none for null) before the program starts; its folder is there
// as the installer leaves it.
void WriteSettings(const char* text) {
  std::filesystem::create_directories(std::filesystem::path(SettingsPath()).parent_path());
  std::remove(SettingsPath().c_str());
  std::remove(certmgr_fixture::own_settings_file(SettingsPath()).c_str());
  if (!text) return;
  std::ofstream out(SettingsPath(), std::ios::trunc);
  out << text;
}

Json::Value ReadSettings() {
  Json::Value doc;
  Json::Reader().parse(winport_test::read_file(SettingsPath()), doc);
  return doc["TaviCertManager"];
}

}  // namespace

// After start-up the main window is hidden unless always_show_main_view says otherwise; 1135 sent
// as shutter sends it (wParam 2, synchronously) shows it only when has_cert_show allows it. A fresh
// settings file gains the machine's keys read on the way with their defaults; the user's
// preferences read are no one's choice, so no file gains them.
TEST(CertManagerProgram, StartUpAndShowMessageFollowTheSettings) {
  struct Case {
    const char* settings;
    bool shownAtStart;
    bool shownAfterMessage;
  };
  const Case cases[] = {
      {nullptr, false, false},
      {R"({"TaviCertManager":{"has_cert_show":false}})", false, false},
      {R"({"TaviCertManager":{"has_cert_show":true}})", false, true},
      {R"({"TaviCertManager":{"always_show_main_view":true}})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings ? c.settings : "no settings file");
    WriteSettings(c.settings);
    pid_t pid = StartProgram();
    HWND window = WaitForWindow();
    ASSERT_NE(window, nullptr);
    // Answered from the event loop, so once the start-up has ended.
    SendMessageW(window, WM_NULL, 0, 0);
    EXPECT_EQ(IsWindowVisible(window) != FALSE, c.shownAtStart);
    SendMessageW(window, 1135, 2, 0);
    EXPECT_EQ(IsWindowVisible(window) != FALSE, c.shownAfterMessage);
    Json::Value stored = ReadSettings();
    EXPECT_TRUE(stored.isMember("log_level"));
    if (!c.settings) {
      EXPECT_EQ(stored["log_level"].asInt(), 2);
      EXPECT_FALSE(stored.isMember("always_show_main_view"));
      EXPECT_FALSE(stored.isMember("has_cert_show"));
    }
    EXPECT_EQ(winport_test::read_file(certmgr_fixture::own_settings_file(SettingsPath())), "");
    ASSERT_EQ(Shutdown(pid, window), 0);
  }
  WriteSettings(nullptr);
}

// A second start wakes the running instance with a posted 1135, which shows its window when
// has_cert_show allows it.
TEST(CertManagerProgram, SecondStartShowsTheRunningWindow) {
  WriteSettings(R"({"TaviCertManager":{"has_cert_show":true}})");
  SetSysSetup(true);
  pid_t first = StartProgram();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  SendMessageW(window, WM_NULL, 0, 0);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(SecondStart(), 1);
  EXPECT_TRUE(winport_test::wait_for([&] { return IsWindowVisible(window) != FALSE; }, kStartBoundMs));
  EXPECT_EQ(Shutdown(first, window), 0);
  SetSysSetup(false);
  WriteSettings(nullptr);
}

TEST(CertManagerProgram, SecondStartExitsWhileTheFirstRuns) {
  struct Case {
    bool sysSetup;
    int exitCode;
  };
  const Case cases[] = {{true, 1}, {false, 0}};
  pid_t first = StartProgram();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  for (const Case& c : cases) {
    SetSysSetup(c.sysSetup);
    EXPECT_EQ(SecondStart(), c.exitCode) << "SysSetup present: " << c.sysSetup;
    EXPECT_EQ(::kill(first, 0), 0) << "the first instance keeps running";
  }
  EXPECT_EQ(Shutdown(first, window), 0);
}

TEST(CertManagerProgram, StartAfterKillSucceedsAndShutdownExitsZero) {
  pid_t first = StartProgram();
  ASSERT_NE(WaitForWindow(), nullptr);
  ::kill(first, SIGKILL);
  winport_test::wait_child(first, kStartBoundMs);
  ASSERT_TRUE(winport_test::wait_for([] { return FindWindowW(L"QWidget", kTitle) == nullptr; }, kStartBoundMs));
  // A program the killed instance was starting holds its copy of the instance token until it has
  // replaced itself: the token is gone once nothing holds it any more.
  ASSERT_TRUE(winport_test::wait_for(
      [] {
        HANDLE token = OpenMutexW(SYNCHRONIZE, FALSE, L"tavi_cert_manager_window");
        if (token) CloseHandle(token);
        return token == nullptr;
      },
      kStartBoundMs));

  pid_t second = StartProgram();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  // 3034 with any wParam ends the program in order.
  SendMessageW(window, program_support::kMsgShutdown, 0, 0);
  EXPECT_EQ(winport_test::wait_child(second, kStartBoundMs), 0);
}

TEST(CertManagerProgram, FirstKeyReadReleasesTheComLock) {
  pid_t pid = StartProgram();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  // The first read runs after the main page has loaded; the lock is free once it ended with 0.
  HANDLE lock = nullptr;
  ASSERT_TRUE(winport_test::wait_for([&] { return (lock = OpenMutexA(SYNCHRONIZE, FALSE, program_support::kComLock)); },
                                     kStartBoundMs));
  EXPECT_EQ(WaitForSingleObject(lock, kStartBoundMs), WAIT_OBJECT_0);
  ReleaseMutex(lock);
  CloseHandle(lock);
  EXPECT_EQ(Shutdown(pid, window), 0);
}

namespace {

constexpr uid_t kOtherUid = 64123;  // a user with no account and no login runtime folder

// As nobody: makes each folder given (mode 0700).
WINPORT_TEST_CHILD(nobody_takes_folders) {
  if (!winport_test::become_nobody()) return 100;
  for (int i = 1; i < argc; ++i)
    if (::mkdir(argv[i], 0700) != 0 || ::chmod(argv[i], 0700) != 0) return i;
  return 0;
}

// The program as kOtherUid, to its end.
WINPORT_TEST_CHILD(program_as_other_user) {
  if (!winport_test::become_user(kOtherUid, kOtherUid)) return 100;
  const std::string program = winport_test::build_bin_dir() + "/TaviCertManager";
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::execl(program.c_str(), program.c_str(), "-silent", static_cast<char*>(nullptr));
  return 101;
}

}  // namespace

// Root made no folder for the user's session, and nobody made the user's own runtime folder first:
// no folder is left that the user can trust, so the program cannot start, and its log says why.
TEST(CertManagerProgram, AUserWithoutATrustedSessionFolderIsToldInTheLog) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  static const bool installed = certmgr_fixture::install();
  ASSERT_TRUE(installed);
  std::wstring data;
  ASSERT_TRUE(tavi_get_data_path_w(data));
  // The user's profile, as root's logon makes it: the user's log lies in its own place there.
  const std::string profile = winport::root() + "/Users/" + winport::user_name_of(kOtherUid);
  const std::string log = profile + "/AppData/Local/VirtualStore" +
                          (winport::wide_to_utf8(data) + "log/tavi_certmgr.log").substr(winport::root().size());
  const std::string own = winport::runtime_fallback_of(winport::root(), kOtherUid);
  std::error_code ec;
  std::filesystem::remove_all(own, ec);
  std::filesystem::remove_all(profile, ec);
  ASSERT_EQ(0, ::mkdir(profile.c_str(), 0700));
  ASSERT_EQ(0, ::chown(profile.c_str(), kOtherUid, kOtherUid));
  ASSERT_EQ(0, winport_test::run_child("nobody_takes_folders", {own}));
  // The user enters the machine root as on an installed machine.
  struct stat root_st {};
  ASSERT_EQ(0, ::stat(winport_test::test_root().c_str(), &root_st));
  ASSERT_EQ(0, ::chmod(winport_test::test_root().c_str(), 0755));
  EXPECT_EQ(0, winport_test::run_child("program_as_other_user", {}, {"WINPORT_SESSION=7", "XDG_RUNTIME_DIR="}, kStartBoundMs));
  EXPECT_NE(winport_test::read_file(log).find("no session folder of this user can be used"), std::string::npos);
  ::chmod(winport_test::test_root().c_str(), root_st.st_mode & 07777);
  std::filesystem::remove_all(own, ec);
  std::filesystem::remove_all(profile, ec);
}
