// tvc_sign_data: SM2 signature with the library's own key pair, through the crypto wrapper.
#include <openssl/crypto.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>

#include "tc_basic.h"
#include "nubit/resource.h"
#include "sign_defaults.h"
#include "tavi_common.h"
#include "tavi_openssl_api.h"

namespace {

// Resource ids of the enciphered private key and of the public key; kKeyArea sizes the cipher-text
// buffer and the deciphered key area.
constexpr int kResPrivateKey = 101;
constexpr int kResPublicKey = 102;
constexpr int kKeyArea = 64;
// Handed to the Z computation as its 16 characters, without the NUL.
const char kSignerId[] = "1234567812345678";

bool parse_hex16(const std::string& text, unsigned char out[16]) {
  if (text.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    const char hi = text[2 * i], lo = text[2 * i + 1];
    // The isxdigit check keeps stoi from throwing. On a bad pair, earlier bytes of out are already
    // overwritten, but the false result keeps them out of use.
    if (!std::isxdigit(static_cast<unsigned char>(hi)) || !std::isxdigit(static_cast<unsigned char>(lo))) return false;
    out[i] = static_cast<unsigned char>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  }
  return true;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The AES key and IV that decipher the private key: "key" and "iv" (32 hex digits each) of the
// [sign] section of tavi_common.ini beside the library; the built-in values where the file or an
// entry is absent. False when an entry is present but malformed.
bool sign_cipher(unsigned char key[16], unsigned char iv[16]) {
  // Defaults go in first, so any entry the file lacks keeps its built-in value.
  tavi_common::default_sign_cipher(key, iv);
  std::ifstream f(nubit_module_folder() + "/tavi_common.ini");
  if (!f) return true;
  std::string line, section;
  bool ok = true;
  while (std::getline(f, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    // The header's inner text is trimmed, so "[ sign ]" matches too.
    if (line.front() == '[' && line.back() == ']') {
      section = trim(line.substr(1, line.size() - 2));
      continue;
    }
    size_t eq = line.find('=');
    if (section != "sign" || eq == std::string::npos) continue;
    const std::string name = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    // The parse runs even after an earlier failure. A later good duplicate rewrites key, but ok
    // stays false once any entry was malformed.
    if (name == "key") ok = parse_hex16(value, key) && ok;
    if (name == "iv") ok = parse_hex16(value, iv) && ok;
  }
  return ok;
}

struct resource_holder {
  xresource_buffer buf{};
  explicit resource_holder(uint32_t capacity) {
    buf.data = static_cast<unsigned char*>(std::malloc(capacity));
    // If allocation fails, data is null and capacity 0.
    buf.capacity = buf.data ? capacity : 0;
  }
  ~resource_holder() {
    // The key bytes are wiped before the memory is freed.
    if (buf.data) OPENSSL_cleanse(buf.data, buf.capacity);
    std::free(buf.data);
  }
};

// Deciphers resource 101 into the 32-byte private key.
bool private_key(unsigned char out[kKeyArea]) {
  resource_holder res(kKeyArea);
  if (!velora::resource::get(kResPrivateKey, &res.buf)) return false;
  unsigned char key[16], iv[16];
  const bool have_cipher = sign_cipher(key, iv);
  bool ok = false;
  void* ctx = nullptr;
  // A malformed setting skips the context and fails as an argument error.
  int rv = have_cipher ? TAVI_Openssl_SymmAcquireContext(&ctx, TAVI_OA_ALG_AES128, 0, key, 16, iv, TAVI_OA_MODE_AES_CBC)
                       : TAVI_OA_ERR_ARGS;
  // Wiped whatever rv is, once the context has taken them.
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
  if (rv != 0) {
    XLOG_ERR("cryptology", "tvc_sign_data->TAVI_Openssl_SymmAcquireContext %d\n", rv);
    return false;
  }
  int n = kKeyArea;
  // The deciphered key is never longer than its cipher text; the area holds 64 bytes.
  rv = res.buf.length <= kKeyArea
           ? TAVI_Openssl_Decrypt(ctx, res.buf.data, static_cast<int>(res.buf.length), out, &n)
           : TAVI_OA_ERR_ARGS;
  // Only a 32-byte result counts as the private key; any other length fails.
  if (rv == 0 && n != 32) rv = TAVI_OA_ERR_DECRYPT;
  if (rv != 0)
    XLOG_ERR("cryptology", "tvc_sign_data->TAVI_Openssl_Decrypt %d\n", rv);
  else
    ok = true;
  // Reached on both outcomes after a successful acquire, so the context is always released.
  TAVI_Openssl_SymmReleaseCtx(ctx);
  return ok;
}

}  // namespace

extern "C" int tvc_sign_data(int flags, const unsigned char* data, int length, unsigned char* signature,
                             int* signature_length) {
  // Zeroed before any check, so every -1 leaves the length at 0.
  if (signature_length) *signature_length = 0;
  // The cap keeps length + 256 and the later int casts from overflowing; data may be null only
  // when length is 0.
  if (!signature || !signature_length || length < 0 || length > INT_MAX - 256 || (!data && length > 0)) return -1;

  unsigned char key[kKeyArea] = {0};
  if (!private_key(key)) return -1;

  int result = -1;
  // The 256 extra bytes hold Z ahead of the copied data.
  const size_t work_size = static_cast<size_t>(length) + 256;
  auto* work = static_cast<unsigned char*>(std::malloc(work_size));
  const unsigned char* message = data;
  size_t message_len = static_cast<size_t>(length);
  unsigned char digest[32];
  int digest_len = 0, rv = 0;
  TAVI_SM2_SIGNATURE sig;
  if (!work) goto done;
  // With bit 0 clear, the hash covers Z computed from public key resource 102 and the signer ID,
  // followed by the data; with it set, the data alone.
  if ((flags & 1) == 0) {
    resource_holder pub(64);
    if (!velora::resource::get(kResPublicKey, &pub.buf)) goto done;
    int z_len = 0;
    rv = TAVI_Openssl_CalculateZA(pub.buf.data, static_cast<int>(pub.buf.length),
                                  reinterpret_cast<const unsigned char*>(kSignerId), 16, work, &z_len);
    if (rv != 0) {
      XLOG_ERR("cryptology", "tvc_sign_data->TAVI_Openssl_CalculateZA %d\n", rv);
      goto done;
    }
    if (length > 0) std::memcpy(work + z_len, data, static_cast<size_t>(length));
    message = work;
    message_len = static_cast<size_t>(z_len) + static_cast<size_t>(length);
  }
  rv = TAVI_Openssl_Hash(TAVI_OA_HASH_SM3, message, static_cast<int>(message_len), digest, &digest_len);
  if (rv != 0) {
    XLOG_ERR("cryptology", "tvc_sign_data->TAVI_Openssl_Hash %d\n", rv);
    goto done;
  }
  // Signs the SM3 digest with the 32 deciphered key bytes.
  rv = TAVI_Openssl_SM2_SignData(key, digest, digest_len, &sig);
  if (rv != 0) {
    XLOG_ERR("cryptology", "tvc_sign_data->TAVI_Openssl_SM2_SignData %d\n", rv);
    goto done;
  }
  std::memcpy(signature, sig.r, 32);
  std::memcpy(signature + 32, sig.s, 32);
  *signature_length = 64;
  result = 0;
// Every path after the key load wipes the key and frees work (free of null does nothing).
done:
  OPENSSL_cleanse(key, sizeof key);
  std::free(work);
  return result;
}
