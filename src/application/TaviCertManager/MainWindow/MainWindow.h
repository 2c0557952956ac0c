// The certificate manager's main window: a frameless window of fixed size 1000 x 705 on the
// main-view template, titled "TAVI数字证书客户端" (other programs find it by that title): title
// bar, navigation tool bar, the web container showing the main page, and the status bar. It owns
// the settings menu, the tray icon with its menu, flashing and balloons, the navigation commands,
// F2 and F3, and the quit question. Commands of the application go through MainHost().
#pragma once
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>

#include "MainWindow/QtText.h"
#include "UITemplate/UIMainViewTempl.h"

class MainWinStatusBar;
class QAction;
class QMenu;
class TrayIcon;
class WebContainer;

class MainWindow : public UIMainViewTempl {
  Q_OBJECT
 public:
  explicit MainWindow(Qt::WindowFlags flags = Qt::WindowFlags());
  ~MainWindow() override;

  WebContainer* GetWebContainer() const;
  MainWinStatusBar* GetStatusBar() const;
  QWidget* GetTitleBar() const { return titleBar; }
  QWidget* GetToolBar() const { return toolBar; }

  // A balloon titled "提示" for 1000 ms; the balloon timer removes it after 4000 ms.
  void ShowTrayMessage(const QString& text);
  // The tray icon flashes (every 100 ms) while a key is read, and stops with the app icon.
  void StartTrayFlash();
  void StopTrayFlash();
  // The key's medium number and trust ID in the status bar (empty texts blank it).
  void SetStatusInfo(const QString& mediumId, const QString& trustId);
  // The quit question; true when the user confirms.
  bool ConfirmQuit();

  // The menu of the title bar's menu button, and where it opens (window coordinates).
  QMenu* SettingsMenu() const { return settingsMenu; }
  const QList<QAction*>& SettingsEntries() const { return settingsEntries; }
  QPoint SettingsMenuPoint() const { return QPoint(rect().right() - 130, rect().top() + 25); }
  QMenu* TrayMenu() const { return trayMenu; }
  TrayIcon* Tray() const { return trayIcon; }
  const QTimer& FlashTimer() const { return flashTimer; }
  const QTimer& BalloonTimer() const { return balloonTimer; }
  bool IsBalloonShown() const { return balloonShown; }
  bool IsCertWindowClosed() const { return certWindowClosed; }

 public slots:
  void slotCloseWindow();
  void slotMinimizeWindow();
  void slotMaxmizeWindow();
  void slotRestore();
  void slotMenuWindow();
  void slotNavButtonClick(void* pObject);
  void slotTrayIconTimerEvent();
  void slotTrayMessageShowTimer();
  void slotIconActivated(QSystemTrayIcon::ActivationReason reason);
  void slotShowMainWindow();
  void slotQuitApp();
  void slotRunGetMessageApp();
  void slotRunCertManagerApp();
  void slotHasCertShowApp();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void createSettingsMenu();
  void createTray();
  // Runs a tool of the program folder when a key is present; otherwise says to insert one.
  void runWithKey(const wchar_t* program);

  QAction* openAction = nullptr;
  QAction* quitAction = nullptr;
  TrayIcon* trayIcon = nullptr;
  QMenu* trayMenu = nullptr;
  QStringList flashIcons;
  QMenu* settingsMenu = nullptr;
  QList<QAction*> settingsEntries;
  QTimer flashTimer;
  QTimer balloonTimer;
  bool balloonShown = false;
  bool certWindowClosed = false;
};
