// The key storage provider's PIN dialog 101 on Qt: a password field, OK and Cancel, the prompt and
// the note in the system's language (2052 Chinese, any other English); the title and the buttons
// keep their Chinese texts. It runs in the program tavi_cng_pin, which the module starts. It sets
// the font "MS Shell Dlg" 8 and is laid out in its dialog units.
#pragma once
#include <QByteArray>
#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

class KspPinDialog : public QDialog {
  Q_OBJECT

 public:
  explicit KspPinDialog(unsigned language, QWidget* parent = nullptr);
  // The PIN as the provider takes it: code page 936, at most 31 bytes.
  QByteArray pin() const;

 private:
  QLineEdit* edit_;
  QPushButton* ok_;
  QPushButton* cancel_;
  QLabel* prompt_;
  QLabel* note_;
};

// Shows the dialog; true with the PIN on OK.
bool RunKspPinDialog(unsigned language, QByteArray& pin);
