// The PIN change dialog: old PIN, new PIN and its confirmation, checked in a fixed order and under
// the PIN rule, then changed on the current key through the device API.
#pragma once
#include <QString>
#include <QWidget>
#include <string>

#include "UITemplate/UIDialogTempl.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QHBoxLayout;
class QVBoxLayout;

// The rule of a new PIN, judged on its narrow bytes: 6 to 16 bytes, and simple when all bytes are
// equal or form one ascending or descending run of consecutive values.
enum class PinRule { BadLength, Simple, Ok };
PinRule classifyNewPin(const std::string& narrow);

// A PIN in the narrow text the key takes (code page 936, or the system's ANSI code page on a
// Chinese (PRC) system), so that a Chinese character counts two bytes.
std::string PinToNarrow(const QString& pin);

class ChanngePinWidget : public QWidget {
  Q_OBJECT
 public:
  explicit ChanngePinWidget(QWidget* parent = nullptr);

  QLineEdit* edOldPin = nullptr;
  QLineEdit* edNewPin = nullptr;
  QLineEdit* edNewPinRepeat = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;

 signals:
  void sigClose();

 public slots:
  void slotBtnOk();

 private:
  void setupUi();
  void warn(const QString& text, QLineEdit* focus);
  // The change on the key to the new PIN's narrow text; true when it was made.
  bool changePin(int deviceType, const std::string& newNarrow);

  QLabel* label = nullptr;
  QLabel* label_2 = nullptr;
  QLabel* label_3 = nullptr;
  QLabel* label_4 = nullptr;
  QWidget* layoutWidget = nullptr;
  QWidget* layoutWidget_2 = nullptr;
  QVBoxLayout* verticalLayout = nullptr;
  QHBoxLayout* horizontalLayout = nullptr;
};

class ChanngePinDlg : public UIDialogTempl {
  Q_OBJECT
 public:
  explicit ChanngePinDlg(QWidget* parent = nullptr);
  ~ChanngePinDlg() override;

  ChanngePinWidget* widget() const { return pinWidget; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ChanngePinWidget* pinWidget = nullptr;
};
