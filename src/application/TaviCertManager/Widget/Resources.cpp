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

void ApplyCertMgrLook(QApplication& app) {
  QFont general = QApplication::font();
  general.setFamily(QStringLiteral("WenQuanYi Micro Hei"));
  general.setPixelSize(12);
  QApplication::setFont(general);
  QFile style(QStringLiteral(":/sty/style"));
  if (style.open(QIODevice::ReadOnly)) app.setStyleSheet(QString::fromUtf8(style.readAll()));
}
