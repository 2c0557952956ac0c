// Certificates handed to CryptQueryObject as a blob: DER, or Base64 text bare or in a PEM block.
// The first byte picks the formats asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "winport/cert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const DWORD kFormats[] = {CERT_QUERY_FORMAT_FLAG_ALL, CERT_QUERY_FORMAT_FLAG_BASE64_ENCODED,
                                   CERT_QUERY_FORMAT_FLAG_BINARY};
  const DWORD formats = kFormats[data[0] % 3];
  std::vector<BYTE> bytes(data + 1, data + size);  // exactly the input, so reads past it are caught
  CRYPT_DATA_BLOB blob{DWORD(bytes.size()), bytes.data()};
  DWORD encoding = 0, content = 0, format = 0;
  const void* context = nullptr;
  if (CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_CERT, formats, 0, &encoding, &content,
                       &format, nullptr, nullptr, &context)) {
    const auto* cert = static_cast<PCCERT_CONTEXT>(context);
    if (!cert || content != CERT_QUERY_CONTENT_CERT || !(format == CERT_QUERY_FORMAT_BINARY ||
                                                         format == CERT_QUERY_FORMAT_BASE64_ENCODED))
      std::abort();
    CertFreeCertificateContext(cert);
  }
  return 0;
}
