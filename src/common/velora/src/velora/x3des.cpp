/*
 * Encrypts and decrypts with mbedtls's generic cipher layer: three-key 3DES in ECB mode for
 * decryption, and AES-128 in CBC mode in both directions. Each public function fills a cipher_job
 * with the cipher type, direction, padding choice, key and IV, then hands it to run. run takes the
 * mbedtls context through info lookup, setup, key, IV, reset, block-by-block updates and finish.
 * One overload decrypts with the built-in 24-byte key and 8-byte IV. Results are 0 on success, -30
 * when the input is not whole blocks, and -1 or an mbedtls code otherwise.
 */
#include "velora/x3des.h"

#include <mbedtls/cipher.h>
#include <mbedtls/platform_util.h>

#include "velora/xlog.h"

// 24 bytes make three 8-byte DES keys, matching the key bit length that run reads from the EDE3
// cipher info.
const uint8_t kXcrypt3desDefaultKey[24] = {'q', '7', 'w', 'r', '2', 'x', '9', 'k', 't', '4', 'p', 'z',
                                           '8', 'y', 'm', 'c', '3', 'v', 'b', '6', 'h', 'n', '5', 'd'};
// 8 bytes, one DES block; used only by the overload without key arguments.
const uint8_t kXcrypt3desDefaultIv[8] = {'4', '5', '2', '0', '7', '7', '1', '3'};

namespace {

// Holds everything run needs besides the data; the public functions build one on the stack, so the
// key and IV pointers only have to outlive the call.
struct cipher_job {
  const char* name;  // function name of the log lines
  mbedtls_cipher_type_t type;
  mbedtls_operation_t op;
  // When true the context is switched to no padding, so the output length equals the input length;
  // when false the context's padding setup is left as mbedtls made it.
  bool no_padding;
  const uint8_t* key;
  const uint8_t* iv;
  // Bytes of iv given to mbedtls_cipher_set_iv: 8 for the DES job, 16 for the AES jobs.
  size_t iv_len;
};

// Runs the whole-block cipher steps; the context is freed and cleared on every path.
int run(const cipher_job& job, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len) {
  const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(job.type);
  if (!info) {
    XLOG_ERROR("%s->mbedtls_cipher_info_from_type\n", job.name);
    return -1;
  }
  mbedtls_cipher_context_t ctx;
  mbedtls_cipher_init(&ctx);
  int rc = mbedtls_cipher_setup(&ctx, info);
  if (rc != 0) {
    XLOG_ERROR("%s->mbedtls_cipher_setup\n", job.name);
    mbedtls_cipher_free(&ctx);
    mbedtls_platform_zeroize(&ctx, sizeof(ctx));
    return rc;
  }
  // From here rc stays -1 unless a step changes it, so a break from any failing step reports -1
  // rather than the mbedtls code.
  rc = -1;
  // The block size sets both the length check and the loop stride: 8 for 3DES, 16 for AES-128.
  const uint32_t block = mbedtls_cipher_get_block_size(&ctx);
  do {
    if (mbedtls_cipher_setkey(&ctx, job.key, static_cast<int>(info->key_bitlen), job.op) != 0 ||
        (job.no_padding && mbedtls_cipher_set_padding_mode(&ctx, MBEDTLS_PADDING_NONE) != 0)) {
      XLOG_ERROR("%s->mbedtls_cipher_setkey\n", job.name);
      break;
    }
    if (mbedtls_cipher_set_iv(&ctx, job.iv, job.iv_len) != 0) {
      XLOG_ERROR("%s->mbedtls_cipher_set_iv\n", job.name);
      break;
    }
    if (mbedtls_cipher_reset(&ctx) != 0) {
      XLOG_ERROR("%s->mbedtls_cipher_reset\n", job.name);
      break;
    }
    // Only whole blocks are accepted, and the check runs before out is touched: with 16-byte
    // blocks, 48 bytes pass and 50 bytes fail with -30.
    if (block == 0 || in_len % block != 0) {
      XLOG_ERROR("%s: Wrong length of input data[%u]\n", job.name, in_len);
      rc = -30;
      break;
    }
    *out_len = 0;
    bool failed = false;
    // Feeds one block per update, and out must hold in_len bytes because each update writes at out
    // + *out_len; an update may return fewer bytes than it was given, and finish writes whatever
    // is still held.
    for (uint32_t at = 0; at < in_len; at += block) {
      size_t got = 0;
      if (mbedtls_cipher_update(&ctx, in + at, block, out + *out_len, &got) != 0) {
        XLOG_ERROR("%s->mbedtls_cipher_update\n", job.name);
        failed = true;
        break;
      }
      *out_len += static_cast<uint32_t>(got);
    }
    if (failed) break;
    size_t tail = 0;
    if (mbedtls_cipher_finish(&ctx, out + *out_len, &tail) != 0) {
      XLOG_ERROR("%s->mbedtls_cipher_finish\n", job.name);
      break;
    }
    *out_len += static_cast<uint32_t>(tail);
    rc = 0;
  } while (false);
  // Reached on success and after every break, so the key material in ctx is always released and
  // wiped.
  mbedtls_cipher_free(&ctx);
  mbedtls_platform_zeroize(&ctx, sizeof(ctx));
  return rc;
}

}  // namespace

int xcrypt_3des3_ecb_decrypt(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                             const uint8_t* key, const uint8_t* iv) {
  // The iv is passed with length 8 even though ECB chains no blocks; every input must still be
  // whole 8-byte blocks.
  cipher_job job{"xcrypt_3des3_ecb_decrypt", MBEDTLS_CIPHER_DES_EDE3_ECB, MBEDTLS_DECRYPT, false, key, iv, 8};
  return run(job, in, in_len, out, out_len);
}

int xcrypt_3des3_ecb_decrypt(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len) {
  // Uses the built-in key and IV; callers supply only the data and an out area of at least in_len
  // bytes.
  return xcrypt_3des3_ecb_decrypt(in, in_len, out, out_len, kXcrypt3desDefaultKey, kXcrypt3desDefaultIv);
}

int xcrypt_aes128_cbc_encrypt(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                              const uint8_t* key, const uint8_t* iv) {
  // Padding is off, so the plaintext must already be a multiple of 16 bytes, and the ciphertext
  // comes back the same length.
  cipher_job job{"xcrypt_aes128_cbc_encrypt", MBEDTLS_CIPHER_AES_128_CBC, MBEDTLS_ENCRYPT, true, key, iv, 16};
  return run(job, in, in_len, out, out_len);
}

int xcrypt_aes128_cbc_decrypt(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                              const uint8_t* key, const uint8_t* iv) {
  // Its log lines carry the encryption's name.
  cipher_job job{"xcrypt_aes128_cbc_encrypt", MBEDTLS_CIPHER_AES_128_CBC, MBEDTLS_DECRYPT, true, key, iv, 16};
  // Same settings as encryption except the direction, so a ciphertext from
  // xcrypt_aes128_cbc_encrypt with the same key and IV decrypts back to the exact plaintext bytes.
  return run(job, in, in_len, out, out_len);
}
