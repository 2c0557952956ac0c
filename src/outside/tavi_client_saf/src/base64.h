// Base64 of RFC 4648 without line breaks, as one codec with carried state: the one-shot
// functions are an update and a final on a fresh state, the Base64 objects keep the state
// between calls. The decoder skips CR, LF, space and tab, accepts an unpadded final group and
// refuses any other character, a misplaced "=" and data after the padding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "saf_internal.h"

namespace tavi_saf {

struct b64_encoder {
  uint8_t carry[2] = {0, 0};
  int n = 0;  // bytes carried (0 to 2)
};

struct b64_decoder {
  uint8_t quad[4] = {0, 0, 0, 0};
  int n = 0;       // characters of the current group, "=" included
  int pads = 0;    // "=" in the current group
  bool ended = false;  // a padded group closed the data
};

void b64_encode_update(b64_encoder& s, const uint8_t* in, size_t n, std::string& out);
void b64_encode_final(b64_encoder& s, std::string& out);
// False on a character or padding the decoder refuses; the state is then undefined.
bool b64_decode_update(b64_decoder& s, const uint8_t* in, size_t n, bytes& out);
bool b64_decode_final(b64_decoder& s, bytes& out);

// One-shot forms.
std::string b64_encode(const uint8_t* in, size_t n);
bool b64_decode(const uint8_t* in, size_t n, bytes& out);

}  // namespace tavi_saf
