// Key contexts of the provider core: RSA pairs on the key (made, made again at their ids, or the
// container's), session keys from the key's random numbers or from a hash value, copies, and the
// key parameters with the certificate of a pair.
#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "full_internal.h"
#include "realcsp/devkeyfull.h"
#include "realcsp/keyfiles.h"
#include "realcsp/keylib.h"

using realcsp::fail;

namespace {

// The public exponent of every pair made here. It is also stored in the key context and in the
// container's block.
constexpr uint32_t kExponent = 65537;

// The symmetric algorithms GenKey and DeriveKey accept. The same test also decides which keys take
// KP_IV and KP_PERMISSIONS, and which give back KP_IV and KP_SALT.
bool session_alg(ALG_ID a) {
  return a == CALG_DES || a == CALG_RC2 || a == CALG_3DES || a == CALG_3DES_112 || a == CALG_RC4;
}
// CALG_RC5 to CALG_AES: ids some parameters accept although no key of them can be made here.
bool rc5_to_aes(ALG_ID a) { return a >= CALG_RC5 && a <= CALG_AES; }

// Key length of RC2 and RC4 from the upper 16 bits of the flags (128 when they are 0).
uint32_t variable_bits(DWORD flags) { return (flags >> 16) ? (flags >> 16) : 128; }

// Fixed key lengths in bits, parity bits included: DES is 8 bytes, two-key 3DES is 16 and
// three-key 3DES is 24. A result of 0 (RC2, RC4) means the length comes from the flags through
// variable_bits; for example, flags 0x00280000 give 40 bits.
uint32_t fixed_bits(ALG_ID alg) {
  switch (alg) {
    case CALG_DES: return 64;
    case CALG_3DES_112: return 128;
    case CALG_3DES: return 192;
    default: return 0;
  }
}

// Random bytes from the key under the device lock: the key bytes (when `key_bytes`) and, with
// CRYPT_CREATE_SALT, the salt.
BOOL random_from_key(CSP_ProvContext* ctx, CSP_KeyContext* k, uint32_t key_bytes, DWORD flags) {
  // A key that needs no key bytes and no salt, such as a derived key without CRYPT_CREATE_SALT,
  // skips the device lock altogether.
  if (!key_bytes && !(flags & CRYPT_CREATE_SALT)) return TRUE;
  // The lambda's 0 or HRESULT decides under_lock's BOOL result.
  return realcsp::under_lock(ctx, [&]() -> HRESULT {
    // key_bytes is bits / 8. For example, a 40-bit RC4 key draws 5 bytes and a default RC2 key
    // draws 16.
    bool ok = !key_bytes || TAVIIC_GenRandData(k->key, key_bytes) == 0;
    if (ok && (flags & CRYPT_CREATE_SALT)) ok = TAVIIC_GenRandData(k->salt, sizeof k->salt) == 0;
    if (ok) return 0;
    LOG("******>TAVIIC_GenRandData");
    return NTE_FAIL;
  });
}

// An RSA pair of the open container made on the key (again at its ids when the container has
// one), announced by a label and stored in the container's record.
BOOL generate_pair(CSP_ProvContext* ctx, CSP_KeyContext* k, DWORD flags) {
  // Which pair, and which container block and flag are used, depends only on whether the key is
  // AT_SIGNATURE. Any other value is treated as the exchange pair.
  const bool sign = k->algId == AT_SIGNATURE;
  LOG_STR(sign ? "-------->Gen sign keypair in container: " : "-------->Gen keyx keypair in container: ",
          ctx->szContainer);
  // The modulus length comes from the upper 16 bits of the flags, with 1024 when they are 0. For
  // example, 0x08000000 gives 2048. Lengths outside 1024 to 4096 fail with NTE_BAD_FLAGS.
  const uint32_t bits = (flags >> 16) ? (flags >> 16) : 1024;
  if (bits < 1024 || bits > 4096) {
    LOG("******>TAVIIC_GenRsaSignKeyPair");
    return fail(NTE_BAD_FLAGS);
  }
  k->rsaBits = bits;
  k->exponent = kExponent;
  // For an RSA key, the block length reported through KP_BLOCKLEN is the modulus length in bits.
  k->blockLen = bits;
  CSP_KeyBlock& block = sign ? ctx->container.sign : ctx->container.exch;
  const uint32_t flag = sign ? CSP_SIGN_PAIR : CSP_EXCH_PAIR;
  // These are working copies of the ids. The "At" form reuses them; the other form fills them with
  // new ids. The block is changed only once the device steps succeed.
  uint32_t pub = block.pubKeyId, priv = block.privKeyId;
  const BOOL made = realcsp::under_lock(ctx, [&]() -> HRESULT {
    if (CSP_CheckUsrPin() < 0) {
      LOG("******>CSP_CheckUsrPin");
      return NTE_FAIL;
    }
    // A container that has this kind of pair keeps its ids: the key makes the new pair there.
    int32_t r = (ctx->container.dwFlags & flag) ? TAVIIC_GenRsaKeyPairAt(bits, kExponent, pub, priv)
                                                : TAVIIC_GenRsaKeyPair(bits, kExponent, &pub, &priv);
    if (r != 0) {
      LOG_INT("******>TAVIIC_GenRsaKeyPair", r);
      return NTE_FAIL;
    }
    // The modulus length and exponent returned here are not used. Only the public key bytes
    // written into k->key matter.
    uint32_t value = 0, e = 0;
    if (TAVIIC_GetRsaPubKey(pub, k->key, &value, &e) != 0) {
      LOG("******>TAVIIC_GetRsaSignPubKey");
      return NTE_FAIL;
    }
    // Each id is stored as two bytes, high byte first, so only the low 16 bits are kept. For
    // example, pub 0x0102 and priv 0x0304 give 01 02 03 04.
    const uint8_t ids[4] = {uint8_t(pub >> 8), uint8_t(pub), uint8_t(priv >> 8), uint8_t(priv)};
    if (TAVIIC_WriteLabel(ctx->szContainer, uint32_t(std::strlen(ctx->szContainer)),
                          sign ? CSP_LABEL_SIGN_PAIR : CSP_LABEL_EXCH_PAIR, 3, ids, sizeof ids) != 0) {
      LOG("******>TAVIIC_WriteLabel");
      return NTE_FAIL;
    }
    return 0;
  });
  if (!made) return FALSE;
  block.genFlags = flags;
  block.bits = bits;
  block.exponent = kExponent;
  block.pubKeyId = pub;
  block.privKeyId = priv;
  ctx->container.dwFlags |= flag;
  // If the record cannot be stored, the pair already exists on the key, but the caller frees k and
  // no handle is returned.
  if (Modify_Container(ctx, &ctx->container) != 1) {
    LOG("******>Modify_Container");
    return fail(NTE_FAIL);
  }
  k->pubKeyId = pub;
  k->privKeyId = priv;
  LOG_INT("------>The public  key id:", pub);
  LOG_INT("------>The private key id:", priv);
  return TRUE;
}

// KP_CERTIFICATE: the certificate written to the key, announced by a label and recorded.
BOOL set_certificate(CSP_ProvContext* ctx, CSP_KeyContext* k, const BYTE* der) {
  // Requires an RSA key whose pair is recorded in the open container. The certificate's file id
  // and flag go into that container's record.
  const bool sign = k->algId == AT_SIGNATURE;
  if (k->algId != AT_SIGNATURE && k->algId != AT_KEYEXCHANGE) {
    LOG("******>key algo");
    return fail(NTE_FAIL);
  }
  if (!(ctx->container.dwFlags & (sign ? CSP_SIGN_PAIR : CSP_EXCH_PAIR))) {
    LOG("******>key is null");
    return fail(NTE_FAIL);
  }
  uint32_t length = 0;
  // The certificate's full length, header included, is read from its DER header. A length over
  // CSP_MAX_CERTIFICATE fails with NTE_BAD_DATA.
  if (CSP_DerLength(der, CSP_MAX_CERTIFICATE, &length) != 0) {
    LOG("******>certificate length");
    return fail(NTE_BAD_DATA);
  }
  uint32_t file = 0;
  const BOOL written = realcsp::under_lock(ctx, [&]() -> HRESULT {
    if (CSP_CheckUsrPin() < 0) {
      LOG("******>CSP_CheckUsrPin");
      return NTE_FAIL;
    }
    // Each certificate written gets a new file id. The record's certId is then replaced by it.
    int32_t r = TAVIIC_GetNextFileId(&file);
    if (r != 0) {
      LOG_INT("******>TAVIIC_GetNextFileId", r);
      return NTE_FAIL;
    }
    if (TAVIIC_NewCertificate(file, der, length) != 0 ||
        TAVIIC_WriteLabel(ctx->szContainer, uint32_t(std::strlen(ctx->szContainer)),
                          sign ? CSP_LABEL_SIGN_CERT : CSP_LABEL_EXCH_CERT, 3, der, length) != 0) {
      LOG("******>TAVIIC_NewCertificate");
      return NTE_FAIL;
    }
    return 0;
  });
  if (!written) return FALSE;
  (sign ? ctx->container.sign : ctx->container.exch).certId = file;
  ctx->container.dwFlags |= sign ? CSP_SIGN_CERT : CSP_EXCH_CERT;
  if (Modify_Container(ctx, &ctx->container) != 1) {
    LOG("******>Modify_Container");
    return fail(NTE_FAIL);
  }
  return TRUE;
}

// KP_CERTIFICATE read back from the key (also when only the length is asked).
BOOL get_certificate(CSP_ProvContext* ctx, CSP_KeyContext* k, BYTE* data, DWORD* len) {
  // A key that is not AT_SIGNATURE reads the exchange pair's certificate. Both the pair flag and
  // the certificate flag must be set in the container.
  const bool sign = k->algId == AT_SIGNATURE;
  const CSP_ContainerInfo& c = ctx->container;
  if (!(c.dwFlags & (sign ? CSP_SIGN_PAIR : CSP_EXCH_PAIR))) {
    LOG("******>key is null");
    return fail(NTE_FAIL);
  }
  if (!(c.dwFlags & (sign ? CSP_SIGN_CERT : CSP_EXCH_CERT))) {
    LOG("******>cert is null");
    return fail(NTE_FAIL);
  }
  uint8_t cert[CSP_MAX_CERTIFICATE];
  uint32_t length = sizeof cert;
  const BOOL read = realcsp::under_lock(ctx, [&]() -> HRESULT {
    // Device types up to 1000 read the stored certificate file. Other devices rebuild it from the
    // recorded certificate ids, and the exchange case is also given the signature's certId.
    int32_t r = TAVIIC_GetCurrentDeviceType() <= 1000
                    ? TAVIIC_ReadCertificate(sign ? c.sign.certId : c.exch.certId, cert, &length)
                    : (sign ? Do_Card_ReBuildCert(0, c.sign.certId, 0, cert, &length)
                            : Do_Card_ReBuildCert(1, c.sign.certId, c.exch.certId, cert, &length));
    if (r == 0) return 0;
    LOG("******>TAVIIC_ReadCertificate");
    return NTE_FAIL;
  });
  if (!read) return FALSE;
  return realcsp::put_bytes(cert, length, data, len, "******>need more data");
}

// Maps a KP_ parameter to a 32-bit field of the key context through a pointer to member. This lets
// SetKeyParam and GetKeyParam share one path for plain numbers.
struct u32_param {
  DWORD param;
  uint32_t CSP_KeyContext::*field;
};

// KP_ALGID, KP_BLOCKLEN and KP_KEYLEN appear here but not in kWritable, so they can only be read.
const u32_param kReadable[] = {
    {KP_PADDING, &CSP_KeyContext::padding},       {KP_MODE, &CSP_KeyContext::mode},
    {KP_MODE_BITS, &CSP_KeyContext::modeBits},    {KP_PERMISSIONS, &CSP_KeyContext::permissions},
    {KP_ALGID, &CSP_KeyContext::algId},           {KP_BLOCKLEN, &CSP_KeyContext::blockLen},
    {KP_KEYLEN, &CSP_KeyContext::keyLen},         {KP_EFFECTIVE_KEYLEN, &CSP_KeyContext::effectiveKeyLen},
};

const u32_param kWritable[] = {
    {KP_PADDING, &CSP_KeyContext::padding},
    {KP_MODE, &CSP_KeyContext::mode},
    {KP_MODE_BITS, &CSP_KeyContext::modeBits},
    {KP_PERMISSIONS, &CSP_KeyContext::permissions},
    {KP_EFFECTIVE_KEYLEN, &CSP_KeyContext::effectiveKeyLen},
};

// A linear search of either table by parameter. It returns nullptr when the parameter has no row.
template <size_t N>
const u32_param* row_of(const u32_param (&table)[N], DWORD param) {
  for (const auto& r : table)
    if (r.param == param) return &r;
  return nullptr;
}

}  // namespace

// The zeroed context has no cipher, no cipher state and no key bytes. Allocation failure gives
// nullptr, which callers turn into NTE_NO_MEMORY.
CSP_KeyContext* CSP_NewKey(uint32_t alg, uint32_t flags) {
  auto* k = static_cast<CSP_KeyContext*>(CSP_MALLOC(sizeof(CSP_KeyContext)));
  if (!k) {
    LOG("******>TAVIPR_Malloc");
    return nullptr;
  }
  std::memset(k, 0, sizeof *k);
  k->algId = alg;
  k->flags = flags;
  return k;
}

// Wipes the whole context, key bytes included, before freeing it. The cipher state is not released
// here; DestroyKey does that first.
void CSP_FreeKey(CSP_KeyContext* k) {
  OPENSSL_cleanse(k, sizeof *k);
  TAVIPR_Free(k);
}

// All lengths are in bits. Block length is 64 except for RC4, which gets 1. Salt length is 64. IV
// length is 64 except for a generated RC4 key, which gets 1. RC2 gets an effective length of 128,
// every key starts in CBC mode, and the cipher set follows the algorithm.
void CSP_FillSessionKey(CSP_KeyContext* k, uint32_t bits, int derived) {
  k->keyLen = bits;
  k->blockLen = k->algId == CALG_RC4 ? 1 : 64;
  k->saltLen = 64;
  k->ivLen = k->algId == CALG_RC4 && !derived ? 1 : 64;
  if (k->algId == CALG_RC2) k->effectiveKeyLen = 128;
  k->mode = CRYPT_MODE_CBC;
  k->cipher = csp_cipher_set_of(k->algId);
}

uint32_t CSP_SetMode(uint32_t cryptMode) {
  switch (cryptMode) {
    case CRYPT_MODE_CBC: return CSP_MODE_CBC;
    case CRYPT_MODE_ECB: return CSP_MODE_ECB;
    default: return 0;
  }
}

// Gives the total length of the DER element at der: tag, length bytes and content. In short form,
// a second byte under 0x80 is the content length, so 30 05 gives 7. In long form, its low 7 bits
// count 1 to 4 length bytes, so 30 82 04 00 gives 2 + 2 + 1024 = 1028. Returns -1 when the total
// exceeds limit.
int CSP_DerLength(const uint8_t* der, uint32_t limit, uint32_t* total) {
  if (!der || !total) return -1;
  uint64_t length = 0;
  const uint8_t first = der[1];
  if (first < 0x80) {
    length = 2u + first;
  } else {
    const uint32_t n = first & 0x7F;
    if (n == 0 || n > 4) return -1;
    uint64_t value = 0;
    // 64 bits hold four length bytes plus the header without overflow before the limit check.
    for (uint32_t i = 0; i < n; ++i) value = value << 8 | der[2 + i];
    length = 2u + n + value;
  }
  if (length > limit) return -1;
  *total = uint32_t(length);
  return 0;
}

CSP_FULL_API BOOL DevKeyFullCPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  LOG("--->DevKeyFullCPGenKey");
  if (realcsp::null_provider(hProv)) return FALSE;
  auto* ctx = reinterpret_cast<CSP_ProvContext*>(hProv);
  const bool pair = Algid == AT_KEYEXCHANGE || Algid == AT_SIGNATURE;
  if (!pair && !session_alg(Algid)) {
    LOG("******>bad alg id");
    return fail(NTE_BAD_ALGID);
  }
  if (!phKey) return fail(ERROR_INVALID_PARAMETER);
  *phKey = 0;
  // A key asked for as user protected cannot be made in a silent context, since that context shows
  // no prompt.
  if ((dwFlags & CRYPT_USER_PROTECTED) && ctx->silent) {
    LOG("******>CRYPT_USER_PROTECTED");
    return fail(NTE_FAIL);
  }
  // A verify context cannot make RSA pairs. Session keys are still allowed.
  if (pair && ctx->verifyContext) {
    LOG("******>bCryptVerifyContextFlag");
    return fail(NTE_PERM);
  }
  CSP_KeyContext* k = CSP_NewKey(Algid, dwFlags);
  if (!k) return fail(NTE_NO_MEMORY);
  BOOL ok;
  if (pair) {
    ok = generate_pair(ctx, k, dwFlags);
  } else {
    uint32_t bits = fixed_bits(Algid);
    if (!bits) {
      bits = variable_bits(dwFlags);
      // Only variable-length algorithms are range checked: 40 to 1024 bits from the flags.
      if (bits < 40 || bits > 1024) {
        LOG("******>key length");
        CSP_FreeKey(k);
        return fail(NTE_BAD_FLAGS);
      }
    }
    CSP_FillSessionKey(k, bits, 0);
    ok = random_from_key(ctx, k, bits / 8, dwFlags);
  }
  if (!ok) {
    CSP_FreeKey(k);  // the error set stays
    return FALSE;
  }
  *phKey = reinterpret_cast<HCRYPTKEY>(k);
  return TRUE;
}

// Finishes the hash object, so later HashData on it is refused, and takes the key bytes from the
// hash value. The salt is drawn from the device only with CRYPT_CREATE_SALT.
CSP_FULL_API BOOL DevKeyFullCPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags,
                                        HCRYPTKEY* phKey) {
  LOG("--->DevKeyFullCPDeriveKey");
  if (realcsp::null_provider(hProv)) return FALSE;
  auto* ctx = reinterpret_cast<CSP_ProvContext*>(hProv);
  if (!session_alg(Algid)) {
    LOG("******>bad alg id");
    return fail(NTE_BAD_ALGID);
  }
  if (!phKey) return fail(ERROR_INVALID_PARAMETER);
  *phKey = 0;
  if (!hBaseData) {
    LOG("******>bad HASH handler");
    return fail(NTE_BAD_UID);
  }
  auto* hash = reinterpret_cast<CSP_HashContext*>(hBaseData);
  // MAC objects have no hashOps and are refused here, as are objects without operations.
  if (!hash->hashOps) {
    LOG("******>bad alg id");
    return fail(NTE_BAD_UID);
  }
  const char* failed = nullptr;
  if (CSP_FinishHash(hash, &failed) != 0) {
    LOG(failed);
    return fail(NTE_FAIL);
  }
  uint32_t bits = fixed_bits(Algid);
  if (!bits) {
    bits = variable_bits(dwFlags);
    // A variable length may not exceed the hash length. For example, RC4 from SHA1 may use up to
    // 160 bits, but 192 fails with NTE_BAD_FLAGS. Fixed-length algorithms do not take this check.
    if (bits > hash->hashBits) {
      LOG("******>key length");
      return fail(NTE_BAD_FLAGS);
    }
  }
  CSP_KeyContext* k = CSP_NewKey(Algid, dwFlags);
  if (!k) return fail(NTE_NO_MEMORY);
  const uint8_t* h = hash->value;
  switch (Algid) {
    case CALG_DES: std::memcpy(k->key, h, 8); break;
    case CALG_3DES_112: std::memcpy(k->key, h, 16); break;
    // Three-key 3DES takes the first 16 hash bytes and repeats the first 8 as the third key.
    case CALG_3DES:
      std::memcpy(k->key, h, 16);
      std::memcpy(k->key + 16, h, 8);
      break;
    default: std::memcpy(k->key, h, bits / 8); break;
  }
  CSP_FillSessionKey(k, bits, 1);
  if (!random_from_key(ctx, k, 0, dwFlags)) {
    CSP_FreeKey(k);  // the error set stays
    return FALSE;
  }
  *phKey = reinterpret_cast<HCRYPTKEY>(k);
  return TRUE;
}

// Builds a new key context from the container's record for the requested pair. The flags come from
// the record's genFlags, and the public key bytes are read from the device.
CSP_FULL_API BOOL DevKeyFullCPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  LOG("--->DevKeyFullCPGetUserKey");
  CSP_LogLine(CSP_LOG_INFO, __FILE_NAME__, __LINE__, "DevKeyFullCPGetUserKey  hProv %08lX dwKeySpec[%08X]\n",
              static_cast<unsigned long>(hProv), dwKeySpec);
  if (realcsp::null_provider(hProv)) return FALSE;
  if (!phUserKey) return fail(ERROR_INVALID_PARAMETER);
  auto* ctx = reinterpret_cast<CSP_ProvContext*>(hProv);
  if (dwKeySpec != AT_SIGNATURE && dwKeySpec != AT_KEYEXCHANGE) {
    LOG("******>dwKeySpec");
    return fail(NTE_FAIL);
  }
  const bool sign = dwKeySpec == AT_SIGNATURE;
  if (!(ctx->container.dwFlags & (sign ? CSP_SIGN_PAIR : CSP_EXCH_PAIR))) {
    LOG("******>dwContainerFlag");
    return fail(NTE_NO_KEY);
  }
  const CSP_KeyBlock& b = sign ? ctx->container.sign : ctx->container.exch;
  CSP_KeyContext* k = CSP_NewKey(dwKeySpec, b.genFlags);
  if (!k) return fail(NTE_NO_MEMORY);
  k->rsaBits = b.bits;
  k->exponent = b.exponent;
  k->blockLen = b.bits;
  const BOOL read = realcsp::under_lock(ctx, [&]() -> HRESULT {
    uint32_t value = 0, e = 0;
    if (TAVIIC_GetRsaPubKey(b.pubKeyId, k->key, &value, &e) == 0) return 0;
    LOG("******>TAVIIC_GetRsaPubKey");
    return NTE_NO_KEY;
  });
  if (!read) {
    CSP_FreeKey(k);  // the error set stays
    return FALSE;
  }
  *phUserKey = reinterpret_cast<HCRYPTKEY>(k);
  return TRUE;
}

CSP_FULL_API BOOL DevKeyFullCPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  LOG("--->DevKeyFullCPDestroyKey");
  if (realcsp::null_provider(hProv) || realcsp::null_object(hKey, realcsp::kBadKey)) return FALSE;
  auto* k = reinterpret_cast<CSP_KeyContext*>(hKey);
  BOOL ok = TRUE;
  // The state is released only when both a state and a cipher set exist. If the release fails, the
  // key is still freed and FALSE is returned.
  if (k->cipherState && k->cipher && k->cipher->C_ReleaseContext(k->cipherState) != 0) {
    LOG("******>C_ReleaseContext");
    ok = fail(NTE_FAIL);
  }
  CSP_FreeKey(k);
  return ok;
}

CSP_FULL_API BOOL DevKeyFullCPDuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD*, DWORD, HCRYPTKEY* phKey) {
  LOG("--->DevKeyFullCPDuplicateKey");
  if (realcsp::null_provider(hProv) || realcsp::null_object(hKey, realcsp::kBadKey)) return FALSE;
  if (!phKey) return fail(ERROR_INVALID_PARAMETER);
  *phKey = 0;
  auto* k = reinterpret_cast<CSP_KeyContext*>(hKey);
  // The whole context is copied, key bytes included. A running cipher state is duplicated through
  // the cipher set; a state without a cipher set counts as a failure.
  CSP_KeyContext* copy = CSP_NewKey(k->algId, k->flags);
  if (!copy) return fail(NTE_NO_MEMORY);
  *copy = *k;
  copy->cipherState = nullptr;
  if (k->cipherState && (!k->cipher || k->cipher->C_DuplicateContext(k->cipherState, &copy->cipherState) != 0)) {
    LOG("******>C_DuplicateContext");
    CSP_FreeKey(copy);
    return fail(NTE_FAIL);
  }
  *phKey = reinterpret_cast<HCRYPTKEY>(copy);
  return TRUE;
}

// Refuses KP_SALT_EX and the PIN parameters. Beyond those, it accepts only the kWritable rows,
// KP_IV, KP_SALT and KP_CERTIFICATE, and each of them needs pbData.
CSP_FULL_API BOOL DevKeyFullCPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData,
                                          DWORD) {
  LOG("--->DevKeyFullCPSetKeyParam");
  if (realcsp::null_provider(hProv) || realcsp::null_object(hKey, realcsp::kBadKey)) return FALSE;
  auto* ctx = reinterpret_cast<CSP_ProvContext*>(hProv);
  auto* k = reinterpret_cast<CSP_KeyContext*>(hKey);
  const ALG_ID alg = k->algId;
  switch (dwParam) {
    case KP_SALT_EX:
      LOG("******>not support yet");
      return fail(NTE_BAD_TYPE);
    case KP_KEYEXCHANGE_PIN:
      LOG("******>KP_KEYEXCHANGE_PIN");
      return fail(NTE_BAD_TYPE);
    case KP_SIGNATURE_PIN:
      LOG("******>KP_SIGNATURE_PIN");
      return fail(NTE_BAD_TYPE);
    default: break;
  }
  const u32_param* u32 = row_of(kWritable, dwParam);
  if (!u32 && dwParam != KP_IV && dwParam != KP_SALT && dwParam != KP_CERTIFICATE) {
    LOG_INT("******>bad dwParam", dwParam);
    return fail(NTE_BAD_TYPE);
  }
  if (!pbData) return fail(ERROR_INVALID_PARAMETER);
  switch (dwParam) {
    case KP_IV:
      if (!session_alg(alg) && !rc5_to_aes(alg)) {
        LOG("******>bad alg id");
        return fail(NTE_FAIL);
      }
      // The whole IV array is filled from pbData, whatever ivLen says.
      std::memcpy(k->iv, pbData, sizeof k->iv);
      return TRUE;
    case KP_SALT:
      // KP_SALT is accepted only for RC2, RC4 and RC5, and it fills the whole salt array.
      if (alg != CALG_RC2 && alg != CALG_RC5 && alg != CALG_RC4) {
        LOG("******>bad alg id");
        return fail(NTE_FAIL);
      }
      std::memcpy(k->salt, pbData, sizeof k->salt);
      return TRUE;
    case KP_CERTIFICATE: return set_certificate(ctx, k, pbData);
    case KP_PERMISSIONS:
      if (alg != AT_KEYEXCHANGE && alg != AT_SIGNATURE && !session_alg(alg) && !rc5_to_aes(alg)) {
        LOG("******>bad alg id");
        return fail(NTE_FAIL);
      }
      break;
    default: break;
  }
  // Only kWritable rows reach this point, because KP_IV, KP_SALT and KP_CERTIFICATE return
  // earlier, so u32 is set. The 32-bit value is read through memcpy, so pbData needs no alignment.
  uint32_t v = 0;
  std::memcpy(&v, pbData, sizeof v);
  k->*(u32->field) = v;
  if (dwParam == KP_EFFECTIVE_KEYLEN) LOG_INT("-------->The KP_EFFECTIVE_KEYLEN:", v);
  return TRUE;
}

CSP_FULL_API BOOL DevKeyFullCPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData,
                                          DWORD* pdwDataLen, DWORD) {
  LOG("--->DevKeyFullCPGetKeyParam");
  if (realcsp::null_provider(hProv) || realcsp::null_object(hKey, realcsp::kBadKey)) return FALSE;
  if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
  auto* ctx = reinterpret_cast<CSP_ProvContext*>(hProv);
  auto* k = reinterpret_cast<CSP_KeyContext*>(hKey);
  switch (dwParam) {
    case KP_IV:
    case KP_SALT: {
      if (!session_alg(k->algId) && k->algId != CALG_RC5) {
        LOG("******>bad alg id");
        return fail(NTE_BAD_TYPE);
      }
      const bool iv = dwParam == KP_IV;
      // The byte count is the bit length / 8, capped at 8. For example, 64 bits give 8 bytes, and
      // a generated RC4 key's 1-bit IV gives 0.
      const uint32_t bytes = (iv ? k->ivLen : k->saltLen) / 8;
      return realcsp::put_bytes(iv ? k->iv : k->salt, bytes > 8 ? 8 : bytes, pbData, pdwDataLen,
                                "******>need more data");
    }
    case KP_CERTIFICATE: return get_certificate(ctx, k, pbData, pdwDataLen);
    default: break;
  }
  // Plain 32-bit parameters are answered from kReadable. Any other parameter fails with
  // NTE_BAD_TYPE.
  const u32_param* u32 = row_of(kReadable, dwParam);
  if (!u32) {
    LOG_INT("******>bad dwParam", dwParam);
    return fail(NTE_BAD_TYPE);
  }
  const uint32_t v = k->*(u32->field);
  return realcsp::put_bytes(&v, sizeof v, pbData, pdwDataLen, "******>need more data");
}
