// The key storage provider's PIN dialog on the offscreen platform, with the faces the program sets
// up: its form, font and texts in both languages, every text whole, OK with the PIN cut to 31
// bytes, Cancel, and the program where no display is.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <cstdlib>
#include <string>

#include "pin_dialog.h"
#include "pin_dialog_main.h"
#include "qt_offscreen.h"
#include "qt_test_app.h"
#include "qt_text_fit.h"
#include "winport/testing.h"
#include "winport_qt/look.h"

namespace {

using qt_offscreen::app;
using qt_offscreen::child;
using qt_offscreen::run;

TEST(KspPinDialog, FormAndTexts) {
  app("tavi_cng_pin_dialog_tests");
  winport_qt::substitute_windows_faces();
  struct {
    unsigned language;
    const char *prompt, *note, *picture;
  } cases[] = {
      {0x0804, "请输入证书密码:", "说明: 初始密码来自您取得证书时打印的密码信封中", "cng_pin_dialog_zh"},
      {0x0409, "Please input password:", "Note: Initial password comes from the printed envelope", "cng_pin_dialog_en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    KspPinDialog dlg(c.language);
    // The title and the buttons keep their Chinese texts in every language.
    EXPECT_EQ(QString::fromUtf8("验证密码"), dlg.windowTitle());
    EXPECT_TRUE(dlg.isModal());
    EXPECT_EQ(QString::fromUtf8("确定"), child<QPushButton>(dlg, "ok")->text());
    EXPECT_EQ(QString::fromUtf8("取消"), child<QPushButton>(dlg, "cancel")->text());
    EXPECT_TRUE(child<QPushButton>(dlg, "ok")->isDefault());
    EXPECT_EQ(QString::fromUtf8(c.prompt), child<QLabel>(dlg, "label1002")->text());
    EXPECT_EQ(QString::fromUtf8(c.note), child<QLabel>(dlg, "label1003")->text());
    QLineEdit* edit = child<QLineEdit>(dlg, "edit1001");
    EXPECT_EQ(QLineEdit::Password, edit->echoMode());
    // The form's font, drawn by one face for Latin and Chinese; the places are its dialog units.
    EXPECT_EQ(QStringLiteral("MS Shell Dlg"), dlg.font().family());
    EXPECT_EQ(8, dlg.font().pointSize());
    EXPECT_EQ(QString::fromLatin1(winport_qt::kStandInFace), QFontInfo(dlg.font()).family());
    const pin_prompt::DialogUnits du(dlg.font());
    EXPECT_EQ(du.size(217, 84), dlg.size());
    EXPECT_EQ(du.rect(83, 14, 113, 14), edit->geometry());
    EXPECT_EQ(du.rect(125, 40, 58, 17), child<QPushButton>(dlg, "cancel")->geometry());
    EXPECT_EQ(du.rect(15, 17, 65, 8).topLeft(), child<QLabel>(dlg, "label1002")->pos());
    EXPECT_EQ(du.rect(19, 65, 180, 8).topLeft(), child<QLabel>(dlg, "label1003")->pos());
    EXPECT_TRUE(child<QLabel>(dlg, "label1002")->alignment() & Qt::AlignRight);
    EXPECT_TRUE(child<QLabel>(dlg, "label1003")->alignment() & Qt::AlignHCenter);
    // Every text whole, and a PIN of eight shows eight whole dots.
    qt_text_fit::expect_texts_fit(dlg);
    edit->setText("12345678");
    qt_text_fit::expect_dots_fit(edit, 8);
    qt_test::screenshot(&dlg, c.picture);
  }
}

TEST(KspPinDialog, OkGivesThePinCutTo31BytesCancelGivesNothing) {
  app("tavi_cng_pin_dialog_tests");
  KspPinDialog dlg(0x0804);
  const QString typed = QString("12345678") + QString(32, '9');
  EXPECT_EQ(QDialog::Accepted, run(dlg, [&] {
              child<QLineEdit>(dlg, "edit1001")->setText(typed);
              child<QPushButton>(dlg, "ok")->click();
            }));
  EXPECT_EQ(typed.toLatin1().left(31), dlg.pin());

  KspPinDialog other(0x0804);
  EXPECT_EQ(QDialog::Rejected, run(other, [&] {
              child<QLineEdit>(other, "edit1001")->setText("1234");
              child<QPushButton>(other, "cancel")->click();
            }));
}

TEST(KspPinDialog, ProgramWithoutADisplayCancels) {
  const std::string program = winport_test::build_bin_dir() + "/tavi_cng_pin";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::execl(program.c_str(), program.c_str(), "--lang", "2052", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(1, WEXITSTATUS(status));
}

}  // namespace
