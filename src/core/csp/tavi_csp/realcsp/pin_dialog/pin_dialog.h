// The provider core's PIN dialog "PASSWORDDLG1" on Qt: a password field, OK and Cancel, the prompt
// and the note, with the texts of the system's language (2052 Chinese, any other English). It runs
// in the program tavi_csp_pin, which the core starts when it needs the PIN. The module's dialogs set
// the font "MS Sans Serif" 8 and are laid out in its dialog units.
#pragma once
#include <QByteArray>
#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

class CspPinDialog : public QDialog {
  Q_OBJECT

 public:
  explicit CspPinDialog(unsigned language, QWidget* parent = nullptr);
  // The PIN as the core takes it: code page 936, at most 31 bytes.
  QByteArray pin() const;

 private:
  QLineEdit* edit_;
  QPushButton* ok_;
  QPushButton* cancel_;
  QLabel* prompt_;
  QLabel* note_;
};

// The module's change-PIN form "PASSWORDDLG2": the new PIN and its confirmation, OK and Cancel.
// No operation of the core shows it.
class CspChangePinDialog : public QDialog {
  Q_OBJECT

 public:
  explicit CspChangePinDialog(QWidget* parent = nullptr);
  // The new PIN and its confirmation as the core takes them (code page 936, at most 31 bytes).
  QByteArray newPin() const;
  QByteArray confirmation() const;

 private:
  QLineEdit* newPin_;
  QLineEdit* confirm_;
};

// The module's notice "CERT_INVALID_DIALOG1": the certificate is out of its validity period, and
// an OK button. No operation of the core shows it.
class CspCertInvalidDialog : public QDialog {
  Q_OBJECT

 public:
  explicit CspCertInvalidDialog(QWidget* parent = nullptr);
};

// Shows the dialog; true with the PIN on OK.
bool RunCspPinDialog(unsigned language, QByteArray& pin);
