// Drives the provider core's certificate walks with any bytes: every locator, the validity
// reader, the field set and the rebuild from a template and a field set split out of the input.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "realcsp/certparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 16384) return 0;
  // The first two bytes give the template's length (big-endian); the field set follows it.
  const size_t cut = std::min(size, 2 + (size_t(data[0]) << 8 | data[1]));
  std::vector<uint8_t> cert(data + 2, data + cut), fields(data + cut, data + size);
  const uint32_t n = uint32_t(cert.size());
  std::vector<uint8_t> out(n + 4096);
  uint32_t pos = 0, len = 0;
  Do_GetCertSerialNumber(cert.data(), n, &pos, out.data(), &len);
  Do_GetCertPublicKeyInfo(cert.data(), n, &pos, out.data(), &len);
  Do_GetCertSignatureValue(cert.data(), n, &pos, out.data(), &len);
  for (uint32_t occurrence = 0; occurrence < 2; ++occurrence) {
    Do_GetCertExtension(cert.data(), n, 0, "2.5.29.14", 9, occurrence, &pos, out.data(), &len);
    Do_GetCertExtension(cert.data(), n, 0, "2.5.29.15", 9, occurrence, &pos, out.data(), &len);
  }
  char nb[16], na[16];
  Do_GetCertValidity(cert.data(), n, nb, na);
  Do_VerifyCertValidityAt(cert.data(), n, 1700000000);
  Do_MakeCardCertFields(cert.data(), n, out.data(), &len);
  Do_ReBuildCertFromFields(cert.data(), n, fields.data(), uint32_t(fields.size()), out.data(), &len);
  return 0;
}
