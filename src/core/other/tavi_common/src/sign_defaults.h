// Default AES-128 key and IV of the signing key's resource, used when the setting gives none.
// Shared by the library and the build step that enciphers the generated private key.
#pragma once
#include <cstdint>

namespace tavi_common {

inline void default_sign_cipher(unsigned char key[16], unsigned char iv[16]) {
  static const uint32_t k[4] = {0x7A3C91E5u, 0x0D62B84Fu, 0xC4E7159Au, 0x38F0A6D2u};
  static const uint32_t m[4] = {0x5B1E0C97u, 0xE2A4736Du, 0x19C8F05Bu, 0x864D2B3Eu};
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(k[i / 4] >> (8 * (i % 4)));
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>((m[i / 4] >> (8 * (3 - i % 4))) ^ key[15 - i]);
}

}  // namespace tavi_common
