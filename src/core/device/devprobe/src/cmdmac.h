// Command MACs: DES primitives, the MAC rules chosen by INS/P1, and the chaining value.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace devprobe {

void des_block(const uint8_t key[8], const uint8_t in[8], uint8_t out[8], bool encrypt);
// Two-key triple DES: E(K1) D(K2) E(K1) to encrypt, D(K1) E(K2) D(K1) to decrypt.
void tdes_block(const uint8_t key[16], const uint8_t in[8], uint8_t out[8], bool encrypt);
// ISO/IEC 9797-1 algorithm 1 and 3 with padding method 2; the MAC is the first 4 bytes.
void des_cbc_mac(const uint8_t key[8], const uint8_t iv[8], const uint8_t* data, size_t n, uint8_t mac[4]);
void retail_mac(const uint8_t key[16], const uint8_t iv[8], const uint8_t* data, size_t n, uint8_t mac[4]);

struct mac_keys {
  std::array<uint8_t, 16> mac;
  std::array<uint8_t, 16> data;
  std::array<uint8_t, 8> auth;
  std::array<uint8_t, 8> transcode;
  std::array<uint8_t, 8> chain0;
};
// Built-in values, and the setting file that overrides them ("<common app data>/TAVI_x64/
// devprobe_keys.ini", section [transport]: MacKey, DataKey, AuthKey, TranscodeKey, InitialChain
// as hexadecimal; missing or malformed entries keep the built-in value).
mac_keys builtin_keys();
std::string keys_setting_path();
mac_keys load_keys(const std::string& path);

// Per-library state: keys and the chaining value.
struct mac_state {
  mac_keys keys;
  std::array<uint8_t, 8> chain;
  void reset(const mac_keys& k) { keys = k, chain = k.chain0; }
};

// devprobe's rules: writes the MAC (or the 0x82 cryptogram, or the 0xF4 ciphertext and MAC) into
// the command of n bytes in place. A command too short for its rule is left unchanged.
void protect_command(mac_state& s, uint8_t* cmd, size_t n);
// The FT library's rules (retail MAC for INS F4 16 1E 18 5E E4 00 under its MAC key). A MAC'd part
// over 255 bytes is refused: the result is 0xFFFF and nothing is changed; otherwise 0.
unsigned protect_ft_command(const uint8_t mac_key[16], const uint8_t chain[8], uint8_t* cmd, size_t n);
// After a successful GET CHALLENGE: the first 8 data bytes become the chaining value.
void record_challenge(mac_state& s, const uint8_t* reply, size_t n);

}  // namespace devprobe
