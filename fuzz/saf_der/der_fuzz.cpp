// The SAF stand-in's readers of caller DER: certificate information of every type, the public-key
// forms, the revocation-list element reader and validation with the bytes as certificate and list.
#include <cstddef>
#include <cstdint>

#include "certs.h"
#include "keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavi_saf;
  static const std::string oid = "1.2.86.21.1.1";
  bytes out;
  for (SAF_UINT type : {1u, 2u, 5u, 6u, 7u, 8u, 9u, 17u, 18u, 19u, 20u, 21u, 22u, 23u, 24u, 25u, 26u, 27u, 28u,
                        0x21u, 0x22u, 0x23u, 0x31u, 0x32u, 0x33u, 0x34u})
    cert_info(data, size, type, &oid, out);
  public_key(data, size);
  const uint8_t* element = nullptr;
  size_t element_len = 0;
  if (first_element(data, size, element, element_len) && (element < data || element + element_len > data + size))
    __builtin_trap();
  config cfg;
  bytes crl(data, data + size);
  verify_cert(cfg, data, size, &crl);
  return 0;
}
