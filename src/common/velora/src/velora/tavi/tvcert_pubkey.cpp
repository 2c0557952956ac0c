/*
 * Pulls the subject public key bytes out of a DER certificate by walking TBSCertificate: it skips
 * the optional [0] version, the serial, and four sequences, then enters subjectPublicKeyInfo.
 * There it skips the algorithm and reads the BIT STRING, dropping a leading zero unused-bits byte.
 */
#include "velora/tavi/tvcert_pubkey.h"

#include <cstring>

#include "velora/xder.h"

int tvcert_get_pubkey(const uint8_t* der, uint32_t der_len, uint8_t* out, uint32_t* out_len) {
  if (!der || !out_len) return XDER_E_PUBKEY;
  uint32_t pos = 0;
  uint32_t cert_len = 0;
  // Certificate and TBSCertificate headers; the content must lie within the input.
  if (xder_enter_sequence(der, der_len, &pos, &cert_len)) return XDER_E_PUBKEY;
  // Every later step is bounded by the end of the outer sequence rather than by `der_len`.
  const uint32_t end = pos + cert_len;
  if (xder_enter_sequence(der, end, &pos)) return XDER_E_PUBKEY;
  bool versioned = false;
  xder_is_context_tag(der, end, pos, 0, &versioned);
  if (versioned && xder_skip(der, end, &pos, XDER_CONTEXT_CONSTRUCTED)) return XDER_E_PUBKEY;
  if (xder_skip(der, end, &pos, XDER_INTEGER)) return XDER_E_PUBKEY;
  for (int i = 0; i < 4; ++i) {  // signature algorithm, issuer, validity, subject
    if (xder_skip(der, end, &pos, XDER_SEQUENCE)) return XDER_E_PUBKEY;
  }
  if (xder_enter_sequence(der, end, &pos)) return XDER_E_PUBKEY;  // subjectPublicKeyInfo
  if (xder_skip(der, end, &pos, XDER_SEQUENCE)) return XDER_E_PUBKEY;
  if (xder_read_tag(der, end, &pos, XDER_BIT_STRING)) return XDER_E_PUBKEY;
  uint32_t n = 0;
  if (xder_get_length(der, end, &pos, &n)) return XDER_E_PUBKEY;
  if (n > 0 && der[pos] == 0x00) {
    ++pos;
    --n;
  }
  // With `out` null only the length is reported. A buffer that is too small gets the needed length
  // back along with XDER_E_ROOM.
  if (out && *out_len < n) {
    *out_len = n;
    return XDER_E_ROOM;
  }
  if (out && n) std::memcpy(out, der + pos, n);
  *out_len = n;
  return XDER_OK;
}
