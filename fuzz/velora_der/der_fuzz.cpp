// Feeds arbitrary bytes to the DER decoders and the certificate public-key walk.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "velora/tavi/tvcert_pubkey.h"
#include "velora/xder.h"

namespace {

// Walks the input as nested TLVs, reading each with the decoder its tag names.
void walk(const uint8_t* buf, uint32_t len, uint32_t pos, uint32_t end, int depth) {
  // Both are 64-byte scratch buffers shared by every decoder in this walk; `room` tells a decoder
  // how much of `out` it may write and is reset to 64 for each TLV.
  uint8_t out[64];
  char text[64];
  // The walk stays inside [pos, end) of the current value and stops after 16 levels of nesting.
  while (pos < end && depth < 16) {
    const uint8_t tag = buf[pos];
    uint32_t p = pos, n = 0, v = 0;
    bool b = false;
    uint32_t room = sizeof(out);
    // Each decoder moves its own cursor `p`, a copy of `pos`, so the step over the TLV below is
    // the same whether or not the decode succeeded.
    switch (tag) {
      case XDER_INTEGER:
        xder_get_integer(buf, end, &p, &v);
        p = pos;
        xder_get_integer_bytes(buf, end, &p, out, &room);
        break;
      case XDER_BOOLEAN:
        xder_get_boolean(buf, end, &p, &b);
        break;
      case XDER_BIT_STRING:
        xder_get_bit_string(buf, end, &p, out, &room);
        break;
      case XDER_OID:
        xder_get_oid(buf, end, &p, &v);
        p = pos;
        // Two passes: a null buffer first yields the byte count in `n`, and the vector holds at
        // least one byte so `data()` is usable when `n` is 0.
        if (xder_get_oid_bytes(buf, end, &p, nullptr, &n) == 0) {
          std::vector<uint8_t> oid(n ? n : 1);
          p = pos;
          if (xder_get_oid_bytes(buf, end, &p, oid.data(), &n) == 0) {
            // A positive result from the null-buffer call sets the size of the buffer for the
            // dotted text.
            int size = xder_oid_to_text(oid.data(), n, nullptr, 0);
            if (size > 0) {
              std::vector<char> dotted(static_cast<size_t>(size));
              xder_oid_to_text(oid.data(), n, dotted.data(), static_cast<uint32_t>(size));
            }
          }
        }
        break;
      case XDER_UTC_TIME:
      case XDER_GENERALIZED_TIME: {
        // Times are written into `text`, so `room` is set to its size rather than to that of
        // `out`.
        room = sizeof(text);
        int rc = tag == XDER_UTC_TIME ? xder_get_utc_time(buf, end, &p, text, &room)
                                      : xder_get_generalized_time(buf, end, &p, text, &room);
        if (rc == 0) {
          int f[6];
          if (tag == XDER_UTC_TIME)
            xder_parse_utc_time(text, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
          else
            xder_parse_generalized_time(text, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
        }
        break;
      }
      default: {
        uint8_t found = 0;
        xder_get_string(buf, end, &p, &found, out, &room);
        break;
      }
    }
    // Descend into constructed values, then step over the whole TLV.
    p = pos + 1;
    // The length is read again from just after the tag; if it cannot be decoded, this level's walk
    // ends.
    if (xder_get_length(buf, end, &p, &n) != 0) return;
    if (tag & 0x20) walk(buf, len, p, p + n, depth + 1);
    // Example: 30 03 02 01 05 has tag 0x30 with the 0x20 (constructed) bit set and length 3 read
    // at offset 1, so the walk descends into [2,5) and `pos` then becomes 5.
    pos = p + n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs over 1 MiB are skipped, which keeps `size` within uint32_t.
  if (size > 1 << 20) return 0;
  const auto len = static_cast<uint32_t>(size);
  // Decoders see exactly the bytes given: copy into a buffer of that size so overreads are caught.
  std::vector<uint8_t> buf(data, data + size);
  uint8_t key[2048];
  uint32_t key_len = sizeof(key);
  tvcert_get_pubkey(buf.data(), len, key, &key_len);
  key_len = 0;
  // The same input again, with no output buffer and a length of zero.
  tvcert_get_pubkey(buf.data(), len, nullptr, &key_len);
  walk(buf.data(), len, 0, len, 0);
  uint32_t p = 0;
  uint8_t tlv[256];
  uint32_t room = sizeof(tlv);
  xder_get_tlv(buf.data(), len, &p, 0, tlv, &room);
  return 0;
}
