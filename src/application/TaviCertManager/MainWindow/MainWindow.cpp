/*
 * Builds the fixed-size main window from its four parts, its settings menu and its tray, and turns
 * their signals into work. Application commands go through a process-wide host pointer installed
 * with SetMainWindowHost. Each command is skipped when no host is set, and quitting then just ends
 * the event loop. The settings menu is built from a table whose order the slots rely on by index,
 * and each check writes its setting to the config. Both quit paths ask ConfirmQuit first and then
 * call the host's Shutdown.
 */
#include "MainWindow/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPixmap>

#include "AppContext.h"
#include "AppSettings.h"
#include "Dialog/AboutDlg.h"
#include "Dialog/DialogPrompts.h"
#include "MainWindow/MainWinBars.h"
#include "MainWindow/MainWindowHost.h"
#include "MainWindow/TrayIcon.h"
#include "MainWindow/WebContainer.h"
#include "Widget/QImageButton.h"
#include "velora/xsysservice.h"
#include "winport/window.h"

namespace {

// Read through MainHost on every command, so swapping the host takes effect at once.
MainWindowHost* g_host = nullptr;

constexpr const char* kAppIcon = ":/res/app_icon";
// Each tick of this period shows the next flash frame.
constexpr int kFlashPeriodMs = 100;
constexpr int kBalloonMs = 1000;
constexpr int kBalloonRemoveMs = 4000;

// Fetched anew from the application context on each call.
std::shared_ptr<xconfig> Config() { return AppContext::GetInstance()->GetConfig(); }

// The settings menu's checkable entries, in menu order.
struct SettingsEntry {
  const char* text;
  const BoolSetting* setting;
  const char* slot;
};
// Index i here is index i of settingsEntries, and the slots read their actions with at(0), at(1)
// and at(2), so reordering this table means changing both.
const SettingsEntry kSettingsEntries[] = {
    {"自动启动本程序", &AppSettings::kAutoRunCertManagerMenu, SLOT(slotRunCertManagerApp())},
    {"自动启动消息推送", &AppSettings::kAutoRunMessage, SLOT(slotRunGetMessageApp())},
    {"插上证书显示主界面", &AppSettings::kHasCertShow, SLOT(slotHasCertShowApp())},
};

}  // namespace

MainWindowHost* MainHost() { return g_host; }

MainWindowHost* SetMainWindowHost(MainWindowHost* host) {
  MainWindowHost* old = g_host;
  g_host = host;
  return old;
}

MainWindow::MainWindow(Qt::WindowFlags flags) : UIMainViewTempl(flags) {
  titleBar = new MainWinTitleBar(this);
  toolBar = new MainToolBar(this);
  body = new WebContainer(this);
  statusBar = new MainWinStatusBar(this);
  resizable = false;
  // The four parts must exist before setupLayout places them.
  setupLayout();
  connectTitleBar();
  setMinimumSize(1000, 705);
  setMaximumSize(1000, 705);
  setWindowTitle(QString::fromWCharArray(L"TAVI数字证书客户端"));
  setWindowIcon(QIcon(kAppIcon));

  createSettingsMenu();
  createTray();
  // Connected only after createTray has set trayIcon; both timers stay stopped until
  // StartTrayFlash or ShowTrayMessage starts them.
  connect(trayIcon, SIGNAL(activated(QSystemTrayIcon::ActivationReason)), this,
          SLOT(slotIconActivated(QSystemTrayIcon::ActivationReason)));
  connect(&flashTimer, SIGNAL(timeout()), this, SLOT(slotTrayIconTimerEvent()));
  connect(&balloonTimer, SIGNAL(timeout()), this, SLOT(slotTrayMessageShowTimer()));
  trayIcon->show();
  // Empty values blank both status labels and already turn them blue.
  GetStatusBar()->SetMediumId(std::string());
  GetStatusBar()->SetTrustId(std::string());
}

// The actions and the tray menu were made with the window as parent; deleting a QObject first
// removes it from its parent's child list, so the later child teardown skips it.
MainWindow::~MainWindow() {
  delete openAction;
  delete quitAction;
  delete trayIcon;
  delete trayMenu;
}

void MainWindow::createSettingsMenu() {
  settingsMenu = new QMenu(this);
  // Each action starts checked as its setting is stored, and its triggered signal calls its own
  // slot.
  for (const SettingsEntry& e : kSettingsEntries) {
    auto* action = new QAction(tr(e.text), this);
    action->setCheckable(true);
    action->setChecked(AppSettings::Get(Config(), *e.setting));
    connect(action, SIGNAL(triggered()), this, e.slot);
    settingsMenu->addAction(action);
    settingsEntries.append(action);
  }
  settingsMenu->addSeparator();
  // Quit lands at index 3 of settingsEntries, after the three settings.
  auto* quit = new QAction(tr("退出程序"), this);
  connect(quit, SIGNAL(triggered()), this, SLOT(slotQuitApp()));
  settingsMenu->addAction(quit);
  settingsEntries.append(quit);
}

void MainWindow::createTray() {
  openAction = new QAction(tr("打开数字证书客户端"), this);
  connect(openAction, SIGNAL(triggered()), this, SLOT(slotShowMainWindow()));
  quitAction = new QAction(tr("退出程序"), this);
  connect(quitAction, SIGNAL(triggered()), this, SLOT(slotQuitApp()));
  trayMenu = new QMenu(this);
  trayMenu->addAction(openAction);
  trayMenu->addSeparator();
  trayMenu->addAction(quitAction);
  // Returns the installed tray factory's icon when one is set, else the Qt tray.
  trayIcon = CreateTrayIcon(this);
  trayIcon->setToolTip(tr("数字证书客户端"));
  // Two frames; slotTrayIconTimerEvent cycles through them.
  flashIcons << QStringLiteral(":/res/key1") << QStringLiteral(":/res/key2");
  trayIcon->setIcon(kAppIcon);
  trayIcon->setContextMenu(trayMenu);
}

WebContainer* MainWindow::GetWebContainer() const { return static_cast<WebContainer*>(body); }

MainWinStatusBar* MainWindow::GetStatusBar() const { return static_cast<MainWinStatusBar*>(statusBar); }

void MainWindow::ShowTrayMessage(const QString& text) {
  trayIcon->showMessage(tr("提示"), text, QSystemTrayIcon::Information, kBalloonMs);
  balloonShown = true;
  // balloonShown tells the timer there is a balloon to remove; a new message restarts the timer,
  // pushing removal back a full 4000 ms.
  balloonTimer.start(kBalloonRemoveMs);
}

void MainWindow::StartTrayFlash() { flashTimer.start(kFlashPeriodMs); }

void MainWindow::StopTrayFlash() {
  flashTimer.stop();
  // Restores the normal icon, whichever flash frame was showing last.
  trayIcon->setIcon(kAppIcon);
}

void MainWindow::SetStatusInfo(const QString& mediumId, const QString& trustId) {
  // Each value is converted to the local multibyte code page, which setValue decodes again as GBK.
  GetStatusBar()->SetMediumId(QStringToLocalMultiByte(mediumId));
  GetStatusBar()->SetTrustId(QStringToLocalMultiByte(trustId));
}

bool MainWindow::ConfirmQuit() {
  // Only Ok counts as a yes; No is passed as the default button.
  return Prompts()->message(this, QMessageBox::Question, tr("确认"),
                            tr("退出程序后，您KEY内的证书将不能自动注册！\r\n\r\n确定退出吗？"),
                            QMessageBox::Ok | QMessageBox::No, QMessageBox::No) == QMessageBox::Ok;
}

void MainWindow::slotCloseWindow() { close(); }

void MainWindow::slotMinimizeWindow() {
  certWindowClosed = false;
  // A top-level window with class "QWidget" and exactly this title is taken as the certificate
  // window. WM_CLOSE is posted, so it closes asynchronously, and the flag lets slotShowMainWindow
  // reopen it.
  if (HWND certWindow = FindWindowW(L"QWidget", L"数字证书")) {
    certWindowClosed = true;
    PostMessageW(certWindow, WM_CLOSE, 0, 0);
  }
  // Minimising and then hiding takes the window off the task bar; the tray's open entry brings it
  // back through slotShowMainWindow.
  showMinimized();
  hide();
}

void MainWindow::slotMaxmizeWindow() { showMaximized(); }

void MainWindow::slotRestore() { showNormal(); }

// exec blocks until the menu closes; with rect().right() = 999 the menu opens at window point
// (869, 25), mapped to the screen.
void MainWindow::slotMenuWindow() { settingsMenu->exec(mapToGlobal(SettingsMenuPoint())); }

void MainWindow::runWithKey(const wchar_t* program) {
  MainWindowHost* host = MainHost();
  // Without a host the prompt shows as if no key were present.
  if (host && host->IsDevicePresent())
    host->RunProgram(program);
  else
    InfoBox(this, tr("请插KEY"));
}

void MainWindow::slotNavButtonClick(void* pObject) {
  auto* button = static_cast<QImageButton*>(pObject);
  if (!button) return;
  MainWindowHost* host = MainHost();
  // The button's user data holds its navigation id. Ids 5 and 9 both open the about dialog, with 0
  // or 1 as its second argument. Unknown ids do nothing, and host commands are skipped when there
  // is no host.
  switch (button->userData().toInt()) {
    case 1:
      if (host) host->UpdateCert();
      break;
    case 3:
      if (host) host->ChangePin();
      break;
    case 4:
      if (host) host->StartUpdateCheck();
      break;
    case 5:
    case 9: {
      AboutDlg about(this, button->userData().toInt() == 5 ? 0 : 1);
      about.exec();
      break;
    }
    case 7:
      if (host) host->Reload();
      break;
    case 11:
      if (host) host->ShowMessageClient();
      break;
    case 12:
      runWithKey(L"tavi_testkey.exe");
      break;
    case 14:
      runWithKey(L"Mender.exe");
      break;
    default:
      break;
  }
}

void MainWindow::slotTrayIconTimerEvent() {
  // One animation per process: the counter and the number of icons outlive a stop.
  static int tick = 1;
  static const int count = flashIcons.size();
  // tick starts at 1, so the first tick shows key2, then key1, and so on; a count of 0 leaves the
  // icon unchanged.
  if (count > 0) trayIcon->setIcon(flashIcons.at(tick % count));
  ++tick;
}

void MainWindow::slotTrayMessageShowTimer() {
  // Stopped first, so this slot runs once per ShowTrayMessage.
  balloonTimer.stop();
  if (!balloonShown) return;
  // Hiding and showing the icon again removes its balloon.
  trayIcon->hide();
  trayIcon->show();
  balloonShown = false;
}

void MainWindow::slotIconActivated(QSystemTrayIcon::ActivationReason reason) {
  // Single and double clicks both go through the open action, the same path as the tray menu's
  // first entry.
  if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) openAction->trigger();
}

void MainWindow::slotShowMainWindow() {
  // showNormal undoes slotMinimizeWindow's hide. The certificate window is reopened only when
  // slotMinimizeWindow closed it, and the flag is cleared first so this happens once.
  showNormal();
  activateWindow();
  if (certWindowClosed) {
    certWindowClosed = false;
    if (MainWindowHost* host = MainHost()) host->ShowCertWindow();
  }
}

void MainWindow::slotQuitApp() {
  if (!ConfirmQuit()) return;
  MainWindowHost* host = MainHost();
  if (!host) {
    QCoreApplication::quit();
    return;
  }
  // Shutdown must come before Quit, which ends the event loop.
  host->Shutdown();
  host->Quit();
}

void MainWindow::slotRunCertManagerApp() {
  // Reads the action's state after the toggle and saves it before touching the start-up
  // registration.
  const bool checked = settingsEntries.at(0)->isChecked();
  AppSettings::Set(Config(), AppSettings::kAutoRunCertManagerMenu, checked);
  MainWindowHost* host = MainHost();
  if (!host) return;
  // Unchecking takes the value away; checking writes it only while the client service answers.
  int state = 0;
  if (!checked)
    host->RegisterAutoRun(false);
  else if (xservice_query_status("TaviClientService", &state) == 0)
    host->RegisterAutoRun(true);
}

void MainWindow::slotRunGetMessageApp() {
  // Only saves the setting; nothing is started or stopped here.
  AppSettings::Set(Config(), AppSettings::kAutoRunMessage, settingsEntries.at(1)->isChecked());
}

void MainWindow::slotHasCertShowApp() {
  AppSettings::Set(Config(), AppSettings::kHasCertShow, settingsEntries.at(2)->isChecked());
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  MainWindowHost* host = MainHost();
  // F2 and F3 are consumed even without a host; every other key goes to QWidget's handler.
  if (event->key() == Qt::Key_F2) {
    if (host) host->OpenLogFile();
  } else if (event->key() == Qt::Key_F3) {
    if (host) host->ShowMessageClient();
  } else {
    QWidget::keyPressEvent(event);
  }
}

void MainWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The banner pixmap is loaded from resources on each paint and drawn at the top-left corner.
  p.drawPixmap(0, 0, QPixmap(QStringLiteral(":/res/banner")));
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Ignoring the close leaves the window open when the user declines.
  if (!ConfirmQuit()) {
    event->ignore();
    return;
  }
  if (MainWindowHost* host = MainHost()) host->Shutdown();
  event->accept();
  // Unlike slotQuitApp, this does not call Quit; the event loop ends because Qt is told to quit
  // when the last window closes.
  QApplication::setQuitOnLastWindowClosed(true);
}
