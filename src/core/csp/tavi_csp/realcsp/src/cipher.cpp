// The operation sets of the session-key ciphers, MACs and hashes. The DES family and RC2 share one
// block engine: OpenSSL's block cipher in ECB form, with the chaining, padding and CBC-MAC done
// here; RC4 and the hashes are OpenSSL's as they are.
#include "realcsp/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

#include "ossl.h"
#include "realcsp/runtime.h"
#include "winport/crypt.h"

namespace {

// The block size in bytes shared by DES, triple DES and RC2; chaining, padding and the MAC all
// work in units of it.
constexpr uint32_t kBlock = 8;

// ---- block ciphers (DES family, RC2)

enum class block_kind { des, rc2 };

// One block cipher or MAC operation: two ECB contexts over the same key, one per direction, plus
// the CBC and MAC state kept between calls. acquire_block zeroes the whole struct, so the chain is
// all zeros when no IV is given, and the MAC starts from a zero chain with nothing pending.
struct block_ctx {
  EVP_CIPHER_CTX* enc;
  EVP_CIPHER_CTX* dec;
  uint8_t chain[kBlock];  // from the IV; advanced by CBC
  // Kept as given at acquire; the code here only checks mode, which must be ECB or CBC.
  uint32_t mode, mode_bits, effective_bits, padding;
  uint8_t pending[kBlock];  // MAC: bytes waiting for a whole block
  // Number of bytes in pending, from 0 to 7 between calls; it reaches 8 only for the moment before
  // the block is absorbed.
  uint32_t pending_n;
  // The CBC-MAC running value: each whole block is XORed in and the result encrypted in place.
  uint8_t mac_chain[kBlock];
};

// Returns null when the library context lacks the algorithm; new_cipher then fails, so the acquire
// returns -1.
const EVP_CIPHER* fetched(const char* name) {
  return EVP_CIPHER_fetch(realcsp::libctx(), name, nullptr);
}

// Fetched once; the algorithms live as long as the process.
const EVP_CIPHER* cipher_of(const char* name) {
  static const EVP_CIPHER* des = fetched("DES-ECB");
  static const EVP_CIPHER* tdes = fetched("DES-EDE3-ECB");
  static const EVP_CIPHER* rc2 = fetched("RC2-ECB");
  static const EVP_CIPHER* rc4 = fetched("RC4");
  if (!std::strcmp(name, "DES-ECB")) return des;
  if (!std::strcmp(name, "DES-EDE3-ECB")) return tdes;
  if (!std::strcmp(name, "RC2-ECB")) return rc2;
  // Any name other than the three block ciphers gets RC4, so callers must pass one of the four
  // names used in this file.
  return rc4;
}

// An OpenSSL context of `cipher` with a key of `key_len` bytes (RC2: `rc2_bits` effective bits).
// Key length and effective bits are set before the key, so the key schedule uses them.
EVP_CIPHER_CTX* new_cipher(const EVP_CIPHER* cipher, const uint8_t* key, size_t key_len, int enc, bool rc2,
                           uint32_t rc2_bits) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // Frees a context that was made when the cipher is null, then returns null through the comma
  // expression.
  if (!c || !cipher) return EVP_CIPHER_CTX_free(c), nullptr;
  size_t bits = rc2_bits;
  OSSL_PARAM params[3];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, &key_len);
  if (rc2) params[n++] = OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &bits);
  params[n] = OSSL_PARAM_construct_end();
  // Padding is turned off so that EVP_CipherUpdate on whole blocks writes exactly as many bytes as
  // it reads, and a final call is never needed; the chaining and padding are done in this file
  // instead.
  if (EVP_CipherInit_ex2(c, cipher, nullptr, nullptr, enc, params) != 1 ||
      EVP_CipherInit_ex2(c, nullptr, key, nullptr, enc, nullptr) != 1 || EVP_CIPHER_CTX_set_padding(c, 0) != 1) {
    EVP_CIPHER_CTX_free(c);
    return nullptr;
  }
  return c;
}

void release_block(block_ctx* b) {
  if (!b) return;
  EVP_CIPHER_CTX_free(b->enc);
  EVP_CIPHER_CTX_free(b->dec);
  // The struct is wiped before it is freed, so the chain, pending bytes and MAC value do not stay
  // in freed memory.
  OPENSSL_cleanse(b, sizeof *b);
  TAVIPR_Free(b);
}

int acquire_block(block_kind kind, const uint8_t* key, uint32_t key_bits, const uint8_t* iv, uint32_t mode,
                  uint32_t mode_bits, uint32_t effective_bits, uint32_t padding, void** context) {
  if (!context || !key) return -1;
  *context = nullptr;
  auto* b = static_cast<block_ctx*>(CSP_MALLOC(sizeof(block_ctx)));
  if (!b) return -1;
  std::memset(b, 0, sizeof *b);
  // DES and triple DES use one kind; the key length alone picks the cipher, which lets CALG_DES,
  // CALG_3DES_112 and CALG_3DES share one operation set.
  if (kind == block_kind::des) {
    // Above 64 bits triple DES (EDE): key 3 is key 1 up to 128 bits.
    if (key_bits > 64) {
      uint8_t k[24];
      std::memcpy(k, key, 16);
      // The 24-byte key is K1 K2 K3. For 192 bits the third key is the key's bytes 16 to 23. For
      // 128 bits (for example CALG_3DES_112) it is K1 again, giving K1 K2 K1.
      std::memcpy(k + 16, key_bits > 128 ? key + 16 : key, 8);
      b->enc = new_cipher(cipher_of("DES-EDE3-ECB"), k, 24, 1, false, 0);
      b->dec = new_cipher(cipher_of("DES-EDE3-ECB"), k, 24, 0, false, 0);
      OPENSSL_cleanse(k, sizeof k);
    } else {
      b->enc = new_cipher(cipher_of("DES-ECB"), key, 8, 1, false, 0);
      b->dec = new_cipher(cipher_of("DES-ECB"), key, 8, 0, false, 0);
    }
  } else {
    // key_bits / 8 sets the RC2 key length, and effective_bits sets the effective key bits for the
    // key schedule; both are passed together through new_cipher.
    b->enc = new_cipher(cipher_of("RC2-ECB"), key, key_bits / 8, 1, true, effective_bits);
    b->dec = new_cipher(cipher_of("RC2-ECB"), key, key_bits / 8, 0, true, effective_bits);
  }
  // Each direction has its own context; if either one fails, both are freed together with the
  // struct.
  if (!b->enc || !b->dec) {
    release_block(b);
    return -1;
  }
  if (iv) std::memcpy(b->chain, iv, kBlock);
  b->mode = mode, b->mode_bits = mode_bits, b->effective_bits = effective_bits, b->padding = padding;
  *context = b;
  return 0;
}

int acquire_des(const uint8_t* key, uint32_t key_bits, const uint8_t* iv, uint32_t mode, uint32_t mode_bits,
                uint32_t effective_bits, uint32_t padding, void** context) {
  return acquire_block(block_kind::des, key, key_bits, iv, mode, mode_bits, effective_bits, padding, context);
}

int acquire_rc2(const uint8_t* key, uint32_t key_bits, const uint8_t* iv, uint32_t mode, uint32_t mode_bits,
                uint32_t effective_bits, uint32_t padding, void** context) {
  return acquire_block(block_kind::rc2, key, key_bits, iv, mode, mode_bits, effective_bits, padding, context);
}

int release_block_op(void* context) {
  release_block(static_cast<block_ctx*>(context));
  return 0;
}

// Returns -2 on every failure, unlike the -1 the acquires use.
int duplicate_block(void* context, void** copy) {
  auto* from = static_cast<block_ctx*>(context);
  if (!from || !copy) return -2;
  auto* b = static_cast<block_ctx*>(CSP_MALLOC(sizeof(block_ctx)));
  if (!b) return -2;
  // Copying the whole struct carries over the chain, the pending MAC bytes and the MAC value. The
  // context pointers are replaced before any failure path, so release_block never frees the
  // source's contexts.
  std::memcpy(b, from, sizeof *b);
  b->enc = EVP_CIPHER_CTX_new();
  b->dec = EVP_CIPHER_CTX_new();
  if (!b->enc || !b->dec || EVP_CIPHER_CTX_copy(b->enc, from->enc) != 1 || EVP_CIPHER_CTX_copy(b->dec, from->dec) != 1) {
    release_block(b);
    return -2;
  }
  *copy = b;
  return 0;
}

// One or more whole blocks through the ECB context.
void ecb(EVP_CIPHER_CTX* c, const uint8_t* in, uint32_t n, uint8_t* out) {
  int written = 0;
  // Because padding is off, n must be a multiple of the block size; callers only pass whole
  // blocks.
  if (n) EVP_CipherUpdate(c, out, &written, in, int(n));
}

// CBC over whole blocks; a trailing partial block is taken zero-extended and only its own bytes
// are written. Each block is read before its output is written, so out may equal in.
void cbc(block_ctx* b, bool encrypt, const uint8_t* in, uint32_t n, uint8_t* out) {
  for (uint32_t at = 0; at < n; at += kBlock) {
    // Only the last block can be short. For example n = 13 gives an 8-byte block and then a 5-byte
    // block padded with three zeros.
    uint32_t len = n - at < kBlock ? n - at : kBlock;
    uint8_t block[kBlock] = {0}, result[kBlock];
    std::memcpy(block, in + at, len);
    if (encrypt) {
      for (uint32_t i = 0; i < kBlock; ++i) block[i] ^= b->chain[i];
      ecb(b->enc, block, kBlock, result);
      std::memcpy(b->chain, result, kBlock);
    } else {
      ecb(b->dec, block, kBlock, result);
      for (uint32_t i = 0; i < kBlock; ++i) result[i] ^= b->chain[i];
      // When decrypting, the next chain value is the ciphertext block as read, taken before out is
      // written.
      std::memcpy(b->chain, block, kBlock);
    }
    std::memcpy(out + at, result, len);
    OPENSSL_cleanse(result, sizeof result);
  }
}

bool mode_ok(const block_ctx* b) { return b->mode == CSP_MODE_ECB || b->mode == CSP_MODE_CBC; }

// The update of either direction: ECB takes whole blocks only.
int block_update(void* context, bool encrypt, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len) {
  auto* b = static_cast<block_ctx*>(context);
  if (!b || !out_len) return -1;
  if (!mode_ok(b)) return -5;
  *out_len = in_len;
  if (!out || !in_len) return 0;
  // ECB runs only the whole blocks of in_len. For example, 13 bytes encrypt the first 8, yet
  // out_len still reports 13.
  if (b->mode == CSP_MODE_ECB) ecb(encrypt ? b->enc : b->dec, in, in_len - in_len % kBlock, out);
  else cbc(b, encrypt, in, in_len, out);
  return 0;
}

int enc_update(void* c, const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* out_len) {
  return block_update(c, true, in, n, out, out_len);
}

int dec_update(void* c, const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* out_len) {
  return block_update(c, false, in, n, out, out_len);
}

int enc_final(void* context, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len) {
  auto* b = static_cast<block_ctx*>(context);
  if (!b || !out_len) return -1;
  if (!mode_ok(b)) return -5;
  // p, the pad value, is always from 1 to 8. For example, in_len = 13 gives whole = 8, p = 3, and
  // a last block of 5 input bytes followed by 3,3,3, so out_len is 16. An input that is a whole
  // multiple of 8 gets a full block of eights.
  uint32_t whole = in_len - in_len % kBlock, p = kBlock - in_len % kBlock;
  *out_len = whole + kBlock;
  if (!out) return 0;
  uint8_t last[kBlock];
  std::memset(last, int(p), kBlock);
  if (p < kBlock) std::memcpy(last, in + whole, kBlock - p);  // read before the whole blocks overwrite it
  uint32_t ignored = 0;
  // The whole blocks go through first, then the padded block, so in CBC the padded block chains
  // from the last whole ciphertext block.
  block_update(b, true, in, whole, out, &ignored);
  block_update(b, true, last, kBlock, out + whole, &ignored);
  OPENSSL_cleanse(last, sizeof last);
  return 0;
}

int dec_final(void* context, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len) {
  auto* b = static_cast<block_ctx*>(context);
  if (!b || !out_len) return -1;
  if (!mode_ok(b)) return -5;
  // Input must be a non-zero multiple of 8 and must carry a real output buffer; a size query is
  // not possible here.
  if (!in_len || in_len % kBlock || !out || !in) return -2;
  uint32_t whole = in_len - kBlock, ignored = 0;
  uint8_t last_in[kBlock], last[kBlock];
  std::memcpy(last_in, in + whole, kBlock);
  block_update(b, false, in, whole, out, &ignored);
  // The last block is decrypted into a local buffer, so its pad byte can be read before any of it
  // reaches out.
  block_update(b, false, last_in, kBlock, last, &ignored);
  // The last plaintext byte gives the pad length. For example, 16 input bytes ending in pad 3 give
  // out_len 13, and 5 bytes of the last block are copied.
  uint32_t p = last[kBlock - 1];
  if (p >= 9) {
    OPENSSL_cleanse(last, sizeof last);
    return -2;
  }
  std::memcpy(out + whole, last, kBlock - p);
  OPENSSL_cleanse(last, sizeof last);
  *out_len = in_len - p;
  return 0;
}

// ---- MAC

int mac_update(void* context, const uint8_t* data, uint32_t length) {
  // A CBC-MAC over the encrypting context that starts from a zero chain; the IV chain and the
  // cipher mode are not used.
  auto* b = static_cast<block_ctx*>(context);
  if (!b || (length && !data)) return -1;
  for (uint32_t i = 0; i < length; ++i) {
    // Bytes collect in pending until there are 8, so calls of any size produce the same MAC as one
    // call over the joined data.
    b->pending[b->pending_n++] = data[i];
    if (b->pending_n == kBlock) {
      for (uint32_t j = 0; j < kBlock; ++j) b->mac_chain[j] ^= b->pending[j];
      ecb(b->enc, b->mac_chain, kBlock, b->mac_chain);
      b->pending_n = 0;
    }
  }
  return 0;
}

// With a null out, reports the MAC size of 4 bytes. The padded last block is worked in a local
// copy, so the running state is unchanged and a second call gives the same value.
int mac_final(void* context, uint8_t* out, uint32_t* length) {
  auto* b = static_cast<block_ctx*>(context);
  if (!b || !length) return -1;
  if (!out) {
    *length = 4;
    return 0;
  }
  uint8_t block[kBlock];
  // The leftover bytes are padded the same way as enc_final. For example, 5 pending bytes get
  // 3,3,3, and an empty pending block becomes eight eights.
  uint32_t p = kBlock - b->pending_n;
  std::memset(block, int(p), kBlock);
  std::memcpy(block, b->pending, b->pending_n);
  for (uint32_t j = 0; j < kBlock; ++j) block[j] ^= b->mac_chain[j];
  ecb(b->enc, block, kBlock, block);
  // Only the first 4 bytes of the final encrypted block are output.
  std::memcpy(out, block, 4);
  OPENSSL_cleanse(block, sizeof block);
  return 0;
}

// ---- RC4

struct stream_ctx {
  EVP_CIPHER_CTX* c;
};

void release_stream(stream_ctx* s) {
  if (!s) return;
  EVP_CIPHER_CTX_free(s->c);
  OPENSSL_cleanse(s, sizeof *s);
  TAVIPR_Free(s);
}

// The IV, mode and padding arguments are not used; the key length is key_bits / 8.
int acquire_rc4(const uint8_t* key, uint32_t key_bits, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t,
                void** context) {
  if (!context || !key) return -1;
  *context = nullptr;
  auto* s = static_cast<stream_ctx*>(CSP_MALLOC(sizeof(stream_ctx)));
  if (!s) return -1;
  s->c = new_cipher(cipher_of("RC4"), key, key_bits / 8, 1, false, 0);
  if (!s->c) {
    release_stream(s);
    return -1;
  }
  *context = s;
  return 0;
}

int release_rc4(void* context) {
  release_stream(static_cast<stream_ctx*>(context));
  return 0;
}

int duplicate_rc4(void* context, void** copy) {
  auto* from = static_cast<stream_ctx*>(context);
  if (!from || !copy) return -2;
  auto* s = static_cast<stream_ctx*>(CSP_MALLOC(sizeof(stream_ctx)));
  if (!s) return -2;
  s->c = EVP_CIPHER_CTX_new();
  // The copy keeps the keystream position, so the copy and the source go on to produce the same
  // bytes.
  if (!s->c || EVP_CIPHER_CTX_copy(s->c, from->c) != 1) {
    release_stream(s);
    return -2;
  }
  *copy = s;
  return 0;
}

// Encryption and decryption are the same operation.
int rc4_run(void* context, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len) {
  auto* s = static_cast<stream_ctx*>(context);
  if (!s || !out_len) return -1;
  *out_len = in_len;
  int written = 0;
  // The context was made for encryption; because RC4 XORs with a keystream, the same call decrypts
  // as well.
  if (out && in_len && EVP_CipherUpdate(s->c, out, &written, in, int(in_len)) != 1) return -1;
  return 0;
}

// ---- hashes

struct hash_ctx {
  EVP_MD_CTX* md;
};

// Each digest is fetched once. Any name other than MD5 or SHA1 gets SHA256.
const EVP_MD* md_of(const char* name) {
  static const EVP_MD* md5 = EVP_MD_fetch(realcsp::libctx(), "MD5", nullptr);
  static const EVP_MD* sha1 = EVP_MD_fetch(realcsp::libctx(), "SHA1", nullptr);
  static const EVP_MD* sha256 = EVP_MD_fetch(realcsp::libctx(), "SHA256", nullptr);
  if (!std::strcmp(name, "MD5")) return md5;
  if (!std::strcmp(name, "SHA1")) return sha1;
  return sha256;
}

void release_hash(hash_ctx* h) {
  if (!h) return;
  EVP_MD_CTX_free(h->md);
  TAVIPR_Free(h);
}

int acquire_hash(const char* name, void** context) {
  if (!context) return -2;
  *context = nullptr;
  auto* h = static_cast<hash_ctx*>(CSP_MALLOC(sizeof(hash_ctx)));
  if (!h) return -2;
  h->md = EVP_MD_CTX_new();
  if (!h->md) {
    release_hash(h);
    return -2;
  }
  // Returns -1 when the digest cannot be fetched or started, and -2 when the memory allocations
  // fail.
  if (!md_of(name) || EVP_DigestInit_ex2(h->md, md_of(name), nullptr) != 1) {
    release_hash(h);
    return -1;
  }
  *context = h;
  return 0;
}

int release_hash_op(void* context) {
  release_hash(static_cast<hash_ctx*>(context));
  return 0;
}

int duplicate_hash(void* context, void** copy) {
  auto* from = static_cast<hash_ctx*>(context);
  if (!from || !copy) return -2;
  auto* h = static_cast<hash_ctx*>(CSP_MALLOC(sizeof(hash_ctx)));
  if (!h) return -2;
  h->md = EVP_MD_CTX_new();
  if (!h->md || EVP_MD_CTX_copy_ex(h->md, from->md) != 1) {
    release_hash(h);
    return -2;
  }
  *copy = h;
  return 0;
}

int hash_update(void* context, const uint8_t* data, uint32_t length) {
  auto* h = static_cast<hash_ctx*>(context);
  if (!h || (length && !data)) return -1;
  // A zero length succeeds without calling OpenSSL, even when data is null.
  return !length || EVP_DigestUpdate(h->md, data, length) == 1 ? 0 : -1;
}

int hash_final(void* context, uint8_t* digest) {
  auto* h = static_cast<hash_ctx*>(context);
  if (!h || !digest) return -1;
  // digest must hold the set's digest size: 16, 20 or 32 bytes in the table below.
  return EVP_DigestFinal_ex(h->md, digest, nullptr) == 1 ? 0 : -1;
}

int digest(const char* name, const uint8_t* data, uint32_t length, uint8_t* out) {
  void* h = nullptr;
  int r = acquire_hash(name, &h);
  if (r == 0) r = hash_update(h, data, length);
  if (r == 0) r = hash_final(h, out);
  // The release runs on every path; release_hash takes a null pointer, which covers a failed
  // acquire.
  release_hash_op(h);
  return r;
}

// Each instantiation binds one digest name, so the sets' function pointers need no name argument.
template <const char* Name>
int acquire_named(void** context) {
  return acquire_hash(Name, context);
}
template <const char* Name>
int digest_named(const uint8_t* data, uint32_t length, uint8_t* out) {
  return digest(Name, data, length, out);
}

constexpr char kMd5[] = "MD5", kSha1[] = "SHA1", kSha256[] = "SHA256";

// MD2 has no implementation.
int md2_acquire(void**) { return -1; }
// Every MD2 operation returns -1; only the 16-byte size in kMd2 is real.
int md2_context(void*) { return -1; }
int md2_duplicate(void*, void**) { return -1; }
int md2_update(void*, const uint8_t*, uint32_t) { return -1; }
int md2_final(void*, uint8_t*) { return -1; }
int md2_digest(const uint8_t*, uint32_t, uint8_t*) { return -1; }

// ---- the sets and the family table

// The block families' two extra operations do nothing.
int do_nothing(void*) { return 0; }

// DES and RC2 use the same acquire for both directions, because one context holds both ECB
// directions. The last two slots are filled with do_nothing.
const csp_cipher_set kDesCipher = {acquire_des, acquire_des, release_block_op, duplicate_block, enc_update,
                                   enc_final,   dec_update,  dec_final,        do_nothing,      do_nothing};
const csp_cipher_set kRc2Cipher = {acquire_rc2, acquire_rc2, release_block_op, duplicate_block, enc_update,
                                   enc_final,   dec_update,  dec_final,        do_nothing,      do_nothing};
// RC4's single function fills all four update and final slots, and its last two slots are null
// rather than do_nothing.
const csp_cipher_set kRc4Cipher = {acquire_rc4, acquire_rc4, release_rc4, duplicate_rc4, rc4_run,
                                   rc4_run,     rc4_run,     rc4_run,     nullptr,       nullptr};
// Each MAC set shares its cipher's acquire, release and duplicate, so a MAC context is a block_ctx
// as well.
const csp_mac_set kDesMac = {acquire_des, release_block_op, duplicate_block, mac_update, mac_final};
const csp_mac_set kRc2Mac = {acquire_rc2, release_block_op, duplicate_block, mac_update, mac_final};
const csp_hash_set kMd2 = {16, md2_acquire, md2_context, md2_duplicate, md2_update, md2_final, md2_digest};
const csp_hash_set kMd5Set = {16,          acquire_named<kMd5>, release_hash_op,      duplicate_hash,
                              hash_update, hash_final,          digest_named<kMd5>};
const csp_hash_set kSha1Set = {20,          acquire_named<kSha1>, release_hash_op,       duplicate_hash,
                               hash_update, hash_final,           digest_named<kSha1>};
const csp_hash_set kSha256Set = {32,          acquire_named<kSha256>, release_hash_op,         duplicate_hash,
                                 hash_update, hash_final,             digest_named<kSha256>};

struct family_row {
  ALG_ID alg;
  const csp_cipher_set* cipher;
  const csp_mac_set* mac;
  const csp_hash_set* hash;
};

// Each ALG_ID maps to one row. The members that do not apply to a row are null, so asking a hash
// for its cipher set, for example, returns null.
const family_row kFamilies[] = {
    {CALG_DES, &kDesCipher, &kDesMac, nullptr},   {CALG_3DES_112, &kDesCipher, &kDesMac, nullptr},
    {CALG_3DES, &kDesCipher, &kDesMac, nullptr},  {CALG_RC2, &kRc2Cipher, &kRc2Mac, nullptr},
    {CALG_RC4, &kRc4Cipher, nullptr, nullptr},    {CALG_MD2, nullptr, nullptr, &kMd2},
    {CALG_MD5, nullptr, nullptr, &kMd5Set},       {CALG_SHA1, nullptr, nullptr, &kSha1Set},
    {CALG_SHA_256, nullptr, nullptr, &kSha256Set},
};

// A linear search that takes the first match, and returns null for an ID not in the table.
const family_row* row_of(ALG_ID alg) {
  for (const auto& r : kFamilies)
    if (r.alg == alg) return &r;
  return nullptr;
}

}  // namespace

// Null both when alg is not in the table and when its row has no cipher set.
const csp_cipher_set* csp_cipher_set_of(ALG_ID alg) {
  const family_row* r = row_of(alg);
  return r ? r->cipher : nullptr;
}

const csp_mac_set* csp_mac_set_of(ALG_ID alg) {
  const family_row* r = row_of(alg);
  return r ? r->mac : nullptr;
}

const csp_hash_set* csp_hash_set_of(ALG_ID alg) {
  const family_row* r = row_of(alg);
  return r ? r->hash : nullptr;
}
