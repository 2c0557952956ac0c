// The PIN change dialog over a simulated key: the entry checks and the PIN rule in their order,
// the device's answers, the change itself, and a key removed while the dialog is open.
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "Dialog/ChanngePinDlg.h"
#include "UITemplate/TitleBarTempl.h"
#include "dialog_test_support.h"
#include "tavi_api.h"
#include "velora/xlog.h"
#include "winport/testing.h"

namespace {

using dialog_test::LoadedKey;
using dialog_test::RecordingPrompts;

// The PIN a fresh key of the rsa2048 profile starts with; the tests check key_pin_is(kPin) on such
// keys.
constexpr const char* kPin = "12345678";

class PinDialog : public ::testing::Test {
 protected:
  // A new dialog is built and shown for every test, and w_ points at the form inside it.
  void SetUp() override {
    dialog_test::init_gui();
    dialog_test::install_suite();
    dlg_ = std::make_unique<ChanngePinDlg>();
    dlg_->setWindowTitle(QStringLiteral("PIN码修改"));
    dlg_->show();
    w_ = dlg_->widget();
  }
  void fill(const QString& old_pin, const QString& new_pin, const QString& repeat) {
    w_->edOldPin->setText(old_pin);
    w_->edNewPin->setText(new_pin);
    w_->edNewPinRepeat->setText(repeat);
  }
  // A real mouse click moves the focus to OK, which the focus checks depend on.
  void ok() { QTest::mouseClick(w_->btnOK, Qt::LeftButton); }
  QWidget* focus() const { return dlg_->focusWidget(); }

  std::unique_ptr<ChanngePinDlg> dlg_;
  ChanngePinWidget* w_ = nullptr;
  RecordingPrompts prompts_;
};

// True when the user PIN of the loaded key is `pin` (a login through the device API).
bool key_pin_is(const std::string& pin) {
  // Each check opens its own session. && stops at the first failing call, and Logout and Finalize
  // run whatever the result, so a failed login leaves no session open.
  bool ok = TAVI_SetDeviceType(16) == 0 && TAVI_Initialize() == 0 && TAVI_Login(2, pin.c_str(), static_cast<int>(pin.size())) == 0;
  TAVI_Logout();
  TAVI_Finalize();
  return ok;
}

TEST(PinRule, LengthInBytesAndSimplePins) {
  struct Case {
    const char* pin;
    PinRule rule;
  } cases[] = {
      {"12a45", PinRule::BadLength},        {"1234567890abcdefg", PinRule::BadLength},
      {"1234567890abcdef", PinRule::Ok},    {"111111", PinRule::Simple},
      {"123456", PinRule::Simple},          {"654321", PinRule::Simple},
      {"abcdefgh", PinRule::Simple},        {"135791", PinRule::Ok},
      {"123457", PinRule::Ok},              {"a1b2c3", PinRule::Ok},
  };
  // Worked cases: "12a45" is 5 bytes, under the minimum of 6, and the 17-character PIN is over 16.
  // "111111" repeats a character, while "123456", "654321" and "abcdefgh" are runs, so all are
  // Simple. "135791" steps by two and "123457" breaks its run, so both are Ok.
  for (const Case& c : cases) EXPECT_EQ(classifyNewPin(c.pin), c.rule) << c.pin;

  // A Chinese character is two bytes: three of them reach the minimum, nine exceed the maximum.
  dialog_test::init_gui();
  EXPECT_EQ(PinToNarrow(QStringLiteral("数字证")).size(), 6u);
  EXPECT_EQ(classifyNewPin(PinToNarrow(QStringLiteral("数字证"))), PinRule::Ok);
  EXPECT_EQ(classifyNewPin(PinToNarrow(QStringLiteral("数字证书客户端密码"))), PinRule::BadLength);
  // The narrow form uses two bytes per character, where UTF-8 would use three, so the byte limits
  // count it that way.
  EXPECT_EQ(PinToNarrow(QStringLiteral("数")), std::string("\xCA\xFD"));
}

TEST_F(PinDialog, FormOpensWithPasswordEntriesAndFocusOnTheOldPin) {
  EXPECT_EQ(dlg_->size(), QSize(420, 230));
  EXPECT_EQ(dlg_->minimumSize(), QSize(420, 230));
  EXPECT_EQ(dlg_->maximumSize(), QSize(420, 230));
  EXPECT_TRUE(dlg_->mask().isEmpty());
  EXPECT_TRUE(dlg_->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_FALSE(dlg_->windowFlags() & Qt::WindowContextHelpButtonHint);
  // All three entries hide what is typed.
  for (QLineEdit* e : {w_->edOldPin, w_->edNewPin, w_->edNewPinRepeat}) EXPECT_EQ(e->echoMode(), QLineEdit::Password);
  EXPECT_EQ(focus(), w_->edOldPin);
  EXPECT_EQ(w_->btnOK->text(), QStringLiteral("确定"));
  EXPECT_EQ(w_->btnCancel->text(), QStringLiteral("取消"));
  auto* rule = w_->findChild<QLabel*>("label_4");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->text(), QStringLiteral("密码规则：6-16位数字或字母或它们的组合"));
  EXPECT_EQ(rule->geometry(), QRect(10, 100, 341, 51));
  fill("1234", "5678", "5678");
  qt_test::screenshot(dlg_.get(), "pin_change_dialog");

  // A double click on the title bar puts the dialog at the available area's corner, size kept;
  // the next one puts it back.
  const QRect before = dlg_->geometry();
  // Sent at (10, 10), a point on the title bar, directly to the dialog.
  auto double_click = [&] {
    QMouseEvent e(QEvent::MouseButtonDblClick, QPointF(10, 10), QPointF(dlg_->mapToGlobal(QPoint(10, 10))),
                  Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(dlg_.get(), &e);
  };
  double_click();
  EXPECT_EQ(dlg_->geometry().topLeft(), QGuiApplication::primaryScreen()->availableGeometry().topLeft());
  EXPECT_EQ(dlg_->size(), QSize(420, 230));
  double_click();
  EXPECT_EQ(dlg_->geometry(), before);
}

TEST_F(PinDialog, EntryAndRuleChecksStopBeforeTheKey) {
  LoadedKey key("rsa2048");
  struct Case {
    QString old_pin, new_pin, repeat;
    QString box;
    // Member pointer to the entry that must hold the focus after the box.
    QLineEdit* ChanngePinWidget::*focus;
  } cases[] = {
      {"", "", "", "W:请输入原密码！", &ChanngePinWidget::edOldPin},
      {"1", "", "", "W:请输入新密码！", &ChanngePinWidget::edNewPin},
      {"1", "2", "", "W:请输入确认新密码！", &ChanngePinWidget::edNewPinRepeat},
      {" ", "", "", "W:请输入新密码！", &ChanngePinWidget::edNewPin},  // a space is an entry
      {"abc123x", "abc123x", "zzz", "W:新旧密码不能相同！", &ChanngePinWidget::edNewPin},
      {"12345678", "a1b2c3d4", "a1b2c3d5", "W:两次输入的新密码不相同！", &ChanngePinWidget::edNewPin},
      {"12345678", "a1b2c", "a1b2c", "W:密码长度不合法！", &ChanngePinWidget::edNewPin},
      {"12345678", "a1b2c3d4e5f6g7h8i", "a1b2c3d4e5f6g7h8i", "W:密码长度不合法！", &ChanngePinWidget::edNewPin},
      {"12345678", "数字证书客户端密码", "数字证书客户端密码", "W:密码长度不合法！", &ChanngePinWidget::edNewPin},
      {"12345678", "111111", "111111", "Q:输入的密码是简单的密码，继续？", &ChanngePinWidget::edNewPin},
      {"12345678", "123456", "123456", "Q:输入的密码是简单的密码，继续？", &ChanngePinWidget::edNewPin},
      {"12345678", "987654", "987654", "Q:输入的密码是简单的密码，继续？", &ChanngePinWidget::edNewPin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box.toStdString() + " for " + c.new_pin.toStdString());
    prompts_.boxes.clear();
    w_->edOldPin->setFocus();  // each case moves the focus from elsewhere
    // For the old-PIN case the focus is put elsewhere first, so the check has to move it back.
    if (c.focus == &ChanngePinWidget::edOldPin) w_->edNewPin->setFocus();
    fill(c.old_pin, c.new_pin, c.repeat);
    ok();
    // Order of checks: empty entries one by one, a space counting as input; then same old and new,
    // checked before the repeat; then the repeat; then the length; then a simple PIN. The question
    // is answered No, since no answers are scripted.
    EXPECT_EQ(prompts_.boxes, QStringList{c.box});
    EXPECT_EQ(focus(), w_->*c.focus);
    EXPECT_TRUE(dlg_->isVisible());
    EXPECT_EQ(w_->edNewPin->text(), c.new_pin);  // the entries stay as they were
  }
  // None of these cases reached the device.
  EXPECT_EQ(key.journal(), "");
  EXPECT_TRUE(key_pin_is(kPin));
}

TEST_F(PinDialog, ValidChangesReachTheKeyAndCloseTheDialog) {
  struct Case {
    QString new_pin;
    bool simple;
  } cases[] = {{"a1b2c3d4", false}, {"数字证", false}, {"135791", false}, {"222222", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.new_pin.toStdString());
    // The dialog is rebuilt too, because a successful change closes the previous one.
    LoadedKey key("rsa2048");  // each case starts on a fresh key with the profile's PIN
    dlg_ = std::make_unique<ChanngePinDlg>();
    dlg_->show();
    w_ = dlg_->widget();
    prompts_.boxes.clear();
    // Yes is scripted only for the simple PIN, so its question lets the change go on.
    if (c.simple) prompts_.answers.push_back(QMessageBox::Yes);
    fill(kPin, c.new_pin, c.new_pin);
    ok();
    QStringList expected;
    if (c.simple) expected << "Q:输入的密码是简单的密码，继续？";
    expected << "I:密码修改成功";
    EXPECT_EQ(prompts_.boxes, expected);
    EXPECT_FALSE(dlg_->isVisible());
    const std::string journal = key.journal();
    EXPECT_NE(journal.find("TAVI_Initialize"), std::string::npos) << journal;
    EXPECT_NE(journal.find("TAVI_ChangePin"), std::string::npos) << journal;
    EXPECT_NE(journal.find("TAVI_Finalize"), std::string::npos) << journal;
    // Afterwards the new PIN logs in and the old one no longer does.
    EXPECT_TRUE(key_pin_is(PinToNarrow(c.new_pin)));
    EXPECT_FALSE(key_pin_is(kPin));
  }
}

TEST_F(PinDialog, DeviceAnswersGiveTheirReportsAndTheApiIsFinalisedEachTime) {
  LoadedKey key("rsa2048");
  struct Case {
    const char* fault;  // the device API's answer to the change; null: the key's own answer
    QStringList boxes;
    QLineEdit* ChanngePinWidget::*focus;  // null: unchanged
  } cases[] = {
      {nullptr, {"W:原密码输入不正确，还剩下9次机会"}, &ChanngePinWidget::edOldPin},
      {"3", {"W:原密码输入不正确，还剩下3次机会"}, &ChanngePinWidget::edOldPin},
      {"-303", {"W:输入的新密码不符合密码规则，请重新输入"}, &ChanngePinWidget::edNewPin},
      {"-1", {"W:密码输入错误次数达到上限，介质已被锁定\n请到受理点进行解锁!"}, nullptr},
      {"-113", {"W:修改密码不成功，请检查介质是否被拔出"}, nullptr},
      {"-5", {}, nullptr},
  };
  const std::string log = winport_test::test_root() + "/Temp/pin_dialog.log";
  xlog_close();
  xlog_set_file(0, log.c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault ? c.fault : "wrong old PIN");
    prompts_.boxes.clear();
    // Without a fault, the wrong old PIN gets the key's own answer. With a fault, the right PIN is
    // used and the fault forces the device's answer, whose number appears in the box.
    fill(c.fault ? kPin : "00000000", "a1b2c3d4", "a1b2c3d4");
    if (c.fault) {
      ASSERT_TRUE(vkey_fixture::add_fault(key.id(), {"--op", "TAVI_ChangePin", "--action", "fail", "--arg", c.fault}));
    }
    w_->edNewPinRepeat->setFocus();
    ok();  // the click gives the OK button the focus; "unchanged" leaves it there
    EXPECT_EQ(prompts_.boxes, c.boxes);
    // A null focus means the focus stays on OK.
    EXPECT_EQ(focus(), c.focus ? static_cast<QWidget*>(w_->*c.focus) : w_->btnOK);
    EXPECT_TRUE(dlg_->isVisible());
    // The old PIN entry is not cleared after a device answer.
    EXPECT_EQ(w_->edOldPin->text(), QString(c.fault ? kPin : "00000000"));
    const std::string journal = key.journal();
    EXPECT_NE(journal.find("TAVI_ChangePin"), std::string::npos) << journal;
    EXPECT_NE(journal.find("TAVI_Finalize"), std::string::npos) << journal;
  }
  xlog_close();
  const std::string text = winport_test::read_file(log);
  EXPECT_NE(text.find("TAVI_ChangePin"), std::string::npos) << text;  // the -5 answer, logged once
  EXPECT_EQ(text.find("TAVI_ChangePin"), text.rfind("TAVI_ChangePin")) << text;
  // No PIN typed in these cases may appear in the log.
  for (const char* pin : {kPin, "a1b2c3d4", "00000000"}) EXPECT_EQ(text.find(pin), std::string::npos) << pin;
  // The key's PIN is unchanged after every failed attempt.
  EXPECT_TRUE(key_pin_is(kPin));
}

TEST_F(PinDialog, KeyRemovedWhileOpenWarnsWithoutAnyDeviceCall) {
  LoadedKey key("rsa2048");
  key.remove();
  certmgr_fixture::run_key_loading();  // the application's read after the removal
  ASSERT_FALSE(TAVIService::GetInstance()->GetDevice());
  // Reading the journal clears it, so the check below sees only what the click caused.
  key.journal();
  fill(kPin, "a1b2c3d4", "a1b2c3d4");
  ok();
  EXPECT_EQ(prompts_.boxes, QStringList{"W:请插入数字证书！"});
  EXPECT_TRUE(dlg_->isVisible());
  EXPECT_EQ(key.journal(), "");
}

TEST_F(PinDialog, CancelAndTheCloseButtonCloseWithoutADeviceCall) {
  LoadedKey key("rsa2048");
  fill(kPin, "a1b2c3d4", "a1b2c3d4");
  QTest::mouseClick(w_->btnCancel, Qt::LeftButton);
  EXPECT_FALSE(dlg_->isVisible());

  // A new dialog is needed because Cancel closed the first one.
  dlg_ = std::make_unique<ChanngePinDlg>();
  dlg_->show();
  auto* bar = dlg_->findChild<DialogTitleBar*>();
  ASSERT_TRUE(bar);
  QToolButton* close = bar->button(TitleBarTempl::CloseButton);
  ASSERT_TRUE(close);
  close->click();
  EXPECT_FALSE(dlg_->isVisible());
  EXPECT_TRUE(prompts_.boxes.isEmpty());
  EXPECT_EQ(key.journal(), "");
}

}  // namespace
