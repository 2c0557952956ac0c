// ASN.1 time conversion of arbitrary UTCTime and GeneralizedTime strings.
#include <openssl/asn1.h>

#include <cstdint>

#include "velora/xtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int type = (data[0] & 1) ? V_ASN1_GENERALIZEDTIME : V_ASN1_UTCTIME;
  ASN1_STRING* s = ASN1_STRING_type_new(type);
  if (!s) return 0;
  // Exactly the given bytes, without the terminator OpenSSL adds past the length.
  ASN1_STRING_set0(s, size > 1 ? OPENSSL_memdup(data + 1, size - 1) : nullptr, static_cast<int>(size - 1));
  xtime_asn1_to_time(s);
  ASN1_STRING_free(s);
  return 0;
}
