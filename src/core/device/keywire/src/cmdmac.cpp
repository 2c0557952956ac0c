/*
 * Computes single DES, two-key triple DES and 4-byte CBC MACs over byte strings, and writes such a
 * MAC into selected device commands; it also parses fixed-length hex text and reads one section of
 * an INI file. des_block builds sixteen subkeys from an 8-byte key and runs the tables below over
 * one block. tdes_block chains three des_block calls. The two MAC functions pad the data with 0x80
 * then zeros and chain it block by block from an IV. protect_ft_command feeds a command to
 * retail_mac with the caller's chaining value as that IV.
 */
#include "keywire/cmdmac.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>


namespace keywire {
namespace {

// Each permutation table lists 1-based source bit positions that permute() reads in order, so its
// length is the number of output bits.
const uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22,
                         14, 6,  64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
                         27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};
const uint8_t kFP[64] = {40, 8,  48, 16, 56, 24, 64, 32, 39, 7,  47, 15, 55, 23, 63, 31, 38, 6,  46, 14, 54, 22,
                         62, 30, 37, 5,  45, 13, 53, 21, 61, 29, 36, 4,  44, 12, 52, 20, 60, 28, 35, 3,  43, 11,
                         51, 19, 59, 27, 34, 2,  42, 10, 50, 18, 58, 26, 33, 1,  41, 9,  49, 17, 57, 25};
const uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
                        16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                        2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
const uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                          35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                          46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Left-rotation counts per round for both 28-bit key halves; they add up to 28, so after round 16
// the halves are back where they started.
const uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Eight S-boxes, each read as 4 rows of 16 entries (index row * 16 + col in feistel).
const uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7, 0, 15, 7,  4,  14, 2,  13, 1,  10, 6, 12, 11,
     9,  5,  3,  8, 4,  1,  14, 8,  13, 6,  2,  11, 15, 12, 9, 7, 3, 10, 5,  0,  15, 12, 8,  2,  4,  9, 1,  7,
     5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3, 13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10,
     6,  9,  11, 5,  0,  14, 7,  11, 10, 4, 13, 1,  5,  8, 12, 6,  9, 3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,
     11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,  6,  10, 2, 8, 5, 14,
     12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,  1,  10, 13, 0,  6, 9, 8, 7,
     4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15, 13, 8,  11, 5, 6,  15, 0,  3, 4, 7, 2, 12,
     1,  10, 14, 9,  10, 6,  9,  0,  12, 11, 7, 13, 15, 1,  3,  14, 5,  2,  8, 4,  3,  15, 0, 6, 10, 1, 13, 8,
     9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4, 7,  13, 1,  5,  0, 15, 10,
     3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9, 12, 5,  6,  3,  0,  14, 11, 8, 12, 7,  1,  14, 2, 13,
     6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12, 9,  5, 6, 1, 13, 14,
     0,  11, 3,  8,  9, 14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,  4,  3,  2,  12, 9, 5, 15, 10,
     11, 14, 1,  7,  6, 0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6,  1,  13, 0,  11, 7, 4,  9,  1, 10, 14, 3, 5, 12,
     2,  15, 8,  6,  1,  4, 11, 13, 12, 3,  7, 14, 10, 15, 6,  8,  0,  5,  9,  2, 6,  11, 13, 8, 1,  4, 10, 7,
     9,  5,  0,  15, 14, 2, 3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0, 12, 7,  1,  15, 13, 8,  10, 3,  7, 4, 12, 5, 6, 11,
     0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13, 15, 3,  5,  8,  2,  1,  14, 7, 4,  10, 8, 13,
     15, 12, 9,  0,  3,  5,  6,  11}};

// Bit i of a permutation table counts from 1 = the most significant of `width` input bits.
uint64_t permute(uint64_t in, const uint8_t* table, int n, int width) {
  uint64_t out = 0;
  // Output bits are appended most significant first: table[i] = 58 with width 64 reads (in >> 6) &
  // 1, the 58th bit from the top.
  for (int i = 0; i < n; ++i) out = (out << 1) | ((in >> (width - table[i])) & 1);
  return out;
}

uint64_t load64(const uint8_t b[8]) {
  uint64_t v = 0;
  // Big-endian: b[0] becomes the top byte; store64 below is its inverse.
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

void store64(uint64_t v, uint8_t b[8]) {
  for (int i = 7; i >= 0; --i) b[i] = uint8_t(v), v >>= 8;
}

uint32_t feistel(uint32_t r, uint64_t k) {
  // Expands the 32-bit half to 48 bits (some bits are taken twice) and mixes in the round subkey.
  uint64_t x = permute(r, kE, 48, 32) ^ k;
  uint32_t s = 0;
  for (int i = 0; i < 8; ++i) {
    // Group i is bits 47-6i down to 42-6i. The outer two bits pick the row and the inner four the
    // column, so six = 33 (100001) gives row 3, col 0, entry 48.
    unsigned six = unsigned(x >> (42 - 6 * i)) & 0x3F;
    unsigned row = ((six >> 4) & 2) | (six & 1), col = (six >> 1) & 0xF;
    s = (s << 4) | kS[i][row * 16 + col];
  }
  // The eight 4-bit S-box outputs form 32 bits, which kP then reorders.
  return uint32_t(permute(s, kP, 32, 32));
}

// Always appends 0x80, then zeros to a multiple of 8: 5 bytes become 8, 8 bytes become 16, and
// empty data still gives one block.
std::vector<uint8_t> pad_m2(const uint8_t* d, size_t n) {
  std::vector<uint8_t> p(d, d + n);
  p.push_back(0x80);
  while (p.size() % 8) p.push_back(0);
  return p;
}

}  // namespace

void des_block(const uint8_t key[8], const uint8_t in[8], uint8_t out[8], bool encrypt) {
  // PC1 keeps 56 of the 64 key bits; the upper 28 start half c and the lower 28 start half d.
  uint64_t cd = permute(load64(key), kPC1, 56, 64);
  uint32_t c = uint32_t(cd >> 28) & 0x0FFFFFFF, d = uint32_t(cd) & 0x0FFFFFFF;
  uint64_t sub[16];
  for (int i = 0; i < 16; ++i) {
    for (int s = 0; s < kShifts[i]; ++s) {
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
    }
    sub[i] = permute((uint64_t(c) << 28) | d, kPC2, 48, 56);
  }
  // in and out may be the same buffer, because the input is read here and out is written only at
  // the end; tdes_block and both MAC loops pass aliased buffers.
  uint64_t b = permute(load64(in), kIP, 64, 64);
  uint32_t l = uint32_t(b >> 32), r = uint32_t(b);
  for (int i = 0; i < 16; ++i) {
    uint32_t t = r;
    // Decryption takes the same subkeys in reverse order.
    r = l ^ feistel(r, sub[encrypt ? i : 15 - i]);
    l = t;
  }
  // The halves go in swapped order (r above l) before the final permutation.
  store64(permute((uint64_t(r) << 32) | l, kFP, 64, 64), out);
}

// Uses the first 8 key bytes, then the second 8 in the opposite direction, then the first 8 again;
// encrypt false flips each of the three steps.
void tdes_block(const uint8_t key[16], const uint8_t in[8], uint8_t out[8], bool encrypt) {
  uint8_t t[8];
  des_block(key, in, t, encrypt);
  des_block(key + 8, t, t, !encrypt);
  des_block(key, t, out, encrypt);
}

void des_cbc_mac(const uint8_t key[8], const uint8_t iv[8], const uint8_t* data, size_t n, uint8_t mac[4]) {
  auto p = pad_m2(data, n);
  uint8_t v[8];
  std::memcpy(v, iv, 8);
  for (size_t i = 0; i < p.size(); i += 8) {
    for (int k = 0; k < 8; ++k) v[k] ^= p[i + k];
    des_block(key, v, v, true);
  }
  // The MAC is the first 4 bytes of the last cipher block.
  std::memcpy(mac, v, 4);
}

void retail_mac(const uint8_t key[16], const uint8_t iv[8], const uint8_t* data, size_t n, uint8_t mac[4]) {
  auto p = pad_m2(data, n);
  uint8_t v[8];
  std::memcpy(v, iv, 8);
  for (size_t i = 0; i < p.size(); i += 8) {
    for (int k = 0; k < 8; ++k) v[k] ^= p[i + k];
    // Every block but the last is single DES under the first 8 key bytes; the last goes through
    // tdes_block. 12 data bytes pad to 16, so block 0 is DES and block 1 is triple DES.
    if (i + 8 < p.size()) des_block(key, v, v, true);
    else tdes_block(key, v, v, true);
  }
  std::memcpy(mac, v, 4);
}

unsigned protect_ft_command(const uint8_t mac_key[16], const uint8_t chain[8], uint8_t* cmd, size_t n) {
  // A null or too-short command, or an instruction byte cmd[1] not in the list, returns 0 with no
  // MAC written.
  if (!cmd || n < 5) return 0;
  switch (cmd[1]) {
    case 0xF4:
    case 0x16:
    case 0x1E:
    case 0x18:
    case 0x5E:
    case 0xE4:
    case 0x00:
      // The MAC covers the first n - 4 bytes and overwrites the last 4, so the caller leaves room
      // for it. More than 255 covered bytes returns 0xFFFF and leaves cmd as it was.
      if (n - 4 > 255) return 0xFFFF;
      retail_mac(mac_key, chain, cmd, n - 4, cmd + n - 4);
      return 0;
    default:
      return 0;
  }
}


namespace {
std::string trim(const std::string& s) {
  // '\n' is not stripped because getline has already removed it.
  size_t b = s.find_first_not_of(" \t\r"), e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}
}  // namespace

bool parse_hex(const std::string& v, uint8_t* out, size_t n) {
  // Needs exactly two digits per byte. Decoding goes into a scratch vector so out is untouched on
  // failure; "0A" builds 0x00, then 0x0A.
  if (v.size() != 2 * n) return false;
  std::vector<uint8_t> t(n, 0);
  for (size_t i = 0; i < 2 * n; ++i) {
    int c = std::tolower(static_cast<unsigned char>(v[i]));
    int x = std::isdigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (x < 0) return false;
    t[i / 2] = uint8_t(t[i / 2] << 4 | x);
  }
  // With n == 0, an empty string returns true and nothing is written.
  if (n) std::memcpy(out, t.data(), n);
  return true;
}

std::map<std::string, std::string> read_ini_section(const std::string& path, const std::string& section) {
  std::map<std::string, std::string> out;
  // A file that cannot be opened ends the loop at once and gives an empty map.
  std::ifstream f(path);
  std::string line, current;
  while (std::getline(f, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      // The header is compared as the whole trimmed line, so "[ name ]" with spaces does not
      // match. Entries before any header are skipped, since current is empty.
      current = line;
      continue;
    }
    auto eq = line.find('=');
    if (current != "[" + section + "]" || eq == std::string::npos) continue;
    // A later duplicate key overwrites an earlier one; an empty value is kept.
    out[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return out;
}

}  // namespace keywire
