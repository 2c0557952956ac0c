// File names for named objects kept in runtime folders.
#pragma once

#include <cstddef>
#include <string>

namespace winport {
namespace detail {

// Escapes a name for use as one file name: letters, digits, '_' and '-' stay, every other byte
// becomes "%XX". When the result is longer than max_len it is replaced by '~' and the first
// digest_bytes of the name's SHA-256 in hex ('~' never appears in an escaped name).
std::string escape_object_name(const std::string& name, size_t max_len, size_t digest_bytes = 32);

}  // namespace detail
}  // namespace winport
