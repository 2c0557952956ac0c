#include "winport_qt/look.h"

#include <QCoreApplication>
#include <QFont>
#include <QStringList>
#include <QTranslator>

// Resources of a static library are registered by name, outside any namespace.
static void init_translation_resource() { Q_INIT_RESOURCE(winport_qt_translations); }

namespace winport_qt {

bool install_qt_translation(QTranslator& translator) {
  if (!QCoreApplication::instance()) return false;
  init_translation_resource();
  if (!translator.load(QStringLiteral(":/winport_qt/qt_zh_CN"), QString(), QString(), QString())) return false;
  return QCoreApplication::installTranslator(&translator);
}

void substitute_windows_faces() {
  static const char* const kWindowsFaces[] = {"微软雅黑", "Microsoft YaHei", "MS Shell Dlg", "MS Shell Dlg 2",
                                              "MS Sans Serif"};
  // Qt keeps each substitute once, however often it is inserted.
  for (const char* face : kWindowsFaces)
    QFont::insertSubstitution(QString::fromUtf8(face), QString::fromLatin1(kStandInFace));
}

}  // namespace winport_qt
