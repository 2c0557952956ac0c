// The client information file (OFile.dat), which the installer or another user may have written:
// deciphered, then read as XML. The first byte says whether the rest is the file as it lies (0) or
// the text the fuzzer enciphers with the built-in key, so the XML reader is reached too.
#include <mbedtls/des.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "velora/tvproduct.h"
#include "velora/x3des.h"
#include "winport/fs.h"

namespace {

std::string enciphered(std::string plain) {
  plain.resize((plain.size() + 7) / 8 * 8, '\0');
  std::string out(plain.size(), '\0');
  mbedtls_des3_context ctx;
  mbedtls_des3_init(&ctx);
  mbedtls_des3_set3key_enc(&ctx, kXcrypt3desDefaultKey);
  for (size_t i = 0; i < plain.size(); i += 8)
    mbedtls_des3_crypt_ecb(&ctx, reinterpret_cast<const unsigned char*>(plain.data() + i),
                           reinterpret_cast<unsigned char*>(&out[i]));
  mbedtls_des3_free(&ctx);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string file = [] {
    const std::string folder = winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI";
    std::filesystem::create_directories(folder);
    return folder + "/OFile.dat";
  }();
  if (size < 1 || size > 4096) return 0;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) body = enciphered(body);
  fuzz_support::write_file(file, body.data(), body.size());
  soft_info info{};
  if (tavi_get_client_info(&info) == 0 && !std::memchr(info.version, '\0', sizeof info.version)) std::abort();
  return 0;
}
