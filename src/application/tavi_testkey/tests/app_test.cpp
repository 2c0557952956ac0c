// The application's commands on the offscreen platform: new and open show the intro again, a
// cancelled or unreadable open changes nothing, the About box opens once at a time, and the keys
// and context menu that reach them.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "MainFrame.h"
#include "TestkeyApp.h"
#include "qt_test_app.h"
#include "winport/testing.h"

namespace {

const QString kIntroHead = QStringLiteral("===============说明================");

TEST(TestkeyApp, NewAndOpenShowTheIntroAgain) {
  qt_test::app();
  CMainFrame frame;
  Ctavi_testkeyApp app(frame);
  QString chosen;
  app.SetOpenPrompt([&](QWidget*) { return chosen; });
  const std::string file = winport_test::test_root() + "/Temp/check.tavitestkey";
  winport_test::write_file(file, "x");
  struct step {
    const char* what;
    int command;
    QString chosen;
    bool intro;
  } steps[] = {
      {"new", Ctavi_testkeyApp::kIdFileNew, QString(), true},
      {"open of a readable file", Ctavi_testkeyApp::kIdFileOpen, QString::fromStdString(file), true},
      {"open cancelled", Ctavi_testkeyApp::kIdFileOpen, QString(), false},
      {"open of a missing file", Ctavi_testkeyApp::kIdFileOpen, QStringLiteral("/no/such/file"), false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    frame.OutputBox()->setPlainText(QStringLiteral("earlier output"));
    app.Document().SetModifiedFlag(true);
    chosen = s.chosen;
    EXPECT_TRUE(app.OnCommand(s.command));
    EXPECT_EQ(frame.OutputBox()->toPlainText().startsWith(kIntroHead), s.intro);
    EXPECT_EQ(app.Document().IsModified(), !s.intro);
  }
  EXPECT_FALSE(app.OnCommand(57602));  // save is not the application's
  EXPECT_STREQ(Ctavi_testkeyDoc::kFileTypeId, "tavitestkey.Document");

  // Ctrl+N reaches the new command.
  frame.show();
  QApplication::setActiveWindow(&frame);
  frame.OutputBox()->setPlainText(QStringLiteral("earlier output"));
  QTest::keyClick(&frame, Qt::Key_N, Qt::ControlModifier);
  EXPECT_TRUE(qt_test::pump_until([&] { return frame.OutputBox()->toPlainText().startsWith(kIntroHead); }));
}

TEST(TestkeyApp, AboutBoxOpensOnceAtATime) {
  qt_test::app();
  CMainFrame frame;
  Ctavi_testkeyApp app(frame);
  int shown = 0;
  app.SetAboutRunner([&](CAboutDlg& dlg) {
    ++shown;
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("关于 tavi_testkey"));
    dlg.show();
    auto* text = dlg.findChild<QLabel*>(QStringLiteral("version"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), QStringLiteral("tavi_testkey，1.0 版"));
    EXPECT_LE(text->fontMetrics().horizontalAdvance(text->text()), text->width() + 1);
    auto* ok = dlg.findChild<QPushButton*>(QStringLiteral("ok"));
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), QStringLiteral("确定"));
    qt_test::screenshot(&dlg, "tavi_testkey_about");
    // A second about command while the box is open does nothing.
    app.OnCommand(Ctavi_testkeyApp::kIdAppAbout);
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(dlg.result(), int(QDialog::Accepted));
  });
  // The frame's context menu carries the command.
  QAction* about = frame.findChild<QAction*>(QStringLiteral("aboutAction"));
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(frame.contextMenuPolicy(), Qt::ActionsContextMenu);
  about->trigger();
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(app.OnCommand(Ctavi_testkeyApp::kIdAppAbout));
  EXPECT_EQ(shown, 2);
}

// The start shows the frame, as the form's size and with caption and system menu only; the view's
// data exchange carries the PIN both ways.
TEST(TestkeyApp, StartShowsTheFrameAndTheViewExchangesThePin) {
  qt_test::app();
  CMainFrame frame;
  Ctavi_testkeyApp app(frame);
  EXPECT_TRUE(app.InitInstance());
  EXPECT_TRUE(frame.isVisible());
  EXPECT_EQ(frame.windowTitle(), QStringLiteral("TAVI 证书检测工具"));
  const Qt::WindowFlags flags = frame.windowFlags();
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  EXPECT_EQ(frame.minimumSize(), frame.maximumSize());  // no resizing border
  Ctavi_testkeyView* view = frame.View();
  view->pin_box->setText(QStringLiteral("12345678"));
  view->DoDataExchange(true);
  EXPECT_EQ(view->pin, L"12345678");
  view->pin = L"87654321";
  view->DoDataExchange(false);
  EXPECT_EQ(view->pin_box->text(), QStringLiteral("87654321"));
  frame.close();
}

}  // namespace
