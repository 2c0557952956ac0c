/*
 * Builds the PIN dialog in code and runs it modally. The constructor places each control at a
 * fixed dialog-unit rectangle, converted to pixels by pin_prompt::DialogUnits from the dialog's
 * own font. It picks the Chinese or English prompt and note by the language code, sizes both
 * labels to their text, and maps OK and Cancel to accept and reject. RunKspPinDialog raises the
 * dialog and reads the PIN only on acceptance; pin() converts the field's text through
 * pin_prompt::provider_pin.
 */
#include "pin_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "pin_dialog_main.h"

KspPinDialog::KspPinDialog(unsigned language, QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint) {
  setObjectName("dialog101");
  setModal(true);
  setFont(QFont(QStringLiteral("MS Shell Dlg"), 8));
  // The units are measured from the font set on the line above, so setFont must stay before this
  // point or every rectangle below is computed from the default font.
  const pin_prompt::DialogUnits du(font());
  setFixedSize(du.size(217, 84));
  setWindowTitle(QString::fromUtf8("验证密码"));
  edit_ = new QLineEdit(this);
  edit_->setObjectName("edit1001");
  edit_->setEchoMode(QLineEdit::Password);
  edit_->setGeometry(du.rect(83, 14, 113, 14));
  ok_ = new QPushButton(QString::fromUtf8("确定"), this);
  ok_->setObjectName("ok");
  ok_->setGeometry(du.rect(49, 40, 58, 17));
  ok_->setDefault(true);
  cancel_ = new QPushButton(QString::fromUtf8("取消"), this);
  cancel_->setObjectName("cancel");
  cancel_->setGeometry(du.rect(125, 40, 58, 17));
  prompt_ = pin_prompt::static_text(this, "label1002", Qt::AlignRight, du.rect(15, 17, 65, 8));
  note_ = pin_prompt::static_text(this, "label1003", Qt::AlignHCenter, du.rect(19, 65, 180, 8));
  if (language == 0x0804) {
    prompt_->setText(QString::fromUtf8("请输入证书密码:"));
    note_->setText(QString::fromUtf8("说明: 初始密码来自您取得证书时打印的密码信封中"));
  } else {
    prompt_->setText("Please input password:");
    note_->setText("Note: Initial password comes from the printed envelope");
  }
  pin_prompt::fit_static_text(prompt_);
  pin_prompt::fit_static_text(note_);
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  edit_->setFocus();
}

QByteArray KspPinDialog::pin() const {
  return pin_prompt::provider_pin(edit_->text());
}

bool RunKspPinDialog(unsigned language, QByteArray& pin) {
  KspPinDialog dialog(language);
  dialog.raise();
  dialog.activateWindow();
  if (dialog.exec() != QDialog::Accepted) return false;
  pin = dialog.pin();
  return true;
}
