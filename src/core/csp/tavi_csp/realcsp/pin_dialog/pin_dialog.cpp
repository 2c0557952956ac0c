#include "pin_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "pin_dialog_main.h"

namespace {

// Dialog units of the resource (MS Sans Serif 8) in pixels.
QRect du(int x, int y, int w, int h) { return QRect(x * 3 / 2, y * 13 / 8, w * 3 / 2, h * 13 / 8); }

QLabel* label(QWidget* parent, const char* name, const char* text, QRect at) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  l->setObjectName(name);
  l->setGeometry(at);
  return l;
}

QPushButton* button(QDialog* parent, const char* name, const char* text, QRect at) {
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  b->setObjectName(name);
  b->setGeometry(at);
  return b;
}

QLineEdit* password_edit(QWidget* parent, const char* name, QRect at) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setEchoMode(QLineEdit::Password);
  e->setGeometry(at);
  return e;
}

}  // namespace

CspPinDialog::CspPinDialog(unsigned language, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {
  setObjectName("PASSWORDDLG1");
  setModal(true);
  setFixedSize(du(0, 0, 200, 69).size());
  const bool chinese = language == 2052;
  setWindowTitle(chinese ? QString::fromUtf8("验证密码（TAVI）") : QString("Verify Password (TAVI)"));
  edit_ = password_edit(this, "edit100", du(10, 23, 140, 12));
  ok_ = button(this, "ok", chinese ? "确定" : "OK", du(160, 6, 35, 14));
  ok_->setDefault(true);
  cancel_ = button(this, "cancel", chinese ? "取消" : "CANCEL", du(160, 25, 35, 14));
  prompt_ = label(this, "label101", chinese ? "请输入证书密码:" : "Please input password:", du(8, 9, 91, 10));
  note_ = label(this, "label104",
                chinese ? "说明: 初始密码来自您取得证书时打印的密码信封中"
                        : "Note: Initial password comes from the printed envelope",
                du(9, 49, 186, 12));
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  edit_->setFocus();
}

CspChangePinDialog::CspChangePinDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {
  setObjectName("PASSWORDDLG2");
  setModal(true);
  setWindowTitle(QString::fromUtf8("修改密码"));
  setFixedSize(du(0, 0, 222, 69).size());
  label(this, "label102", "请输入新密码：", du(6, 9, 86, 10));
  newPin_ = password_edit(this, "edit1000", du(94, 7, 80, 12));
  label(this, "label103", "密码确认：", du(6, 29, 86, 10));
  confirm_ = password_edit(this, "edit1001", du(94, 27, 80, 12));
  QPushButton* ok = button(this, "ok", "确定", du(182, 6, 35, 14));
  ok->setDefault(true);
  QPushButton* cancel = button(this, "cancel", "取消", du(182, 25, 35, 14));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  newPin_->setFocus();
}

QByteArray CspChangePinDialog::newPin() const { return pin_prompt::provider_pin(newPin_->text()); }

QByteArray CspChangePinDialog::confirmation() const { return pin_prompt::provider_pin(confirm_->text()); }

CspCertInvalidDialog::CspCertInvalidDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {
  setObjectName("CERT_INVALID_DIALOG1");
  setModal(true);
  setFixedSize(du(0, 0, 170, 50).size());
  label(this, "label110", "您的数字证书不在有效期内！", du(8, 10, 154, 12));
  QPushButton* ok = button(this, "ok", "确定", du(67, 30, 35, 14));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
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
