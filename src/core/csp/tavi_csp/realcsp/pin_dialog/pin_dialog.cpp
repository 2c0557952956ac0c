/*
 * Builds the provider core's three Qt forms: PIN entry, change-PIN and the certificate-validity
 * notice. Each constructor first sets the module font, then lays out its controls from dialog
 * units of that font, so sizes and places follow the font's metrics. Controls are created as
 * children of the dialog and go with it. The PIN dialog is the only one with a runner:
 * RunCspPinDialog shows it modally and takes the PIN only on accept, converted by
 * pin_prompt::provider_pin.
 */
#include "pin_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "pin_dialog_main.h"

namespace {

using pin_prompt::static_text;

// The module's dialogs are laid out in dialog units of their font, "MS Sans Serif" 8.
QFont dialog_font() { return QFont(QStringLiteral("MS Sans Serif"), 8); }

// Must run before a DialogUnits is built from font(), or the layout would follow the default font
// instead of "MS Sans Serif" 8.
void use_dialog_font(QDialog* dialog) {
  dialog->setFont(dialog_font());
  dialog->setModal(true);
}

// The parent takes the button, so it is deleted with the dialog.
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

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

CspPinDialog::CspPinDialog(unsigned language, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {
  setObjectName("PASSWORDDLG1");
  use_dialog_font(this);
  // Built after use_dialog_font, so every rect below is in units of the module font.
  const pin_prompt::DialogUnits du(font());
  setFixedSize(du.size(200, 69));
  // Only 2052 selects the Chinese texts; any other value, 0 included, gives the English ones.
  const bool chinese = language == 2052;
  setWindowTitle(chinese ? text("验证密码（TAVI）") : QString("Verify Password (TAVI)"));
  edit_ = password_edit(this, "edit100", du.rect(10, 23, 140, 12));
  ok_ = button(this, "ok", chinese ? "确定" : "OK", du.rect(160, 6, 35, 14));
  // As the default button, OK is also pressed by Return in the password field.
  ok_->setDefault(true);
  cancel_ = button(this, "cancel", chinese ? "取消" : "CANCEL", du.rect(160, 25, 35, 14));
  // static_text grows the label downwards until the wrapped text fits, but never past the dialog's
  // bottom edge.
  prompt_ = static_text(this, "label101", Qt::AlignLeft, du.rect(8, 9, 91, 10),
                        chinese ? text("请输入证书密码:") : QString("Please input password:"));
  note_ = static_text(this, "label104", Qt::AlignLeft, du.rect(9, 49, 186, 12),
                      chinese ? text("说明: 初始密码来自您取得证书时打印的密码信封中")
                              : QString("Note: Initial password comes from the printed envelope"));
  // accept and reject end exec() with Accepted or Rejected, which RunCspPinDialog tests.
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  edit_->setFocus();
}

CspChangePinDialog::CspChangePinDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {
  setObjectName("PASSWORDDLG2");
  use_dialog_font(this);
  const pin_prompt::DialogUnits du(font());
  setWindowTitle(text("修改密码"));
  setFixedSize(du.size(222, 69));
  static_text(this, "label102", Qt::AlignLeft, du.rect(6, 9, 86, 10), text("请输入新密码："));
  newPin_ = password_edit(this, "edit1000", du.rect(94, 7, 80, 12));
  static_text(this, "label103", Qt::AlignLeft, du.rect(6, 29, 86, 10), text("密码确认："));
  confirm_ = password_edit(this, "edit1001", du.rect(94, 27, 80, 12));
  QPushButton* ok = button(this, "ok", "确定", du.rect(182, 6, 35, 14));
  ok->setDefault(true);
  QPushButton* cancel = button(this, "cancel", "取消", du.rect(182, 25, 35, 14));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  newPin_->setFocus();
}

// Each field is converted on its own; nothing here compares the new PIN with its confirmation.
QByteArray CspChangePinDialog::newPin() const { return pin_prompt::provider_pin(newPin_->text()); }

QByteArray CspChangePinDialog::confirmation() const { return pin_prompt::provider_pin(confirm_->text()); }

CspCertInvalidDialog::CspCertInvalidDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {
  setObjectName("CERT_INVALID_DIALOG1");
  use_dialog_font(this);
  const pin_prompt::DialogUnits du(font());
  setFixedSize(du.size(170, 50));
  static_text(this, "label110", Qt::AlignLeft, du.rect(8, 10, 154, 12), text("您的数字证书不在有效期内！"));
  QPushButton* ok = button(this, "ok", "确定", du.rect(67, 30, 35, 14));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

// Reads the field at call time, so it works after exec() returns while the dialog object still
// exists.
QByteArray CspPinDialog::pin() const {
  return pin_prompt::provider_pin(edit_->text());
}

// The dialog lives on the stack for one exec(); on Cancel `pin` is left as the caller passed it.
bool RunCspPinDialog(unsigned language, QByteArray& pin) {
  CspPinDialog dialog(language);
  if (dialog.exec() != QDialog::Accepted) return false;
  pin = dialog.pin();
  return true;
}
