// GUID creation and texts.
#include "winport/guid.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>

#include "winport/error.h"

namespace {

// Maps one ASCII hex digit of either case to 0..15 and anything else to -1. That includes the 0
// that `at` yields past the end, so a text that is too short fails here.
int hex_value(unsigned c) {
  if (c >= '0' && c <= '9') return (int)(c - '0');
  if (c >= 'a' && c <= 'f') return (int)(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return (int)(c - 'A' + 10);
  return -1;
}

// `at(i)` gives character i, or 0 past the end.
template <class At>
RPC_STATUS parse(At at, UUID* uuid) {
  // Dash positions in the 36-character 8-4-4-4-12 form. Every other position starts a pair of hex
  // digits, so 32 digits fill exactly 16 bytes.
  static const int dashes[] = {8, 13, 18, 23};
  uint8_t bytes[16];
  int b = 0;
  for (int i = 0; i < 36;) {
    if (i == dashes[0] || i == dashes[1] || i == dashes[2] || i == dashes[3]) {
      if (at(i) != '-') return RPC_S_INVALID_STRING_UUID;
      ++i;
      continue;
    }
    int hi = hex_value(at(i)), lo = hex_value(at(i + 1));
    if (hi < 0 || lo < 0) return RPC_S_INVALID_STRING_UUID;
    bytes[b++] = (uint8_t)(hi << 4 | lo);
    i += 2;
  }
  // The text must end right after 36 characters. A 37th character is visible because callers
  // measure up to 37.
  if (at(36) != 0) return RPC_S_INVALID_STRING_UUID;
  // Fields are built most-significant byte first in text order, so "00112233-..." gives Data1
  // 0x00112233 on any host; Data4 keeps its 8 bytes as written.
  uuid->Data1 = (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
  uuid->Data2 = (uint16_t)(bytes[4] << 8 | bytes[5]);
  uuid->Data3 = (uint16_t)(bytes[6] << 8 | bytes[7]);
  memcpy(uuid->Data4, bytes + 8, 8);
  return RPC_S_OK;
}

}  // namespace

WINPORT_EXTERN_C WINPORT_API HRESULT CoCreateGuid(GUID* guid) {
  if (!guid) return E_INVALIDARG;
  uint8_t r[16];
  size_t got = 0;
  while (got < sizeof(r)) {
    // getrandom may return fewer bytes than asked, or fail with EINTR; both just loop until all 16
    // bytes are filled, and any other error gives E_FAIL.
    ssize_t n = getrandom(r + got, sizeof(r) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return E_FAIL;
    }
    got += (size_t)n;
  }
  r[6] = (uint8_t)((r[6] & 0x0F) | 0x40);  // version 4
  r[8] = (uint8_t)((r[8] & 0x3F) | 0x80);  // variant 1
  // Same byte-to-field layout that parse reads, so the version nibble leads the third group and
  // the variant bits lead the fourth.
  guid->Data1 = (uint32_t)r[0] << 24 | (uint32_t)r[1] << 16 | (uint32_t)r[2] << 8 | r[3];
  guid->Data2 = (uint16_t)(r[4] << 8 | r[5]);
  guid->Data3 = (uint16_t)(r[6] << 8 | r[7]);
  memcpy(guid->Data4, r + 8, 8);
  return S_OK;
}

WINPORT_EXTERN_C WINPORT_API RPC_STATUS UuidFromStringA(RPC_CSTR text, UUID* uuid) {
  if (!uuid) return RPC_S_INVALID_STRING_UUID;
  // A null text is accepted and yields the all-zero UUID.
  if (!text) {
    memset(uuid, 0, sizeof(*uuid));
    return RPC_S_OK;
  }
  // Capped at 37 so a longer text is told apart without scanning it; `at` returns 0 from `n` on,
  // so parse never reads past the terminator.
  size_t n = strnlen((const char*)text, 37);
  return parse([&](int i) -> unsigned { return (size_t)i < n ? text[i] : 0u; }, uuid);
}

WINPORT_EXTERN_C WINPORT_API RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid) {
  if (!uuid) return RPC_S_INVALID_STRING_UUID;
  if (!text) {
    memset(uuid, 0, sizeof(*uuid));
    return RPC_S_OK;
  }
  size_t n = wcsnlen(text, 37);
  // The whole wide value is kept, so a character above 0xFF cannot be narrowed into an ASCII
  // digit; hex_value rejects it.
  return parse([&](int i) -> unsigned { return (size_t)i < n ? (unsigned)text[i] : 0u; }, uuid);
}
