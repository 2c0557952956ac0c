/*
 * Checks the PIN change form and changes the PIN on the current key. slotBtnOk first requires a
 * device, then runs the entry checks in table order and stops at the first failure. It then
 * converts the new PIN to narrow bytes and classifies it by length and simplicity, and finally
 * calls changePin, which converts the old PIN and calls the device API under the service lock.
 * Narrow PIN copies are wiped as they leave scope. The dialog wraps the widget and closes on
 * sigClose, which a successful change and Cancel both emit.
 */
#include "Dialog/ChanngePinDlg.h"

#include <openssl/crypto.h>

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdlib>
#include <vector>

#include "Dialog/DialogPrompts.h"
#include "Dialog/FormHelpers.h"
#include "TAVIService.h"
#include "UITemplate/TitleBarTempl.h"
#include "tavi_api_cpp.h"
#include "velora/app_services.h"
#include "velora/exception.h"
#include "velora/xlog.h"

// Length is counted in narrow bytes, so the 6-byte minimum also guarantees that at(1) exists.
// Examples: "123456" has step 1 throughout and is Simple, and so is "111111" (step 0). "135790"
// starts with step 2 and is Ok at once. "123457" ends with step 2 and is Ok.
PinRule classifyNewPin(const std::string& narrow) {
  if (narrow.size() < 6 || narrow.size() > 16) return PinRule::BadLength;
  // Bytes are read as signed, so bytes of a double-byte character are negative; their differences
  // are still compared in the same way.
  auto at = [&](size_t i) { return static_cast<int>(static_cast<signed char>(narrow[i])); };
  const int d = at(1) - at(0);
  if (d < -1 || d > 1) return PinRule::Ok;
  for (size_t i = 2; i < narrow.size(); ++i)
    if (at(i) - at(i - 1) != d) return PinRule::Ok;
  return PinRule::Simple;
}

// The buffer is zero-filled with one extra element because toWCharArray writes no terminator. If
// the conversion yields no text, the result is empty, which classifyNewPin reports as BadLength.
std::string PinToNarrow(const QString& pin) {
  std::vector<wchar_t> wide(static_cast<size_t>(pin.size()) + 1, L'\0');
  pin.toWCharArray(wide.data());
  local_multibyte m = ToLocalMultiByte(wide.data());
  OPENSSL_cleanse(wide.data(), wide.size() * sizeof(wchar_t));
  std::string out;
  if (m.text) {
    if (m.length > 0) out.assign(m.text, static_cast<size_t>(m.length));
    // Only m.length bytes are copied, but all m.size bytes are wiped, with a negative size treated
    // as zero.
    OPENSSL_cleanse(m.text, static_cast<size_t>(m.size > 0 ? m.size : 0));
    std::free(m.text);
  }
  return out;
}

namespace {

// Wipes a PIN's bytes when it goes out of scope.
struct WipedText {
  std::string text;
  ~WipedText() {
    // &text[0] gives a writable buffer; an empty string has nothing to wipe.
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  }
};

}  // namespace

ChanngePinWidget::ChanngePinWidget(QWidget* parent) : QWidget(parent) {
  setupUi();
  connect(btnOK, SIGNAL(clicked()), this, SLOT(slotBtnOk()));
  connect(btnCancel, SIGNAL(clicked()), this, SIGNAL(sigClose()));
  // All three entries echo as password dots.
  for (QLineEdit* e : {edOldPin, edNewPin, edNewPinRepeat}) e->setEchoMode(QLineEdit::Password);
  edOldPin->setFocus();
}

void ChanngePinWidget::setupUi() {
  setObjectName(QStringLiteral("ChanngePinWidget"));
  resize(357, 210);
  // Translates in the same "ChanngePinWidget" context as the labels made by form::label.
  auto text = [](const char* source) { return QCoreApplication::translate("ChanngePinWidget", source); };
  const char* context = "ChanngePinWidget";
  label = form::label(this, context, "label", QRect(43, 20, 71, 16), "原密码：");
  label_2 = form::label(this, context, "label_2", QRect(43, 48, 81, 16), "新密码：");
  label_3 = form::label(this, context, "label_3", QRect(19, 80, 111, 16), "确认新密码：");

  layoutWidget = new QWidget(this);
  layoutWidget->setObjectName(QStringLiteral("layoutWidget"));
  layoutWidget->setGeometry(130, 10, 191, 95);
  verticalLayout = new QVBoxLayout(layoutWidget);
  verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
  verticalLayout->setSpacing(6);
  verticalLayout->setContentsMargins(0, 0, 0, 0);
  edOldPin = new QLineEdit(layoutWidget);
  edOldPin->setObjectName(QStringLiteral("edOldPin"));
  edNewPin = new QLineEdit(layoutWidget);
  edNewPin->setObjectName(QStringLiteral("edNewPin"));
  edNewPinRepeat = new QLineEdit(layoutWidget);
  edNewPinRepeat->setObjectName(QStringLiteral("edNewPinRepeat"));
  for (QLineEdit* e : {edOldPin, edNewPin, edNewPinRepeat}) verticalLayout->addWidget(e);

  label_4 = form::label(this, context, "label_4", QRect(10, 100, 341, 51),
                        "密码规则：6-16位数字或字母或它们的组合");
  label_4->setStyleSheet(QStringLiteral("color: rgb(255, 0, 0);"));
  label_4->setAlignment(Qt::AlignCenter);
  label_4->setWordWrap(true);

  layoutWidget_2 = new QWidget(this);
  layoutWidget_2->setObjectName(QStringLiteral("layoutWidget_2"));
  layoutWidget_2->setGeometry(60, 160, 235, 36);
  horizontalLayout = new QHBoxLayout(layoutWidget_2);
  horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
  horizontalLayout->setSpacing(6);
  horizontalLayout->setContentsMargins(0, 0, 0, 0);
  btnOK = new QPushButton(layoutWidget_2);
  btnOK->setObjectName(QStringLiteral("btnOK"));
  btnOK->setText(text("确定"));
  btnCancel = new QPushButton(layoutWidget_2);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  btnCancel->setText(text("取消"));
  horizontalLayout->addWidget(btnOK);
  horizontalLayout->addWidget(btnCancel);
}

void ChanngePinWidget::warn(const QString& text, QLineEdit* focus) {
  WarnBox(this, text);
  if (focus) focus->setFocus();
}

void ChanngePinWidget::slotBtnOk() {
  // Without a current key (it was removed while the dialog was open) nothing reaches the device.
  DevicePtr device = TAVIService::GetInstance()->GetDevice();
  if (!device) {
    WarnBox(this, tr("请插入数字证书！"));
    return;
  }

  const QString oldPin = edOldPin->text();
  const QString newPin = edNewPin->text();
  const QString repeat = edNewPinRepeat->text();
  struct EntryCheck {
    bool failed;
    const char* text;
    QLineEdit* focus;
  };
  // The first failing row wins. With all three entries empty, only the old-PIN warning appears.
  // The equality rows come after the emptiness rows and compare the QStrings before any narrow
  // conversion.
  const EntryCheck checks[] = {
      {oldPin.isEmpty(), "请输入原密码！", edOldPin},
      {newPin.isEmpty(), "请输入新密码！", edNewPin},
      {repeat.isEmpty(), "请输入确认新密码！", edNewPinRepeat},
      {oldPin == newPin, "新旧密码不能相同！", edNewPin},
      {repeat != newPin, "两次输入的新密码不相同！", edNewPin},
  };
  for (const EntryCheck& c : checks) {
    if (c.failed) {
      warn(tr(c.text), c.focus);
      return;
    }
  }

  // Wiped at every return of this slot, including the early ones below.
  WipedText narrowNew{PinToNarrow(newPin)};
  switch (classifyNewPin(narrowNew.text)) {
    case PinRule::BadLength:
      warn(tr("密码长度不合法！"), edNewPin);
      return;
    case PinRule::Simple:
      // No is the default, so anything but an explicit Yes, closing the box included, returns
      // focus to the new PIN and stops.
      if (Prompts()->message(this, QMessageBox::Warning, tr("提示"), tr("输入的密码是简单的密码，继续？"),
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
        edNewPin->setFocus();
        return;
      }
      break;
    case PinRule::Ok:
      break;
  }

  // On failure changePin has already warned or logged, so the form stays open for another try.
  if (changePin(device->GetType(), narrowNew.text)) {
    InfoBox(this, tr("密码修改成功"));
    emit sigClose();
  }
}

bool ChanngePinWidget::changePin(int deviceType, const std::string& newNarrow) {
  WipedText oldNarrow{PinToNarrow(edOldPin->text())};
  bool changed = false;
  int code = 0;
  std::string message;
  {
    // The device-API session is process-wide: the service's lock keeps a key-loading run from
    // finalising it in the middle of the change. The device API is finalised after every attempt
    // that initialised it.
    TAVIService* service = TAVIService::GetInstance();
    // hold lives only to the end of this block, so the lock is released before any warning box
    // below opens.
    auto hold = service->Lock();
    try {
      TvhApiScope scope(deviceType);
      TVH_ChanngPinEx(oldNarrow.text, newNarrow);
      changed = true;
    } catch (const velora::exception& e) {
      code = e.code();
      // The exception's message pointer may be null; an empty text is kept then.
      message = e.message ? e.message : "";
    }
  }
  if (changed) {
    // Only the closing finalise failed: the PIN is changed all the same.
    if (code != 0) XLOG_ERROR("%s\n", message.c_str());
    return true;
  }
  // A positive code is put into the warning as the count it shows. Three negative codes each pick
  // their own warning and focus. Any other code, 0 included, is only logged and shows no box.
  if (code > 0) {
    warn(tr("原密码输入不正确，还剩下%1次机会").arg(code), edOldPin);
  } else if (code == -303) {
    warn(tr("输入的新密码不符合密码规则，请重新输入"), edNewPin);
  } else if (code == -1) {
    warn(tr("密码输入错误次数达到上限，介质已被锁定\n请到受理点进行解锁!"), nullptr);
  } else if (code == -113) {
    warn(tr("修改密码不成功，请检查介质是否被拔出"), nullptr);
  } else {
    XLOG_ERROR("%s\n", message.c_str());
  }
  return false;
}

ChanngePinDlg::ChanngePinDlg(QWidget* parent) : UIDialogTempl(parent) {
  // Removes the context-help button, fixes the size at 420 by 230, and below lets the widget's
  // sigClose close the dialog.
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  titleBar = new DialogTitleBar(this);
  pinWidget = new ChanngePinWidget(this);
  body = pinWidget;
  resizable = false;
  cornerRadius = 0;
  setupLayout();
  connectTitleBar();
  setMinimumSize(420, 230);
  setMaximumSize(420, 230);
  connect(pinWidget, SIGNAL(sigClose()), this, SLOT(close()));
}

ChanngePinDlg::~ChanngePinDlg() = default;

void ChanngePinDlg::paintEvent(QPaintEvent* event) { UIDialogTempl::paintEvent(event); }
