// Random values and GUID texts.
#include "velora/xrandom.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "winport/guid.h"

void xrand_bytes(uint8_t* buffer, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) buffer[i] = (uint8_t)(rand() % 255);
}

void xrand_bytes(xbuffer& buffer) {
  xrand_bytes(buffer.data(), buffer.capacity());
  buffer.set_length(buffer.capacity());
}

void xrand_bytes(uint32_t count, xbuffer& buffer) {
  if (buffer.capacity() < count) buffer.alloc(count);
  xrand_bytes(buffer.data(), count);
  buffer.set_length(count);
}

xbuffer xrand_bytes(uint32_t count) {
  xbuffer out(count);
  xrand_bytes(out.data(), count);
  out.set_length(count);
  return out;
}

uint32_t xrand_uint32() {
  uint32_t a = (uint32_t)rand() & 0xFFF;
  uint32_t b = (uint32_t)rand() & 0xFF;
  uint32_t c = (uint32_t)rand() & 0xFFF;
  return a << 12 | b << 24 | c;
}

int xrand_string(char* buffer, uint32_t count, const char* alphabet) {
  size_t n = alphabet ? strlen(alphabet) : 0;
  if (alphabet && n == 0) {
    buffer[0] = '\0';
    return -1;
  }
  for (uint32_t i = 0; i < count; ++i) buffer[i] = alphabet ? alphabet[(size_t)rand() % n] : (char)(rand() % 94 + 32);
  buffer[count] = '\0';
  return 0;
}

int xrand_string_w(wchar_t* buffer, uint32_t count, const wchar_t* alphabet) {
  size_t n = alphabet ? wcslen(alphabet) : 0;
  if (alphabet && n == 0) {
    buffer[0] = L'\0';
    return -1;
  }
  for (uint32_t i = 0; i < count; ++i)
    buffer[i] = alphabet ? alphabet[(size_t)rand() % n] : (wchar_t)(rand() % 95 + 32);
  buffer[count] = L'\0';
  return 0;
}

std::string xrand_string(uint32_t count, const char* alphabet) {
  std::vector<char> buf((size_t)count + 1);
  xrand_string(buf.data(), count, alphabet);
  return std::string(buf.data());
}

std::wstring xrand_string_w(uint32_t count, const wchar_t* alphabet) {
  std::vector<wchar_t> buf((size_t)count + 1);
  xrand_string_w(buf.data(), count, alphabet);
  return std::wstring(buf.data());
}

std::string xguid_string() {
  GUID g{};
  CoCreateGuid(&g);
  char text[40];
  snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
           g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::wstring xguid_string_w() {
  GUID g{};
  CoCreateGuid(&g);
  wchar_t text[40];
  swprintf(text, 40, L"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3, g.Data4[0],
           g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}
