#include "pin_dialog_main.h"

#include <QApplication>
#include <QTextCodec>
#include <cstdlib>
#include <cstring>

#include "pin_prompt.h"

namespace pin_prompt {

int dialog_main(int argc, char** argv, unsigned default_language, bool (*run)(unsigned language, QByteArray& pin)) {
  if (!can_show()) return 1;
  unsigned language = default_language;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--lang") == 0) language = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
  QApplication app(argc, argv);
  QByteArray pin;
  if (!run(language, pin)) return 1;
  const bool sent = answer(pin.constData(), size_t(pin.size()));
  pin.fill('\0');
  return sent ? 0 : 2;
}

QByteArray provider_pin(const QString& text) {
  QTextCodec* gbk = QTextCodec::codecForName("GBK");
  QByteArray bytes = gbk ? gbk->fromUnicode(text) : text.toLatin1();
  QByteArray pin = bytes.left(31);
  bytes.fill('\0');  // a shared copy detaches first, so pin keeps its bytes
  return pin;
}

}  // namespace pin_prompt
