// Helpers shared by the key operations' sources.
#pragma once
#include <sqlite3.h>

#include <cstdint>

#include "../store/sql.h"
#include "vkey/key.h"

namespace vkey::detail {

// k_ok when the key is present in the insertion `gen` (0: the tool's binding, always k_ok).
// Run inside the operation's transaction where it writes.
int presence(sqlite3* db, uint64_t gen, uint64_t* current = nullptr);

// The live user login of the current insertion.
bool user_logged_in(sqlite3* db);

// Bytes stored in the key's files.
uint64_t used_bytes(sqlite3* db);

// Big-endian 16-bit fields of the global file and the label records.
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

constexpr uint32_t global_file_size = 64;

}  // namespace vkey::detail
