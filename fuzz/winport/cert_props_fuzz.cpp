// Stored certificate properties as the store reads them from files any process of the machine may
// write: the first byte picks the property, the rest is its stored image. The size protocol holds
// (the size asked is the size written, one byte less is refused), and a provider record that
// reads can be stored again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cert_internal.h"

namespace {
const DWORD kIds[] = {CERT_KEY_PROV_INFO_PROP_ID, CERT_FRIENDLY_NAME_PROP_ID, CERT_HASH_PROP_ID,
                      CERT_KEY_SPEC_PROP_ID, CERT_MD5_HASH_PROP_ID, 0x8000};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  using namespace winport::cert;
  const DWORD id = kIds[data[0] % (sizeof kIds / sizeof kIds[0])];
  const std::string image(reinterpret_cast<const char*>(data + 1), size - 1);
  DWORD need = 0;
  if (!prop_decode(id, image, nullptr, &need)) return 0;
  std::vector<uint8_t> out(need);  // exact size, so a write past it is caught
  DWORD len = need - (need ? 1 : 0);
  if (need && (prop_decode(id, image, out.data(), &len) || len != need)) std::abort();
  len = need;
  if (!prop_decode(id, image, need ? out.data() : nullptr, &len) || len != need) std::abort();
  if (id != CERT_KEY_PROV_INFO_PROP_ID) return 0;
  // The provider record's image, made again from what was read, reads again and needs no more room
  // (its texts as the caller sees them end at their first terminator).
  std::string again;
  DWORD need_again = 0;
  if (!prop_encode(id, out.data(), again) || !prop_decode(id, again, nullptr, &need_again) || need_again > need)
    std::abort();
  return 0;
}
