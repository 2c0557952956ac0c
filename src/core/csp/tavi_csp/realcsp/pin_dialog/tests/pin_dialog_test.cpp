// The provider core's PIN dialog on the offscreen platform: its form and texts in both languages,
// OK with the PIN cut to 31 bytes, and Cancel; the program where no display is.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QDir>
#include <QTest>

#include <cstdio>
#include <string>

#include "pin_dialog.h"
#include "qt_offscreen.h"
#include "winport/testing.h"

namespace {

using qt_offscreen::child;
using qt_offscreen::run;

class PinDialog : public ::testing::Test {
 protected:
  void SetUp() override { qt_offscreen::app("csp_pin_dialog_tests"); }
};

}  // namespace

TEST_F(PinDialog, FormAndTexts) {
  struct language_case {
    unsigned language;
    const char *title, *ok, *cancel, *prompt, *note;
  } cases[] = {
      {2052, "验证密码（TAVI）", "确定", "取消", "请输入证书密码:", "说明: 初始密码来自您取得证书时打印的密码信封中"},
      {1033, "Verify Password (TAVI)", "OK", "CANCEL", "Please input password:",
       "Note: Initial password comes from the printed envelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    CspPinDialog dlg(c.language);
    EXPECT_EQ(QString::fromUtf8(c.title), dlg.windowTitle());
    EXPECT_TRUE(dlg.isModal());
    EXPECT_TRUE(dlg.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(QSize(300, 112), dlg.size());
    EXPECT_EQ(QString::fromUtf8(c.ok), child<QPushButton>(dlg, "ok")->text());
    EXPECT_EQ(QString::fromUtf8(c.cancel), child<QPushButton>(dlg, "cancel")->text());
    EXPECT_EQ(QString::fromUtf8(c.prompt), child<QLabel>(dlg, "label101")->text());
    EXPECT_EQ(QString::fromUtf8(c.note), child<QLabel>(dlg, "label104")->text());
    QLineEdit* edit = child<QLineEdit>(dlg, "edit100");
    EXPECT_EQ(QLineEdit::Password, edit->echoMode());
    EXPECT_EQ(QRect(15, 37, 210, 19), edit->geometry());
    EXPECT_TRUE(child<QPushButton>(dlg, "ok")->isDefault());
  }
}

TEST_F(PinDialog, OkGivesThePinCutTo31Bytes) {
  CspPinDialog dlg(2052);
  const QByteArray typed = "12345678" + QByteArray(32, '9');
  const int result = run(dlg, [&] {
    QTest::keyClicks(dlg.findChild<QLineEdit*>("edit100"), QString::fromLatin1(typed));
    QTest::mouseClick(dlg.findChild<QPushButton*>("ok"), Qt::LeftButton);
  });
  EXPECT_EQ(QDialog::Accepted, result);
  EXPECT_EQ(typed.left(31), dlg.pin());
  // Return in the field is OK too; a Chinese PIN is handed on in code page 936.
  CspPinDialog zh(2052);
  EXPECT_EQ(QDialog::Accepted, run(zh, [&] {
              zh.findChild<QLineEdit*>("edit100")->insert(QString::fromUtf8("密码12"));
              QTest::keyClick(zh.findChild<QLineEdit*>("edit100"), Qt::Key_Return);
            }));
  EXPECT_EQ(QByteArray("\xC3\xDC\xC2\xEB" "12"), zh.pin());
}

TEST_F(PinDialog, CancelEndsWithoutAPin) {
  CspPinDialog dlg(1033);
  const int result = run(dlg, [&] {
    QTest::keyClicks(dlg.findChild<QLineEdit*>("edit100"), "1234");
    QTest::mouseClick(dlg.findChild<QPushButton*>("cancel"), Qt::LeftButton);
  });
  EXPECT_EQ(QDialog::Rejected, result);
}

// The module's two other forms, drawn: the change-PIN dialog with both PINs and the validity notice.
TEST_F(PinDialog, ChangePinAndCertificateInvalidForms) {
  QDir().mkpath(TAVI_SCREENSHOT_DIR);
  CspChangePinDialog change;
  EXPECT_EQ("PASSWORDDLG2", change.objectName());
  EXPECT_EQ(QString::fromUtf8("修改密码"), change.windowTitle());
  EXPECT_TRUE(change.isModal());
  EXPECT_EQ(QString::fromUtf8("请输入新密码："), child<QLabel>(change, "label102")->text());
  EXPECT_EQ(QString::fromUtf8("密码确认："), child<QLabel>(change, "label103")->text());
  for (const char* name : {"label102", "label103"}) {
    QLabel* l = child<QLabel>(change, name);
    EXPECT_LE(l->fontMetrics().horizontalAdvance(l->text()), l->width()) << name;
  }
  for (const char* edit : {"edit1000", "edit1001"})
    EXPECT_EQ(QLineEdit::Password, child<QLineEdit>(change, edit)->echoMode()) << edit;
  EXPECT_EQ(QString::fromUtf8("确定"), child<QPushButton>(change, "ok")->text());
  EXPECT_EQ(QString::fromUtf8("取消"), child<QPushButton>(change, "cancel")->text());
  const int result = run(change, [&] {
    QTest::keyClicks(change.findChild<QLineEdit*>("edit1000"), "87654321");
    QTest::keyClicks(change.findChild<QLineEdit*>("edit1001"), "87654320");
    change.grab().save(QString(TAVI_SCREENSHOT_DIR) + "/csp_change_pin_dialog.png");
    QTest::mouseClick(change.findChild<QPushButton*>("ok"), Qt::LeftButton);
  });
  EXPECT_EQ(QDialog::Accepted, result);
  EXPECT_EQ(QByteArray("87654321"), change.newPin());
  EXPECT_EQ(QByteArray("87654320"), change.confirmation());

  CspCertInvalidDialog invalid;
  EXPECT_EQ("CERT_INVALID_DIALOG1", invalid.objectName());
  QLabel* text = child<QLabel>(invalid, "label110");
  EXPECT_EQ(QString::fromUtf8("您的数字证书不在有效期内！"), text->text());
  // The whole notice fits its label.
  EXPECT_LE(text->fontMetrics().horizontalAdvance(text->text()), text->width());
  EXPECT_EQ(QDialog::Accepted, run(invalid, [&] {
              invalid.grab().save(QString(TAVI_SCREENSHOT_DIR) + "/csp_cert_invalid_dialog.png");
              QTest::mouseClick(invalid.findChild<QPushButton*>("ok"), Qt::LeftButton);
            }));
}

// The program ends as Cancel, writing nothing, where no one could see its dialog.
TEST(PinDialogProgram, NoDisplayIsCancel) {
  const std::string program = winport_test::build_bin_dir() + "/tavi_csp_pin";
  for (const char* env : {"env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM", "env QT_QPA_PLATFORM=offscreen",
                          "env QT_QPA_PLATFORM=minimal DISPLAY=:99"}) {
    SCOPED_TRACE(env);
    FILE* p = ::popen((std::string(env) + " '" + program + "' --lang 2052").c_str(), "r");
    ASSERT_NE(nullptr, p);
    char out[64];
    const size_t n = std::fread(out, 1, sizeof out, p);
    const int status = ::pclose(p);
    EXPECT_EQ(0u, n);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
  }
}
