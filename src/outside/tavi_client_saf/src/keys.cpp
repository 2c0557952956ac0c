/*
 * Key and certificate helpers built on OpenSSL 3. They parse DER certificates and public keys, and
 * a public key is tried in order as SubjectPublicKeyInfo, raw SM2 point, then PKCS#1 RSA. They
 * also derive identifiers from certificates, encrypt to a public key and verify signatures over
 * precomputed hashes. For RSA, verification recovers the PKCS#1 block and compares it byte for
 * byte with the DigestInfo built from kPrefixes. For SM2, the digest is padded to 32 bytes and
 * verified as is. public_encrypt and public_encrypt_size share encrypt_context, so the size they
 * report agrees.
 */
#include "keys.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "der.h"
#include "digest.h"

namespace tavi_saf {

namespace {

// One DigestInfo prefix: the algorithm code, the hash length it requires, and `n` bytes used out
// of the 19-byte array.
struct prefix {
  SAF_UINT alg;
  size_t hash_len;
  uint8_t bytes[19];
  size_t n;
};
// The DER that goes before the hash in DigestInfo.
const prefix kPrefixes[] = {
    {kHashMd5, 16, {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}, 18},
    {kHashSha1, 20, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}, 15},
    {kHashSha256, 32, {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}, 19},
    {kHashSm3, 32, {0x30, 0x30, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20}, 18},
};

pkey_ptr no_key() { return pkey_ptr(nullptr, EVP_PKEY_free); }

// Expects `n` to be 64 or 65, as public_key ensures. A 64-byte X||Y gets the SEC1 uncompressed
// marker 0x04 in front, making the 65-byte point that OpenSSL takes.
pkey_ptr sm2_from_point(const uint8_t* p, size_t n) {
  uint8_t point[65];
  if (n == 64) {
    point[0] = 0x04;
    std::memcpy(point + 1, p, 64);
  } else {
    std::memcpy(point, p, 65);
  }
  std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point))
    return no_key();
  std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr),
                                                             EVP_PKEY_CTX_free);
  EVP_PKEY* k = nullptr;
  // Any failure in building the parameters or the key gives a null key, not an error code.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return no_key();
  return pkey_ptr(k, EVP_PKEY_free);
}

}  // namespace

x509_ptr parse_cert(const uint8_t* der, size_t n) {
  const unsigned char* p = der;
  // A null pointer, zero length or length of 1 GiB or more is rejected without parsing, which also
  // keeps the long cast in range.
  X509* x = der && n && n < (1u << 30) ? d2i_X509(nullptr, &p, long(n)) : nullptr;
  // Trailing bytes after the certificate make the whole input invalid.
  if (x && p != der + n) X509_free(x), x = nullptr;
  return x509_ptr(x, X509_free);
}

SAF_UINT cert_key(const uint8_t* cert, SAF_UINT n, pkey_ptr& key) {
  if (!input_ok(cert, n)) return SAR_IndataErr;
  x509_ptr x = parse_cert(cert, n);
  if (!x) return SAR_IndataErr;
  // X509_get_pubkey returns a new reference, which `key` now owns. On SAR_NotSupportYetErr, `key`
  // still holds that unsupported key.
  key.reset(X509_get_pubkey(x.get()));
  if (!is_rsa(key.get()) && !is_sm2(key.get())) return SAR_NotSupportYetErr;
  return SAR_OK;
}

bytes issuer_and_serial(X509* x) {
  unsigned char* name = nullptr;
  unsigned char* serial = nullptr;
  int n = i2d_X509_NAME(X509_get_issuer_name(x), &name);
  int m = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &serial);
  bytes out;
  if (n > 0 && m > 0) {
    bytes a(name, name + n), b(serial, serial + m);
    // The issuer name's DER and the serial's DER are wrapped in one SEQUENCE. If either encoding
    // fails, the result is empty.
    out = der::wrap(der::kSequence, {&a, &b});
  }
  // Both i2d buffers are freed on every path; OPENSSL_free accepts null.
  OPENSSL_free(name);
  OPENSSL_free(serial);
  return out;
}

bytes subject_key_id(X509* x) {
  if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x)) {
    const uint8_t* p = ASN1_STRING_get0_data(ski);
    return bytes(p, p + ASN1_STRING_length(ski));
  }
  // Without a subject key identifier extension, the id is SHA-1 over the public key bit string (20
  // bytes). It is empty when that cannot be computed.
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
  bytes out(SHA_DIGEST_LENGTH);
  if (!bits || !SHA1(ASN1_STRING_get0_data(bits), size_t(ASN1_STRING_length(bits)), out.data())) return bytes();
  return out;
}

bool set_sm2_id(X509* x) {
  // Only certificates signed with SM2-with-SM3 get the default distinguishing id; any other
  // certificate is left as it is and counts as success.
  if (X509_get_signature_nid(x) != NID_SM2_with_SM3) return true;
  ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
  if (!id || !ASN1_OCTET_STRING_set(id, kDefaultId, sizeof kDefaultId)) {
    ASN1_OCTET_STRING_free(id);
    return false;
  }
  // set0 hands ownership of `id` to the certificate, so it is not freed here.
  X509_set0_distinguishing_id(x, id);
  return true;
}

bool is_sm2(const EVP_PKEY* k) { return k && EVP_PKEY_is_a(k, "SM2"); }
bool is_rsa(const EVP_PKEY* k) { return k && EVP_PKEY_is_a(k, "RSA"); }

pkey_ptr public_key(const uint8_t* p, size_t n) {
  // Null, empty and inputs of 16 MiB or more give no key.
  if (!p || !n || n >= (1u << 24)) return no_key();
  const unsigned char* q = p;
  if (EVP_PKEY* k = d2i_PUBKEY(nullptr, &q, long(n))) {
    // A SubjectPublicKeyInfo is accepted only when it uses all `n` bytes and holds an RSA or SM2
    // key.
    if (q == p + n && (is_rsa(k) || is_sm2(k))) return pkey_ptr(k, EVP_PKEY_free);
    EVP_PKEY_free(k);
  }
  // A 64-byte input, or a 65-byte input starting with 0x04, is taken as a raw SM2 point and never
  // reaches the RSA parse.
  if ((n == 65 && p[0] == 0x04) || n == 64) return sm2_from_point(p, n);
  q = p;
  if (EVP_PKEY* k = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &q, long(n))) {
    if (q == p + n) return pkey_ptr(k, EVP_PKEY_free);
    EVP_PKEY_free(k);
  }
  return no_key();
}

bytes sm2_point(const EVP_PKEY* k) {
  bytes out(65);
  size_t n = 0;
  // Gives the 65-byte encoded point of an SM2 key; a non-SM2 key or any other length gives an
  // empty result.
  if (!is_sm2(k) ||
      EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &n) != 1 ||
      n != 65)
    return bytes();
  return out;
}

// Zero for any non-RSA key, including null.
size_t rsa_size(const EVP_PKEY* k) { return is_rsa(k) ? size_t(EVP_PKEY_get_size(k)) : 0; }

namespace {

using pctx_ptr = std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)>;

// A context ready to encrypt to the key; null for another kind of key or input it cannot take.
pctx_ptr encrypt_context(EVP_PKEY* key, size_t n) {
  pctx_ptr ctx(nullptr, EVP_PKEY_CTX_free);
  bool rsa = is_rsa(key);
  // PKCS#1 v1.5 padding needs 11 bytes, so a 2048-bit key (256 bytes) takes at most 245 input
  // bytes. Empty input gives a null context.
  if (n == 0 || (!rsa && !is_sm2(key)) || (rsa && n + 11 > rsa_size(key))) return ctx;
  ctx.reset(EVP_PKEY_CTX_new(key, nullptr));
  if (ctx && (EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
              (rsa && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)))
    ctx.reset();
  return ctx;
}

}  // namespace

SAF_UINT public_encrypt(EVP_PKEY* key, const uint8_t* in, size_t n, bytes& out) {
  pctx_ptr ctx = encrypt_context(key, n);
  size_t len = 0;
  if (!ctx) return SAR_IndataErr;
  // The first call asks for the maximum output length; the second writes the output and sets `len`
  // to the actual size.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, n) != 1) return SAR_EncryptErr;
  out.resize(len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in, n) != 1) return SAR_EncryptErr;
  out.resize(len);
  return SAR_OK;
}

size_t public_encrypt_size(EVP_PKEY* key, size_t n) {
  pctx_ptr ctx = encrypt_context(key, n);
  size_t len = 0;
  // The size does not depend on the bytes; only their count matters.
  std::vector<uint8_t> probe(n);
  // Zero means the key cannot encrypt `n` bytes.
  return ctx && EVP_PKEY_encrypt(ctx.get(), nullptr, &len, probe.data(), n) == 1 ? len : 0;
}

bytes digest_info(SAF_UINT alg, const uint8_t* hash, size_t n) {
  for (const auto& pre : kPrefixes) {
    if (pre.alg != alg) continue;
    // A known algorithm with a null hash or the wrong hash length gives an empty result, the same
    // as an unknown algorithm.
    if (!hash || n != pre.hash_len) return bytes();
    bytes out(pre.bytes, pre.bytes + pre.n);
    out.insert(out.end(), hash, hash + n);
    return out;
  }
  return bytes();
}

bytes sm2_e(const uint8_t* digest, size_t n) {
  // A digest of 1 to 32 bytes is left-padded with zeros to 32: a 20-byte digest gets 12 zero bytes
  // in front. Longer or empty digests are rejected.
  if (!digest || n == 0 || n > 32) return bytes();
  bytes e(32 - n, 0);
  e.insert(e.end(), digest, digest + n);
  return e;
}

SAF_UINT verify_hash(EVP_PKEY* key, SAF_UINT alg, const uint8_t* hash, size_t n, const uint8_t* sig, size_t sig_len) {
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  // A context that cannot be made gives SAR_MemoryErr before the signature is looked at.
  if (!ctx) return SAR_MemoryErr;
  if (!sig || !sig_len) return SAR_VerifyErr;
  if (is_sm2(key)) {
    bytes e = sm2_e(hash, n);
    if (e.empty()) return SAR_IndataErr;
    return EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_verify(ctx.get(), sig, sig_len, e.data(), e.size()) == 1
               ? SAR_OK
               : SAR_VerifyErr;
  }
  bytes info = digest_info(alg, hash, n);
  // An algorithm that md_of knows, but that has no usable prefix here, gives SAR_IndataErr; an
  // unknown one gives SAR_NotSupportYetErr.
  if (info.empty()) return md_of(alg, true) ? SAR_IndataErr : SAR_NotSupportYetErr;
  bytes got(rsa_size(key));
  size_t got_len = got.size();
  // The signature must be exactly the modulus length, and the block is recovered under PKCS#1
  // padding.
  if (got.empty() || sig_len != got.size() || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_verify_recover(ctx.get(), got.data(), &got_len, sig, sig_len) != 1)
    return SAR_VerifyErr;
  got.resize(got_len);
  // The recovered block must equal the DigestInfo byte for byte.
  return got == info ? SAR_OK : SAR_VerifyErr;
}

}  // namespace tavi_saf
