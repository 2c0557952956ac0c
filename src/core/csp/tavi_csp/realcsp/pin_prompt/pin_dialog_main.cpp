/*
 * Holds the parts the dialog programs share. dialog_main checks that a dialog can be seen, reads
 * the language, runs the dialog and writes the PIN to standard output. DialogUnits turns resource
 * units into pixels. static_text and fit_static_text make word-wrapped labels that fit their text,
 * and provider_pin gives the PIN bytes the core takes.
 */
#include "pin_dialog_main.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QTextCodec>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "pin_prompt.h"
#include "winport_qt/look.h"

namespace pin_prompt {

int dialog_main(int argc, char** argv, unsigned default_language, bool (*run)(unsigned language, QByteArray& pin)) {
  // Checked before QApplication exists, so no platform is loaded where nobody could see the
  // dialog.
  if (!can_show()) return 1;
  unsigned language = default_language;
  // A trailing "--lang" with no value is ignored, and the last one given wins. A non-number parses
  // as 0, which gives English.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--lang") == 0) language = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
  QApplication app(argc, argv);
  winport_qt::substitute_windows_faces();
  QByteArray pin;
  if (!run(language, pin)) return 1;
  const bool sent = answer(pin.constData(), size_t(pin.size()));
  // The PIN is wiped whether or not the write succeeded; a failed write exits with 2.
  pin.fill('\0');
  return sent ? 0 : 2;
}

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // This rounds letters / 52. Example: letters 338 gives (13 + 1) / 2 = 7, which is 6.5 rounded
  // up.
  base_x_ = std::max(1, (letters / 26 + 1) / 2);
  base_y_ = std::max(1, metrics.height());
}

QRect DialogUnits::rect(int x, int y, int width, int height) const {
  // Rounds to the nearest pixel. Example: base_y_ 13 and y 23 give (299 + 4) / 8 = 37.
  const auto across = [this](int v) { return (v * base_x_ + 2) / 4; };
  const auto down = [this](int v) { return (v * base_y_ + 4) / 8; };
  return QRect(across(x), down(y), across(width), down(height));
}

QLabel* static_text(QWidget* parent, const char* name, Qt::Alignment alignment, const QRect& place,
                    const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QLatin1String(name));
  label->setAlignment(alignment | Qt::AlignTop);
  label->setWordWrap(true);
  label->setGeometry(place);
  fit_static_text(label);
  return label;
}

void fit_static_text(QLabel* label) {
  // A height of 1 << 20 leaves the height unlimited, so only the width constrains the wrapping.
  const QRect need = label->fontMetrics().boundingRect(QRect(0, 0, label->width(), 1 << 20),
                                                       int(label->alignment()) | Qt::TextWordWrap, label->text());
  int height = std::max(label->height(), need.height());
  // The label never shrinks below its given height, and is capped at the room left in the parent.
  if (const QWidget* parent = label->parentWidget()) height = std::min(height, parent->height() - label->y());
  label->resize(label->width(), height);
}

QByteArray provider_pin(const QString& text) {
  QTextCodec* gbk = QTextCodec::codecForName("GBK");
  // Without the codec, Latin-1 is used, where other characters become '?'.
  QByteArray bytes = gbk ? gbk->fromUnicode(text) : text.toLatin1();
  QByteArray pin = bytes.left(31);
  bytes.fill('\0');  // a shared copy detaches first, so pin keeps its bytes
  return pin;
}

}  // namespace pin_prompt
