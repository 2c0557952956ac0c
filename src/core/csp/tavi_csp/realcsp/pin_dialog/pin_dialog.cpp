#include "pin_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "pin_dialog_main.h"

namespace {

// Dialog units of the resource (MS Sans Serif 8) in pixels.
QRect du(int x, int y, int w, int h) { return QRect(x * 3 / 2, y * 13 / 8, w * 3 / 2, h * 13 / 8); }

}  // namespace

CspPinDialog::CspPinDialog(unsigned language, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {
  setObjectName("PASSWORDDLG1");
  setModal(true);
  setFixedSize(du(0, 0, 200, 69).size());
  edit_ = new QLineEdit(this);
  edit_->setObjectName("edit100");
  edit_->setEchoMode(QLineEdit::Password);
  edit_->setGeometry(du(10, 23, 140, 12));
  ok_ = new QPushButton(this);
  ok_->setObjectName("ok");
  ok_->setGeometry(du(160, 6, 35, 14));
  ok_->setDefault(true);
  cancel_ = new QPushButton(this);
  cancel_->setObjectName("cancel");
  cancel_->setGeometry(du(160, 25, 35, 14));
  prompt_ = new QLabel(this);
  prompt_->setObjectName("label101");
  prompt_->setGeometry(du(8, 9, 91, 10));
  note_ = new QLabel(this);
  note_->setObjectName("label104");
  note_->setGeometry(du(9, 49, 186, 12));
  if (language == 2052) {
    setWindowTitle(QString::fromUtf8("验证密码（TAVI）"));
    ok_->setText(QString::fromUtf8("确定"));
    cancel_->setText(QString::fromUtf8("取消"));
    prompt_->setText(QString::fromUtf8("请输入证书密码:"));
    note_->setText(QString::fromUtf8("说明: 初始密码来自您取得证书时打印的密码信封中"));
  } else {
    setWindowTitle("Verify Password (TAVI)");
    ok_->setText("OK");
    cancel_->setText("CANCEL");
    prompt_->setText("Please input password:");
    note_->setText("Note: Initial password comes from the printed envelope");
  }
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  edit_->setFocus();
}

QByteArray CspPinDialog::pin() const {
  return pin_prompt::provider_pin(edit_->text());
}

bool RunCspPinDialog(unsigned language, QByteArray& pin) {
  CspPinDialog dialog(language);
  if (dialog.exec() != QDialog::Accepted) return false;
  pin = dialog.pin();
  return true;
}
