// SM3 digests, the SM2 signer value Z and SM2 signatures of a digest, over OpenSSL 3.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>
#include <vector>

#include "oa_log.h"
#include "tavi_openssl_api.h"

namespace {

const char kHashText[] = "******>TAVI_Openssl_Hash, rv = ";
const char kZaText[] = "******>TAVI_Openssl_CalculateZA, rv = ";
const char kSignText[] = "******>TAVI_Openssl_SM2_SignData, rv = ";

// SM2 coordinates, curve parameters and private keys are 256-bit values, each written as 32 bytes.
constexpr int kFieldBytes = 32;

// The deleters let each early return free everything built so far. BIGNUMs are freed with
// BN_clear_free so that the private scalar is wiped.
struct bn_ctx_free {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct group_free {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct point_free {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct bn_free {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct md_ctx_free {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct pkey_free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct pkey_ctx_free {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct bld_free {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct params_free {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct sig_free {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;

// The point of an uncompressed public key (x || y or 0x04 || x || y), or null when it is not
// a point of the curve.
std::unique_ptr<EC_POINT, point_free> point_from_key(const EC_GROUP* g, const unsigned char* key, int len,
                                                     BN_CTX* bn) {
  // Only uncompressed keys are taken. 64 bytes get the 0x04 prefix added, and 65 bytes must
  // already begin with it. EC_POINT_oct2point rejects a point that is not on the curve.
  unsigned char oct[1 + 2 * kFieldBytes];
  if (len == 2 * kFieldBytes) {
    oct[0] = 0x04;
    std::memcpy(oct + 1, key, 2 * kFieldBytes);
  } else if (len == 1 + 2 * kFieldBytes && key[0] == 0x04) {
    std::memcpy(oct, key, sizeof oct);
  } else {
    return nullptr;
  }
  std::unique_ptr<EC_POINT, point_free> p(EC_POINT_new(g));
  if (!p || EC_POINT_oct2point(g, p.get(), oct, sizeof oct, bn) != 1) return nullptr;
  return p;
}

bool digest_bn(EVP_MD_CTX* md, const BIGNUM* v) {
  // Left-pads to 32 bytes: the value 5 becomes 31 zero bytes then 05. A value that needs more than
  // 32 bytes makes BN_bn2binpad fail.
  unsigned char buf[kFieldBytes];
  return BN_bn2binpad(v, buf, kFieldBytes) == kFieldBytes && EVP_DigestUpdate(md, buf, kFieldBytes) == 1;
}

}  // namespace

extern "C" int TAVI_Openssl_Hash(int algorithm, const unsigned char* msg, int msg_len, unsigned char* out,
                                 int* out_len) {
  // A null message is accepted only with length 0.
  if ((!msg && msg_len != 0) || msg_len < 0 || !out || !out_len) return TAVI_OA_FAIL(kHashText, TAVI_OA_ERR_ARGS);
  if (algorithm != TAVI_OA_HASH_SM3) return TAVI_OA_FAIL(kHashText, TAVI_OA_ERR_ALGORITHM);
  // The zero-length case still passes a non-null pointer to EVP_Digest.
  static const unsigned char empty = 0;
  unsigned int n = 0;
  // Every digest failure is reported as the memory code. For SM3, *out_len becomes 32.
  if (EVP_Digest(msg ? msg : &empty, static_cast<size_t>(msg_len), out, &n, EVP_sm3(), nullptr) != 1)
    return TAVI_OA_FAIL(kHashText, TAVI_OA_ERR_MEMORY);
  *out_len = static_cast<int>(n);
  return TAVI_OA_OK;
}

extern "C" int TAVI_Openssl_CalculateZA(const unsigned char* pub_key, int pub_key_len, const unsigned char* id,
                                        int id_len, unsigned char* z, int* z_len) {
  // ENTL carries the identifier's length in bits in 16 bits.
  if (!pub_key || !id || id_len < 0 || id_len > 8191 || !z || !z_len) return TAVI_OA_FAIL(kZaText, TAVI_OA_ERR_ARGS);
  std::unique_ptr<BN_CTX, bn_ctx_free> bn(BN_CTX_new());
  std::unique_ptr<EC_GROUP, group_free> g(EC_GROUP_new_by_curve_name(NID_sm2));
  std::unique_ptr<EVP_MD_CTX, md_ctx_free> md(EVP_MD_CTX_new());
  bn_ptr p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new()), px(BN_new()), py(BN_new());
  // Every OpenSSL object is created before any is used, so one check covers all allocation
  // failures.
  if (!bn || !g || !md || !p || !a || !b || !gx || !gy || !px || !py) return TAVI_OA_FAIL(kZaText, TAVI_OA_ERR_MEMORY);
  auto pub = point_from_key(g.get(), pub_key, pub_key_len, bn.get());
  // A 64- or 65-byte key that is not a curve point is a key error; any other length is an argument
  // error.
  if (!pub) return TAVI_OA_FAIL(kZaText, pub_key_len == 64 || pub_key_len == 65 ? TAVI_OA_ERR_KEY : TAVI_OA_ERR_ARGS);
  if (EC_GROUP_get_curve(g.get(), p.get(), a.get(), b.get(), bn.get()) != 1 ||
      EC_POINT_get_affine_coordinates(g.get(), EC_GROUP_get0_generator(g.get()), gx.get(), gy.get(), bn.get()) != 1 ||
      EC_POINT_get_affine_coordinates(g.get(), pub.get(), px.get(), py.get(), bn.get()) != 1)
    return TAVI_OA_FAIL(kZaText, TAVI_OA_ERR_KEY);
  // The 8191-byte limit keeps bits in 16 bits: 8191 × 8 = 65528. A 16-byte identifier gives 128,
  // written as {0x00, 0x80}.
  const unsigned entl = static_cast<unsigned>(id_len) * 8;
  const unsigned char entl_be[2] = {static_cast<unsigned char>(entl >> 8), static_cast<unsigned char>(entl)};
  unsigned int n = 0;
  // Z = SM3(ENTL || ID || a || b || Gx || Gy || Px || Py), each number as 32 bytes. The identifier
  // update is skipped when it is empty.
  if (EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) != 1 || EVP_DigestUpdate(md.get(), entl_be, 2) != 1 ||
      (id_len > 0 && EVP_DigestUpdate(md.get(), id, static_cast<size_t>(id_len)) != 1) || !digest_bn(md.get(), a.get()) ||
      !digest_bn(md.get(), b.get()) || !digest_bn(md.get(), gx.get()) || !digest_bn(md.get(), gy.get()) ||
      !digest_bn(md.get(), px.get()) || !digest_bn(md.get(), py.get()) || EVP_DigestFinal_ex(md.get(), z, &n) != 1)
    return TAVI_OA_FAIL(kZaText, TAVI_OA_ERR_MEMORY);
  *z_len = static_cast<int>(n);
  return TAVI_OA_OK;
}

extern "C" int TAVI_Openssl_SM2_SignData(const unsigned char* pri_key, const unsigned char* digest, int digest_len,
                                         TAVI_SM2_SIGNATURE* sig) {
  // The digest may be 1 to 64 bytes.
  if (!pri_key || !digest || digest_len <= 0 || digest_len > 64 || !sig) return TAVI_OA_FAIL(kSignText, TAVI_OA_ERR_ARGS);
  std::unique_ptr<BN_CTX, bn_ctx_free> bn(BN_CTX_new());
  std::unique_ptr<EC_GROUP, group_free> g(EC_GROUP_new_by_curve_name(NID_sm2));
  // The private scalar is allocated in OpenSSL's secure heap.
  bn_ptr d(BN_secure_new()), limit(BN_new());
  if (!bn || !g || !d || !limit) return TAVI_OA_FAIL(kSignText, TAVI_OA_ERR_MEMORY);
  // A private key lies in [1, n - 2].
  if (!BN_bin2bn(pri_key, kFieldBytes, d.get()) || !BN_copy(limit.get(), EC_GROUP_get0_order(g.get())) ||
      !BN_sub_word(limit.get(), 2))
    return TAVI_OA_FAIL(kSignText, TAVI_OA_ERR_MEMORY);
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), limit.get()) > 0) return TAVI_OA_FAIL(kSignText, TAVI_OA_ERR_KEY);

  std::unique_ptr<EC_POINT, point_free> pub(EC_POINT_new(g.get()));
  unsigned char pub_oct[1 + 2 * kFieldBytes];
  // The public point d·G is computed and encoded uncompressed (65 bytes), because the key pair
  // built below is given both halves.
  if (!pub || EC_POINT_mul(g.get(), pub.get(), d.get(), nullptr, nullptr, bn.get()) != 1 ||
      EC_POINT_point2oct(g.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, pub_oct, sizeof pub_oct, bn.get()) !=
          sizeof pub_oct)
    return TAVI_OA_FAIL(kSignText, TAVI_OA_ERR_KEY);

  std::unique_ptr<OSSL_PARAM_BLD, bld_free> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub_oct, sizeof pub_oct) != 1)
    return TAVI_OA_FAIL(kSignText, TAVI_OA_ERR_MEMORY);
  std::unique_ptr<OSSL_PARAM, params_free> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free> from(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* raw = nullptr;
  // Builds an SM2 key pair from the group name, private scalar and public point. The result is
  // owned by pkey from the next line.
  if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return TAVI_OA_FAIL(kSignText, TAVI_OA_ERR_KEY);
  std::unique_ptr<EVP_PKEY, pkey_free> pkey(raw);

  // The digest is signed as it is: Z was hashed in by the caller where wanted.
  std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free> sctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  size_t der_len = 0;
  // The first sign call, with a null buffer, only reports the largest DER length. The second
  // writes the signature and sets der_len to its actual size.
  if (!sctx || EVP_PKEY_sign_init(sctx.get()) != 1 ||
      EVP_PKEY_sign(sctx.get(), nullptr, &der_len, digest, static_cast<size_t>(digest_len)) != 1)
    return TAVI_OA_FAIL(kSignText, TAVI_OA_ERR_SIGN);
  std::vector<unsigned char> der(der_len);
  if (EVP_PKEY_sign(sctx.get(), der.data(), &der_len, digest, static_cast<size_t>(digest_len)) != 1)
    return TAVI_OA_FAIL(kSignText, TAVI_OA_ERR_SIGN);
  const unsigned char* q = der.data();
  // Parses the DER sequence back into r and s.
  std::unique_ptr<ECDSA_SIG, sig_free> rs(d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(der_len)));
  if (!rs) return TAVI_OA_FAIL(kSignText, TAVI_OA_ERR_SIGN);
  // The record is zeroed first, so bytes 32..63 of each field are zero; r and s are left-padded
  // into bytes 0..31.
  std::memset(sig, 0, sizeof *sig);
  if (BN_bn2binpad(ECDSA_SIG_get0_r(rs.get()), sig->r, kFieldBytes) != kFieldBytes ||
      BN_bn2binpad(ECDSA_SIG_get0_s(rs.get()), sig->s, kFieldBytes) != kFieldBytes)
    return TAVI_OA_FAIL(kSignText, TAVI_OA_ERR_SIGN);
  return TAVI_OA_OK;
}
