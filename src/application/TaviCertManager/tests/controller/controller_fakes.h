// Recording fakes of the controller's seams: every call becomes one line of a shared log, and the
// fakes' state (device, slots, window and task flags, running programs) is set by the tests. The
// timer fake runs on an injected clock: Advance fires each due timer in time order.
#pragma once
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Controller/AppController.h"
#include "Dialog/DialogPrompts.h"
#include "velora/xconfig.h"
#include "winport/testing.h"

namespace controller_test {

using Log = std::vector<std::string>;

// Log lines are built from both QString and std::wstring values, so each overload converts to a
// UTF-8 std::string and expected logs can be written as plain literals.
inline std::string U(const QString& s) { return s.toStdString(); }
inline std::string U(const std::wstring& s) { return QString::fromStdWString(s).toStdString(); }

class FakeKey : public KeyService {
 public:
  // Uses map operator[], so a slot the test never set reads 0 and is added to `state`; tests set
  // slot 1 to the scan result (12 new key, 11 no key, 10 same key, 13 removed, 1 failed scan).
  int State(int slot) override { return state[slot]; }
  DevicePtr CurrentDevice() override { return device; }
  // Gives a text the tests can recognise in the log, e.g. a cert with CN Alice yields the balloon
  // "tray.balloon notice of Alice".
  std::wstring NoticeText(const CertPtr& cert) override { return L"notice of " + cert->GetSubjectCN(); }
  std::map<int, int> state;
  DevicePtr device;
};

class FakePage : public PageSide {
 public:
  explicit FakePage(Log& log) : log_(log) {}
  void AddNotify(const QString& text, bool raw) override {
    log_.push_back("page.notice " + U(text) + (raw ? " raw" : ""));
  }
  void ClearNotify() override { log_.push_back("page.clear"); }
  void LoadAppPage(const std::string& url, int ms, int type) override {
    log_.push_back("page.app " + url + " " + std::to_string(ms) + " " + std::to_string(type));
  }
  void LoadLocalPage() override { log_.push_back("page.local"); }
  void LoadCreditPage() override { log_.push_back("page.credit"); }
  void UpdateUI(int code, const std::string& text) override {
    // Logs only whether a list came with the code (" list" when `text` is non-empty) and keeps the
    // text in `lastList` for tests that need its content.
    log_.push_back("page.ui " + std::to_string(code) + (text.empty() ? "" : " list"));
    lastList = text;
  }
  std::string lastList;

 private:
  Log& log_;
};

class FakeWindow : public WindowSide {
 public:
  explicit FakeWindow(Log& log) : log_(log) {}
  // Defaults are a main window that exists but is hidden and a closed certificate window; these
  // decide balloon-versus-page routing and whether "certwin.reload" follows a read.
  bool HasMainWindow() override { return hasMain; }
  bool MainWindowHidden() override { return hidden; }
  QWidget* MainWidget() override { return nullptr; }
  void StartTrayFlash(int ms) override { log_.push_back("tray.flash " + std::to_string(ms)); }
  void StopTrayFlash() override { log_.push_back("tray.stop"); }
  void TrayMessage(const QString& text) override { log_.push_back("tray.balloon " + U(text)); }
  void RemoveBalloon() override { log_.push_back("tray.remove"); }
  void SetStatusInfo(const QString& serial, const QString& trustId) override {
    log_.push_back("status " + U(serial) + "|" + U(trustId));
  }
  void ShowMainWindow() override { log_.push_back("main.show"); }
  void MinimizeMainWindow() override { log_.push_back("main.minimize"); }
  // Marks with " loaded" whether a device was passed, so "certwin.open" and "certwin.open loaded"
  // tell an empty window from one showing the key.
  void OpenCertWindow(const DevicePtr& device) override {
    log_.push_back(std::string("certwin.open") + (device ? " loaded" : ""));
  }
  bool CertWindowVisible() override { return certVisible; }
  QWidget* CertWindowWidget() override { return nullptr; }
  void CertWindowSetDevice(const DevicePtr&) override { log_.push_back("certwin.device"); }
  void CertWindowShowNoDevice() override { log_.push_back("certwin.nodevice"); }
  void CertWindowEnableReload() override { log_.push_back("certwin.reload"); }
  void RunPinDialog() override { log_.push_back("dialog.pin"); }
  void RunAboutDialog(int mode) override { log_.push_back("dialog.about " + std::to_string(mode)); }
  void RunUpdateNotice() override { log_.push_back("dialog.notice"); }
  bool hasMain = true;
  bool hidden = true;
  bool certVisible = false;

 private:
  Log& log_;
};

class FakeTasks : public TaskSide {
 public:
  explicit FakeTasks(Log& log) : log_(log) {}
  // The reload flags are plain fields that only the Clear methods reset, so a test can check
  // afterwards that the controller cleared them.
  bool ReadActive() override { return readActive; }
  int ReadStatus() override { return readStatus; }
  void StartRead() override { log_.push_back("read.start"); }
  void AbortRead() override { log_.push_back("read.abort"); }
  bool ReloadRequested() override { return reloadRequested; }
  void ClearReloadRequested() override { reloadRequested = false; }
  bool ReloadByMessage() override { return reloadByMessage; }
  void ClearReloadByMessage() override { reloadByMessage = false; }
  // Logs the request and answers with `readActive`, so Reload() returns true only while the test
  // marks a read as running.
  bool RequestReload() override {
    log_.push_back("read.reload");
    return readActive;
  }
  bool InfoSystemRunning() override { return infoRunning; }
  void StartInfoSystem() override { log_.push_back("info.start"); }
  void AbortInfoSystem() override { log_.push_back("info.abort"); }
  void ResetInfoSystem() override { log_.push_back("info.reset"); }
  std::string InfoSystemAppInfo() override { return appInfo; }
  void StartCrlCheck() override { log_.push_back("crl.start"); }
  void StartStampPost() override { log_.push_back("stamp.start"); }
  void StartUpdateCheck() override { log_.push_back("update.start"); }
  void RequestMessage(int kind) override { log_.push_back("message " + std::to_string(kind)); }
  bool readActive = false;
  int readStatus = 0;
  bool reloadRequested = false;
  bool reloadByMessage = false;
  bool infoRunning = false;
  std::string appInfo;

 private:
  Log& log_;
};

class FakeDesktop : public DesktopSide {
 public:
  explicit FakeDesktop(Log& log) : log_(log) {}
  // `running` is keyed by the UTF-8 name; KillByName erases the entry, so a later IsRunning for
  // that name is false.
  bool IsRunning(const std::wstring& text) override { return running.count(U(text)) != 0; }
  void KillByName(const std::wstring& name) override {
    log_.push_back("kill " + U(name));
    running.erase(U(name));
  }
  void ShellOpen(const std::wstring& file, const std::wstring& parameters, const std::wstring&) override {
    log_.push_back("shell " + U(file) + (parameters.empty() ? "" : " " + U(parameters)));
  }
  // Returns `createResult` unchanged (0 by default); tests set it non-zero to drive the
  // failed-start path.
  int CreateProcess(const std::wstring& path) override {
    log_.push_back("create " + U(path));
    return createResult;
  }
  // Always reports the post as delivered and logs only title and message number, e.g. "post
  // TAVI证书更新 1227".
  bool PostToWindow(const wchar_t*, const wchar_t* title, UINT msg, WPARAM, LPARAM) override {
    log_.push_back("post " + U(std::wstring(title)) + " " + std::to_string(msg));
    return true;
  }
  void SetSharedStatus(int status) override { log_.push_back("shared " + std::to_string(status)); }
  void Pause(int ms) override { log_.push_back("pause " + std::to_string(ms)); }
  std::set<std::string> running;
  int createResult = 0;

 private:
  Log& log_;
};

// kHttpsWatchdog breaks out of the switch, and any value not listed also falls through to the same
// "https" name.
inline const char* TimerName(TimerId id) {
  switch (id) {
    case TimerId::kMessage:
      return "message";
    case TimerId::kUpdateCheck:
      return "update";
    case TimerId::kHttpsWatchdog:
      break;
  }
  return "https";
}

// Repeating timers on a clock that only moves when the test advances it.
class FakeTimers : public TimerSide {
 public:
  explicit FakeTimers(Log& log) : log_(log) {}
  // Starting a timer that is already running replaces its entry, so its next due time becomes now
  // + ms rather than its old schedule.
  void Start(TimerId id, int ms) override {
    log_.push_back(std::string("timer.start ") + TimerName(id) + " " + std::to_string(ms));
    timers_[id] = {ms, nowMs_ + ms};
  }
  void Stop(TimerId id) override {
    // Logs only when an entry was actually removed; stopping a timer that is not running leaves
    // the log unchanged.
    if (timers_.erase(id)) log_.push_back(std::string("timer.stop ") + TimerName(id));
  }
  // Wall-clock seconds are `base` plus whole fake seconds, so 59999 ms after start Now() is still
  // base + 59.
  time_t Now() override { return base + static_cast<time_t>(nowMs_ / 1000); }
  bool Active(TimerId id) const { return timers_.count(id) != 0; }
  int Period(TimerId id) const { return timers_.count(id) ? timers_.at(id).period : 0; }

  // Moves the clock by `ms`, firing every timer that falls due on the way, earliest first.
  void Advance(int64_t ms, AppController& controller) {
    // Each pass picks the earliest timer with due <= end; on equal due times the strict < keeps
    // the first in TimerId map order.
    const int64_t end = nowMs_ + ms;
    for (;;) {
      bool found = false;
      TimerId next{};
      int64_t due = end + 1;
      for (const auto& t : timers_)
        if (t.second.due <= end && t.second.due < due) {
          due = t.second.due;
          next = t.first;
          found = true;
        }
      if (!found) break;
      // The clock is set to the due time and the timer rescheduled before OnTimer runs. A Start or
      // Stop made by the handler therefore overrides the new due time, e.g. a restart at 30000
      // with period P makes it due at 30000 + P. Example: https every 1000 from 0, Advance(2000)
      // fires at 1000 and 2000.
      nowMs_ = due;
      timers_[next].due = due + timers_[next].period;
      controller.OnTimer(next);
    }
    // Once nothing more is due, the clock still moves to the full end, so a later Advance counts
    // from there.
    nowMs_ = end;
  }
  // The starting wall-clock value for Now(); tests add 24 * 3600 to move to the next day or vary
  // it to get different message periods.
  time_t base = 1700000000;

 private:
  struct Timer {
    // `period` is in fake milliseconds and `due` is absolute fake milliseconds since the rig was
    // built.
    int period;
    int64_t due;
  };
  Log& log_;
  std::map<TimerId, Timer> timers_;
  int64_t nowMs_ = 0;
};

// Message boxes as "W:text" / "I:text"; save dialogs answer `saveAs` (null: cancelled).
class FakePrompts : public DialogPrompts {
 public:
  // Installs itself as the global prompts and restores the previous ones on destruction, so each
  // FakePrompts only captures the boxes shown within its own scope.
  FakePrompts() { previous_ = SetPrompts(this); }
  ~FakePrompts() override { SetPrompts(previous_); }
  QMessageBox::StandardButton message(QWidget*, QMessageBox::Icon icon, const QString& title, const QString& text,
                                      QMessageBox::StandardButtons, QMessageBox::StandardButton) override {
    // Every message box must carry this one title. Any icon other than Information is recorded as
    // "W:", and the box always answers Ok.
    EXPECT_EQ(U(title), "提示");
    boxes << (icon == QMessageBox::Information ? "I:" : "W:") + text;
    return QMessageBox::Ok;
  }
  QString saveFileName(QWidget*, const QString& caption, const QString& proposed, const QString& filter) override {
    saves << caption + "|" + proposed + "|" + filter;
    // An empty `saveAs` (the default) stands for a cancelled save dialog.
    return saveAs;
  }
  QStringList boxes;
  QStringList saves;
  QString saveAs;

 private:
  DialogPrompts* previous_;
};

// A certificate of the fake key.
inline CertPtr MakeCert(int type, const std::wstring& cn, const std::wstring& trustId = L"", int validity = 0,
                        float days = 100) {
  auto cert = std::make_shared<Cert>(type);
  cert->SetSubjectCN(cn);
  cert->SetCertId(trustId);
  cert->SetIssuerCN(L"TAVI Test CA");
  cert->SetValidity(validity);
  cert->SetInfoText(L"info3-" + cn);
  // Five fixed DER bytes; the export test reads these same five bytes back from the saved file.
  const char der[] = "\x30\x03\x02\x01\x01";
  cert->GetDer().assign(der, 5);
  // Defaults to 100 days, which the validity notice tests show as the remaining-days text with
  // 100.
  cert->SetDays(days);
  return cert;
}

// Serial number and serial text are the same string, and the device is marked loaded; certs keep
// the order given, which the list JSON and trust-ID tests rely on.
inline DevicePtr MakeDevice(std::vector<CertPtr> certs, const char* serial = "SN0042") {
  auto device = std::make_shared<Device>();
  device->SetType(3);
  device->SetSerialNumber(serial);
  device->SetSerialText(serial);
  device->SetLoaded(1);
  for (const auto& c : certs) device->AddCert(c);
  return device;
}

// The controller over the fakes, with fresh settings stores in the test's machine root.
struct Rig {
  // `log` is declared first because every fake keeps a reference to it, and `controller` is last
  // and only built in the constructor once `places` is filled.
  Log log;
  FakeKey key;
  FakePage page{log};
  FakeWindow window{log};
  FakeTasks tasks{log};
  FakeDesktop desktop{log};
  FakeTimers timers{log};
  ControllerPlaces places;
  std::unique_ptr<AppController> controller;

  explicit Rig(const std::string& name = "rig", CertBlock* block = nullptr) {
    // Each rig gets its own folder under the test root, with a log subfolder; the program, data
    // and middleware paths all point inside it.
    const std::string dir = winport_test::test_root() + "/Temp/" + name + "/";
    std::system(("mkdir -p '" + dir + "log'").c_str());
    places.programDir = QString::fromStdString(dir).toStdWString();
    places.dataDir = places.programDir;
    places.middlewareDir = places.programDir + L"mw/";
    places.config = Store(dir + "cert_manager.json");
    places.updateConfig = Store(dir + "cert_update.json");
    ControllerSeams seams{&key, &page, &window, &tasks, &desktop, &timers};
    controller = std::make_unique<AppController>(seams, places, block);
  }
  static std::shared_ptr<xconfig> Store(const std::string& path) {
    // Deletes any file left by an earlier rig of the same name before loading, so every rig starts
    // with empty "{}" settings.
    std::remove(path.c_str());
    auto store = xconfig_create();
    store->set_path(path, "{}");
    store->load();
    return store;
  }
  // Writes into the "TaviCertManager" section of the rig's config store, which the controller
  // reads its settings from.
  void Set(const char* key, bool value) { places.config->set_bool("TaviCertManager", key, nullptr, value); }
  void Set(const char* key, const char* value) {
    places.config->set_string("TaviCertManager", key, nullptr, value);
  }
};

}  // namespace controller_test
