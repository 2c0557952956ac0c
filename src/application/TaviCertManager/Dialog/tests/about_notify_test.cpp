// The About dialog's two modes and links, and the update notice with its watcher of the updater's
// window and process in another process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <QElapsedTimer>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "AppContext.h"
#include "Dialog/AboutDlg.h"
#include "Dialog/NotifyDlg.h"
#include "UITemplate/TitleBarTempl.h"
#include "dialog_test_support.h"
#include "shell_fixture.h"
#include "velora/xprocess.h"
#include "winport/fs.h"
#include "winport/testing.h"
#include "winport/text.h"
#include "winport/window.h"

namespace fs = std::filesystem;

// The updater stand-in: a process named "Renewer" that puts up its window (class "#32770", title
// "TAVI证书更新") after `argv[2]` ms, hidden when argv[1] is "hidden", or none when it is "none",
// and then lives on until killed (argv[3] = "exit": ends after the wait instead).
WINPORT_TEST_CHILD(renewer) {
  const std::string mode = argv[1];
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
  if (argc > 3 && std::string(argv[3]) == "exit") return 0;
  if (mode != "none")
    winport::register_foreign_window(NotifyDlg::kWatchedClass, NotifyDlg::kWatchedTitle, mode == "shown",
                                     [](const MSG&) { return LRESULT(0); });
  for (;;) {
    winport::dispatch_pending_messages();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

using dialog_test::RecordingHost;

std::string product() { return winport::root() + "/Program Files (x86)/TAVI/TaviClientAll/"; }

// A script that appends "<tag> <first argument>" to `out`.
std::string recorder(const std::string& tag, const std::string& out) {
  std::string path = winport_test::test_root() + "/" + tag + ".sh";
  std::ofstream(path) << "#!/bin/sh\nprintf '%s %s\\n' " << tag << " \"$1\" >> '" << out << "'\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

class AboutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dialog_test::init_gui();
    dialog_test::install_suite();
    AppContext::GetInstance()->InitIn(winport::utf8_to_wide(product()));
    opened_ = winport_test::test_root() + "/opened.txt";
    std::remove(opened_.c_str());
    shell_fixture::set_program(L"Opener", recorder("opener", opened_));
    shell_fixture::set_program(L"Browser", recorder("browser", opened_));
  }
  std::string opened(size_t lines) {
    qt_test::pump_until(
        [&] {
          std::string t = winport_test::read_file(opened_);
          return size_t(std::count(t.begin(), t.end(), '\n')) >= lines;
        },
        60000);
    return winport_test::read_file(opened_);
  }
  std::string opened_;
  RecordingHost host_;
};

bool shown_in(QWidget* w, QWidget* dialog) { return w->isVisibleTo(dialog); }

TEST_F(AboutTest, AboutModeShowsVersionContactsAndButtons) {
  AboutDlg dlg(nullptr, 0);
  dlg.show();
  AboutWidget* a = dlg.aboutWidget();
  EXPECT_EQ(dlg.size(), QSize(554, 400));
  EXPECT_EQ(dlg.maximumSize(), QSize(554, 400));
  EXPECT_FALSE(dlg.windowFlags() & Qt::WindowContextHelpButtonHint);
  EXPECT_EQ(a->lbProductVersion->text(), QString::fromStdWString(AppContext::GetInstance()->GetVersion()));
  EXPECT_FALSE(a->lbProductVersion->text().isEmpty());
  EXPECT_TRUE(shown_in(a->groupBox, &dlg));
  EXPECT_FALSE(shown_in(a->groupBoxCode, &dlg));
  EXPECT_TRUE(shown_in(a->btnVersionInfo, &dlg));
  EXPECT_TRUE(shown_in(a->btnClose, &dlg));
  EXPECT_EQ(a->btnVersionInfo->text(), QStringLiteral("版本信息"));
  EXPECT_EQ(a->groupBox->geometry(), QRect(5, 110, 540, 190));
  EXPECT_EQ(a->groupBox->title(), QStringLiteral("技术支持信息"));
  EXPECT_FALSE(a->lbPhone->text().isEmpty());
  EXPECT_TRUE(a->lbHomeURL->text().contains("https://www.ca.example.cn/"));
  EXPECT_TRUE(a->lbWBURL->text().contains("text-decoration:none;"));
  EXPECT_EQ(a->palette().color(QPalette::Inactive, QPalette::Link), QColor(22, 132, 193));
  // The second customer-service button lies beyond what the dialog shows.
  EXPECT_FALSE(dlg.rect().contains(a->btnQQService2->mapTo(&dlg, QPoint(0, 0))));
  qt_test::screenshot(&dlg, "about_dialog");
  // The version label keeps its own font under the program's style sheet: Arial 12 points, bold.
  const QFont version = a->lbProductVersion->font();
  EXPECT_EQ(version.family(), QStringLiteral("Arial"));
  EXPECT_EQ(version.pointSize(), 12);
  EXPECT_EQ(version.weight(), 75);
  const auto white = [](const QColor& c) { return c.red() > 225 && c.green() > 225 && c.blue() > 225; };
  const QImage picture = dlg.grab().toImage();
  EXPECT_GE(dialog_test::ink_height(picture, dialog_test::rect_in(a->lbProductVersion, &dlg), white), 11)
      << "digits of a 12-point bold font";
  // The two links are drawn in the form's link colour (22, 132, 193), not in the application's
  // (175, 9, 16, set by the program's look) nor in Qt's blue.
  ASSERT_EQ(QApplication::palette().color(QPalette::Link), QColor(175, 9, 16));
  const auto near = [](QColor want) {
    return [want](const QColor& c) {
      return std::abs(c.red() - want.red()) <= 12 && std::abs(c.green() - want.green()) <= 12 &&
             std::abs(c.blue() - want.blue()) <= 12;
    };
  };
  const auto reddish = [](const QColor& c) { return c.red() > c.green() + 60 && c.red() > c.blue() + 60; };
  const auto bluish = [](const QColor& c) { return c.blue() > c.green() + 90 && c.blue() > c.red() + 90; };
  for (QLabel* link : {a->lbHomeURL, a->lbWBURL}) {
    SCOPED_TRACE(link->objectName().toStdString());
    const QRect area = dialog_test::rect_in(link, &dlg);
    EXPECT_GE(dialog_test::ink_height(picture, area, near(QColor(22, 132, 193))), 8);
    EXPECT_EQ(dialog_test::ink_height(picture, area, reddish), 0);
    EXPECT_EQ(dialog_test::ink_height(picture, area, bluish), 0);
  }

  // Links: the home page in the default browser, the service hall in the other browser, the
  // customer service in the default browser; the version button asks for the release notes.
  // Each program runs on its own, so each line is awaited before the next link is followed.
  emit a->lbHomeURL->linkActivated("#");
  EXPECT_EQ(opened(1), "opener https://www.ca.example.cn/\n");
  emit a->lbWBURL->linkActivated("#");
  EXPECT_EQ(opened(2), "opener https://www.ca.example.cn/\nbrowser https://ywdt.ca.example.cn/\n");
  a->btnQQService->click();
  a->btnVersionInfo->click();
  EXPECT_EQ(opened(3), "opener https://www.ca.example.cn/\nbrowser https://ywdt.ca.example.cn/\n"
                       "opener http://shop.ca.example.cn/static/qq/openqq.html\n");
  EXPECT_EQ(host_.calls, QStringList{"ShowReleaseNotes"});

  a->btnClose->click();
  EXPECT_FALSE(dlg.isVisible());
}

TEST_F(AboutTest, SupportModeShowsTheCodesAndClosesByTheTitleBarOrEscape) {
  AboutDlg dlg(nullptr, 1);
  dlg.show();
  AboutWidget* a = dlg.aboutWidget();
  EXPECT_TRUE(shown_in(a->groupBoxCode, &dlg));
  EXPECT_EQ(a->groupBoxCode->geometry(), QRect(5, 110, 540, 190));
  EXPECT_EQ(a->groupBoxCode->title(), QStringLiteral("二维码"));
  EXPECT_EQ(a->label_4->text(), QStringLiteral("微信公众号"));
  EXPECT_EQ(a->label_5->text(), QStringLiteral("淘宝店"));
  EXPECT_TRUE(shown_in(a->btnQQService2, &dlg));
  EXPECT_EQ(a->btnQQService2->geometry(), QRect(220, 313, 92, 22));
  for (QWidget* hidden : {static_cast<QWidget*>(a->groupBox), static_cast<QWidget*>(a->btnClose),
                          static_cast<QWidget*>(a->btnVersionInfo)})
    EXPECT_FALSE(shown_in(hidden, &dlg));
  qt_test::screenshot(&dlg, "about_dialog_support");
  a->btnQQService2->click();
  EXPECT_EQ(opened(1), "opener http://shop.ca.example.cn/static/qq/openqq.html\n");

  auto* bar = dlg.findChild<DialogTitleBar*>();
  ASSERT_TRUE(bar);
  bar->button(TitleBarTempl::CloseButton)->click();
  EXPECT_FALSE(dlg.isVisible());

  AboutDlg again(nullptr, 2);
  again.show();
  QTest::keyClick(&again, Qt::Key_Escape);
  EXPECT_FALSE(again.isVisible());
}

TEST_F(AboutTest, NoProductInformationLeavesTheVersionEmpty) {
  std::remove((winport::root() + "/ProgramData/TaviMiddleware/softinfo/softinfo.dat").c_str());
  AppContext::GetInstance()->InitIn(winport::utf8_to_wide(product()));
  if (!AppContext::GetInstance()->GetVersion().empty()) GTEST_SKIP() << "another version source is installed";
  AboutDlg dlg(nullptr, 0);
  EXPECT_EQ(dlg.aboutWidget()->lbProductVersion->text(), QString());
}

// The notice over an updater in another process: how long it stays, in 500 ms ticks.
class NoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dialog_test::init_gui();
    renewer_ = winport_test::test_root() + "/bin/Renewer";
    fs::create_directories(winport_test::test_root() + "/bin");
    if (!fs::exists(renewer_)) fs::copy_file(fs::read_symlink("/proc/self/exe"), renewer_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      winport_test::wait_child(pid_, 10000);
    }
  }
  void start(const std::string& mode, int delay_ms, bool exit = false) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string d = std::to_string(delay_ms);
      ::execl(renewer_.c_str(), renewer_.c_str(), "--wp-child=renewer", mode.c_str(), d.c_str(),
              exit ? "exit" : "stay", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(winport_test::wait_for([] { return is_renewer_running(); }));
  }
  // Runs the notice modally; the milliseconds until it ended.
  qint64 run(NotifyDlg& dlg) {
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(dlg.exec(), 0);
    return t.elapsed();
  }
  std::string renewer_;
  pid_t pid_ = -1;
};

TEST_F(NoticeTest, FormMaskAndNoUpdaterClosesAtTheFirstTick) {
  ASSERT_FALSE(is_renewer_running());
  NotifyDlg dlg;
  EXPECT_EQ(dlg.size(), QSize(450, 90));
  EXPECT_EQ(dlg.windowFlags(), Qt::Dialog | Qt::FramelessWindowHint);
  EXPECT_EQ(dlg.lbMessage->text(), QStringLiteral("正在检查证书更新,请不要拔出KEY······"));
  EXPECT_EQ(dlg.timer().interval(), 500);
  EXPECT_TRUE(dlg.timer().isActive());
  dlg.show();
  ASSERT_TRUE(qt_test::pump_until([&] { return !dlg.mask().isEmpty() || !dlg.isVisible(); }));
  if (dlg.isVisible()) {
    // Rounded corners: the corner pixel is outside the mask, the middle inside.
    EXPECT_FALSE(dlg.mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(dlg.mask().contains(QPoint(225, 45)));
    qt_test::screenshot(&dlg, "notice_dialog");
    // The message keeps its 12-point font under the program's style sheet.
    const auto dark = [](const QColor& c) { return c.lightness() < 110; };
    EXPECT_GE(dialog_test::ink_height(dlg.grab().toImage(), dialog_test::rect_in(dlg.lbMessage, &dlg), dark), 13);
  }
  EXPECT_EQ(dlg.font().pointSize(), 10);
  EXPECT_EQ(dlg.lbMessage->font().family(), QStringLiteral("微软雅黑"));
  EXPECT_EQ(dlg.lbMessage->font().pointSize(), 12);
  // Timed from before the dialog is made, whose timer starts with it.
  QElapsedTimer made;
  made.start();
  NotifyDlg second;
  run(second);
  EXPECT_GE(made.elapsed(), 400);
  EXPECT_FALSE(second.timer().isActive());
}

TEST_F(NoticeTest, ClosesOnceTheUpdatersWindowIsShown) {
  // Timed from before the updater starts, which shows its window 1.5 s after its own start.
  QElapsedTimer begun;
  begun.start();
  start("shown", 1500);
  NotifyDlg dlg;
  run(dlg);
  EXPECT_GE(begun.elapsed(), 1400);
  HWND w = FindWindowW(NotifyDlg::kWatchedClass, NotifyDlg::kWatchedTitle);
  ASSERT_TRUE(w);
  EXPECT_TRUE(IsWindowVisible(w));
}

TEST_F(NoticeTest, ClosesWhenTheUpdaterEndsWithoutAWindow) {
  QElapsedTimer begun;
  begun.start();
  start("none", 1500, true);
  NotifyDlg dlg;
  run(dlg);
  EXPECT_GE(begun.elapsed(), 1400);
  EXPECT_FALSE(is_renewer_running());
}

TEST_F(NoticeTest, AHiddenWindowKeepsItOpenUntilTheUpdaterGoes) {
  start("hidden", 0);
  ASSERT_TRUE(winport_test::wait_for([] { return FindWindowW(NotifyDlg::kWatchedClass, NotifyDlg::kWatchedTitle); }));
  NotifyDlg dlg;
  dlg.show();
  qt_test::pump_for(1600);  // three ticks
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_TRUE(dlg.timer().isActive());
  ::kill(pid_, SIGKILL);
  winport_test::wait_child(pid_, 10000);
  pid_ = -1;
  EXPECT_TRUE(qt_test::pump_until([&] { return !dlg.isVisible(); }));
  EXPECT_FALSE(dlg.timer().isActive());
  EXPECT_EQ(dlg.result(), 0);
}

}  // namespace
