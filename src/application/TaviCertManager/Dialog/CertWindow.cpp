/*
 * Builds the certificate window from a title bar, a tool bar with the export and reload buttons,
 * and the certificate body, and routes tool bar clicks by the int each button carries as user
 * data. Reload disables its button, shows the body's no-device state and asks the application host
 * to read the key again. Export is passed to the body. The window paints its header picture at its
 * top-left corner.
 */
#include "Dialog/CertWindow.h"

#include <QPainter>

#include "Dialog/CertWidget.h"
#include "Dialog/DialogPrompts.h"
#include "Widget/QImageButton.h"

CertWinTitleBar::CertWinTitleBar(QWidget* parent) : TitleBarTempl(parent, MinButton | CloseButton) {
  barHeight = 40;
  initTitleBar();
}

QSize CertWinTitleBar::sizeHint() const { return QSize(0, 40); }

CertWinToolBar::CertWinToolBar(QWidget* parent) : ToolBarTempl(parent) {
  navIds.append(kExportId);
  navIds.append(kReloadId);
  alignRight = 1;
  createNavButtons();
}

QSize CertWinToolBar::sizeHint() const { return QSize(0, 172); }

CertWindow::CertWindow(Qt::WindowFlags flags) : UIMainViewTempl(flags) {
  titleBar = new CertWinTitleBar(this);
  certTools = new CertWinToolBar(this);
  // The template's toolBar and body get the same objects as the typed members, which navButton and
  // the click slot use.
  toolBar = certTools;
  certBody = new CertWidget(this);
  body = certBody;
  resizable = false;
  setupLayout();
  connectTitleBar();
  setWindowTitle(tr("TAVI数字证书客户端"));
  setMinimumWidth(1000);
  setMinimumHeight(635);
  setMaximumSize(1000, 632);
}

CertWindow::~CertWindow() = default;

QWidget* CertWindow::navButton(int id) const {
  // A linear scan comparing each button's user data with the id; every button is cast to
  // QImageButton unchecked.
  for (QWidget* w : certTools->buttons())
    if (static_cast<QImageButton*>(w)->userData().toInt() == id) return w;
  return nullptr;
}

void CertWindow::slotNavButtonClick(void* button) {
  auto* b = static_cast<QImageButton*>(button);
  if (!b) return;
  switch (b->userData().toInt()) {
    case CertWinToolBar::kReloadId:
      b->setEnabled(false);
      certBody->ShowNoDevice();
      // With no host set, only the body's no-device state changes.
      if (DialogHost* host = Host()) host->Reload();
      break;
    case CertWinToolBar::kExportId:
      certBody->ExportCert();
      break;
    default:
      break;
  }
}

void CertWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawPixmap(0, 0, QPixmap(QStringLiteral(":/res/sszs_header")));
}
