/*
 * Turns any object name into a single file name by escaping every byte outside letters, digits,
 * '_' and '-', and swaps an over-long result for a SHA-256 digest.
 */
#include "names.h"

#include <openssl/evp.h>

namespace winport {
namespace detail {

std::string escape_object_name(const std::string& name, size_t max_len, size_t digest_bytes) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (out.size() <= max_len) return out;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The digest is taken over the raw name, not the escaped one. With the default 32 bytes the
  // result is '~' plus 64 hex digits.
  EVP_Digest(name.data(), name.size(), md, &n, EVP_sha256(), nullptr);
  out = "~";
  for (size_t i = 0; i < digest_bytes && i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace detail
}  // namespace winport
