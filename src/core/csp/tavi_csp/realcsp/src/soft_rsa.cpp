// Software RSA: a record becomes an OpenSSL key for one operation; one engine runs every operation
// from a table of its direction, padding, length rule and failure code.
#include "realcsp/soft_rsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ossl.h"

namespace {

using pkey_ptr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using bn_ptr = std::unique_ptr<BIGNUM, void (*)(BIGNUM*)>;

// A field's number after its leading zero bytes (all zeros: 0).
bn_ptr number(const uint8_t* field, size_t size) {
  // Leading zero bytes are skipped before conversion, so a field {00,00,01,00} of size 4 gives
  // skip 2 and converts {01,00}, the number 256. An all-zero field leaves nothing to convert and
  // gives the number 0.
  size_t skip = 0;
  while (skip < size && field[skip] == 0) ++skip;
  return bn_ptr(BN_bin2bn(field + skip, int(size - skip), nullptr), BN_clear_free);
}

// The record's bit count must be a whole number of bytes from 8 up to the record's byte capacity.
// For example, 1024 passes, while 1020 (not a multiple of 8) and 0 fail. run relies on this check
// before it uses bits / 8 as the output length.
bool bits_ok(uint32_t bits) { return bits >= 8 && bits <= 8 * SCRYPT_RSA_MAX_BYTES && bits % 8 == 0; }

// One key component: the OpenSSL parameter name and the fixed-width, big-endian field of the
// record that holds it.
struct field {
  const char* name;
  const uint8_t* data;
  size_t size;
};

// Turns the fields into numbers, pushes them into a parameter builder and imports them as an RSA
// key. The key is a public key or a key pair as asked. Any failed step returns an empty pointer,
// which callers report as their no-key code.
pkey_ptr build(const field* fields, size_t count, bool private_key) {
  pkey_ptr none(nullptr, EVP_PKEY_free);
  std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // Keeps every pushed number alive until OSSL_PARAM_BLD_to_param has read it. Each one is cleared
  // when freed.
  std::vector<bn_ptr> held;
  // The factors are given only when all five are there; n, e and d alone also make a key.
  bool crt = private_key && count > 3;
  // Each field from index 3 on (the two factors, two exponents and the coefficient) is converted
  // only to test it for zero. A single zero turns crt off, so only n, e and d are imported.
  for (size_t i = 3; crt && i < count; ++i) crt = !BN_is_zero(number(fields[i].data, fields[i].size).get());
  // With crt off the loop stops at index 3. For a public key count is 2, so n and e are both
  // pushed.
  for (size_t i = 0; bld && i < count && (i < 3 || crt); ++i) {
    held.push_back(number(fields[i].data, fields[i].size));
    if (!held.back() || OSSL_PARAM_BLD_push_BN(bld.get(), fields[i].name, held.back().get()) != 1) return none;
  }
  std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(bld ? OSSL_PARAM_BLD_to_param(bld.get()) : nullptr,
                                                            OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(
      EVP_PKEY_CTX_new_from_name(realcsp::libctx(), "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* k = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &k, private_key ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return none;
  return pkey_ptr(k, EVP_PKEY_free);
}

// Modulus and exponent are read at their full field widths, and their leading zeros are dropped by
// number. The bit count is checked for range only; it is not compared with the modulus.
pkey_ptr public_key(const SCrypt_RsaPublicKey* r) {
  if (!r || !bits_ok(r->bits)) return pkey_ptr(nullptr, EVP_PKEY_free);
  const field f[] = {{OSSL_PKEY_PARAM_RSA_N, r->modulus, sizeof r->modulus},
                     {OSSL_PKEY_PARAM_RSA_E, r->exponent, sizeof r->exponent}};
  return build(f, 2, false);
}

// Each factor-related field takes half of SCRYPT_RSA_MAX_BYTES in the record, in the order OpenSSL
// names them: FACTOR1/2, EXPONENT1/2, COEFFICIENT1.
pkey_ptr private_key(const SCrypt_RsaPrivateKey* r) {
  if (!r || !bits_ok(r->bits)) return pkey_ptr(nullptr, EVP_PKEY_free);
  const size_t half = SCRYPT_RSA_MAX_BYTES / 2;
  const field f[] = {{OSSL_PKEY_PARAM_RSA_N, r->modulus, sizeof r->modulus},
                     {OSSL_PKEY_PARAM_RSA_E, r->publicExponent, sizeof r->publicExponent},
                     {OSSL_PKEY_PARAM_RSA_D, r->exponent, sizeof r->exponent},
                     {OSSL_PKEY_PARAM_RSA_FACTOR1, r->prime[0], half},
                     {OSSL_PKEY_PARAM_RSA_FACTOR2, r->prime[1], half},
                     {OSSL_PKEY_PARAM_RSA_EXPONENT1, r->primeExponent[0], half},
                     {OSSL_PKEY_PARAM_RSA_EXPONENT2, r->primeExponent[1], half},
                     {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, r->coefficient, half}};
  return build(f, 8, true);
}

// Chooses the init and call pair that start and perform use for one operation.
enum class direction { encrypt, decrypt, sign, recover };

// One operation of the table.
struct op_row {
  direction dir;
  int padding;
  bool exact_length;  // the input must be bits / 8 bytes
  bool runs_for_length;  // with out NULL the operation runs to learn the output length
  // The code returned for a null length pointer, a null input with a nonzero length, and any
  // failure inside OpenSSL.
  int fail;
};

// Public encryption with PKCS#1 padding. The input may be shorter than the modulus, so a size
// query answers bits / 8 without running.
const op_row kPublicEnc{direction::encrypt, RSA_PKCS1_PADDING, false, false, SCRYPT_E_PUBLIC_OP};
// Public "decryption" is verify-recover with PKCS#1 padding. The recovered length depends on the
// block, so a size query runs the operation.
const op_row kPublicDec{direction::recover, RSA_PKCS1_PADDING, true, true, SCRYPT_E_PUBLIC_OP};
// Raw public operation: no padding, and the input must be exactly the modulus size.
const op_row kPublicRaw{direction::encrypt, RSA_NO_PADDING, true, false, SCRYPT_E_PUBLIC_OP};
// Raw private operation, done as a decrypt with no padding. The input must be exactly the modulus
// size.
const op_row kPrivateRaw{direction::decrypt, RSA_NO_PADDING, true, false, SCRYPT_E_PRIVATE_OP};
// Private encryption is a PKCS#1 signature over the caller's bytes as given.
const op_row kPrivateEnc{direction::sign, RSA_PKCS1_PADDING, false, false, SCRYPT_E_PRIVATE_OP};
// Private decryption with PKCS#1 padding. The plaintext length varies, so a size query runs it.
const op_row kPrivateDec{direction::decrypt, RSA_PKCS1_PADDING, true, true, SCRYPT_E_PRIVATE_OP};

// Initialises the context for the row's direction and then sets its padding. A false result makes
// run return the row's failure code.
bool start(EVP_PKEY_CTX* c, const op_row& op) {
  int r = 0;
  switch (op.dir) {
    case direction::encrypt: r = EVP_PKEY_encrypt_init(c); break;
    case direction::decrypt: r = EVP_PKEY_decrypt_init(c); break;
    case direction::sign: r = EVP_PKEY_sign_init(c); break;
    case direction::recover: r = EVP_PKEY_verify_recover_init(c); break;
  }
  if (r != 1 || EVP_PKEY_CTX_set_rsa_padding(c, op.padding) != 1) return false;
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
  // A bad block type 2 is a failure here, not a substitute message.
  if (op.dir == direction::decrypt && op.padding == RSA_PKCS1_PADDING) {
    // Zero switches implicit rejection off. This step is compiled only where OpenSSL defines the
    // parameter.
    unsigned int off = 0;
    OSSL_PARAM p[] = {OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &off), OSSL_PARAM_END};
    if (EVP_PKEY_CTX_set_params(c, p) != 1) return false;
  }
#endif
  return true;
}

// One OpenSSL call for the row's direction. On entry n holds the buffer size, and on success it
// holds the bytes written.
bool perform(EVP_PKEY_CTX* c, const op_row& op, uint8_t* out, size_t* n, const uint8_t* in, size_t in_len) {
  switch (op.dir) {
    case direction::encrypt: return EVP_PKEY_encrypt(c, out, n, in, in_len) == 1;
    case direction::decrypt: return EVP_PKEY_decrypt(c, out, n, in, in_len) == 1;
    case direction::sign: return EVP_PKEY_sign(c, out, n, in, in_len) == 1;
    case direction::recover: return EVP_PKEY_verify_recover(c, out, n, in, in_len) == 1;
  }
  return false;
}

// The checks run in a fixed order: missing length pointer, bad bit count, size query, input
// length, key, input pointer. For example, with bits 2048 the size is 256. kPublicEnc with out
// NULL answers 256 with no key at all, and kPrivateDec with 255 input bytes returns
// SCRYPT_E_LENGTH.
int run(const op_row& op, uint32_t bits, const pkey_ptr& key, int no_key, const uint8_t* in, uint32_t in_len,
        uint8_t* out, uint32_t* out_len) {
  if (!out_len) return op.fail;
  if (!bits_ok(bits)) return no_key;
  const uint32_t size = bits / 8;
  // Rows that do not run for their length answer the query with the modulus size alone.
  if (!out && !op.runs_for_length) {
    *out_len = size;
    return 0;
  }
  // The length is checked before the key, so a wrong length is reported even when the key could
  // not be built.
  if (op.exact_length && in_len != size) return SCRYPT_E_LENGTH;
  if (!key) return no_key;
  // A null input is accepted only with length 0. In that case the address of empty is passed, so
  // OpenSSL never gets a null input pointer.
  if (!in && in_len) return op.fail;
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> c(EVP_PKEY_CTX_new_from_pkey(realcsp::libctx(), key.get(), nullptr),
                                                          EVP_PKEY_CTX_free);
  // The result goes through a block of the key's size, so OpenSSL never meets a short buffer.
  std::vector<uint8_t> block(size_t(EVP_PKEY_get_size(key.get())) > size ? size_t(EVP_PKEY_get_size(key.get())) : size);
  size_t n = block.size();
  static const uint8_t empty = 0;
  // A result longer than bits / 8 is refused, so the caller's buffer never needs more than the
  // record's byte size.
  if (!c || !start(c.get(), op) || !perform(c.get(), op, block.data(), &n, in ? in : &empty, in_len) || n > size) {
    // The block may hold plaintext, so it is wiped on the failure path as well as after the copy.
    OPENSSL_cleanse(block.data(), block.size());
    return op.fail;
  }
  // out is NULL only for rows that run for their length; then only the length is returned.
  if (out) std::memcpy(out, block.data(), n);
  *out_len = uint32_t(n);
  OPENSSL_cleanse(block.data(), block.size());
  return 0;
}

// The key is built only when the operation will use it.
int public_op(const op_row& op, const SCrypt_RsaPublicKey* key, const uint8_t* in, uint32_t in_len, uint8_t* out,
              uint32_t* out_len) {
  // For a size query on a row that does not run, the key fields are never read. A null record
  // passes bits 0, which bits_ok refuses, giving SCRYPT_E_PUBLIC_KEY.
  pkey_ptr k = out || op.runs_for_length ? public_key(key) : pkey_ptr(nullptr, EVP_PKEY_free);
  return run(op, key ? key->bits : 0, k, SCRYPT_E_PUBLIC_KEY, in, in_len, out, out_len);
}

int private_op(const op_row& op, const SCrypt_RsaPrivateKey* key, const uint8_t* in, uint32_t in_len, uint8_t* out,
               uint32_t* out_len) {
  // Same rule as public_op. A null record ends in SCRYPT_E_PRIVATE_KEY through the bits check.
  pkey_ptr k = out || op.runs_for_length ? private_key(key) : pkey_ptr(nullptr, EVP_PKEY_free);
  return run(op, key ? key->bits : 0, k, SCRYPT_E_PRIVATE_KEY, in, in_len, out, out_len);
}

// Writes a number right-aligned into its field; false when it does not fit.
bool put(const BIGNUM* v, uint8_t* field, size_t size) {
  // The field is zeroed first, so a value that does not fit leaves zeros, not part of a number.
  std::memset(field, 0, size);
  // BN_bn2binpad pads on the left. The exponent 65537 in a 512-byte field becomes 509 zero bytes
  // followed by 01 00 01.
  return v && BN_num_bytes(v) <= int(size) && BN_bn2binpad(v, field, int(size)) == int(size);
}

// Reads one named number out of the key. out takes ownership and clears it when freed.
bool get(EVP_PKEY* k, const char* name, bn_ptr& out) {
  BIGNUM* v = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &v) != 1) return false;
  out.reset(v);
  return true;
}

}  // namespace

// The unnamed second argument is not used.
int SCrypt_RsaPublicKeyEnc(const SCrypt_RsaPublicKey* key, uint32_t, const uint8_t* in, uint32_t inLength,
                           uint8_t* out, uint32_t* outLength) {
  return public_op(kPublicEnc, key, in, inLength, out, outLength);
}

int SCrypt_RsaPublicKeyDec(const SCrypt_RsaPublicKey* key, const uint8_t* in, uint32_t inLength, uint8_t* out,
                           uint32_t* outLength) {
  return public_op(kPublicDec, key, in, inLength, out, outLength);
}

int SCrypt_RsaPublicKeyRaw(const SCrypt_RsaPublicKey* key, const uint8_t* in, uint32_t inLength, uint8_t* out,
                           uint32_t* outLength) {
  return public_op(kPublicRaw, key, in, inLength, out, outLength);
}

int SCrypt_RsaPrivateKeyRaw(const SCrypt_RsaPrivateKey* key, const uint8_t* in, uint32_t inLength, uint8_t* out,
                            uint32_t* outLength) {
  return private_op(kPrivateRaw, key, in, inLength, out, outLength);
}

int SCrypt_RsaPrivateKeyEnc(const SCrypt_RsaPrivateKey* key, const uint8_t* in, uint32_t inLength, uint8_t* out,
                            uint32_t* outLength) {
  return private_op(kPrivateEnc, key, in, inLength, out, outLength);
}

int SCrypt_RsaPrivateKeyDec(const SCrypt_RsaPrivateKey* key, const uint8_t* in, uint32_t inLength, uint8_t* out,
                            uint32_t* outLength) {
  return private_op(kPrivateDec, key, in, inLength, out, outLength);
}

int SCrypt_RsaGenKeyPair(uint32_t bits, uint32_t e, SCrypt_RsaPublicKey* publicKey, SCrypt_RsaPrivateKey* privateKey) {
  // The range is checked on the requested bits only. The record's bit count is taken afterwards
  // from the modulus actually produced.
  if (bits < 508 || bits > 4096) return SCRYPT_E_BITS;
  // Only the exponents 3 and 65537 are accepted.
  if (e != 3 && e != 65537) return SCRYPT_E_EXPONENT;
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> c(EVP_PKEY_CTX_new_from_name(realcsp::libctx(), "RSA", nullptr),
                                                          EVP_PKEY_CTX_free);
  bn_ptr exponent(BN_new(), BN_clear_free);
  EVP_PKEY* k = nullptr;
  if (!c || !exponent || BN_set_word(exponent.get(), e) != 1 || EVP_PKEY_keygen_init(c.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(c.get(), int(bits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(c.get(), exponent.get()) != 1 || EVP_PKEY_keygen(c.get(), &k) != 1)
    return SCRYPT_E_GENERATE;
  pkey_ptr key(k, EVP_PKEY_free);
  // Every component is cleared when its holder is freed, whichever return is taken.
  bn_ptr n(nullptr, BN_clear_free), pe(nullptr, BN_clear_free), d(nullptr, BN_clear_free);
  bn_ptr p(nullptr, BN_clear_free), q(nullptr, BN_clear_free), dp(nullptr, BN_clear_free);
  bn_ptr dq(nullptr, BN_clear_free), qinv(nullptr, BN_clear_free);
  if (!get(k, OSSL_PKEY_PARAM_RSA_N, n) || !get(k, OSSL_PKEY_PARAM_RSA_E, pe)) return SCRYPT_E_PUBLIC_OUT;
  // Rounds up to whole bytes of the modulus. A 1020-bit request gives a 128-byte modulus and a
  // record of 1024 bits, which bits_ok accepts.
  const uint32_t record_bits = uint32_t(BN_num_bytes(n.get())) * 8;
  // Either output record may be null; that record is then not written.
  if (publicKey) {
    std::memset(publicKey, 0, sizeof *publicKey);
    publicKey->bits = record_bits;
    if (!put(n.get(), publicKey->modulus, sizeof publicKey->modulus) ||
        !put(pe.get(), publicKey->exponent, sizeof publicKey->exponent))
      return SCRYPT_E_PUBLIC_OUT;
  }
  if (privateKey) {
    const size_t half = SCRYPT_RSA_MAX_BYTES / 2;
    // The private record is wiped before filling, so fields a smaller key does not reach stay
    // zero.
    OPENSSL_cleanse(privateKey, sizeof *privateKey);
    privateKey->bits = record_bits;
    // Every component must be read and must fit its field. Otherwise the private record is wiped
    // again and SCRYPT_E_PRIVATE_OUT is returned, while a public record already written stays
    // filled.
    bool ok = get(k, OSSL_PKEY_PARAM_RSA_D, d) && get(k, OSSL_PKEY_PARAM_RSA_FACTOR1, p) &&
              get(k, OSSL_PKEY_PARAM_RSA_FACTOR2, q) && get(k, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp) &&
              get(k, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq) && get(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv) &&
              put(n.get(), privateKey->modulus, sizeof privateKey->modulus) &&
              put(pe.get(), privateKey->publicExponent, sizeof privateKey->publicExponent) &&
              put(d.get(), privateKey->exponent, sizeof privateKey->exponent) &&
              put(p.get(), privateKey->prime[0], half) && put(q.get(), privateKey->prime[1], half) &&
              put(dp.get(), privateKey->primeExponent[0], half) && put(dq.get(), privateKey->primeExponent[1], half) &&
              put(qinv.get(), privateKey->coefficient, half);
    if (!ok) {
      OPENSSL_cleanse(privateKey, sizeof *privateKey);
      return SCRYPT_E_PRIVATE_OUT;
    }
  }
  return 0;
}
