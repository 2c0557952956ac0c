// Symmetric contexts over OpenSSL's EVP cipher layer.
#include <openssl/evp.h>

#include <cstdint>
#include <new>

#include "oa_log.h"
#include "tavi_openssl_api.h"

namespace {

// Every context handed out starts with two marker words that tell its kind.
constexpr uint32_t kEvpMarker1 = 0x6A0E5C21;
constexpr uint32_t kEvpMarker2 = 0x1B7D39E4;

// Holds the two marker words and the OpenSSL cipher context. A pointer to this struct is the
// handle callers receive.
struct evp_context {
  uint32_t marker1 = kEvpMarker1;
  uint32_t marker2 = kEvpMarker2;
  EVP_CIPHER_CTX* evp = nullptr;
};

// Accepts a handle only when both markers match and a cipher context is present. Otherwise it
// returns null, which the encrypt and decrypt calls turn into TAVI_OA_ERR_ARGS.
evp_context* as_evp(void* ctx) {
  auto* c = static_cast<evp_context*>(ctx);
  if (c && c->marker1 == kEvpMarker1 && c->marker2 == kEvpMarker2 && c->evp) return c;
  return nullptr;
}

// The cipher of an algorithm and mode code, or null when the pair is unknown.
const EVP_CIPHER* cipher_for(int algorithm, int mode) {
  // AES-128 in ECB or CBC mode are the only supported pairs; any other pair leads to
  // TAVI_OA_ERR_ALGORITHM.
  switch (algorithm) {
    case TAVI_OA_ALG_AES128:
      if (mode == TAVI_OA_MODE_AES_ECB) return EVP_aes_128_ecb();
      if (mode == TAVI_OA_MODE_AES_CBC) return EVP_aes_128_cbc();
      return nullptr;
    default:
      return nullptr;
  }
}

const char kAcquireText[] = "******>TAVI_Openssl_SymmAcquireContext, rv = ";
const char kEncryptText[] = "******>TAVI_Openssl_Encrypt, rv = ";
const char kDecryptText[] = "******>TAVI_Openssl_Decrypt, rv = ";

}  // namespace

extern "C" int TAVI_Openssl_SymmAcquireContext(void** ctx, int algorithm, int encrypt, const unsigned char* key,
                                               int key_len, const unsigned char* iv, int mode) {
  // Clears the out-parameter first, so every failure leaves the caller holding a null handle.
  if (ctx) *ctx = nullptr;
  if (!ctx || !key || (encrypt != 0 && encrypt != 1)) return TAVI_OA_FAIL(kAcquireText, TAVI_OA_ERR_ARGS);
  if (mode == 2 && !iv) return TAVI_OA_FAIL(kAcquireText, TAVI_OA_ERR_ARGS);
  const EVP_CIPHER* cipher = cipher_for(algorithm, mode);
  if (!cipher) return TAVI_OA_FAIL(kAcquireText, TAVI_OA_ERR_ALGORITHM);
  // Every chaining mode needs its IV; we never run one on an implicit zero IV.
  if (EVP_CIPHER_get_iv_length(cipher) > 0 && !iv) return TAVI_OA_FAIL(kAcquireText, TAVI_OA_ERR_ARGS);
  auto* c = new (std::nothrow) evp_context;
  if (!c) return TAVI_OA_FAIL(kAcquireText, TAVI_OA_ERR_MEMORY);
  c->evp = EVP_CIPHER_CTX_new();
  if (!c->evp) {
    delete c;
    return TAVI_OA_FAIL(kAcquireText, TAVI_OA_ERR_MEMORY);
  }
  // EVP reads the cipher's fixed key length from key, which is 16 bytes for AES-128. An encrypt
  // value of 1 encrypts and 0 decrypts.
  if (EVP_CipherInit_ex(c->evp, cipher, nullptr, key, iv, encrypt) != 1) {
    // Frees the resources in the reverse order of their allocation.
    EVP_CIPHER_CTX_free(c->evp);
    delete c;
    return TAVI_OA_FAIL(kAcquireText, TAVI_OA_ERR_CIPHER_INIT);
  }
  *ctx = c;
  return TAVI_OA_OK;
}

extern "C" int TAVI_Openssl_Encrypt(void* ctx, const unsigned char* in, int in_len, unsigned char* out,
                                    int* out_len) {
  evp_context* c = as_evp(ctx);
  if (!c || (!in && in_len != 0) || in_len < 0 || !out || !out_len)
    return TAVI_OA_FAIL(kEncryptText, TAVI_OA_ERR_ARGS);
  int n = 0, tail = 0;
  // Update and Final run in one call, so each call handles a whole message. With EVP's default
  // padding, out must hold in_len plus up to one extra block.
  if (EVP_EncryptUpdate(c->evp, out, &n, in, in_len) != 1 || EVP_EncryptFinal_ex(c->evp, out + n, &tail) != 1)
    return TAVI_OA_FAIL(kEncryptText, TAVI_OA_ERR_ENCRYPT);
  *out_len = n + tail;
  return TAVI_OA_OK;
}

extern "C" int TAVI_Openssl_Decrypt(void* ctx, const unsigned char* in, int in_len, unsigned char* out,
                                    int* out_len) {
  evp_context* c = as_evp(ctx);
  if (!c || (!in && in_len != 0) || in_len < 0 || !out || !out_len)
    return TAVI_OA_FAIL(kDecryptText, TAVI_OA_ERR_ARGS);
  int n = 0, tail = 0;
  // Decryption fails here when the final block's padding is invalid.
  if (EVP_DecryptUpdate(c->evp, out, &n, in, in_len) != 1 || EVP_DecryptFinal_ex(c->evp, out + n, &tail) != 1) {
    // Clears the EVP context's key and cipher state after a failed decryption.
    EVP_CIPHER_CTX_reset(c->evp);
    return TAVI_OA_FAIL(kDecryptText, TAVI_OA_ERR_DECRYPT);
  }
  *out_len = n + tail;
  return TAVI_OA_OK;
}

extern "C" int TAVI_Openssl_SymmReleaseCtx(void* ctx) {
  // A handle that fails the marker check, including null, is ignored and still returns TAVI_OA_OK.
  if (evp_context* c = as_evp(ctx)) {
    EVP_CIPHER_CTX_free(c->evp);
    c->marker1 = c->marker2 = 0;
    delete c;
  }
  return TAVI_OA_OK;
}
