/*
 * Converts a QString via wide text with ToLocalMultiByte, copies the result (empty when null or
 * zero-length), then frees its buffer.
 */
#include "MainWindow/QtText.h"

#include <cstdlib>

#include "velora/app_services.h"

std::string QStringToLocalMultiByte(const QString& text) {
  const std::wstring wide = text.toStdWString();
  local_multibyte mb = ToLocalMultiByte(wide.c_str());
  std::string out = mb.text && mb.length > 0 ? std::string(mb.text, static_cast<size_t>(mb.length)) : std::string();
  std::free(mb.text);
  return out;
}
