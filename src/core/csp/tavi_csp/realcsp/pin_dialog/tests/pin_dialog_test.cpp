// The provider core's PIN dialog on the offscreen platform, with the faces the program sets up: its
// form, font and texts in both languages, every text whole, OK with the PIN cut to 31 bytes, and
// Cancel; the program where no display is.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QDir>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <string>

#include "pin_dialog.h"
#include "pin_dialog_main.h"
#include "qt_offscreen.h"
#include "qt_text_fit.h"
#include "winport/testing.h"
#include "winport_qt/look.h"

namespace {

using qt_offscreen::child;
using qt_offscreen::run;

class PinDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_offscreen::app("csp_pin_dialog_tests");
    winport_qt::substitute_windows_faces();
    QDir().mkpath(TAVI_SCREENSHOT_DIR);
  }
};

QString screenshot(const char* name) { return QString(TAVI_SCREENSHOT_DIR) + "/" + name + ".png"; }

}  // namespace

TEST_F(PinDialog, FormAndTexts) {
  struct language_case {
    unsigned language;
    const char *title, *ok, *cancel, *prompt, *note;
    const char* picture;
  } cases[] = {
      {2052, "验证密码（TAVI）", "确定", "取消", "请输入证书密码:", "说明: 初始密码来自您取得证书时打印的密码信封中",
       "csp_pin_dialog_zh"},
      {1033, "Verify Password (TAVI)", "OK", "CANCEL", "Please input password:",
       "Note: Initial password comes from the printed envelope", "csp_pin_dialog_en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    CspPinDialog dlg(c.language);
    EXPECT_EQ(QString::fromUtf8(c.title), dlg.windowTitle());
    EXPECT_TRUE(dlg.isModal());
    EXPECT_TRUE(dlg.windowFlags() & Qt::WindowStaysOnTopHint);
    // The form's font, drawn by one face for Latin and Chinese; the places are its dialog units.
    EXPECT_EQ(QStringLiteral("MS Sans Serif"), dlg.font().family());
    EXPECT_EQ(8, dlg.font().pointSize());
    EXPECT_EQ(QString::fromLatin1(winport_qt::kStandInFace), QFontInfo(dlg.font()).family());
    const pin_prompt::DialogUnits du(dlg.font());
    EXPECT_EQ(du.size(200, 69), dlg.size());
    EXPECT_EQ(QString::fromUtf8(c.ok), child<QPushButton>(dlg, "ok")->text());
    EXPECT_EQ(QString::fromUtf8(c.cancel), child<QPushButton>(dlg, "cancel")->text());
    EXPECT_EQ(QString::fromUtf8(c.prompt), child<QLabel>(dlg, "label101")->text());
    EXPECT_EQ(QString::fromUtf8(c.note), child<QLabel>(dlg, "label104")->text());
    QLineEdit* edit = child<QLineEdit>(dlg, "edit100");
    EXPECT_EQ(QLineEdit::Password, edit->echoMode());
    EXPECT_EQ(du.rect(10, 23, 140, 12), edit->geometry());
    EXPECT_EQ(du.rect(160, 25, 35, 14), child<QPushButton>(dlg, "cancel")->geometry());
    EXPECT_EQ(du.rect(8, 9, 91, 10).topLeft(), child<QLabel>(dlg, "label101")->pos());
    EXPECT_EQ(du.rect(9, 49, 186, 12).topLeft(), child<QLabel>(dlg, "label104")->pos());
    EXPECT_TRUE(child<QPushButton>(dlg, "ok")->isDefault());
    // Every text whole, and a PIN of eight shows eight whole dots.
    qt_text_fit::expect_texts_fit(dlg);
    edit->setText("12345678");
    qt_text_fit::expect_dots_fit(edit, 8);
    dlg.grab().save(screenshot(c.picture));
  }
}

// Four units across are the font's average letter width, eight down its height, as Windows reckons.
TEST_F(PinDialog, DialogUnitsFollowTheFont) {
  for (int points : {8, 12}) {
    const QFont font(QStringLiteral("MS Sans Serif"), points);
    const QFontMetrics metrics(font);
    const double letters = metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 52.0;
    const QRect unit = pin_prompt::DialogUnits(font).rect(4, 8, 40, 80);
    EXPECT_EQ(qRound(letters), unit.x()) << points;
    EXPECT_EQ(metrics.height(), unit.y()) << points;
    EXPECT_EQ(QSize(10 * unit.x(), 10 * unit.y()), unit.size()) << points;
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

// The module's two other forms, drawn in the module's dialog font: the change-PIN dialog with both
// PINs and the validity notice, every text and dot whole.
TEST_F(PinDialog, ChangePinAndCertificateInvalidForms) {
  CspChangePinDialog change;
  EXPECT_EQ("PASSWORDDLG2", change.objectName());
  EXPECT_EQ(QString::fromUtf8("修改密码"), change.windowTitle());
  EXPECT_TRUE(change.isModal());
  EXPECT_EQ(QString::fromUtf8("请输入新密码："), child<QLabel>(change, "label102")->text());
  EXPECT_EQ(QString::fromUtf8("密码确认："), child<QLabel>(change, "label103")->text());
  EXPECT_EQ(QStringLiteral("MS Sans Serif"), change.font().family());
  qt_text_fit::expect_texts_fit(change);
  for (const char* edit : {"edit1000", "edit1001"})
    EXPECT_EQ(QLineEdit::Password, child<QLineEdit>(change, edit)->echoMode()) << edit;
  EXPECT_EQ(QString::fromUtf8("确定"), child<QPushButton>(change, "ok")->text());
  EXPECT_EQ(QString::fromUtf8("取消"), child<QPushButton>(change, "cancel")->text());
  const int result = run(change, [&] {
    QTest::keyClicks(change.findChild<QLineEdit*>("edit1000"), "87654321");
    QTest::keyClicks(change.findChild<QLineEdit*>("edit1001"), "87654320");
    for (const char* edit : {"edit1000", "edit1001"}) qt_text_fit::expect_dots_fit(child<QLineEdit>(change, edit), 8);
    change.grab().save(screenshot("csp_change_pin_dialog"));
    QTest::mouseClick(change.findChild<QPushButton*>("ok"), Qt::LeftButton);
  });
  EXPECT_EQ(QDialog::Accepted, result);
  EXPECT_EQ(QByteArray("87654321"), change.newPin());
  EXPECT_EQ(QByteArray("87654320"), change.confirmation());

  CspCertInvalidDialog invalid;
  EXPECT_EQ("CERT_INVALID_DIALOG1", invalid.objectName());
  QLabel* text = child<QLabel>(invalid, "label110");
  EXPECT_EQ(QString::fromUtf8("您的数字证书不在有效期内！"), text->text());
  EXPECT_EQ(QStringLiteral("MS Sans Serif"), invalid.font().family());
  qt_text_fit::expect_texts_fit(invalid);
  EXPECT_EQ(QDialog::Accepted, run(invalid, [&] {
              invalid.grab().save(screenshot("csp_cert_invalid_dialog"));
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
