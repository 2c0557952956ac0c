#include "pin_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "pin_dialog_main.h"

namespace {

// Dialog units of the resource ("MS Shell Dlg" 8) in pixels.
QRect du(int x, int y, int w, int h) { return QRect(x * 3 / 2, y * 13 / 8, w * 3 / 2, h * 13 / 8); }

}  // namespace

KspPinDialog::KspPinDialog(unsigned language, QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint) {
  setObjectName("dialog101");
  setModal(true);
  setFixedSize(du(0, 0, 217, 84).size());
  setWindowTitle(QString::fromUtf8("验证密码"));
  edit_ = new QLineEdit(this);
  edit_->setObjectName("edit1001");
  edit_->setEchoMode(QLineEdit::Password);
  edit_->setGeometry(du(83, 14, 113, 14));
  ok_ = new QPushButton(QString::fromUtf8("确定"), this);
  ok_->setObjectName("ok");
  ok_->setGeometry(du(49, 40, 58, 17));
  ok_->setDefault(true);
  cancel_ = new QPushButton(QString::fromUtf8("取消"), this);
  cancel_->setObjectName("cancel");
  cancel_->setGeometry(du(125, 40, 58, 17));
  prompt_ = new QLabel(this);
  prompt_->setObjectName("label1002");
  prompt_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  prompt_->setGeometry(du(15, 17, 65, 8));
  note_ = new QLabel(this);
  note_->setObjectName("label1003");
  note_->setAlignment(Qt::AlignCenter);
  note_->setGeometry(du(19, 65, 180, 8));
  if (language == 0x0804) {
    prompt_->setText(QString::fromUtf8("请输入证书密码:"));
    note_->setText(QString::fromUtf8("说明: 初始密码来自您取得证书时打印的密码信封中"));
  } else {
    prompt_->setText("Please input password:");
    note_->setText("Note: Initial password comes from the printed envelope");
  }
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
