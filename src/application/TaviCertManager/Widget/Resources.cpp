/*
 * Registers the compiled-in Qt resources and sets the application-wide font, link colour and style
 * sheet, in that order.
 */
#include "Widget/Resources.h"

#include <QApplication>
#include <QFile>
#include <QFont>
#include <QPalette>
#include <QtGlobal>

#include "winport_qt/look.h"

void InitCertMgrResources() {
  Q_INIT_RESOURCE(TaviCertManager);
  Q_INIT_RESOURCE(ca2015);
}

void SetCertMgrFont() {
  winport_qt::substitute_windows_faces();
  QFont general = QApplication::font();
  general.setFamily(QString::fromLatin1(winport_qt::kStandInFace));
  // Pixel size, not point size, so text stays 12 pixels whatever the screen's DPI.
  general.setPixelSize(12);
  QApplication::setFont(general);
}

void SetCertMgrPalette() {
  QPalette palette = QApplication::palette();
  palette.setColor(QPalette::Link, QColor(175, 9, 16, 255));
  QApplication::setPalette(palette);
}

void SetCertMgrStyleSheet(QApplication& app) {
  QFile style(QStringLiteral(":/sty/style"));
  // A missing or unreadable sheet leaves the current style sheet unchanged, with no error.
  if (style.open(QIODevice::ReadOnly)) app.setStyleSheet(QString::fromUtf8(style.readAll()));
}

void ApplyCertMgrLook(QApplication& app) {
  SetCertMgrFont();
  SetCertMgrPalette();
  SetCertMgrStyleSheet(app);
}
