// The version of a CMS/PKCS#7 EnvelopedData, read within the given bytes: ContentInfo SEQUENCE,
// contentType OID, [0], EnvelopedData SEQUENCE, version INTEGER. Pure; shared with the fuzzer.
#pragma once
#include <cstdint>

namespace sof {

constexpr int kEnvelopeUnreadable = -59;

// The step at which a walk stopped: the tag it expected (0x30, 0x06, 0xA0, 0x30 or 0x02) and the
// name of the step ("TAVI_Asn1_SkipTL", "TAVI_Asn1_SkipTLV" or "TAVI_Asn1_ReadInteger").
struct EnvelopeProbeFailure {
  uint8_t tag = 0;
  const char* step = nullptr;
};

// The version (0 to 255: the INTEGER's first content byte, or its second when the first is a
// padding 0 followed by more), or kEnvelopeUnreadable with `failure` filled in.
int envelope_version(const uint8_t* der, uint32_t len, EnvelopeProbeFailure* failure);

}  // namespace sof
