// tavi_cng_pin [--lang N]: shows the key storage provider's PIN dialog; on OK the PIN goes to
// standard output (a pipe of the module) and the exit code is 0, on Cancel it is 1. A dialog no one
// can see counts as Cancel: without a display, or on Qt's offscreen and minimal platforms, the
// program ends at once with 1.
#include <QApplication>
#include <cstdlib>
#include <cstring>

#include "pin_dialog.h"
#include "pin_prompt.h"

int main(int argc, char** argv) {
  if (!pin_prompt::can_show()) return 1;
  unsigned language = 0x0804;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--lang") == 0) language = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
  QApplication app(argc, argv);
  QByteArray pin;
  if (!RunKspPinDialog(language, pin)) return 1;
  const bool written = pin_prompt::answer(pin.constData(), size_t(pin.size()));
  pin.fill('\0');
  return written ? 0 : 2;
}
