// The provider core's PIN dialog "PASSWORDDLG1" on Qt: a password field, OK and Cancel, the prompt
// and the note, with the texts of the system's language (2052 Chinese, any other English). It runs
// in the program tavi_csp_pin, which the core starts when it needs the PIN.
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

// Shows the dialog; true with the PIN on OK.
bool RunCspPinDialog(unsigned language, QByteArray& pin);
