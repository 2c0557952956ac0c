#include "Widget/Resources.h"

#include <QApplication>
#include <QFile>
#include <QFont>
#include <QTranslator>
#include <QtGlobal>

void InitCertMgrResources() {
  Q_INIT_RESOURCE(TaviCertManager);
  Q_INIT_RESOURCE(ca2015);
  Q_INIT_RESOURCE(qt_translations);
}

bool InstallQtTranslation(QTranslator& translator) {
  if (!translator.load(QStringLiteral(":/res/qt_zh_CN"), QString(), QString(), QString())) return false;
  return QCoreApplication::installTranslator(&translator);
}

void SetCertMgrFont() {
  QFont general = QApplication::font();
  general.setFamily(QStringLiteral("WenQuanYi Micro Hei"));
  general.setPixelSize(12);
  QApplication::setFont(general);
}

void SetCertMgrStyleSheet(QApplication& app) {
  QFile style(QStringLiteral(":/sty/style"));
  if (style.open(QIODevice::ReadOnly)) app.setStyleSheet(QString::fromUtf8(style.readAll()));
}

void ApplyCertMgrLook(QApplication& app) {
  SetCertMgrFont();
  SetCertMgrStyleSheet(app);
}
