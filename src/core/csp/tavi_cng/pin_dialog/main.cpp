// tavi_cng_pin [--lang N] [--owner H]: shows the key storage provider's PIN dialog; on OK the PIN
// goes to standard output (a pipe of the module) and the exit code is 0, on Cancel it is 1. A
// dialog no one can see counts as Cancel: without a display, or on Qt's offscreen and minimal
// platforms, the program ends at once with 1.
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <cstring>

#include "pin_dialog.h"

namespace {

bool no_display() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform)
    return std::strncmp(platform, "offscreen", 9) == 0 || std::strncmp(platform, "minimal", 7) == 0;
  return !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY");
}

}  // namespace

int main(int argc, char** argv) {
  if (no_display()) return 1;
  unsigned language = 0x0804;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--lang") == 0) language = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
  QApplication app(argc, argv);
  QByteArray pin;
  if (!RunKspPinDialog(language, pin)) return 1;
  const char* p = pin.constData();
  for (ssize_t left = pin.size(), n; left > 0; left -= n, p += n)
    if ((n = ::write(1, p, size_t(left))) <= 0) return 2;
  pin.fill('\0');
  return 0;
}
