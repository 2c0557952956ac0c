// The key-loading task over simulated keys: a new key is announced to the main window and its
// certificates registered, the same key again does nothing, a removed key's certificates go, a key
// whose certificates cannot be read is still announced and its data file read, Reset removes and
// releases, and a run stopped while the device API blocks ends within its bound.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TAVIService.h"
#include "Task/TaskLoadDeviceInfo.h"
#include "Task/TaskLoadDeviceInfoEx.h"
#include "WindowRegistry.h"
#include "certmgr_fixture.h"
#include "log_capture.h"
#include "task_support.h"
#include "vkey_fixture.h"
#include "winport/testing.h"
#include "winport/text.h"
#include "winport/thread.h"
#include "winport/window.h"

namespace {

using task_test::pump_until;
using task_test::status_log;

LRESULT CALLBACK quiet_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

class KeyLoadingTask : public ::testing::Test {
 protected:
  void SetUp() override {
    static HWND window = nullptr;
    ASSERT_TRUE(certmgr_fixture::prepare());
    if (!window) {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = quiet_proc;
      wc.lpszClassName = L"KeyLoadingTaskTest";
      ASSERT_NE(RegisterClassExW(&wc), 0);
      window = CreateWindowExW(0, L"KeyLoadingTaskTest", L"key loading main window", 0, 0, 0, 10, 10, nullptr, nullptr,
                               nullptr, nullptr);
      ASSERT_NE(window, nullptr);
    }
    window_ = window;
    WindowRegistry::GetInstance()->SetMainWindow(nullptr, window_);
    s_ = TAVIService::GetInstance();
    s_->SetContainerRetryDelay(10);
    certmgr_fixture::run_key_loading(s_);
    drain();
    task_.SetTimeout(20000);
    task_.SetCallback([this](TaskStatus st) { log_.add(st); });
  }
  void TearDown() override {
    WindowRegistry::GetInstance()->SetMainWindow(nullptr, nullptr);
    for (auto& id : keys_) vkey_fixture::remove(id);
    certmgr_fixture::run_key_loading(s_);
  }
  std::string insert(const std::string& profile) {
    static int n = 0;
    std::string id = "L" + std::to_string(++n);
    EXPECT_TRUE(vkey_fixture::make_key(profile, id));
    keys_.push_back(id);
    return id;
  }
  // How many 1124 wait in the main window's queue (taken out).
  int drain() {
    int n = 0;
    MSG m;
    while (PeekMessageW(&m, window_, kMsgNewDevice, kMsgNewDevice, PM_REMOVE)) ++n;
    return n;
  }
  // Starts a run and waits for its 2 and 0.
  void run_once() {
    size_t before = log_.size();
    task_.Start();
    ASSERT_TRUE(log_.wait_size(before + 2, 30000));
    auto got = log_.get();
    EXPECT_EQ(std::vector<int>(got.begin() + before, got.end()), (std::vector<int>{2, 0}));
  }

  HWND window_ = nullptr;
  TAVIService* s_ = nullptr;
  TaskLoadDeviceInfoEx task_;
  status_log log_;
  std::vector<std::string> keys_;
};

TEST_F(KeyLoadingTask, NewKeyIsAnnouncedAndRegisteredThenRemoved) {
  insert("rsa2048");
  run_once();
  EXPECT_EQ(s_->GetState(TAVIService::kScanSlot), TAVIService::kNewDevice);
  EXPECT_EQ(drain(), 1);
  DevicePtr d = s_->GetDevice();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->GetLoaded(), 1);
  EXPECT_EQ(d->GetCerts().size(), 2u);
  EXPECT_EQ(d->GetDataFile().length(), 25600u);
  EXPECT_EQ(certmgr_fixture::bound_certs().size(), 2u);
  EXPECT_EQ(task_.GetThreadHandle(), nullptr);  // closed by the run itself

  // The same key again: nothing but the final finalize.
  run_once();
  EXPECT_EQ(s_->GetState(TAVIService::kScanSlot), TAVIService::kSameDevice);
  EXPECT_EQ(drain(), 0);
  EXPECT_EQ(s_->GetDevice().get(), d.get());
  EXPECT_EQ(certmgr_fixture::bound_certs().size(), 2u);

  // Removed: its certificates leave the store and the device is released; no message.
  vkey_fixture::remove(keys_.back());
  run_once();
  EXPECT_EQ(s_->GetState(TAVIService::kScanSlot), TAVIService::kDeviceRemoved);
  EXPECT_EQ(drain(), 0);
  EXPECT_FALSE(s_->GetDevice());
  EXPECT_TRUE(certmgr_fixture::bound_certs().empty());
}

TEST_F(KeyLoadingTask, KeyWhoseCertificatesCannotBeReadIsStillAnnounced) {
  std::string id = insert("rsa2048");
  ASSERT_TRUE(vkey_fixture::add_fault(id, {"--op", "TAVI_ReadLabel", "--action", "fail", "--arg", "-5", "--count", "-1"}));
  run_once();
  EXPECT_EQ(s_->GetState(TAVIService::kScanSlot), TAVIService::kNewDevice);
  EXPECT_EQ(drain(), 1);
  EXPECT_EQ(s_->GetState(TAVIService::kReadSlot), 1);
  DevicePtr d = s_->GetDevice();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->GetCerts().empty());
  EXPECT_TRUE(certmgr_fixture::bound_certs().empty());
  EXPECT_EQ(d->GetDataFile().length(), 25600u);
}

TEST_F(KeyLoadingTask, ResetRemovesTheCertificatesAndReleasesTheDevice) {
  insert("sm2");
  run_once();
  ASSERT_EQ(certmgr_fixture::bound_certs().size(), 2u);
  task_.Reset();
  EXPECT_FALSE(s_->GetDevice());
  EXPECT_TRUE(certmgr_fixture::bound_certs().empty());
  EXPECT_EQ(task_.GetStatus(), kTaskIdle);
  EXPECT_EQ(task_.GetPreviousStatus(), kTaskIdle);
  // The key is still in: the next run loads it as new.
  run_once();
  EXPECT_EQ(s_->GetState(TAVIService::kScanSlot), TAVIService::kNewDevice);
  EXPECT_EQ(drain(), 2);
  EXPECT_EQ(certmgr_fixture::bound_certs().size(), 2u);
}

TEST_F(KeyLoadingTask, RunStoppedWhileTheDeviceApiBlocksEndsWithinItsBound) {
  velora_test::log_capture logs;
  std::string id = insert("rsa1024");
  ASSERT_TRUE(vkey_fixture::add_fault(id, {"--op", "TAVI_ReadLabel", "--action", "delay", "--arg", "5000"}));
  task_.Start();
  // The main window hears of the key before its certificates are read.
  ASSERT_TRUE(winport_test::wait_for(
      [&] {
        MSG m;
        return PeekMessageW(&m, window_, kMsgNewDevice, kMsgNewDevice, PM_REMOVE) != FALSE;
      },
      30000));
  // The worker has reached the first label read, which sleeps in the device.
  ASSERT_TRUE(winport_test::wait_for(
      [&] {
        long call = winport_test::blocked_in(static_cast<pid_t>(GetThreadId(task_.GetThreadHandle())));
        return call == SYS_nanosleep || call == SYS_clock_nanosleep;
      },
      30000));
  EXPECT_FALSE(task_.Terminate(200));
  // The stop came back while the worker still sleeps in the device (5 s): it did not wait for it.
  EXPECT_FALSE(logs.contains("its result is dropped"));
  // The worker goes on to its finalize; its end is not reported and it registers nothing.
  ASSERT_TRUE(winport_test::wait_for([&] { return logs.contains("its result is dropped"); }, 30000));
  EXPECT_EQ(log_.get(), (std::vector<int>{2}));
  EXPECT_TRUE(certmgr_fixture::bound_certs().empty());
  // The application then resets the task.
  task_.Reset();
  EXPECT_FALSE(s_->GetDevice());
  EXPECT_EQ(task_.GetStatus(), kTaskIdle);
}

// The older form does the same work on the Qt task base, and after a new key writes its cache:
// serial and certificate identifier fields, the probe record and the data file.
TEST_F(KeyLoadingTask, OlderFormLoadsTheKeyAndWritesItsCache) {
  task_test::qt_core();
  TaskLoadDeviceInfo older;
  bool appFlag = true;
  older.SetAppFlag(&appFlag);
  older.ClearAppFlag();
  EXPECT_FALSE(appFlag);
  auto run_older = [&] {
    int ends = 0;
    auto c = QObject::connect(&older, &TaskBase::sigStatusUpdate, [&](TaskStatus st) { ends += st == kTaskIdle; });
    older.Start();
    EXPECT_TRUE(pump_until([&] { return ends == 1; }, 30000));
    QObject::disconnect(c);
  };
  const std::string cache = winport::wide_to_utf8(TaskLoadDeviceInfo::CacheFilePath());
  ASSERT_FALSE(cache.empty());
  ::unlink(cache.c_str());

  insert("rsa2048");
  run_older();
  EXPECT_EQ(s_->GetState(TAVIService::kScanSlot), TAVIService::kNewDevice);
  EXPECT_EQ(drain(), 1);
  DevicePtr d = s_->GetDevice();
  ASSERT_TRUE(d);
  EXPECT_EQ(certmgr_fixture::bound_certs().size(), 2u);
  std::string file = winport_test::read_file(cache);
  ASSERT_EQ(file.size(), 256u + 256u + sizeof(DeviceRecord) + d->GetDataFile().length());
  EXPECT_EQ(std::string(file.c_str()), d->GetSerialText());
  EXPECT_EQ(std::string(file.c_str() + 256), winport::wide_to_utf8(s_->GetCertId()));
  DeviceRecord record = s_->GetLastRecord();
  EXPECT_EQ(file.substr(512, sizeof record), std::string(reinterpret_cast<const char*>(&record), sizeof record));

  // Removed: certificates gone, device released, the cache not written again.
  ::unlink(cache.c_str());
  vkey_fixture::remove(keys_.back());
  run_older();
  EXPECT_EQ(s_->GetState(TAVIService::kScanSlot), TAVIService::kDeviceRemoved);
  EXPECT_FALSE(s_->GetDevice());
  EXPECT_TRUE(certmgr_fixture::bound_certs().empty());
  EXPECT_NE(::access(cache.c_str(), F_OK), 0);
}

}  // namespace
