/*
 * Builds the transport keys from built-in values, overridden by an ini setting file, and protects
 * outgoing commands in place according to their INS byte. Depending on the instruction, protection
 * is a MAC over the command, an encrypted cryptogram, or encrypted data plus a MAC, all drawing on
 * the chaining value in mac_state. record_challenge replaces that chaining value from a challenge
 * reply, so the order of exchanges affects every MAC that follows.
 */
#include "cmdmac.h"

#include <cstring>
#include <vector>

#include "winport/fs.h"

namespace devprobe {

mac_keys builtin_keys() {
  // The simulated key's transport set.
  return mac_keys{{0x3A, 0x91, 0x5C, 0x07, 0xE2, 0x6B, 0xD4, 0x18, 0x7F, 0x20, 0xA9, 0x4E, 0xC3, 0x56, 0x0B, 0x8D},
                  {0x61, 0xB7, 0x0E, 0x93, 0x2C, 0xF5, 0x48, 0xDA, 0x15, 0x8E, 0x73, 0x3F, 0xA0, 0xC9, 0x5B, 0x26},
                  {0x9D, 0x04, 0x6E, 0xB1, 0x57, 0xC8, 0x2A, 0xF3},
                  {0x47, 0xE9, 0x13, 0x8C, 0xB5, 0x3D, 0x70, 0x0A},
                  {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
}

std::string keys_setting_path() { return winport::special_folder(0x0023) + "/TAVI_x64/devprobe_keys.ini"; }

mac_keys load_keys(const std::string& path) {
  mac_keys k = builtin_keys();
  // Names missing from the [transport] section keep the built-in value; each name that is present
  // is parsed into its field's own byte count.
  auto v = keywire::read_ini_section(path, "transport");
  auto take = [&v](const char* name, uint8_t* out, size_t n) {
    auto it = v.find(name);
    if (it != v.end()) keywire::parse_hex(it->second, out, n);
  };
  take("MacKey", k.mac.data(), k.mac.size());
  take("DataKey", k.data.data(), k.data.size());
  take("AuthKey", k.auth.data(), k.auth.size());
  take("TranscodeKey", k.transcode.data(), k.transcode.size());
  take("InitialChain", k.chain0.data(), k.chain0.size());
  return k;
}

namespace {

// Encrypts `len` bytes with two-key triple DES ECB into `out`, padding 80 00.. when they do not
// end on a block; returns the ciphertext length.
size_t encrypt_padded(const uint8_t key[16], const uint8_t* in, size_t len, uint8_t* out) {
  // Copying the input first lets in and out be the same buffer, which protect_command relies on.
  std::vector<uint8_t> p(in, in + len);
  // Padding is added only when the length is unaligned: 5 bytes become 8 (data, 80, 00, 00), while
  // 8 bytes stay 8.
  if (len % 8) {
    p.push_back(0x80);
    while (p.size() % 8) p.push_back(0);
  }
  for (size_t i = 0; i < p.size(); i += 8) tdes_block(key, p.data() + i, out + i, true);
  return p.size();
}

// Rounds up to a multiple of 8; for example, 9 becomes 16 and 16 stays 16.
size_t padded(size_t len) { return len % 8 ? (len / 8 + 1) * 8 : len; }

}  // namespace

void protect_command(mac_state& s, uint8_t* cmd, size_t n) {
  if (!cmd || n < 5) return;
  uint8_t ins = cmd[1], p1 = cmd[2];
  // The last four of the n bytes receive the MAC, which is computed over the first n-4 bytes.
  size_t body = n - 4;
  switch (ins) {
    case 0x82:
      // Encrypts the 8 bytes after the 5-byte header; a command shorter than 13 bytes goes out
      // unchanged.
      if (n >= 13) des_block(s.keys.auth.data(), s.chain.data(), cmd + 5, true);
      return;
    case 0xE0:
    case 0xEE:
      // P1 0 selects a DES CBC MAC with the transcode key; any other P1 selects a retail MAC with
      // the MAC key.
      if (p1 == 0) des_cbc_mac(s.keys.transcode.data(), s.chain.data(), cmd, body, cmd + body);
      else retail_mac(s.keys.mac.data(), s.chain.data(), cmd, body, cmd + body);
      return;
    case 0xF4: {
      if (cmd[4] != 0) {
        if (n < 6) return;
        // Short form: the length byte and its data are encrypted in place from cmd+5. For example,
        // cmd[5]=6 gives 7 bytes, which are padded to 8.
        size_t len = size_t(cmd[5]) + 1;
        if (5 + padded(len) > body) return;  // the caller did not leave room: send it as it is
        encrypt_padded(s.keys.data.data(), cmd + 5, len, cmd + 5);
      } else {
        if (n < 7) return;
        // Extended form: the two length bytes and the data are encrypted into cmd+7, then the
        // length is rewritten as the ciphertext size plus 4. For example, 00 06 gives 8 plaintext
        // bytes, 8 ciphertext bytes and the new length 00 0C.
        size_t len = (size_t(cmd[5]) << 8 | cmd[6]) + 2;
        if (7 + padded(len) > body) return;
        std::vector<uint8_t> plain(cmd + 5, cmd + 5 + len);
        size_t c = encrypt_padded(s.keys.data.data(), plain.data(), len, cmd + 7);
        cmd[5] = uint8_t((c + 4) >> 8), cmd[6] = uint8_t(c + 4);
      }
      retail_mac(s.keys.data.data(), s.chain.data(), cmd, body, cmd + body);
      return;
    }
    case 0xF0:
    case 0x16:
    case 0x1E:
    case 0x18:
    case 0x5E:
    case 0xE4:
    case 0x00:
      retail_mac(s.keys.mac.data(), s.chain.data(), cmd, body, cmd + body);
      return;
    // Any other instruction is sent without protection.
    default:
      return;
  }
}

void record_challenge(mac_state& s, const uint8_t* reply, size_t n) {
  // The reply needs at least 8 data bytes plus the 90 00 status; any other reply leaves the
  // chaining value as it was.
  if (!reply || n < 10 || reply[n - 2] != 0x90 || reply[n - 1] != 0x00) return;
  std::memcpy(s.chain.data(), reply, 8);
}

}  // namespace devprobe
