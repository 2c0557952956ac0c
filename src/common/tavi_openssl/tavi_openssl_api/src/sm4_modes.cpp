// SM4 ECB and CBC with PKCS#7 padding, fed in pieces (update) and closed by a final call.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "oa_log.h"
#include "sm4_core.h"
#include "sms4.h"

using tavi_sm4::kBlock;

namespace {

// Needed because encrypt_blocks and decrypt_blocks treat every mode that is not CBC as ECB.
bool known_mode(const SMS4Context* c) { return c->mode == SMS4_MODE_ECB || c->mode == SMS4_MODE_CBC; }

// Whole blocks through the context's mode; the vector engine where the processor has it.
void encrypt_blocks(SMS4Context* c, const unsigned char* in, unsigned char* out, size_t n) {
  // CBC encryption takes no engine: each block needs the previous ciphertext.
  if (c->mode == SMS4_MODE_CBC)
    tavi_sm4::cbc_encrypt(c->rk_enc, c->chain, in, out, n);
  else
    tavi_sm4::ecb(tavi_sm4::best_engine(), c->rk_enc, in, out, n);
}

void decrypt_blocks(SMS4Context* c, const unsigned char* in, unsigned char* out, size_t n) {
  if (c->mode == SMS4_MODE_CBC)
    tavi_sm4::cbc_decrypt(tavi_sm4::best_engine(), c->rk_dec, c->chain, in, out, n);
  else
    tavi_sm4::ecb(tavi_sm4::best_engine(), c->rk_dec, in, out, n);
}

// in may be null only when len is 0, so an empty update is accepted.
bool bad_io(const SMS4Context* c, const unsigned char* in, unsigned int len, const unsigned char* out,
            const unsigned int* out_len) {
  return !c || (!in && len != 0) || !out || !out_len;
}

// One update: the pending bytes are completed into a block first, then the whole blocks of the
// input run; the rest becomes the pending bytes. Decryption always keeps a last block back (1 to 16
// bytes pending): it carries the padding that the final call removes.
void update(SMS4Context* c, const unsigned char* in, unsigned int len, unsigned char* out, unsigned int* out_len,
            bool decrypt) {
  void (*const blocks)(SMS4Context*, const unsigned char*, unsigned char*, size_t) =
      decrypt ? decrypt_blocks : encrypt_blocks;
  *out_len = 0;
  // Encryption holds back at most 15 bytes; decryption holds a full 16 too. With 10 pending and 6
  // arriving, encryption runs the block, but decryption stores the bytes.
  if (decrypt ? c->pending_count + len <= kBlock : c->pending_count + len < kBlock) {
    if (len) std::memcpy(c->pending + c->pending_count, in, len);
    c->pending_count += len;
    return;
  }
  unsigned int written = 0;
  if (c->pending_count > 0) {
    // Failing the test above means len >= fill, so this copy stays inside in.
    const unsigned int fill = static_cast<unsigned int>(kBlock) - c->pending_count;
    std::memcpy(c->pending + c->pending_count, in, fill);
    blocks(c, c->pending, out, 1);
    written = kBlock;
    in += fill;
    len -= fill;
    c->pending_count = 0;
  }
  // With nothing pending, decrypting 48 bytes gives keep 16 and whole 2: 32 bytes out, last block
  // held. Encrypting 48 gives keep 0 and whole 3.
  unsigned int keep = len % kBlock;
  if (decrypt && keep == 0) keep = kBlock;
  const unsigned int whole = (len - keep) / kBlock;
  // The kept bytes are copied out first: with in == out the blocks before them are overwritten.
  if (keep) std::memcpy(c->pending, in + whole * kBlock, keep);
  c->pending_count = keep;
  // Output follows the completed pending block, so one call can emit up to 16 bytes more than len.
  if (whole) blocks(c, in, out + written, whole);
  *out_len = written + whole * kBlock;
}

}  // namespace

// *ctx is nulled first so a failed call leaves no stale pointer. The IV is read only for CBC, so
// ECB accepts a null iv. Both key schedules are built, so one context serves either direction.
extern "C" int SMS4AcquireContext(const unsigned char* key, const unsigned char* iv, int mode, SMS4Context** ctx) {
  if (ctx) *ctx = nullptr;
  if (!ctx || !key || (mode == SMS4_MODE_CBC && !iv)) return SMS4_ERR_ARGS;
  // calloc starts pending_count at 0 and leaves the chain zeroed when there is no IV.
  auto* c = static_cast<SMS4Context*>(std::calloc(1, sizeof(SMS4Context)));
  if (!c) return TAVI_SM4_FAIL(" ======> SMS4AcquireContext not enough memory", SMS4_ERR_MEMORY);
  std::memcpy(c->key, key, sizeof c->key);
  if (mode == SMS4_MODE_CBC) std::memcpy(c->chain, iv, sizeof c->chain);
  c->mode = static_cast<uint32_t>(mode);
  tavi_sm4::expand_key(c->key, c->rk_enc);
  tavi_sm4::reverse_keys(c->rk_enc, c->rk_dec);
  *ctx = c;
  return SMS4_OK;
}

extern "C" void SMS4ReleaseContext(SMS4Context* ctx) {
  if (!ctx) return;
  // Keys and round keys are wiped along with the rest before the memory is freed.
  OPENSSL_cleanse(ctx, sizeof *ctx);
  std::free(ctx);
}

extern "C" int SMS4EncryptUpdate(SMS4Context* c, const unsigned char* in, unsigned int len, unsigned char* out,
                                 unsigned int* out_len) {
  if (bad_io(c, in, len, out, out_len)) return SMS4_ERR_ARGS;
  if (!known_mode(c)) return SMS4_ERR_MODE;
  update(c, in, len, out, out_len, false);
  return SMS4_OK;
}

extern "C" int SMS4EncryptFinal(SMS4Context* c, unsigned char* out, unsigned int* out_len) {
  if (!c || !out || !out_len) return SMS4_ERR_ARGS;
  if (!known_mode(c)) return TAVI_SM4_FAIL(" ======>mode donnot support", SMS4_ERR_MODE);
  // Encryption's update never leaves 16 bytes pending, so only a context that was used for
  // decryption reaches this.
  if (c->pending_count >= kBlock) {
    return c->mode == SMS4_MODE_ECB ? TAVI_SM4_FAIL(" ======>indata length error", SMS4_ERR_LENGTH)
                                    : TAVI_SM4_FAIL(" ======> indata length error", SMS4_ERR_LENGTH);
  }
  // Padding is always added: 5 pending bytes get 11 bytes of value 11, and 0 pending yields a full
  // block of 16s. out needs 16 bytes.
  const unsigned char pad = static_cast<unsigned char>(kBlock - c->pending_count);
  std::memset(c->pending + c->pending_count, pad, pad);
  encrypt_blocks(c, c->pending, out, 1);
  // pending is emptied, but chain keeps the last ciphertext, so further CBC data on this context
  // continues the chain instead of restarting from the IV.
  OPENSSL_cleanse(c->pending, sizeof c->pending);
  c->pending_count = 0;
  *out_len = kBlock;
  return SMS4_OK;
}

extern "C" int SMS4DecryptUpdate(SMS4Context* c, const unsigned char* in, unsigned int len, unsigned char* out,
                                 unsigned int* out_len) {
  if (bad_io(c, in, len, out, out_len)) return SMS4_ERR_ARGS;
  if (!known_mode(c)) return TAVI_SM4_FAIL(" ======> mode donnot support", SMS4_ERR_MODE);
  update(c, in, len, out, out_len, true);
  return SMS4_OK;
}

extern "C" int SMS4DecryptFinal(SMS4Context* c, unsigned char* out, unsigned int* out_len) {
  if (!c || !out || !out_len) return SMS4_ERR_ARGS;
  if (!known_mode(c)) return TAVI_SM4_FAIL(" ======> mode not support", SMS4_ERR_MODE);
  // Decryption's update always holds back one whole block, so 0 pending means no data and any
  // other count means the input was not a multiple of 16.
  if (c->pending_count != kBlock) return TAVI_SM4_FAIL(" ======> indata length error", SMS4_ERR_LENGTH);
  unsigned char plain[kBlock];
  decrypt_blocks(c, c->pending, plain, 1);
  // The pad length comes from the last byte alone: 3 keeps 13 bytes.
  const unsigned int pad = plain[kBlock - 1];
  int rv = SMS4_OK;
  // On error, out and *out_len are not written and the block stays pending.
  if (pad < 1 || pad > kBlock) {
    rv = TAVI_SM4_FAIL(" ======>pad error", SMS4_ERR_PAD);
  } else {
    std::memcpy(out, plain, kBlock - pad);
    *out_len = static_cast<unsigned int>(kBlock - pad);
    c->pending_count = 0;
  }
  OPENSSL_cleanse(plain, sizeof plain);
  return rv;
}

extern "C" void SMS4ExpandKey(const unsigned char key[16], uint32_t round_keys[32]) {
  tavi_sm4::expand_key(key, round_keys);
}

// Expands the key on every call and uses the reference engine, so the result does not depend on
// processor features; the round keys are wiped afterwards.
extern "C" void SMS4EncryptBlock(const unsigned char in[16], unsigned char out[16], const unsigned char key[16]) {
  uint32_t rk[tavi_sm4::kRounds];
  tavi_sm4::expand_key(key, rk);
  tavi_sm4::ecb(tavi_sm4::engine::reference, rk, in, out, 1);
  OPENSSL_cleanse(rk, sizeof rk);
}

extern "C" void SMS4DecryptBlock(const unsigned char in[16], unsigned char out[16], const unsigned char key[16]) {
  uint32_t rk[tavi_sm4::kRounds], rk_dec[tavi_sm4::kRounds];
  tavi_sm4::expand_key(key, rk);
  // The same reversed schedule the contexts use for decryption, built locally and wiped
  // afterwards.
  tavi_sm4::reverse_keys(rk, rk_dec);
  tavi_sm4::ecb(tavi_sm4::engine::reference, rk_dec, in, out, 1);
  OPENSSL_cleanse(rk, sizeof rk);
  OPENSSL_cleanse(rk_dec, sizeof rk_dec);
}
