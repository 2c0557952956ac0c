// Hex dump of bytes with a line break before every group of `width` bytes.
#pragma once
#include <cstdint>

// Spaced upper-case hex ("%02X "), "\n" before the first byte and every further `width` bytes (none for
// width 0). With `out` null stores the size needed in *size; -14 when *size is smaller (needed size stored).
int xstr_hex_dump(const void* data, uint32_t length, uint32_t width, char* out, uint32_t* size);
