/*
 * Walks a fixed table of DER steps, one expected tag each: enter narrows the readable end to the
 * element's content, skip moves past it, and the integer step yields the version byte. A tag or
 * length that fails to read, or an empty INTEGER, ends the walk and records the tag and step name.
 */
#include "envelope_probe.h"

#include "velora/xder.h"

namespace sof {

namespace {

enum class Step { enter, skip, integer };

struct ProbeStep {
  uint8_t tag;
  Step step;
};

constexpr ProbeStep kSteps[] = {
    {XDER_SEQUENCE, Step::enter},             // ContentInfo
    {XDER_OID, Step::skip},                   // contentType
    {XDER_CONTEXT_CONSTRUCTED, Step::enter},  // [0] EXPLICIT
    {XDER_SEQUENCE, Step::enter},             // EnvelopedData
    {XDER_INTEGER, Step::integer},            // version
};

const char* step_name(Step s) {
  switch (s) {
    case Step::enter: return "TAVI_Asn1_SkipTL";
    case Step::skip: return "TAVI_Asn1_SkipTLV";
    case Step::integer: break;
  }
  return "TAVI_Asn1_ReadInteger";
}

}  // namespace

int envelope_version(const uint8_t* der, uint32_t len, EnvelopeProbeFailure* failure) {
  uint32_t pos = 0;
  uint32_t end = der ? len : 0;  // every element must lie inside the one before it
  for (const ProbeStep& s : kSteps) {
    uint32_t n = 0;
    const bool read = xder_read_tag(der, end, &pos, s.tag) == XDER_OK && xder_get_length(der, end, &pos, &n) == XDER_OK;
    if (read && s.step == Step::enter) {
      end = pos + n;
      continue;
    }
    if (read && s.step == Step::skip) {
      pos += n;
      continue;
    }
    // For content 00 80 the leading padding 0 is dropped and 0x80 (128) returned; content 03 gives
    // 3, and a lone 00 gives 0.
    if (read && n >= 1) return n >= 2 && der[pos] == 0 ? der[pos + 1] : der[pos];
    if (failure) *failure = {s.tag, step_name(s.step)};
    return kEnvelopeUnreadable;
  }
  return kEnvelopeUnreadable;
}

}  // namespace sof
