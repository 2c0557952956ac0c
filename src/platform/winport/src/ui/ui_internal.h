// Shared between the memory-block and clipboard sources.
#pragma once
#include <cstdint>
#include <vector>

#include "winport/ui.h"

namespace winport {
// The bytes of a global block (its whole size); false for an unknown handle.
bool global_bytes(HGLOBAL mem, std::vector<uint8_t>& out);
// A new moveable block holding the bytes (at least one byte).
HGLOBAL global_from_bytes(const std::vector<uint8_t>& bytes);
}  // namespace winport
