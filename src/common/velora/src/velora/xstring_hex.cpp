/*
 * Renders bytes as uppercase hex pairs, each followed by a space, with a newline before every
 * width-th byte, using a query-then-fill size protocol.
 */
#include "velora/xstring_hex.h"

namespace {
const char kHex[] = "0123456789ABCDEF";
}

int xstr_hex_dump(const void* data, uint32_t length, uint32_t width, char* out, uint32_t* size) {
  uint32_t breaks = width ? (length + width - 1) / width : 0;
  // 5 bytes at width 4 need 15 + 2 + 1 = 18 characters.
  uint32_t needed = 3 * length + breaks + 1;
  if (!out) {
    *size = needed;
    return 0;
  }
  if (*size < needed) {
    *size = needed;
    return -14;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  char* w = out;
  for (uint32_t i = 0; i < length; ++i) {
    if (width && i % width == 0) *w++ = '\n';
    *w++ = kHex[p[i] >> 4];
    *w++ = kHex[p[i] & 15];
    *w++ = ' ';
  }
  *w = 0;
  *size = needed;
  return 0;
}
