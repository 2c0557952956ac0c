// Small builders shared by the dialogs' forms: named labels at fixed positions with translated
// texts, and the dialogs' "微软雅黑" font.
#pragma once
#include <QCoreApplication>
#include <QFont>
#include <QLabel>

namespace form {

// A label named `name` at `geometry` in `parent`, with `source` translated in `context` (none when
// null).
inline QLabel* label(QWidget* parent, const char* context, const char* name, const QRect& geometry,
                     const char* source = nullptr) {
  auto* l = new QLabel(parent);
  l->setObjectName(QLatin1String(name));
  l->setGeometry(geometry);
  if (source) l->setText(QCoreApplication::translate(context, source));
  return l;
}

// The family name is translated in `context`, as the forms' own texts are.
inline QFont yaHei(const char* context, int points, bool antialias = false) {
  QFont f;
  f.setFamily(QCoreApplication::translate(context, "微软雅黑"));
  f.setPointSize(points);
  if (antialias) f.setStyleStrategy(QFont::PreferAntialias);
  return f;
}

}  // namespace form
