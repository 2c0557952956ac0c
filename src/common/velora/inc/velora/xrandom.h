// Random bytes, numbers and texts from the C runtime's rand() (not cryptographic; the caller seeds
// it with srand), and GUID texts.
#pragma once
#include <cstdint>
#include <string>

#include "velora/xbuffer.h"

// Each byte is rand() % 255 (0 to 254).
void xrand_bytes(uint8_t* buffer, uint32_t count);
// Fills the whole capacity; the length becomes the capacity.
void xrand_bytes(xbuffer& buffer);
// Grows the buffer to `count` when it is smaller (the old block is freed); the length becomes count.
void xrand_bytes(uint32_t count, xbuffer& buffer);
xbuffer xrand_bytes(uint32_t count);
uint32_t xrand_uint32();
// `count` characters and a terminator into `buffer` (count + 1 characters). Without an alphabet:
// rand() % 94 + 32 (narrow) or rand() % 95 + 32 (wide). 0, or -1 for an empty alphabet (the
// buffer then holds the empty text).
int xrand_string(char* buffer, uint32_t count, const char* alphabet);
int xrand_string_w(wchar_t* buffer, uint32_t count, const wchar_t* alphabet);
// Empty for an empty alphabet.
std::string xrand_string(uint32_t count, const char* alphabet);
std::wstring xrand_string_w(uint32_t count, const wchar_t* alphabet);
// A new GUID as "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (36 characters, capital hex, no braces).
std::string xguid_string();
std::wstring xguid_string_w();
