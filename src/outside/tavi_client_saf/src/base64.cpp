/*
 * Base64 encoding and decoding that can run over input split into pieces. The encoder carries up
 * to two leftover bytes between updates and writes whole four-character groups, and its final call
 * pads the remainder. The decoder gathers character values into a four-slot group, writes the
 * group's bytes each time four characters (padding included) arrive, and marks the data ended
 * after a padded group. Each final resets its state.
 */
#include "base64.h"

namespace tavi_saf {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0-63 for an alphabet character, -1 for skipped white space, -2 for "=", -3 otherwise.
int value_of(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '\r' || c == '\n' || c == ' ' || c == '\t') return -1;
  if (c == '=') return -2;
  return -3;
}

void encode_group(const uint8_t* g, int n, std::string& out) {
  // Missing bytes count as zero. For one byte 0x4D, v is 0x4D0000: bits 23-18 give 19 ('T'), bits
  // 17-12 give 16 ('Q'), and the other two places are "=", so the output is "TQ==".
  uint32_t v = uint32_t(g[0]) << 16 | uint32_t(n > 1 ? g[1] : 0) << 8 | uint32_t(n > 2 ? g[2] : 0);
  out += kAlphabet[v >> 18 & 63];
  out += kAlphabet[v >> 12 & 63];
  out += n > 1 ? kAlphabet[v >> 6 & 63] : '=';
  out += n > 2 ? kAlphabet[v & 63] : '=';
}

// The bytes of the current group's first `chars` data characters (2 give 1 byte, 3 give 2).
void flush_group(b64_decoder& s, int chars, bytes& out) {
  uint32_t v = uint32_t(s.quad[0]) << 18 | uint32_t(s.quad[1]) << 12 | uint32_t(s.quad[2]) << 6 | s.quad[3];
  out.push_back(uint8_t(v >> 16));
  if (chars > 2) out.push_back(uint8_t(v >> 8));
  if (chars > 3) out.push_back(uint8_t(v));
  s.quad[0] = s.quad[1] = s.quad[2] = s.quad[3] = 0;
  s.n = s.pads = 0;
}

}  // namespace

void b64_encode_update(b64_encoder& s, const uint8_t* in, size_t n, std::string& out) {
  size_t i = 0;
  // Tops up bytes carried from an earlier call. With one carried byte, the first input byte makes
  // two. With two, the next byte completes a group. The loop stops early if the input runs out.
  while (s.n > 0 && s.n < 3 && i < n) {
    if (s.n == 2) {
      uint8_t g[3] = {s.carry[0], s.carry[1], in[i++]};
      encode_group(g, 3, out);
      s.n = 0;
    } else {
      s.carry[s.n++] = in[i++];
    }
  }
  for (; i + 3 <= n; i += 3) encode_group(in + i, 3, out);
  // At most two bytes remain here, so carry never overflows.
  for (; i < n; ++i) s.carry[s.n++] = in[i];
}

void b64_encode_final(b64_encoder& s, std::string& out) {
  if (s.n) encode_group(s.carry, s.n, out);
  s = b64_encoder();
}

bool b64_decode_update(b64_decoder& s, const uint8_t* in, size_t n, bytes& out) {
  for (size_t i = 0; i < n; ++i) {
    int v = value_of(in[i]);
    if (v == -1) continue;
    if (v == -3 || s.ended) return false;
    if (v == -2) {
      // A "=" in the first or second place of a group is refused.
      if (s.n < 2) return false;
      ++s.pads;
    } else {
      if (s.pads) return false;  // data after "=" in the same group
      s.quad[s.n] = uint8_t(v);
    }
    // Padding shortens the group's output: "TQ==" has two pads, so 4 - 2 = 2 characters give one
    // byte.
    if (++s.n == 4) {
      bool padded = s.pads > 0;
      flush_group(s, 4 - (padded ? s.pads : 0), out);
      s.ended = padded;
    }
  }
  return true;
}

bool b64_decode_final(b64_decoder& s, bytes& out) {
  // A lone leftover character holds only 6 bits, so it is refused. Two or three leftover
  // characters (an unpadded last group) give one or two bytes.
  bool ok = s.n != 1;
  if (ok && s.n) flush_group(s, s.n - s.pads, out);
  s = b64_decoder();
  return ok;
}

std::string b64_encode(const uint8_t* in, size_t n) {
  b64_encoder s;
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  b64_encode_update(s, in, n, out);
  b64_encode_final(s, out);
  return out;
}

bool b64_decode(const uint8_t* in, size_t n, bytes& out) {
  b64_decoder s;
  out.clear();
  // The extra 3 bytes of room cover an unpadded last group.
  out.reserve(n / 4 * 3 + 3);
  return b64_decode_update(s, in, n, out) && b64_decode_final(s, out);
}

}  // namespace tavi_saf
