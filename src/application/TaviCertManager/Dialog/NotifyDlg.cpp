/*
 * Sets up the notice's size, fonts, colour and text, then starts a 500 ms timer in the
 * constructor, so timing begins at construction rather than at show. Each tick looks up the
 * updater's window by class and title. The dialog ends with result 0 once that window is visible
 * or no updater process runs. Each paint rebuilds a one-bit rounded-rectangle mask of the dialog's
 * size.
 */
#include "Dialog/NotifyDlg.h"

#include <QBitmap>
#include <QLabel>
#include <QPainter>

#include "Dialog/FormHelpers.h"
#include "velora/xprocess.h"
#include "winport/window.h"

const wchar_t NotifyDlg::kWatchedClass[] = L"#32770";
const wchar_t NotifyDlg::kWatchedTitle[] = L"TAVI证书更新";

namespace {
QString text(const char* source) { return QCoreApplication::translate("NotifyDlg", source); }
QFont yaHei(int points) { return form::yaHei("NotifyDlg", points, true); }
}  // namespace

NotifyDlg::NotifyDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("NotifyDlg"));
  setWindowTitle(text("NotifyDlg"));
  resize(450, 90);
  setFont(yaHei(10));
  setStyleSheet(QStringLiteral("background-color: rgb(255, 170, 127);"));
  lbMessage = new QLabel(this);
  lbMessage->setObjectName(QStringLiteral("lbMessage"));
  lbMessage->setGeometry(20, 30, 410, 30);
  lbMessage->setFont(yaHei(12));
  lbMessage->setText(text("正在检查证书更新,请不要拔出KEY······"));

  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  connect(&checkTimer, SIGNAL(timeout()), this, SLOT(timerCheckRenewerWindow()));
  checkTimer.start(500);
}

NotifyDlg::~NotifyDlg() = default;

void NotifyDlg::timerCheckRenewerWindow() {
  HWND window = FindWindowW(kWatchedClass, kWatchedTitle);
  // A found but hidden window keeps the notice open while the updater still runs.
  if ((window && IsWindowVisible(window)) || !is_renewer_running()) {
    checkTimer.stop();
    // done(0) ends a running exec with result 0 and hides the dialog.
    done(0);
  }
}

void NotifyDlg::paintEvent(QPaintEvent* event) {
  QBitmap bits(size());
  // color0 pixels fall outside the mask, so the corners outside the rounded rectangle are cut
  // away.
  bits.fill(Qt::color0);
  {
    // The painter is scoped to finish drawing on the bitmap before setMask reads it.
    QPainter p(&bits);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::color1);
    p.drawRoundedRect(rect(), 8, 8, Qt::AbsoluteSize);
  }
  setMask(bits);
  QWidget::paintEvent(event);
}
