// The crash report dialog on the offscreen platform: its form and texts, send, cancel and close.
#include <gtest/gtest.h>
#include <json/json.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <sstream>

#include "CrashReport/CrashReport.h"
#include "CrashReport/widgets/CrashReportDlg.h"
#include "Smtp/SmtpMailer.h"
#include "qt_offscreen.h"
#include "smtp_server_double.h"
#include "velora/xbase64.h"

namespace {

using qt_offscreen::child;
using qt_offscreen::run;

// A QApplication must exist before any widget is built, so every test sets one up first.
class CrashReportDlgTest : public ::testing::Test {
 protected:
  void SetUp() override { qt_offscreen::app("certmgr_widgets_tests"); }
};

}  // namespace

TEST_F(CrashReportDlgTest, FormAndTexts) {
  CrashReportDlg dlg;
  EXPECT_EQ("CrashReportDlg", dlg.objectName());
  EXPECT_EQ(QSize(526, 303), dlg.size());
  EXPECT_EQ(QSizePolicy::Fixed, dlg.sizePolicy().horizontalPolicy());
  EXPECT_EQ(QSizePolicy::Fixed, dlg.sizePolicy().verticalPolicy());
  EXPECT_EQ(QString::fromUtf8("提交错误报告"), dlg.windowTitle());
  // A title bar with a close button only (0x0A000000; Qt adds the title and menu hints it implies).
  EXPECT_EQ(0x0A000000u, (unsigned)(dlg.windowFlags() & 0x0A000000u));
  // No other title-bar button may slip in through the flags the constructor sets.
  EXPECT_FALSE(dlg.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                                    Qt::WindowContextHelpButtonHint));
  // The expected name, class, geometry and text of each child, matching setupUi. An empty text
  // also checks that labels without text stay empty.
  struct row {
    const char* name;
    const char* cls;
    QRect geometry;
    const char* text;
  } rows[] = {
      {"label", "QLabel", QRect(70, 13, 451, 71),
       "<html><head/><body><p>TAVI数字证书客户端遇到未知错误，给您带来不便深表歉意。我们已经产生了一个关于此错误的报告，"
       "我们希望您选择发送此报告给我们以帮助改善证书客户端软件的质量。</p></body></html>"},
      {"edCrashDescription", "QTextEdit", QRect(13, 120, 501, 131), ""},
      {"btnSend", "QPushButton", QRect(30, 260, 81, 31), "发送"},
      {"label_4", "QLabel", QRect(10, 23, 51, 51), ""},
      {"lbMessage", "QLabel", QRect(220, 266, 281, 20), ""},
      {"btnCancel", "QPushButton", QRect(120, 260, 81, 31), "取消"},
      {"label_2", "QLabel", QRect(20, 90, 191, 21), "这个问题是如何出现的?"},
  };
  for (const auto& r : rows) {
    QWidget* w = child<QWidget>(dlg, r.name);
    ASSERT_NE(nullptr, w);
    EXPECT_STREQ(r.cls, w->metaObject()->className()) << r.name;
    EXPECT_EQ(r.geometry, w->geometry()) << r.name;
    // A QTextEdit keeps its text in plainText and the other widgets in text, so the property is
    // chosen by class.
    QString text = w->property(qobject_cast<QTextEdit*>(w) ? "plainText" : "text").toString();
    EXPECT_EQ(QString::fromUtf8(r.text), text) << r.name;
  }
  EXPECT_TRUE(child<QLabel>(dlg, "label")->wordWrap());
  // The label does not scale its pixmap, so a size of 51 by 51 shows the resource image was found;
  // a missing one gives a null pixmap.
  QPixmap logo = child<QLabel>(dlg, "label_4")->pixmap(Qt::ReturnByValue);
  EXPECT_EQ(QSize(51, 51), logo.size());

  dlg.show();
  // Screenshots are only saved for viewing, into the folder the TAVI_SCREENSHOT_DIR macro names.
  QDir().mkpath(TAVI_SCREENSHOT_DIR);
  EXPECT_TRUE(dlg.grab().save(QString(TAVI_SCREENSHOT_DIR) + "/crash_report_dlg.png"));
}

TEST_F(CrashReportDlgTest, SendMailsTheReportAndClosesTwoSecondsLater) {
  smtp_double::server server;
  // Pointing the crash mailer at the local SMTP double keeps the report off the network and lets
  // the test read it.
  SetCrashMailServer("localhost", server.port());
  const QString description = QString::fromUtf8("打开证书详情时崩溃");
  CrashReportDlg dlg;
  QElapsedTimer sent;
  QString status;
  bool send_enabled = true;
  int finished = 0;
  QObject::connect(&dlg, &QDialog::finished, [&] { ++finished; });
  int result = run(dlg, [&] {
    child<QTextEdit>(dlg, "edCrashDescription")->setPlainText(description);
    QPushButton* send = child<QPushButton>(dlg, "btnSend");
    sent.start();  // before the click: the dialog's own wait starts with it
    QTest::mouseClick(send, Qt::LeftButton);
    status = child<QLabel>(dlg, "lbMessage")->text();
    send_enabled = send->isEnabled();
    QTest::mouseClick(send, Qt::LeftButton);  // disabled: nothing happens
    dlg.grab().save(QString(TAVI_SCREENSHOT_DIR) + "/crash_report_dlg_sending.png");
  });
  // Result 1 is what the timer's done(1) gives, not cancel's 0.
  EXPECT_EQ(1, result);
  // The click-to-close time must be at least 1900 ms: the dialog's 2000 ms timer, with 100 ms of
  // slack for timer coarseness.
  EXPECT_GE(sent.elapsed(), 1900);
  EXPECT_EQ(QString::fromUtf8("正在发送......"), status);
  EXPECT_FALSE(send_enabled);
  // This gives the event loop time to emit a second finished signal, which must not come.
  QTest::qWait(300);
  EXPECT_EQ(1, finished);

  ASSERT_TRUE(server.wait_sessions(1));
  // Exactly one mail session: the first wait succeeds and a second finds none within 200 ms, so
  // the click on the disabled button sent nothing.
  EXPECT_FALSE(server.wait_sessions(2, 200));
  std::string data = server.sessions()[0].data;
  // The report is the base64 body after the dumpInfo.txt attachment's header, up to the blank line
  // before the next MIME boundary.
  std::string head = "filename=\"dumpInfo.txt\"\r\n\r\n";
  size_t at = data.find(head);
  ASSERT_NE(std::string::npos, at);
  at += head.size();
  xbuffer doc = xbase64_decode(data.substr(at, data.find("\r\n\r\n--", at) - at));
  Json::Value report;
  std::istringstream(std::string(reinterpret_cast<const char*>(doc.data()), doc.length())) >> report;
  EXPECT_EQ(description.toUtf8().toStdString(), report["UserMessage"].asString());
  EXPECT_EQ("TaviCertManager", report["AppName"].asString());
}

// Neither cancel nor closing reaches the mailer; 300 ms without a session shows that no report
// went out.
TEST_F(CrashReportDlgTest, CancelAndCloseSendNothing) {
  smtp_double::server server;
  SetCrashMailServer("localhost", server.port());
  {
    CrashReportDlg dlg;
    EXPECT_EQ(0, run(dlg, [&] { QTest::mouseClick(child<QPushButton>(dlg, "btnCancel"), Qt::LeftButton); }));
  }
  {
    CrashReportDlg dlg;
    EXPECT_EQ(0, run(dlg, [&] { dlg.close(); }));  // the title bar's close button
  }
  EXPECT_FALSE(server.wait_sessions(1, 300));
}
