// Program side on Qt: what the PIN dialog programs share (see pin_prompt.h).
#pragma once
#include <QByteArray>
#include <QString>

namespace pin_prompt {

// The main of a dialog program "<program> [--lang N]": `run` shows the dialog in the language and
// gives the PIN on OK. Exit code 0 with the PIN on standard output, 1 on Cancel or where no one
// could see the dialog (see can_show), 2 when the answer cannot be written. The PIN is wiped.
int dialog_main(int argc, char** argv, unsigned default_language, bool (*run)(unsigned language, QByteArray& pin));

// The PIN as the providers take it: code page 936, at most 31 bytes; the whole conversion is wiped.
QByteArray provider_pin(const QString& text);

}  // namespace pin_prompt
