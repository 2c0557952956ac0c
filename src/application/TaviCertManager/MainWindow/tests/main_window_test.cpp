// The main window offscreen: geometry and bars, the settings menu and its write-back, F2 and F3,
// the quit question, the status bar's copy, the navigation commands, the tray seam and a picture
// of the window with a simulated key's certificates.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <QWebFrame>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "Dialog/AboutDlg.h"
#include "MainWindow/MainWinBars.h"
#include "MainWindow/MainWindow.h"
#include "MainWindow/WebContainer.h"
#include "Widget/ActivityLabel.h"
#include "Widget/QImageButton.h"
#include "main_window_support.h"
#include "shell_fixture.h"
#include "velora/xsysservice.h"
#include "winport/service.h"
#include "winport/testing.h"

using main_window_test::lastTray;

namespace {

// Each test builds a fresh MainWindow on emptied settings, with the recording host and prompts
// installed. The members are declared so that host and prompts exist before the window and outlive
// it, because members are destroyed in reverse order.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The one-time part of init runs once per program; the factory it installs makes the window's
    // tray a RecordingTray.
    main_window_test::init();
    main_window_test::fresh_settings();
    QApplication::setQuitOnLastWindowClosed(false);  // as the application sets it
    win = std::make_unique<MainWindow>();
    // lastTray holds the tray that the factory made while this window was being built.
    tray = lastTray();
    win->show();
    // Showing a window takes effect through events, so the test waits for visibility instead of
    // assuming it.
    ASSERT_TRUE(qt_test::pump_until([&] { return win->isVisible(); }));
  }
  void TearDown() override {
    // The window goes first, while the recording host and prompts are still the current ones.
    win.reset();
    // The quit test's accepted close turns this on, so it is set back to off before the next test.
    QApplication::setQuitOnLastWindowClosed(false);
  }

  // Finds a tool-bar button by the id stored in its userData. A missing id fails the test and
  // returns null to the caller.
  QImageButton* navButton(int id) {
    for (QWidget* w : static_cast<ToolBarTempl*>(win->GetToolBar())->buttons()) {
      auto* b = static_cast<QImageButton*>(w);
      if (b->userData().toInt() == id) return b;
    }
    ADD_FAILURE() << "no button " << id;
    return nullptr;
  }

  // Constructed before win, these register themselves as the current host and prompts for the
  // window's whole life.
  main_window_test::RecordingHost host;
  main_window_test::RecordingPrompts prompts;
  std::unique_ptr<MainWindow> win;
  // Not owned here: the tray is a child of the window and goes with it.
  main_window_test::RecordingTray* tray = nullptr;
};

// The expected record of the quit question in RecordingPrompts' form: question icon, title, text,
// buttons Ok|No and default No.
const QString kQuitQuestion = QStringLiteral("%1|确认|退出程序后，您KEY内的证书将不能自动注册！\r\n\r\n确定退出吗？|%2|%3")
                                  .arg(int(QMessageBox::Question))
                                  .arg(int(QMessageBox::Ok | QMessageBox::No))
                                  .arg(int(QMessageBox::No));

// An information box whose buttons and default are both Ok, so %3 is filled twice.
QString infoBox(const QString& text) {
  return QStringLiteral("%1|提示|%2|%3|%3").arg(int(QMessageBox::Information)).arg(text).arg(int(QMessageBox::Ok));
}

TEST_F(MainWindowTest, GeometryAndBarsFollowTheirTables) {
  // The window is fixed at 1000x705: its minimum and maximum equal its size.
  EXPECT_EQ(win->size(), QSize(1000, 705));
  EXPECT_EQ(win->minimumSize(), QSize(1000, 705));
  EXPECT_EQ(win->maximumSize(), QSize(1000, 705));
  EXPECT_EQ(win->windowTitle(), QStringLiteral("TAVI数字证书客户端"));
  EXPECT_TRUE(win->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_FALSE(win->isResizable());
  // An empty mask means the window is not clipped to a shape.
  EXPECT_TRUE(win->mask().isEmpty());

  struct Row {
    QWidget* widget;
    QRect geometry;
  } rows[] = {
      {win->GetTitleBar(), QRect(0, 0, 1000, 53)},
      {win->GetToolBar(), QRect(0, 53, 1000, 116)},
      {win->GetWebContainer(), QRect(0, 169, 1000, 511)},
      {win->GetStatusBar(), QRect(0, 680, 1000, 25)},
  };
  // The four bars stack with no gaps: 53 + 116 + 511 + 25 = 705, the window's height.
  for (const Row& r : rows) EXPECT_EQ(r.widget->geometry(), r.geometry) << r.widget->metaObject()->className();

  auto* title = static_cast<TitleBarTempl*>(win->GetTitleBar());
  EXPECT_NE(title->button(TitleBarTempl::MenuButton), nullptr);
  EXPECT_NE(title->button(TitleBarTempl::MinButton), nullptr);
  // The title bar has only the menu and minimise buttons, with no maximise or close button.
  EXPECT_EQ(title->button(TitleBarTempl::MaxButton), nullptr);
  EXPECT_EQ(title->button(TitleBarTempl::CloseButton), nullptr);

  // Tool-bar buttons from the left in their order, on the bar's own colour.
  QList<int> ids;
  int lastX = -1;
  for (QWidget* w : static_cast<ToolBarTempl*>(win->GetToolBar())->buttons()) {
    // Strictly increasing x checks the left-to-right order, not just the set of ids.
    EXPECT_GT(w->x(), lastX);
    lastX = w->x();
    ids << static_cast<QImageButton*>(w)->userData().toInt();
  }
  // These are the command ids that NavigationButtonsRunTheirCommands presses.
  EXPECT_EQ(ids, (QList<int>{1, 3, 4, 11, 12, 14, 7, 5, 9}));
  // The last button starts more than 100 pixels before the right edge.
  EXPECT_LT(lastX + 100, 1000);
  EXPECT_EQ(win->GetToolBar()->palette().color(QPalette::Window), QColor(55, 53, 58));
  EXPECT_TRUE(win->GetToolBar()->autoFillBackground());

  MainWinStatusBar* status = win->GetStatusBar();
  EXPECT_EQ(status->palette().color(QPalette::Window), QColor(236, 236, 234));
  EXPECT_EQ(status->lbMediumIDTitle->text(), QStringLiteral("介质编号："));
  EXPECT_EQ(status->lbTrusIDTitle->text(), QStringLiteral("信任服务号："));
  EXPECT_EQ(status->lbProductVersionTitle->text(), QStringLiteral("版本："));
  EXPECT_EQ(status->lbProductVersion->styleSheet(), QStringLiteral("QLabel {color:red;}"));
  EXPECT_EQ(status->lbMediumID->text(), QString());
  EXPECT_EQ(status->lbMediumID->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(MainWindowTest, StatusBarPlacesItsWidgetsByWidth) {
  MainWinStatusBar* status = win->GetStatusBar();
  struct Row {
    int width;
    QWidget* widget;
    QRect geometry;
  } rows[] = {
      {1000, status->lbMediumIDTitle, QRect(10, 0, 60, 25)},
      {1000, status->lbMediumID, QRect(75, 0, 180, 25)},
      {1000, status->lbTrusIDTitle, QRect(275, 0, 72, 25)},
      {1000, status->lbTrusID, QRect(352, 0, 200, 25)},
      {1000, status->btnQQService, QRect(752, 1, 92, 22)},
      {1000, status->lbProductVersionTitle, QRect(890, 0, 35, 25)},
      {1000, status->lbProductVersion, QRect(930, 0, 90, 25)},
      {1200, status->lbMediumID, QRect(75, 0, 180, 25)},
      {1200, status->btnQQService, QRect(752, 1, 92, 22)},
      {1200, status->lbProductVersionTitle, QRect(1090, 0, 35, 25)},
      {1200, status->lbProductVersion, QRect(1130, 0, 90, 25)},
  };
  // A second status bar without a parent is resized to check the layout at another width; its
  // widgets are matched by object name.
  MainWinStatusBar alone(nullptr);
  for (const Row& r : rows) {
    // Rows at width 1000 are read from the window's own bar and the others from the resized copy.
    // From 1000 to 1200 the version title and value move right by 200 (890 to 1090, 930 to 1130),
    // while the left labels and the service button stay where they are.
    if (r.width != 1000) {
      alone.resize(r.width, 25);
      alone.show();
      // A resize takes effect through events, so the test waits for the new width.
      ASSERT_TRUE(qt_test::pump_until([&] { return alone.width() == r.width; }));
      QWidget* same = alone.findChild<QWidget*>(r.widget->objectName());
      ASSERT_NE(same, nullptr);
      EXPECT_EQ(same->geometry(), r.geometry) << r.width << " " << qPrintable(r.widget->objectName());
    } else {
      EXPECT_EQ(r.widget->geometry(), r.geometry) << qPrintable(r.widget->objectName());
    }
  }
}

TEST_F(MainWindowTest, StatusBarCopiesAValueToTheClipboard) {
  MainWinStatusBar* status = win->GetStatusBar();
  QApplication::clipboard()->setText(QStringLiteral("before"));
  win->SetStatusInfo(QString(), QString());
  // With empty values a click copies nothing and shows no box, so the clipboard keeps "before".
  for (ActivityLabel* label : {status->lbMediumID, status->lbTrusID}) {
    QTest::mouseClick(label, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));
  }
  EXPECT_TRUE(prompts.boxes.isEmpty());

  win->SetStatusInfo(QStringLiteral("TD0123456"), QStringLiteral("信任T77"));
  EXPECT_EQ(status->lbMediumID->text(), QStringLiteral("TD0123456"));
  EXPECT_EQ(status->lbTrusID->text(), QStringLiteral("信任T77"));
  // Set values are shown in blue.
  for (QLabel* l : {static_cast<QLabel*>(status->lbMediumID), static_cast<QLabel*>(status->lbTrusID)})
    EXPECT_EQ(l->styleSheet(), QStringLiteral("QLabel {color:blue;}"));
  struct Case {
    ActivityLabel* label;
    QString text;
  } cases[] = {{status->lbMediumID, QStringLiteral("TD0123456")}, {status->lbTrusID, QStringLiteral("信任T77")}};
  // Each click copies exactly the label's text and confirms it with a single information box.
  for (const Case& c : cases) {
    prompts.boxes.clear();
    QTest::mouseClick(c.label, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), c.text);
    EXPECT_EQ(prompts.boxes, QStringList{infoBox("内容：" + c.text + " 成功复制到贴粘板！")});
  }
}

TEST_F(MainWindowTest, CustomerServiceButtonOpensItsPage) {
  // A shell script registered as the Opener program records every argument it gets, so the test
  // can read which address the button asked to open.
  const std::string out = winport_test::test_root() + "/opened.txt";
  const std::string script = winport_test::test_root() + "/opener.sh";
  std::remove(out.c_str());
  // The script appends its first argument and a newline to the output file.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << out << "'\n";
  // owner_all makes the script executable for the launcher.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  shell_fixture::set_program(L"Opener", script);
  QTest::mouseClick(win->GetStatusBar()->btnQQService, Qt::LeftButton);
  // The opening happens outside the click, so the test waits until the file has content.
  ASSERT_TRUE(qt_test::pump_until([&] { return !winport_test::read_file(out).empty(); }));
  EXPECT_EQ(winport_test::read_file(out), "http://shop.ca.example.cn/static/qq/openqq.html\n");
}

TEST_F(MainWindowTest, SettingsMenuStartsFromDefaultsAndStoresTheChoices) {
  // The window was built on an empty settings file: the entries show their defaults, which are no
  // one's choice, so neither the machine's file nor root's own holds them.
  for (const std::string& file : {main_window_test::settings_path(), main_window_test::own_settings_path()}) {
    const QString fresh = main_window_test::text_of(file);
    for (const char* key : {"auto_run_certmanager", "auto_run_message", "has_cert_show"})
      EXPECT_FALSE(fresh.contains(QLatin1String(key))) << key << "\n" << qPrintable(fresh);
  }

  // There are three switches and one quit entry; the defaults are auto-run and message push on,
  // show-on-insert off.
  const QList<QAction*>& entries = win->SettingsEntries();
  ASSERT_EQ(entries.size(), 4);
  struct Row {
    QString text;
    bool checkable;
    bool checked;
  } rows[] = {{"自动启动本程序", true, true}, {"自动启动消息推送", true, true}, {"插上证书显示主界面", true, false},
              {"退出程序", false, false}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i]->text(), rows[i].text);
    EXPECT_EQ(entries[i]->isCheckable(), rows[i].checkable);
    EXPECT_EQ(entries[i]->isChecked(), rows[i].checked);
  }
  QList<QAction*> inMenu = win->SettingsMenu()->actions();
  // The menu also holds a separator before the quit entry, so it has five actions for four
  // entries.
  ASSERT_EQ(inMenu.size(), 5);
  EXPECT_TRUE(inMenu[3]->isSeparator());
  EXPECT_EQ(inMenu[4], entries[3]);

  struct Toggle {
    int entry;
    const char* stored;
  } toggles[] = {{2, "\"has_cert_show\" : true"}, {1, "\"auto_run_message\" : false"},
                 {2, "\"has_cert_show\" : false"}, {1, "\"auto_run_message\" : true"}};
  // Each choice is root's own: it goes to root's own file, never to the machine's that every user reads.
  for (const Toggle& t : toggles) {
    // Each trigger flips its entry: entry 2 is turned on then off, entry 1 off then on, and each
    // change is stored at once.
    entries[t.entry]->trigger();
    EXPECT_TRUE(main_window_test::settings_text().contains(QLatin1String(t.stored))) << t.stored;
  }
  // The machine's file stays exactly as fresh_settings wrote it.
  EXPECT_EQ(main_window_test::text_of(main_window_test::settings_path()), "{}\n");
  // None of these switches reaches the host.
  EXPECT_TRUE(host.calls.isEmpty());

  // The menu opens at (right edge - 130, 25) of the window, moved left only where the screen ends.
  QPoint at;
  int menuWidth = 0;
  // The menu's exec blocks, so a zero-delay timer runs inside its event loop to read the popup's
  // position and width and then close it.
  QTimer::singleShot(0, [&] {
    if (QWidget* popup = QApplication::activePopupWidget()) {
      at = popup->pos();
      menuWidth = popup->width();
      popup->close();
    }
  });
  // A backstop: if the first timer missed the popup, this one closes it after ten seconds so the
  // test cannot hang.
  QTimer::singleShot(10000, [] {
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  });
  QMetaObject::invokeMethod(win.get(), "slotMenuWindow");
  // The window's right edge is x 999, and 999 - 130 = 869.
  EXPECT_EQ(win->SettingsMenuPoint(), QPoint(869, 25));
  const QPoint asked = win->mapToGlobal(QPoint(869, 25));
  const int screenRight = QApplication::primaryScreen()->availableGeometry().right();
  // Example: an asked x of 1869 on a screen ending at 1919 with a 100-pixel menu gives min(1869,
  // 1919 - 100 + 1) = 1820.
  EXPECT_EQ(at, QPoint(std::min(asked.x(), screenRight - menuWidth + 1), asked.y()));
}

TEST_F(MainWindowTest, AutoRunEntryRegistersWhileTheServiceAnswersAndUncheckingRemoves) {
  QAction* autoRun = win->SettingsEntries()[0];
  int state = 0;
  // A non-zero result means the status query failed, because no service by that name exists yet.
  ASSERT_NE(xservice_query_status("TaviClientService", &state), 0);
  autoRun->trigger();  // unchecked: the value goes
  EXPECT_TRUE(main_window_test::settings_text().contains("\"auto_run_certmanager\" : false"));
  autoRun->trigger();  // checked, but no service to ask
  EXPECT_TRUE(main_window_test::settings_text().contains("\"auto_run_certmanager\" : true"));
  // Without the service, unchecking still removes auto-run, but checking only stores the choice,
  // so RemoveAutoRun is the only call recorded.
  EXPECT_EQ(host.calls, QStringList{"RemoveAutoRun"});
  host.calls.clear();

  const std::wstring command = winport::utf8_to_wide(winport_test::test_service_command("TaviClientService", "simple"));
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(m);
  // A real service entry running a test command makes the status query succeed from here on.
  SC_HANDLE svc = CreateServiceW(m, L"TaviClientService", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
  ASSERT_TRUE(svc);
  ASSERT_EQ(xservice_query_status("TaviClientService", &state), 0);
  autoRun->trigger();  // unchecked
  autoRun->trigger();  // checked
  // With the service present, checking the entry registers auto-run.
  EXPECT_EQ(host.calls, (QStringList{"RemoveAutoRun", "RegisterAutoRun"}));
  // The service is removed so later tests find none.
  EXPECT_TRUE(DeleteService(svc));
  CloseServiceHandle(svc);
  CloseServiceHandle(m);
}

TEST_F(MainWindowTest, QuitAsksFirstFromMenuTrayAndClose) {
  struct Case {
    const char* how;
    QMessageBox::StandardButton answer;
    bool shutsDown;
  } cases[] = {{"menu", QMessageBox::No, false}, {"tray", QMessageBox::No, false}, {"close", QMessageBox::No, false},
               {"menu", QMessageBox::Ok, true},  {"tray", QMessageBox::Ok, true},  {"close", QMessageBox::Ok, true}};
  // Each way of quitting asks the same question: No cancels everything and Ok shuts down.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.how) + (c.shutsDown ? " ok" : " no"));
    host.calls.clear();
    prompts.boxes.clear();
    // One scripted answer per case; RecordingPrompts answers No once the queue is empty.
    prompts.answers = {c.answer};
    // The window is shown again because the previous case may have closed it.
    win->show();
    const std::string how = c.how;
    if (how == "menu")
      win->SettingsEntries()[3]->trigger();
    else if (how == "tray")
      tray->menu->actions().last()->trigger();
    else
      win->close();
    EXPECT_EQ(prompts.boxes, QStringList{kQuitQuestion});
    QStringList calls;
    // Ok from the menu or the tray shuts down and then quits; Ok on close only shuts down.
    if (c.shutsDown) calls << "Shutdown" << (how == "close" ? QStringList() : QStringList{"Quit"});
    EXPECT_EQ(host.calls, calls);
    if (how == "close") {
      // An accepted close lets the window close and turns quitOnLastWindowClosed on; a refused
      // close keeps the window open and leaves the setting off.
      EXPECT_EQ(win->isVisible(), !c.shutsDown);
      EXPECT_EQ(QApplication::quitOnLastWindowClosed(), c.shutsDown);
    } else {
      // A menu or tray quit leaves the window as it was; here Quit is only recorded by the host.
      EXPECT_TRUE(win->isVisible());
    }
  }
}

TEST_F(MainWindowTest, FunctionKeysReachTheApplication) {
  struct Case {
    Qt::Key key;
    QStringList calls;
  } cases[] = {{Qt::Key_F2, {"OpenLogFile"}}, {Qt::Key_F3, {"ShowMessageClient"}}, {Qt::Key_F4, {}}, {Qt::Key_A, {}}};
  // F2 opens the log file and F3 the message client; F4 and other keys reach no host call.
  for (const Case& c : cases) {
    host.calls.clear();
    QTest::keyClick(win.get(), c.key);
    EXPECT_EQ(host.calls, c.calls) << c.key;
  }
}

TEST_F(MainWindowTest, NavigationButtonsRunTheirCommands) {
  struct Case {
    int id;
    bool keyPresent;
    QStringList calls;
    QStringList boxes;
  } cases[] = {
      {1, false, {"UpdateCert"}, {}},
      {3, false, {"ChangePin"}, {}},
      {4, false, {"StartUpdateCheck"}, {}},
      {7, false, {"Reload"}, {}},
      {11, false, {"ShowMessageClient"}, {}},
      {12, false, {}, {infoBox("请插KEY")}},
      {14, false, {}, {infoBox("请插KEY")}},
      {12, true, {"RunProgram:tavi_testkey.exe"}, {}},
      {14, true, {"RunProgram:Mender.exe"}, {}},
  };
  // Commands 12 and 14 need a key: without one they show an information box and run nothing, and
  // with one they run their program.
  for (const Case& c : cases) {
    host.calls.clear();
    prompts.boxes.clear();
    // devicePresent is the answer IsDevicePresent gives the window.
    host.devicePresent = c.keyPresent;
    QTest::mousePress(navButton(c.id), Qt::LeftButton);
    QTest::mouseRelease(navButton(c.id), Qt::LeftButton);
    EXPECT_EQ(host.calls, c.calls) << c.id;
    EXPECT_EQ(prompts.boxes, c.boxes) << c.id;
  }

  // 5 and 9: the About dialog, modal, in its about and support modes.
  for (int id : {5, 9}) {
    bool support = false;
    QString cls;
    // Runs inside the dialog's modal loop: it records the dialog's class and whether the code
    // group box is visible, then closes the dialog.
    QTimer::singleShot(0, [&] {
      if (auto* dlg = qobject_cast<AboutDlg*>(QApplication::activeModalWidget())) {
        cls = dlg->metaObject()->className();
        support = dlg->aboutWidget()->groupBoxCode->isVisibleTo(dlg);
        dlg->done(0);
      }
    });
    // A backstop against a dialog that the first timer missed.
    QTimer::singleShot(10000, [] {
      if (auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dlg->done(99);
    });
    // A press alone opens the dialog, and this call returns only after the modal dialog has ended.
    QTest::mousePress(navButton(id), Qt::LeftButton);
    EXPECT_EQ(cls, QStringLiteral("AboutDlg")) << id;
    // Only id 9, the support mode, shows the code group box.
    EXPECT_EQ(support, id == 9);
  }
}

TEST_F(MainWindowTest, TrayIconMenuFlashingAndBalloons) {
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->parent(), win.get());
  // The window sets up the tray in this order while it is being built: tool tip, icon, menu, then
  // show.
  EXPECT_EQ(tray->calls, (QStringList{"tip:数字证书客户端", "icon::/res/app_icon", "menu", "show"}));
  ASSERT_EQ(tray->menu, win->TrayMenu());
  QList<QAction*> menu = tray->menu->actions();
  // The tray menu holds the open entry, a separator and the quit entry.
  ASSERT_EQ(menu.size(), 3);
  EXPECT_EQ(menu[0]->text(), QStringLiteral("打开数字证书客户端"));
  EXPECT_TRUE(menu[1]->isSeparator());
  EXPECT_EQ(menu[2]->text(), QStringLiteral("退出程序"));

  // Flashing: key2 first, then alternating; the stop puts the app icon back.
  win->StartTrayFlash();
  EXPECT_TRUE(win->FlashTimer().isActive());
  // Each flash frame lasts 100 ms.
  EXPECT_EQ(win->FlashTimer().interval(), 100);
  // The calls are cleared after the start, so the first frame recorded is key2.
  tray->calls.clear();
  ASSERT_TRUE(qt_test::pump_until([&] { return tray->calls.size() >= 3; }));
  EXPECT_EQ(tray->calls.mid(0, 3), (QStringList{"icon::/res/key2", "icon::/res/key1", "icon::/res/key2"}));
  win->StopTrayFlash();
  EXPECT_FALSE(win->FlashTimer().isActive());
  // Stopping puts the app icon back, as read from the last setIcon.
  EXPECT_EQ(tray->icon, QStringLiteral(":/res/app_icon"));

  // Balloons: a second one restarts the 4000 ms timer; its end removes the balloon once.
  tray->calls.clear();
  win->ShowTrayMessage(QStringLiteral("证书即将过期"));
  EXPECT_TRUE(win->IsBalloonShown());
  win->ShowTrayMessage(QStringLiteral("第二条"));
  EXPECT_TRUE(win->BalloonTimer().isActive());
  // Each balloon asks the tray for 1000 ms, while the window's own timer runs for 4000 ms before
  // it removes the balloon.
  EXPECT_EQ(win->BalloonTimer().interval(), 4000);
  EXPECT_GT(win->BalloonTimer().remainingTime(), 3000);
  const QString info = QString::number(int(QSystemTrayIcon::Information));
  EXPECT_EQ(tray->calls, (QStringList{"msg:提示|证书即将过期|" + info + "|1000", "msg:提示|第二条|" + info + "|1000"}));
  tray->calls.clear();
  // Calling the timer slot by hand: hiding and showing the tray removes the balloon.
  QMetaObject::invokeMethod(win.get(), "slotTrayMessageShowTimer");
  EXPECT_EQ(tray->calls, (QStringList{"hide", "show"}));
  EXPECT_FALSE(win->IsBalloonShown());
  EXPECT_FALSE(win->BalloonTimer().isActive());
  // A second call finds no balloon and records nothing new, so the calls stay "hide", "show".
  QMetaObject::invokeMethod(win.get(), "slotTrayMessageShowTimer");
  EXPECT_EQ(tray->calls, (QStringList{"hide", "show"}));

  // Activation: a click or a double click shows the window; the context request does not.
  struct Case {
    QSystemTrayIcon::ActivationReason reason;
    bool shows;
  } cases[] = {{QSystemTrayIcon::Context, false}, {QSystemTrayIcon::MiddleClick, false},
               {QSystemTrayIcon::Trigger, true}, {QSystemTrayIcon::DoubleClick, true}};
  // Context and middle click leave the hidden window hidden; Trigger and DoubleClick show it.
  for (const Case& c : cases) {
    win->hide();
    tray->activate(c.reason);
    EXPECT_EQ(win->isVisible(), c.shows) << c.reason;
  }
}

TEST_F(MainWindowTest, MinimisingClosesTheCertificateWindowAndShowingReopensIt) {
  // Without a certificate window: hidden to the tray, nothing to reopen.
  QMetaObject::invokeMethod(win.get(), "slotMinimizeWindow");
  EXPECT_FALSE(win->isVisible());
  EXPECT_FALSE(win->IsCertWindowClosed());
  // The tray's first action shows the window; nothing was closed, so there is no ShowCertWindow
  // call.
  win->TrayMenu()->actions().first()->trigger();
  EXPECT_TRUE(win->isVisible());
  EXPECT_TRUE(host.calls.isEmpty());

  // A top-level window with this title stands in for the certificate window.
  auto* certWindow = new QWidget;
  // It is not deleted on close, so the test still owns it and deletes it at the end.
  certWindow->setAttribute(Qt::WA_DeleteOnClose, false);
  certWindow->setWindowTitle(QStringLiteral("数字证书"));
  certWindow->show();
  // The test waits until FindWindowW can find the window by that class and title.
  ASSERT_TRUE(qt_test::pump_until([] { return FindWindowW(L"QWidget", L"数字证书") != nullptr; }));
  QMetaObject::invokeMethod(win.get(), "slotMinimizeWindow");
  EXPECT_FALSE(win->isVisible());
  // Minimising now closes the certificate window and remembers that it did.
  EXPECT_TRUE(win->IsCertWindowClosed());
  EXPECT_TRUE(qt_test::pump_until([&] { return !certWindow->isVisible(); }));

  tray->activate(QSystemTrayIcon::DoubleClick);
  EXPECT_TRUE(win->isVisible());
  EXPECT_FALSE(win->IsCertWindowClosed());
  // Showing the main window again reopens the certificate window through the host, once.
  EXPECT_EQ(host.calls, QStringList{"ShowCertWindow"});
  tray->activate(QSystemTrayIcon::Trigger);
  // A second show has nothing left to reopen.
  EXPECT_EQ(host.calls, QStringList{"ShowCertWindow"});
  delete certWindow;
}

TEST_F(MainWindowTest, ScreenshotWithAKeysCertificates) {
  // Loads the simulated key named "dual", which must have certificates.
  dialog_test::LoadedKey key("dual");
  DevicePtr device = TAVIService::GetInstance()->GetDevice();
  ASSERT_TRUE(device);
  ASSERT_FALSE(device->GetCerts().empty());

  WebContainer* web = win->GetWebContainer();
  bool loaded = false;
  // Connected before Load so that the end of this load is not missed.
  QObject::connect(web->GetMainFrame(), &QWebFrame::loadFinished, [&](bool ok) { loaded = ok; });
  // The built stand-in page (the test program's folder has no content of its own).
  web->Load(QUrl::fromLocalFile(QString::fromStdString(winport_test::build_bin_dir()) + "/content/main.html"));
  ASSERT_TRUE(qt_test::pump_until([&] { return loaded; }));

  // What the key-read completion shows: the key's numbers below, its certificates on the page.
  win->SetStatusInfo(QString::fromStdString(device->GetSerialText()),
                     QString::fromStdWString(TAVIService::GetInstance()->GetCertId()));
  EXPECT_FALSE(win->GetStatusBar()->lbMediumID->text().isEmpty());
  for (const CertPtr& cert : device->GetCerts()) {
    std::wstring text;
    TAVIService::GetCertNoticeText(cert, text);
    // The text is escaped and its line breaks become <br>, because the page shows notices as HTML.
    QString html = QString::fromStdWString(text).toHtmlEscaped();
    html.replace(QLatin1String("\r\n"), QLatin1String("<br>")).replace('\n', QLatin1String("<br>"));
    // The text as a JSON string literal is a valid script string.
    const QByteArray literal = QJsonDocument(QJsonArray{html}).toJson(QJsonDocument::Compact);
    // Wrapping the text in a one-element array and taking [0] passes the string without quoting it
    // by hand.
    web->GetMainFrame()->evaluateJavaScript("AddNotify(" + QString::fromUtf8(literal) + "[0])");
  }
  // The key's certificate list as the program sends it.
  const QStringList kinds = {"", "RSA1024-加密证书", "RSA1024-签名证书", "RSA2048-加密证书",
                             "RSA2048-签名证书", "SM2-加密证书", "SM2-签名证书"};
  QJsonArray list;
  for (const CertPtr& cert : device->GetCerts()) {
    const QString cn = QString::fromStdWString(cert->GetSubjectCN());
    // kinds.value gives an empty string for a type outside 0 to 6, the same as for 0.
    const QString kind = kinds.value(cert->GetType());
    list.append(QJsonObject{{"CN", cn}, {"CertName", cn + "-" + kind}, {"ShortCertName", kind},
                            {"Type", cert->GetType()}, {"Issuer", QString::fromStdWString(cert->GetIssuerCN())},
                            {"Validity", QString::fromStdWString(TAVIService::GetCertPeriodText(cert))}});
  }
  const QByteArray text = QJsonDocument(list).toJson(QJsonDocument::Indented);
  // The indented JSON text itself becomes a single script string, again through a one-element
  // array.
  const QByteArray literal = QJsonDocument(QJsonArray{QString::fromUtf8(text)}).toJson(QJsonDocument::Compact);
  web->GetMainFrame()->evaluateJavaScript("UpdateUI(3, " + QString::fromUtf8(literal) + "[0])");
  // One notice and one table row per certificate show that the page took both calls.
  EXPECT_EQ(web->GetMainFrame()->evaluateJavaScript("document.getElementById('notices').children.length").toInt(),
            int(device->GetCerts().size()));
  EXPECT_EQ(web->GetMainFrame()->evaluateJavaScript("document.getElementById('cert_rows').rows.length").toInt(),
            int(device->GetCerts().size()));
  // Gives the page time to paint before the capture.
  qt_test::pump_for(200);
  const QString path = qt_test::screenshot(win.get(), "main_window");
  EXPECT_TRUE(QFile::exists(path)) << qPrintable(path);
}

}  // namespace
