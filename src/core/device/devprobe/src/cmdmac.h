// devprobe's command MACs: the rules chosen by INS/P1, its keys and the chaining value.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "keywire/cmdmac.h"

namespace devprobe {

using keywire::des_block;
using keywire::des_cbc_mac;
using keywire::protect_ft_command;
using keywire::retail_mac;
using keywire::tdes_block;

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
  std::array<uint8_t, 8> probe_transcode;  // the setting's transcode key, put back by every probe
  void reset(const mac_keys& k) { keys = k, chain = k.chain0, probe_transcode = k.transcode; }
};

// devprobe's rules: writes the MAC (or the 0x82 cryptogram, or the 0xF4 ciphertext and MAC) into
// the command of n bytes in place. A command too short for its rule is left unchanged.
void protect_command(mac_state& s, uint8_t* cmd, size_t n);
// After a successful GET CHALLENGE: the first 8 data bytes become the chaining value.
void record_challenge(mac_state& s, const uint8_t* reply, size_t n);

}  // namespace devprobe
