// Drives the PFX walker over arbitrary bytes: the MAC check, both bag readers (with a password of
// the input's first byte's length) and the RSA parts of a PrivateKeyInfo; every read must stay
// inside the input (the copies below end exactly where the input does).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "realcsp/dal_abi.h"
#include "realcsp/pfx12.h"
#include "realcsp/provider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t passwordLength = data[0] % 9;
  if (size < 1 + passwordLength) return 0;
  const char* password = reinterpret_cast<const char*>(data + 1);
  const std::vector<uint8_t> pfx(data + 1 + passwordLength, data + size);
  const uint32_t n = uint32_t(pfx.size());
  Pfx12_verify_mac(password, passwordLength, pfx.data(), n);
  std::vector<uint8_t> out(4096);
  uint32_t length = uint32_t(out.size());
  if (Pfx12_get_keypair(password, passwordLength, pfx.data(), n, out.data(), &length) == 1 && length > out.size())
    std::abort();
  length = uint32_t(out.size());
  if (Pfx12_get_certificate(password, passwordLength, pfx.data(), n, out.data(), &length) == 1 && length > out.size())
    std::abort();
  uint8_t big[2][TAVI_DAL_RSA_N_BYTES], half[5][TAVI_DAL_RSA_HALF_BYTES];
  uint32_t e = 0;
  DoCrypt_GetPQ(pfx.data(), n, big[0], &e, big[1], half[0], half[1], half[2], half[3], half[4]);
  Pfx12_Cursor c{pfx.data(), pfx.data() + n};
  while (Pfx12_skip(&c) == 0) {
    if (c.at > c.end) std::abort();
  }
  return 0;
}
