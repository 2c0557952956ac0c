// The key storage provider's PIN dialog on the offscreen platform: its form and texts in both
// languages, OK with the PIN cut to 31 bytes, Cancel, and the program where no display is.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <cstdlib>
#include <string>

#include "pin_dialog.h"
#include "qt_offscreen.h"
#include "winport/testing.h"

namespace {

using qt_offscreen::app;
using qt_offscreen::child;
using qt_offscreen::run;

TEST(KspPinDialog, FormAndTexts) {
  app("tavi_cng_pin_dialog_tests");
  struct {
    unsigned language;
    const char *prompt, *note;
  } cases[] = {
      {0x0804, "请输入证书密码:", "说明: 初始密码来自您取得证书时打印的密码信封中"},
      {0x0409, "Please input password:", "Note: Initial password comes from the printed envelope"},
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
    EXPECT_EQ(QLineEdit::Password, child<QLineEdit>(dlg, "edit1001")->echoMode());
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
