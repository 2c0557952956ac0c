// Program side on Qt: what the PIN dialog programs share (see pin_prompt.h).
#pragma once
#include <QByteArray>
#include <QRect>
#include <QString>

class QFont;
class QLabel;
class QWidget;

namespace pin_prompt {

// The main of a dialog program "<program> [--lang N]": `run` shows the dialog in the language and
// gives the PIN on OK. Exit code 0 with the PIN on standard output, 1 on Cancel or where no one
// could see the dialog (see can_show), 2 when the answer cannot be written. The PIN is wiped.
int dialog_main(int argc, char** argv, unsigned default_language, bool (*run)(unsigned language, QByteArray& pin));

// A dialog resource's units in pixels as Windows reckons them from the dialog's font: across, a
// quarter of the font's average letter width; down, an eighth of its height.
class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);
  QRect rect(int x, int y, int width, int height) const;
  QSize size(int width, int height) const { return rect(0, 0, width, height).size(); }

 private:
  int base_x_;
  int base_y_;
};

// A static text control at `place` in `parent`, named `name`, aligned as its resource says. Its text
// wraps at word boundaries, as a Windows static's does.
QLabel* static_text(QWidget* parent, const char* name, Qt::Alignment alignment, const QRect& place,
                    const QString& text = QString());

// Grows a static text's height downwards until its wrapped text fits, within its parent. Call
// again after the text changes.
void fit_static_text(QLabel* label);

// The PIN as the providers take it: code page 936, at most 31 bytes; the whole conversion is wiped.
QByteArray provider_pin(const QString& text);

}  // namespace pin_prompt
