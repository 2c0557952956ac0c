// What other processes make the running certificate manager do: the window messages 1226 and 1228
// sent to the window found by class and title, and a simulated key put in and taken out,
// which reaches the program as WM_DEVICECHANGE through the device notification. Another user's
// window of the same class and title takes none of the program's own messages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "certmgr_fixture.h"
#include "program_support.h"
#include "tavi_common.h"
#include "velora/tvproduct.h"
#include "velora/xsysservice.h"
#include "vkey_fixture.h"
#include "winport/object_server.h"
#include "winport/fs.h"
#include "winport/service.h"
#include "winport/shared_file.h"
#include "winport/sync.h"
#include "winport/testing.h"
#include "winport/mapping.h"
#include "winport/text.h"
#include "winport/timing.h"
#include "winport/window.h"

namespace {

using program_support::kComLock;
using program_support::kStartBoundMs;
using program_support::Shutdown;
using program_support::StartProgram;
using program_support::WaitForWindow;

constexpr UINT kMsgReload = 1226;
constexpr UINT kMsgKeyReadStatus = 1228;
constexpr UINT kMsgNotifyRenewer = 1227;

bool Install() {
  ::setenv("WINPORT_HIDRAW", "0", 1);
  tavi::installer::context ctx{tavi::installer::options{}};
  bool ok = tavi::installer::install_all(ctx);
  EXPECT_TRUE(ok) << ctx.error();
  return ok;
}

size_t BoundCerts() { return certmgr_fixture::bound_certs().size(); }

// A "QWidget" window that counts one kind of message.
UINT g_counted = 0;
std::atomic<int> g_count{0};

LRESULT CALLBACK CountingProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == g_counted) ++g_count;
  if (msg == WM_CLOSE) {
    DestroyWindow(hwnd);
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// Makes the counting window titled `title` (handed to `made`, null when it cannot be made) and
// serves this thread's messages until it is closed; the number of `msg` it was given, -1 without it.
int ServeCountingWindow(const wchar_t* title, UINT msg, const std::function<void(HWND)>& made) {
  g_counted = msg;
  g_count = 0;
  WNDCLASSW wc{};
  wc.lpfnWndProc = CountingProc;
  wc.lpszClassName = L"QWidget";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, L"QWidget", title, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  made(window);
  if (!window) return -1;
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  return g_count;
}

// The updater's window on a thread of its own, counting the 1227 notices it is given.
class RenewerWindow {
 public:
  RenewerWindow()
      : thread_([this] {
          ServeCountingWindow(L"TAVI证书更新", kMsgNotifyRenewer, [this](HWND window) {
            window_ = window;
            made_ = true;
          });
        }) {
    winport_test::wait_for([this] { return made_.load(); });
  }
  ~RenewerWindow() {
    if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  bool Up() const { return window_ != nullptr; }
  int Notices() const { return g_count; }

 private:
  std::atomic<bool> made_{false};
  std::atomic<HWND> window_{nullptr};
  std::thread thread_;
};

}  // namespace

// As "nobody": a window of the program's class and title in the same session; ends on WM_CLOSE
// with the number of key-read status messages it was given.
WINPORT_TEST_CHILD(look_alike_window) {
  if (!winport_test::become_nobody()) return 100;
  int posts = ServeCountingWindow(program_support::kTitle, kMsgKeyReadStatus, [](HWND) {});
  return posts < 0 ? 102 : posts;
}

namespace {

class CertManagerMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool installed = Install();
    ASSERT_TRUE(installed);
  }
  void TearDown() override {
    for (const std::string& id : keys_) vkey_fixture::remove(id);
  }
  // A new simulated key with two certificates, put in.
  std::string InsertKey(const std::string& profile = "rsa2048") {
    static int n = 0;
    std::string id = "M" + std::to_string(++n);
    EXPECT_TRUE(vkey_fixture::make_key(profile, id));
    keys_.push_back(id);
    return id;
  }
  std::vector<std::string> keys_;
};

}  // namespace

// The COM lock stays held through 1228 with "started" (2) and "timed out" (4) and is released by
// the first 1228 with "ended" (0). The key's first read is held up so that it cannot end first;
// the time-out ends it, and a reload then reads the key.
TEST_F(CertManagerMessages, KeyReadStatusReleasesTheComLockOnlyAtAnEnd) {
  std::string id = InsertKey();
  ASSERT_TRUE(program_support::HoldUpKeyRead(id, 8000));
  pid_t pid = StartProgram();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  HANDLE lock = OpenMutexA(SYNCHRONIZE, FALSE, kComLock);
  ASSERT_NE(lock, nullptr);
  for (LPARAM status : {2, 4}) {
    SendMessageW(window, kMsgKeyReadStatus, 0, status);
    EXPECT_EQ(WaitForSingleObject(lock, 0), WAIT_TIMEOUT) << "after 1228 with " << status;
  }
  SendMessageW(window, kMsgKeyReadStatus, 0, 0);
  EXPECT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);
  ReleaseMutex(lock);
  CloseHandle(lock);
  // The time-out stopped the held-up read; a reload, once no read runs, registers the certificates.
  bool registered = false;
  for (int i = 0; i < 12 && !registered; ++i) {
    SendMessageW(window, kMsgReload, 2, 0);
    registered = winport_test::wait_for([] { return BoundCerts() == 2; }, kStartBoundMs / 12);
  }
  EXPECT_TRUE(registered);
  EXPECT_EQ(Shutdown(pid, window), 0);
}

// A key put in is read and its certificates registered; 1226 with wParam 2 reads it again and
// registers them anew; the key taken out removes them.
TEST_F(CertManagerMessages, KeyInsertReloadAndRemoveReachTheStore) {
  pid_t pid = StartProgram();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  // The first read (no key) has ended once the COM lock is free.
  ASSERT_TRUE(program_support::WaitForFirstRead());
  EXPECT_EQ(BoundCerts(), 0u);

  std::string id = InsertKey();
  ASSERT_TRUE(winport_test::wait_for([] { return BoundCerts() == 2; }, kStartBoundMs));

  // Taken out of the store behind the program's back, the certificates come back on a reload.
  HCERTSTORE store = CertOpenSystemStoreW(0, L"MY");
  ASSERT_NE(store, nullptr);
  for (PCCERT_CONTEXT cert; (cert = CertEnumCertificatesInStore(store, nullptr)) != nullptr;)
    ASSERT_TRUE(CertDeleteCertificateFromStore(cert));
  CertCloseStore(store, 0);
  ASSERT_EQ(BoundCerts(), 0u);
  SendMessageW(window, kMsgReload, 2, 0);
  EXPECT_TRUE(winport_test::wait_for([] { return BoundCerts() == 2; }, kStartBoundMs));

  ASSERT_TRUE(vkey_fixture::remove(id));
  keys_.clear();
  EXPECT_TRUE(winport_test::wait_for([] { return BoundCerts() == 0; }, kStartBoundMs));
  EXPECT_EQ(Shutdown(pid, window), 0);
}

// A reload asked for while a key read runs is done once that read has ended: of two reloads by 1226,
// the second sent during the first one's held-up read, each reaches the updater's window as 1227.
TEST_F(CertManagerMessages, ReloadAskedForDuringAReadIsDoneAfterIt) {
  RenewerWindow renewer;
  ASSERT_TRUE(renewer.Up());
  std::string id = InsertKey();
  pid_t pid = StartProgram();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(program_support::WaitForFirstRead());
  ASSERT_TRUE(winport_test::wait_for([] { return BoundCerts() == 2; }, kStartBoundMs));
  EXPECT_EQ(renewer.Notices(), 0);

  std::set<pid_t> before = winport_test::threads_of(pid);
  ASSERT_TRUE(program_support::HoldUpKeyRead(id, 3000));
  SendMessageW(window, kMsgReload, 2, 0);
  ASSERT_NE(program_support::WaitForHeldUpWorker(pid, before), 0);
  SendMessageW(window, kMsgReload, 2, 0);
  EXPECT_TRUE(winport_test::wait_for([&] { return renewer.Notices() == 2; }, kStartBoundMs)) << renewer.Notices();
  EXPECT_EQ(BoundCerts(), 2u);
  EXPECT_EQ(Shutdown(pid, window), 0);
}

// Another user's window with the program's class and title, newer than the program's own: the
// key-read worker still reports to the program, whose first read ends and frees the COM lock.
TEST_F(CertManagerMessages, KeyReadStatusReachesTheProgramPastAnotherUsersLookAlike) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  std::string id = InsertKey();
  ASSERT_TRUE(program_support::HoldUpKeyRead(id, 8000));
  pid_t pid = StartProgram();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  HANDLE lock = OpenMutexA(SYNCHRONIZE, FALSE, kComLock);
  ASSERT_NE(lock, nullptr);
  // Nobody is the session's user: root lists its windows there.
  ASSERT_TRUE(winport_test::make_window_folder(winport_test::nobody_uid()));
  winport_test::session_logon nobody_on(winport_test::nobody_uid());
  ASSERT_TRUE(nobody_on.on());
  pid_t other = winport_test::spawn_child("look_alike_window");
  // Lookups answer root's own window first: the look-alike is found among all windows by its owner.
  struct Search {
    DWORD pid;
    HWND found;
  } search{static_cast<DWORD>(other), nullptr};
  ASSERT_TRUE(winport_test::wait_for(
      [&] {
        EnumWindows(
            [](HWND h, LPARAM arg) -> BOOL {
              auto* s = reinterpret_cast<Search*>(arg);
              DWORD owner = 0;
              GetWindowThreadProcessId(h, &owner);
              if (owner == s->pid) s->found = h;
              return !s->found;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found != nullptr;
      },
      kStartBoundMs));
  HWND lookAlike = search.found;
  EXPECT_EQ(program_support::FindProgramWindow(), window);
  EXPECT_EQ(WaitForSingleObject(lock, kStartBoundMs), WAIT_OBJECT_0);
  ReleaseMutex(lock);
  CloseHandle(lock);
  EXPECT_TRUE(winport_test::wait_for([] { return BoundCerts() == 2; }, kStartBoundMs));
  PostMessageW(lookAlike, WM_CLOSE, 0, 0);
  EXPECT_EQ(winport_test::wait_child(other, kStartBoundMs), 0) << "key-read status messages the look-alike got";
  EXPECT_EQ(Shutdown(pid, window), 0);
}

// A key read held up in the device: the orderly end abandons its worker after the bound, leaves
// the device to it, and the process still ends with 0 without waiting for the read.
TEST_F(CertManagerMessages, ShutdownDoesNotWaitForAHeldUpRead) {
  pid_t pid = StartProgram();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(program_support::WaitForFirstRead());
  std::set<pid_t> before = winport_test::threads_of(pid);
  std::string id = InsertKey();
  ASSERT_TRUE(program_support::HoldUpKeyRead(id, 300000));
  ASSERT_NE(program_support::WaitForHeldUpWorker(pid, before), 0);
  // Posted, so that a shutdown that waits for the read fails the bound instead of holding the test.
  PostMessageW(window, program_support::kMsgShutdown, 2, 0);
  EXPECT_EQ(winport_test::wait_child(pid, kStartBoundMs), 0);
}

// While a service "TaviClientService" runs, a key put in starts no read here; a key taken out
// does, and that read finds and registers the key still present.
TEST_F(CertManagerMessages, RunningClientServiceLeavesOnlyRemovalsToReadOn) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  std::wstring command = winport::utf8_to_wide(winport_test::test_service_command("TaviClientService", "simple"));
  SC_HANDLE service = CreateServiceW(manager, L"TaviClientService", nullptr, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                     command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  struct Remove {
    SC_HANDLE manager, service;
    ~Remove() {
      SERVICE_STATUS status{};
      ControlService(service, SERVICE_CONTROL_STOP, &status);
      winport_test::wait_for([] { return xservice_is_running("TaviClientService") != 0; }, kStartBoundMs);
      DeleteService(service);
      CloseServiceHandle(service);
      CloseServiceHandle(manager);
    }
  } remove{manager, service};
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  ASSERT_TRUE(winport_test::wait_for([] { return xservice_is_running("TaviClientService") == 0; }, kStartBoundMs));

  pid_t pid = StartProgram();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(program_support::WaitForFirstRead());

  InsertKey();
  // Four times the quiet time before a read: a read the arrival started would have begun by now.
  Sleep(2000);
  EXPECT_EQ(BoundCerts(), 0u);
  std::string other = InsertKey();
  ASSERT_TRUE(vkey_fixture::remove(other));
  EXPECT_TRUE(winport_test::wait_for([] { return BoundCerts() == 2; }, kStartBoundMs));
  EXPECT_EQ(Shutdown(pid, window), 0);
}

namespace {

// A second local user's files where root's program keeps its settings and log. argv[1]: "fifo":
// tries a FIFO as the settings file (argv[2]) and a link as the log (argv[3]) to root's file
// argv[4], each refused, as the folders are root's; "file": writes its own settings file, which
// lands in its own place.
WINPORT_TEST_CHILD(nobody_plants_files) {
  if (!winport_test::become_nobody()) return 20;
  const std::string kind = argv[1], settings = argv[2], log = argv[3], target = argv[4];
  if (kind == "fifo") {
    if (::mkfifo(settings.c_str(), 0666) == 0 || errno != EACCES) return 1;
    if (::symlink(target.c_str(), log.c_str()) == 0 || errno != EACCES) return 2;
  }
  if (kind == "file" &&
      !winport::replace_shared_file(settings, R"({"TaviCertManager":{"log_level":0,"crash_mail_to":"nobody@example.org"}})"))
    return 3;
  return 0;
}

// A second local user tries to make the key block first, open to every user, as it once could:
// only root makes a machine-wide mapping.
WINPORT_TEST_CHILD(nobody_forges_block) {
  if (!winport_test::become_nobody()) return 20;
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  SetLastError(0);
  HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 1120, "Global\\tvsm_ukey_share");
  return !h && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1;
}

WINPORT_TEST_CHILD(nobody_opens_key_block) {
  if (!winport_test::become_nobody()) return 20;
  return OpenFileMappingA(FILE_MAP_READ, FALSE, "Global\\tvsm_ukey_share") ? 1 : 0;
}

std::string DataFolder() {
  std::wstring data;
  tavi_get_data_path_w(data);
  return winport::wide_to_utf8(data);
}

}  // namespace

// Another local user can plant neither a FIFO as the settings file nor a link as the log (their
// folders are root's), and cannot make the key block first: the program starts at once and reads
// the key for its own user. That user's own settings file lies in its own place, where root's
// program never looks: it keeps to its defaults and leaves the file alone; its own key block then
// shows the key, and is closed to the other user.
TEST_F(CertManagerMessages, WhatAnotherUserPlantedIsNotUsed) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  const std::string data = DataFolder(), settings = data + "config/cert_manager.json";
  const std::string log = data + "log/tavi_certmgr.log", secret = winport_test::test_root() + "/secret";
  ::chmod(winport_test::test_root().c_str(), 0755);
  winport_test::write_file(secret, "secret");
  ::chmod(secret.c_str(), 0600);
  std::remove(settings.c_str());
  std::remove(log.c_str());
  ASSERT_EQ(0, winport_test::run_child("nobody_plants_files", {"fifo", settings, log, secret}));
  ASSERT_TRUE(winport::start_object_server());  // as the service manager's boot does
  EXPECT_EQ(0, winport_test::run_child("nobody_forges_block"));

  pid_t pid = StartProgram();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  InsertKey();
  EXPECT_TRUE(winport_test::wait_for([] { return BoundCerts() == 2; }, kStartBoundMs));
  EXPECT_EQ(Shutdown(pid, window), 0);
  EXPECT_EQ("secret", winport_test::read_file(secret));
  struct stat st;
  for (const std::string& f : {settings, log}) {
    if (::lstat(f.c_str(), &st) == 0) {
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0) << f;
    }
  }
  EXPECT_EQ(0, winport_test::run_child("nobody_opens_key_block"));

  // The other user's own settings file, in its profile (root's logon makes it).
  std::remove(settings.c_str());
  const std::string profile = winport::root() + "/Users/" + winport::user_name_of(winport_test::nobody_uid());
  const std::string theirs = profile + "/AppData/Local/VirtualStore" + settings.substr(winport::root().size());
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
  ASSERT_EQ(0, ::mkdir(profile.c_str(), 0700));
  ASSERT_EQ(0, ::chown(profile.c_str(), winport_test::nobody_uid(), static_cast<gid_t>(-1)));
  ASSERT_EQ(0, winport_test::run_child("nobody_plants_files", {"file", settings, log, "-"}));
  const std::string planted = winport_test::read_file(theirs);
  ASSERT_NE(std::string::npos, planted.find("nobody@example.org"));
  pid = StartProgram();
  window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_EQ(0, tvc_ukey_shared_init());
  char sn[16] = "";
  EXPECT_TRUE(winport_test::wait_for([&] { return tvc_ukey_shared_get_dev_sn(sn) == 0 && sn[0] != 0; }, kStartBoundMs));
  EXPECT_EQ(0, winport_test::run_child("nobody_opens_key_block"));
  EXPECT_EQ(Shutdown(pid, window), 0);
  tvc_ukey_shared_release();
  EXPECT_EQ(planted, winport_test::read_file(theirs));
  EXPECT_EQ(std::string::npos, winport_test::read_file(settings).find("nobody@example.org"));
  std::remove(settings.c_str());
  std::filesystem::remove_all(profile, ec);
}
