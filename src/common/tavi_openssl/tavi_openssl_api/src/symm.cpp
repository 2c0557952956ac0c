// Symmetric contexts: OpenSSL's EVP ciphers by numeric algorithm and mode codes, and our own SM4.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "oa_log.h"
#include "sms4.h"
#include "tavi_openssl_api.h"

namespace {

// Every context handed out starts with two marker words that tell its kind: ours for EVP
// contexts, SMS4_MARKER1/2 for SM4.
constexpr uint32_t kEvpMarker1 = 0x6A0E5C21;
// The two marker values are matched only by as_evp; SM4 contexts carry SMS4_MARKER1/2 in the same
// two leading words instead.
constexpr uint32_t kEvpMarker2 = 0x1B7D39E4;

// What the wrapper hands out for an OpenSSL cipher: as_evp recognises it by the two markers, and
// the EVP context it holds is freed in TAVI_Openssl_SymmReleaseCtx.
struct evp_context {
  uint32_t marker1 = kEvpMarker1;
  uint32_t marker2 = kEvpMarker2;
  EVP_CIPHER_CTX* evp = nullptr;
};

// Returns ctx as an EVP context only when both markers match and it holds a cipher context; null
// or any other pointer gives nullptr, which the callers report as an argument error.
evp_context* as_evp(void* ctx) {
  auto* c = static_cast<evp_context*>(ctx);
  if (c && c->marker1 == kEvpMarker1 && c->marker2 == kEvpMarker2 && c->evp) return c;
  return nullptr;
}

// Same check for SM4 contexts. Every caller tries it before as_evp, so a pointer whose first two
// words are the SM4 markers is always handled as SM4.
SMS4Context* as_sm4(void* ctx) {
  auto* c = static_cast<SMS4Context*>(ctx);
  if (c && c->marker1 == SMS4_MARKER1 && c->marker2 == SMS4_MARKER2) return c;
  return nullptr;
}

// The EVP cipher names of the algorithm table; modes 1 to 4 are ECB, CBC, CFB (64-bit) and OFB.
struct evp_row {
  int algorithm;
  int mode;  // 0: any mode code
  const char* name;
};
const evp_row kEvpCiphers[] = {
    {TAVI_OA_ALG_DES, 1, "DES-ECB"},
    {TAVI_OA_ALG_DES, 2, "DES-CBC"},
    {TAVI_OA_ALG_DES, 3, "DES-CFB"},
    {TAVI_OA_ALG_DES, 4, "DES-OFB"},
    {TAVI_OA_ALG_3DES, 1, "DES-EDE3-ECB"},
    {TAVI_OA_ALG_3DES, 2, "DES-EDE3-CBC"},
    {TAVI_OA_ALG_3DES, 3, "DES-EDE3-CFB"},
    {TAVI_OA_ALG_3DES, 4, "DES-EDE3-OFB"},
    {TAVI_OA_ALG_RC2, 1, "RC2-ECB"},
    {TAVI_OA_ALG_RC2, 2, "RC2-CBC"},
    {TAVI_OA_ALG_RC2, 3, "RC2-CFB"},
    {TAVI_OA_ALG_RC2, 4, "RC2-OFB"},
    {TAVI_OA_ALG_RC4, 0, "RC4"},
    {TAVI_OA_ALG_AES128, TAVI_OA_MODE_AES_ECB, "AES-128-ECB"},
    {TAVI_OA_ALG_AES128, TAVI_OA_MODE_AES_CBC, "AES-128-CBC"},
};

// Linear scan where the first match wins. A row with mode 0 matches every mode code, so RC4 with
// mode 1 or 77 both map to "RC4"; an algorithm whose rows lack the given mode gives nullptr.
const evp_row* evp_row_for(int algorithm, int mode) {
  for (const auto& r : kEvpCiphers)
    if (r.algorithm == algorithm && (r.mode == 0 || r.mode == mode)) return &r;
  return nullptr;
}

// DES, RC2 and RC4 live in OpenSSL's legacy provider, loaded once beside the default one.
void load_providers() {
  // Function-local static, so the lambda runs on the first call only and C++ makes that first run
  // thread-safe. The legacy load result is stored but not acted on: if it fails, fetching a DES,
  // RC2 or RC4 name later returns null and acquisition reports a cipher init error.
  static const bool loaded = [] {
    OSSL_PROVIDER_load(nullptr, "default");
    return OSSL_PROVIDER_load(nullptr, "legacy") != nullptr;
  }();
  (void)loaded;
}

// Deleter that releases the fetched cipher on every return path of acquire_evp, success included.
struct cipher_free {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

const char kAcquireText[] = "******>TAVI_Openssl_SymmAcquireContext, rv = ";
const char kEncryptText[] = "******>TAVI_Openssl_Encrypt, rv = ";
const char kDecryptText[] = "******>TAVI_Openssl_Decrypt, rv = ";

// The caller has already checked that mode is one of the two SM4 codes, so anything other than SM4
// CBC maps to ECB. CBC needs an IV; ECB ignores iv. The markers are written only after
// SMS4AcquireContext succeeds, so as_sm4 recognises the context later.
int acquire_sm4(void** ctx, const unsigned char* key, const unsigned char* iv, int mode) {
  if (mode == TAVI_OA_MODE_SM4_CBC && !iv) return TAVI_OA_FAIL(kAcquireText, TAVI_OA_ERR_ARGS);
  SMS4Context* c = nullptr;
  int rv = SMS4AcquireContext(key, iv, mode == TAVI_OA_MODE_SM4_CBC ? SMS4_MODE_CBC : SMS4_MODE_ECB, &c);
  if (rv != SMS4_OK) return TAVI_OA_FAIL(kAcquireText, rv);
  c->marker1 = SMS4_MARKER1;
  c->marker2 = SMS4_MARKER2;
  *ctx = c;
  return TAVI_OA_OK;
}

// Takes ownership of evp: each failing path frees it, and on success it moves into the new
// evp_context.
int acquire_evp(void** ctx, const evp_row& row, int encrypt, const unsigned char* key, const unsigned char* iv,
                EVP_CIPHER_CTX* evp) {
  load_providers();
  std::unique_ptr<EVP_CIPHER, cipher_free> cipher(EVP_CIPHER_fetch(nullptr, row.name, nullptr));
  if (!cipher) {
    EVP_CIPHER_CTX_free(evp);
    return TAVI_OA_FAIL(kAcquireText, TAVI_OA_ERR_CIPHER_INIT);
  }
  // Every chaining mode needs its IV; we never run one on an implicit zero IV.
  if (EVP_CIPHER_get_iv_length(cipher.get()) > 0 && !iv) {
    EVP_CIPHER_CTX_free(evp);
    return TAVI_OA_FAIL(kAcquireText, TAVI_OA_ERR_ARGS);
  }
  // The first init only selects the cipher and direction. Key and IV come in the second call,
  // after the RC2 key-bits control, so that control is already in place when the key is set.
  bool ok = EVP_CipherInit_ex(evp, cipher.get(), nullptr, nullptr, nullptr, encrypt) == 1;
  // RC2 keys are 16 bytes with 128 effective bits.
  if (ok && row.algorithm == TAVI_OA_ALG_RC2)
    ok = EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_SET_RC2_KEY_BITS, 128, nullptr) == 1;
  ok = ok && EVP_CipherInit_ex(evp, nullptr, nullptr, key, iv, encrypt) == 1;
  // When ok is false nothing is allocated and a cipher init error is reported; when ok is true but
  // the nothrow allocation fails, a memory error is reported.
  auto* c = ok ? new (std::nothrow) evp_context : nullptr;
  if (!c) {
    EVP_CIPHER_CTX_free(evp);
    return TAVI_OA_FAIL(kAcquireText, ok ? TAVI_OA_ERR_MEMORY : TAVI_OA_ERR_CIPHER_INIT);
  }
  c->evp = evp;
  *ctx = c;
  return TAVI_OA_OK;
}

// True when any argument is unusable. A null input pointer is allowed only with length 0, so empty
// input is encrypted (yielding one padding block) rather than refused.
bool bad_io(const void* ctx, const unsigned char* in, int in_len, const unsigned char* out, const int* out_len) {
  return !ctx || (!in && in_len != 0) || in_len < 0 || !out || !out_len;
}

}  // namespace

// Check order decides the code returned: the IV check for the generic CBC code runs before the
// algorithm is looked up, so such a call without an IV is an argument error whatever the
// algorithm. key_len is never read; each cipher takes its key length from key itself.
extern "C" int TAVI_Openssl_SymmAcquireContext(void** ctx, int algorithm, int encrypt, const unsigned char* key,
                                               int key_len, const unsigned char* iv, int mode) {
  // Clearing *ctx first means every failure below leaves the caller holding null rather than a
  // stale pointer.
  if (ctx) *ctx = nullptr;
  if (!ctx || !key || (encrypt != 0 && encrypt != 1)) return TAVI_OA_FAIL(kAcquireText, TAVI_OA_ERR_ARGS);
  if (mode == TAVI_OA_MODE_CBC && !iv) return TAVI_OA_FAIL(kAcquireText, TAVI_OA_ERR_ARGS);
  // The EVP context is made before the algorithm is known; SM4 does not use it and frees it.
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  if (!evp) return TAVI_OA_FAIL(kAcquireText, TAVI_OA_ERR_MEMORY);
  if (algorithm == TAVI_OA_ALG_SM4) {
    EVP_CIPHER_CTX_free(evp);
    // SM4 accepts only its two own mode codes; the generic codes give an algorithm error.
    if (mode != TAVI_OA_MODE_SM4_ECB && mode != TAVI_OA_MODE_SM4_CBC)
      return TAVI_OA_FAIL(kAcquireText, TAVI_OA_ERR_ALGORITHM);
    return acquire_sm4(ctx, key, iv, mode);
  }
  const evp_row* row = evp_row_for(algorithm, mode);
  if (!row) {
    EVP_CIPHER_CTX_free(evp);
    return TAVI_OA_FAIL(kAcquireText, TAVI_OA_ERR_ALGORITHM);
  }
  return acquire_evp(ctx, *row, encrypt, key, iv, evp);
}

// Runs a whole operation per call, update then final, so the output includes padding. For SM4 and
// AES, out needs room for in_len plus 16 bytes; for example, 20 bytes in give 32 out. The SM4
// branch logs its own texts instead of kEncryptText.
extern "C" int TAVI_Openssl_Encrypt(void* ctx, const unsigned char* in, int in_len, unsigned char* out,
                                    int* out_len) {
  if (bad_io(ctx, in, in_len, out, out_len)) return TAVI_OA_FAIL(kEncryptText, TAVI_OA_ERR_ARGS);
  if (SMS4Context* s = as_sm4(ctx)) {
    unsigned int n = 0, tail = 0;
    int rv = SMS4EncryptUpdate(s, in, static_cast<unsigned int>(in_len), out, &n);
    if (rv != SMS4_OK) return TAVI_OA_FAIL(" ======> TAVI_DAL_SSF33EncUpdate error, rv = ", rv);
    rv = SMS4EncryptFinal(s, out + n, &tail);
    if (rv != SMS4_OK) return TAVI_OA_FAIL(" ======> TAVI_DAL_SSF33EncFinal error, rv = ", rv);
    *out_len = static_cast<int>(n + tail);
    return TAVI_OA_OK;
  }
  evp_context* c = as_evp(ctx);
  if (!c) return TAVI_OA_FAIL(kEncryptText, TAVI_OA_ERR_ARGS);
  int n = 0, tail = 0;
  // Final writes after the n bytes that update produced, and both must succeed. A context acquired
  // for decryption therefore fails here with the encrypt error.
  if (EVP_EncryptUpdate(c->evp, out, &n, in, in_len) != 1 || EVP_EncryptFinal_ex(c->evp, out + n, &tail) != 1)
    return TAVI_OA_FAIL(kEncryptText, TAVI_OA_ERR_ENCRYPT);
  *out_len = n + tail;
  return TAVI_OA_OK;
}

extern "C" int TAVI_Openssl_Decrypt(void* ctx, const unsigned char* in, int in_len, unsigned char* out,
                                    int* out_len) {
  if (bad_io(ctx, in, in_len, out, out_len)) return TAVI_OA_FAIL(kDecryptText, TAVI_OA_ERR_ARGS);
  if (SMS4Context* s = as_sm4(ctx)) {
    unsigned int n = 0, tail = 0;
    int rv = SMS4DecryptUpdate(s, in, static_cast<unsigned int>(in_len), out, &n);
    if (rv != SMS4_OK) return TAVI_OA_FAIL(" ======> TAVI_DAL_SSF33DecUpdate error, rv = ", rv);
    rv = SMS4DecryptFinal(s, out + n, &tail);
    if (rv != SMS4_OK) {
      // Update has already written n bytes of plaintext; they are wiped before the failure is
      // returned, so the caller's buffer does not keep them.
      OPENSSL_cleanse(out, n);
      return TAVI_OA_FAIL(" ======> TAVI_DAL_SSF33DecFinal error, rv = ", rv);
    }
    *out_len = static_cast<int>(n + tail);
    return TAVI_OA_OK;
  }
  evp_context* c = as_evp(ctx);
  if (!c) return TAVI_OA_FAIL(kDecryptText, TAVI_OA_ERR_ARGS);
  int n = 0, tail = 0;
  if (EVP_DecryptUpdate(c->evp, out, &n, in, in_len) != 1 || EVP_DecryptFinal_ex(c->evp, out + n, &tail) != 1) {
    // Clears the EVP context's state after a failed update or final, for example a ciphertext cut
    // to 47 bytes, or a wrong key whose last block has no valid padding.
    EVP_CIPHER_CTX_reset(c->evp);
    return TAVI_OA_FAIL(kDecryptText, TAVI_OA_ERR_DECRYPT);
  }
  *out_len = n + tail;
  return TAVI_OA_OK;
}

// Accepts any pointer: null, or one matching neither marker pair, is ignored and OK is still
// returned.
extern "C" int TAVI_Openssl_SymmReleaseCtx(void* ctx) {
  if (SMS4Context* s = as_sm4(ctx)) {
    SMS4ReleaseContext(s);
  } else if (evp_context* c = as_evp(ctx)) {
    EVP_CIPHER_CTX_free(c->evp);
    // The markers are cleared before delete, so the freed block no longer carries the pattern
    // as_evp looks for.
    c->marker1 = c->marker2 = 0;
    delete c;
  }
  return TAVI_OA_OK;
}
