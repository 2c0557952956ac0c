// Shared pieces of the main-window tests: the program's resources and services set up once, a
// recording tray icon, application host and prompts, and a fresh settings file.
#pragma once
#include <gtest/gtest.h>

#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QStringList>

#include <cstdio>
#include <deque>
#include <string>

#include "AppContext.h"
#include "Dialog/DialogPrompts.h"
#include "Dialog/tests/dialog_test_support.h"
#include "MainWindow/MainWindowHost.h"
#include "MainWindow/TrayIcon.h"
#include "winport/fs.h"
#include "winport/text.h"

namespace main_window_test {

// Every call the window makes of its tray icon, in order ("tip:", "icon:", "menu", "show", "hide",
// "msg:title|text|icon|ms").
class RecordingTray : public TrayIcon {
 public:
  explicit RecordingTray(QObject* parent) : TrayIcon(parent) {}
  void setToolTip(const QString& text) override { calls << "tip:" + text; }
  void setIcon(const QString& path) override {
    icon = path;
    calls << "icon:" + path;
  }
  void setContextMenu(QMenu* m) override {
    menu = m;
    calls << "menu";
  }
  void show() override { calls << "show"; }
  void hide() override { calls << "hide"; }
  void showMessage(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon kind,
                   int ms) override {
    calls << QStringLiteral("msg:%1|%2|%3|%4").arg(title, text).arg(int(kind)).arg(ms);
  }
  void activate(QSystemTrayIcon::ActivationReason reason) { emit activated(reason); }

  QStringList calls;
  QString icon;
  QMenu* menu = nullptr;
};

// The tray icon the last window made.
inline RecordingTray*& lastTray() {
  static RecordingTray* t = nullptr;
  return t;
}

class RecordingHost : public MainWindowHost {
 public:
  RecordingHost() { previous_ = SetMainWindowHost(this); }
  ~RecordingHost() override { SetMainWindowHost(previous_); }
  void Shutdown() override { calls << "Shutdown"; }
  void Quit() override { calls << "Quit"; }
  void ShowCertWindow() override { calls << "ShowCertWindow"; }
  void UpdateCert() override { calls << "UpdateCert"; }
  void ChangePin() override { calls << "ChangePin"; }
  void StartUpdateCheck() override { calls << "StartUpdateCheck"; }
  void Reload() override { calls << "Reload"; }
  void ShowMessageClient() override { calls << "ShowMessageClient"; }
  void OpenLogFile() override { calls << "OpenLogFile"; }
  bool IsDevicePresent() override { return devicePresent; }
  void RunProgram(const std::wstring& name) override { calls << "RunProgram:" + QString::fromStdWString(name); }
  void RegisterAutoRun(bool enable) override { calls << (enable ? "RegisterAutoRun" : "RemoveAutoRun"); }

  QStringList calls;
  bool devicePresent = false;

 private:
  MainWindowHost* previous_ = nullptr;
};

// Every box as "<icon>|title|text|buttons|default"; questions take the scripted answers (No when
// none is left), other boxes answer Ok.
class RecordingPrompts : public DialogPrompts {
 public:
  RecordingPrompts() { previous_ = SetPrompts(this); }
  ~RecordingPrompts() override { SetPrompts(previous_); }
  QMessageBox::StandardButton message(QWidget*, QMessageBox::Icon icon, const QString& title, const QString& text,
                                      QMessageBox::StandardButtons buttons,
                                      QMessageBox::StandardButton defaultButton) override {
    boxes << QStringLiteral("%1|%2|%3|%4|%5").arg(int(icon)).arg(title, text).arg(int(buttons)).arg(int(defaultButton));
    if (icon != QMessageBox::Question) return QMessageBox::Ok;
    if (answers.empty()) return QMessageBox::No;
    QMessageBox::StandardButton a = answers.front();
    answers.pop_front();
    return a;
  }
  QString saveFileName(QWidget*, const QString&, const QString&, const QString&) override { return QString(); }

  QStringList boxes;
  std::deque<QMessageBox::StandardButton> answers;

 private:
  DialogPrompts* previous_ = nullptr;
};

// The Qt application, the installed suite, the application context on the installed program
// folder and the recording tray, once per test program.
inline void init() {
  dialog_test::init_gui();
  dialog_test::install_suite();
  static bool done = false;
  if (done) return;
  AppContext::GetInstance()->InitIn(winport::utf8_to_wide(certmgr_fixture::product_dir()));
  SetTrayFactory([](QObject* parent) { return lastTray() = new RecordingTray(parent); });
  done = true;
}

// The machine's settings file, and the file of root's own choices (the menu's switches are each
// user's own): emptied and read again, as on a fresh installation.
inline std::string settings_path() {
  return winport::wide_to_utf8(AppContext::GetInstance()->GetDataDir()) + "config/cert_manager.json";
}
inline std::string own_settings_path() { return certmgr_fixture::own_settings_file(settings_path()); }
inline void fresh_settings() {
  QFile f(QString::fromStdString(settings_path()));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write("{}\n");
  f.close();
  std::remove(own_settings_path().c_str());
  ASSERT_TRUE(AppContext::GetInstance()->GetConfig()->load());
}
inline QString text_of(const std::string& path) {
  QFile f(QString::fromStdString(path));
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}
// Root's own choices as stored.
inline QString settings_text() { return text_of(own_settings_path()); }

}  // namespace main_window_test
