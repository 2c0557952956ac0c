// Command-MAC primitives shared by the key libraries: DES, two-key triple DES, the two ISO/IEC
// 9797-1 MACs, the FT library's rule set, and the reader of the hexadecimal key settings.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace keywire {

void des_block(const uint8_t key[8], const uint8_t in[8], uint8_t out[8], bool encrypt);
// Two-key triple DES: E(K1) D(K2) E(K1) to encrypt, D(K1) E(K2) D(K1) to decrypt.
void tdes_block(const uint8_t key[16], const uint8_t in[8], uint8_t out[8], bool encrypt);
// ISO/IEC 9797-1 algorithm 1 and 3 with padding method 2; the MAC is the first 4 bytes.
void des_cbc_mac(const uint8_t key[8], const uint8_t iv[8], const uint8_t* data, size_t n, uint8_t mac[4]);
void retail_mac(const uint8_t key[16], const uint8_t iv[8], const uint8_t* data, size_t n, uint8_t mac[4]);

// The FT library's rules (retail MAC for INS F4 16 1E 18 5E E4 00 under its MAC key). A MAC'd part
// over 255 bytes is refused: the result is 0xFFFF and nothing is changed; otherwise 0.
unsigned protect_ft_command(const uint8_t mac_key[16], const uint8_t chain[8], uint8_t* cmd, size_t n);

// Key settings: "Name = HEX" lines of one [section] of an INI file (none when it cannot be read).
std::map<std::string, std::string> read_ini_section(const std::string& path, const std::string& section);
// Exactly 2n hexadecimal digits into n bytes; anything else leaves `out` unchanged and gives false.
bool parse_hex(const std::string& v, uint8_t* out, size_t n);

}  // namespace keywire
