// Key blobs of the provider core: session keys wrapped for an RSA public key (SIMPLEBLOB, unwrapped
// by the container's exchange key on the key), RSA public keys (PUBLICKEYBLOB), and the key pair
// and certificate of a PFX taken into the container's exchange slot (provider parameter 500).
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "full_internal.h"
#include "realcsp/dal_abi.h"
#include "realcsp/devkeyfull.h"
#include "realcsp/keyfiles.h"
#include "realcsp/keylib.h"
#include "realcsp/pfx12.h"
#include "realcsp/soft_rsa.h"

using realcsp::fail;

namespace {

// Turns session keys and RSA public keys into CryptoAPI blobs and back, and moves an RSA key pair
// and certificate from a PFX onto the key. Export writes the little-endian blob headers by hand
// and reverses number bytes between the blob's order and the key buffer's. SIMPLEBLOB import
// unwraps the session key with the container's exchange private key, under the context's lock and
// after a PIN check. PFX import verifies the MAC, takes the key info and certificate bags, splits
// the RSAPrivateKey into fixed-size parts, stores the pair and certificate, then updates and
// rewrites the container record. The two exported entry points dispatch by blob type, and private
// and opaque blobs are logged and refused.
constexpr uint32_t kSimpleHeader = 12;
// The public blob's 20 bytes are the 8-byte blob header, the "RSA1" tag, the bit length and the
// exponent; the simple blob's 12 are that header and the wrapping algorithm's id.
constexpr uint32_t kPublicHeader = 20;
// Upper limit on the bit length an imported public blob may declare.
constexpr uint32_t kMaxPublicBits = 4096;
// Room for a PFX's decrypted key and certificate bags.
constexpr uint32_t kBagRoom = 16384;

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Takes both key-spec numbers and RSA algorithm ids, so a key made as AT_SIGNATURE still exports
// as an RSA public key.
bool rsa_alg(uint32_t a) { return a == AT_KEYEXCHANGE || a == AT_SIGNATURE || a == CALG_RSA_SIGN || a == CALG_RSA_KEYX; }

// The CryptoAPI length protocol for an export of `need` bytes: TRUE when the caller's buffer can
// take them; otherwise the answer is set (a query's TRUE, or ERROR_MORE_DATA).
bool export_room(uint32_t need, BYTE* data, DWORD* len, BOOL* answer) {
  // A false return tells the caller to stop and return answer at once; the caller writes into data
  // only after a true return.
  if (!data) {
    *len = need;
    *answer = TRUE;
    return false;
  }
  if (*len < need) {
    LOG("******>more data");
    *len = need;
    *answer = fail(ERROR_MORE_DATA);
    return false;
  }
  return true;
}

BOOL export_simple(CSP_KeyContext* k, CSP_KeyContext* pub, BYTE* data, DWORD* len) {
  LOG("-------->export SIMPLEBLOB");
  if (!pub) {
    LOG("******>bad hPubKey handler");
    *len = 0;
    return fail(NTE_BAD_PUBLIC_KEY);
  }
  // The blob holds exactly one modulus of ciphertext: a 1024-bit key needs 128 + 12 = 140 bytes.
  const uint32_t modulusBytes = pub->rsaBits / 8;
  BOOL answer = FALSE;
  // A length query is answered before the session key is checked against the modulus.
  if (!export_room(modulusBytes + kSimpleHeader, data, len, &answer)) return answer;
  // The modulus must exceed the session key by at least 88 bits: a 128-bit key in a 1024-bit
  // modulus passes, since 1024 is not below 216. The key's bytes must also fit its buffer.
  if (pub->rsaBits < k->keyLen + 88 || k->keyLen / 8 > sizeof k->key) {
    LOG("******>session key too long");
    *len = 0;
    return fail(NTE_FAIL);
  }
  uint8_t wrapped[SCRYPT_RSA_MAX_BYTES];
  uint32_t wrappedLength = sizeof wrapped;
  // wrappedLength goes in as the room and comes back as the length written.
  if (DoCrypt_RsaPublicKeyPkcs1Enc(pub->key, pub->rsaBits, pub->exponent, k->key, k->keyLen / 8, wrapped,
                                   &wrappedLength) != 1) {
    LOG("******>DoCrypt_RsaPublicKeyPkcs1Enc");
    *len = 0;
    return fail(NTE_FAIL);
  }
  // Header: blob type, version 2, two zero reserved bytes, then the session key's algorithm and
  // CALG_RSA_KEYX as the wrapping algorithm.
  data[0] = SIMPLEBLOB;
  data[1] = 2;
  data[2] = data[3] = 0;
  put32(data + 4, k->algId);
  put32(data + 8, CALG_RSA_KEYX);
  // The ciphertext is written last byte first, because CryptoAPI blobs carry numbers least
  // significant byte first.
  for (uint32_t i = 0; i < wrappedLength; ++i) data[kSimpleHeader + i] = wrapped[wrappedLength - 1 - i];
  *len = kSimpleHeader + wrappedLength;
  return TRUE;
}

BOOL export_public(CSP_KeyContext* k, BYTE* data, DWORD* len) {
  LOG("-------->export PUBLICKEYBLOB");
  // Refuses non-RSA keys and keys whose modulus would run past the key buffer read below.
  if (!rsa_alg(k->algId) || k->rsaBits / 8 > sizeof k->key) {
    LOG("******>bad key ");
    *len = 0;
    return fail(NTE_BAD_KEY);
  }
  const uint32_t bytes = k->rsaBits / 8;
  BOOL answer = FALSE;
  if (!export_room(bytes + kPublicHeader, data, len, &answer)) return answer;
  data[0] = PUBLICKEYBLOB;
  data[1] = 2;
  data[2] = data[3] = 0;
  // Signature keys export as CALG_RSA_SIGN, every other RSA key as CALG_RSA_KEYX.
  put32(data + 4, k->algId == AT_SIGNATURE || k->algId == CALG_RSA_SIGN ? CALG_RSA_SIGN : CALG_RSA_KEYX);
  std::memcpy(data + 8, "RSA1", 4);
  put32(data + 12, k->rsaBits);
  put32(data + 16, k->exponent);
  // The key buffer holds the modulus most significant byte first, so the blob receives it
  // reversed.
  for (uint32_t i = 0; i < bytes; ++i) data[kPublicHeader + i] = k->key[bytes - 1 - i];
  *len = kPublicHeader + bytes;
  return TRUE;
}

struct session_row {
  ALG_ID alg;
  const char* log;
};
// The session algorithms a SIMPLEBLOB may carry, each with its log line; any other algorithm is
// refused, but only after the unwrap.
const session_row kImportable[] = {
    {CALG_DES, "-------->import key alg: DES"},
    {CALG_RC2, "-------->import key alg: RC2"},
    {CALG_RC4, "-------->import key alg: RC4"},
    {CALG_3DES_112, "-------->import key alg: Two-Key 3DES"},
    {CALG_3DES, "-------->import key alg: Three-Key 3DES"},
};

BOOL import_simple(CSP_ProvContext* ctx, const BYTE* data, DWORD len, DWORD flags, HCRYPTKEY* phKey) {
  LOG("-------->import SIMPLEBLOB");
  const CSP_KeyBlock& exch = ctx->container.exch;
  // Rounds the bits up to bytes: a 1024-bit exchange key gives 128, so the blob must be at least
  // 140 bytes.
  const uint32_t modulusBytes = (exch.bits + 7) / 8;
  // The wrapped key must be there whole, and no longer than a modulus can be.
  if (len < kSimpleHeader + modulusBytes || len - kSimpleHeader > SCRYPT_RSA_MAX_BYTES) {
    LOG("******>dwDataLen");
    return fail(NTE_BAD_DATA);
  }
  // The session algorithm is read from the header before unwrapping; if rows repeat, the loop
  // keeps the last match.
  const uint32_t alg = get32(data + 4);
  const session_row* row = nullptr;
  for (const auto& r : kImportable)
    if (r.alg == alg) row = &r;
  // The key context is allocated first so the private-key operation can write straight into
  // k->key; each failure below frees it.
  CSP_KeyContext* k = CSP_NewKey(alg, flags);
  if (!k) return fail(NTE_NO_MEMORY);
  const uint32_t wrappedLength = len - kSimpleHeader;
  uint8_t wrapped[SCRYPT_RSA_MAX_BYTES];
  // The blob's ciphertext is reversed back into most-significant-first order for the decryption
  // call.
  for (uint32_t i = 0; i < wrappedLength; ++i) wrapped[i] = data[len - 1 - i];
  uint32_t keyBytes = 0;
  const BOOL unwrapped = realcsp::under_lock(ctx, [&]() -> HRESULT {
    if (CSP_CheckUsrPin() < 0) {
      LOG("******>CSP_CheckUsrPin");
      return NTE_FAIL;
    }
    if (DoCrypt_RsaPrivateKeyPkcs1Dec(exch.privKeyId, modulusBytes, wrapped, wrappedLength, k->key, &keyBytes) != 1) {
      LOG("******>DoCrypt_RsaPrivateKeyPkcs1Dec");
      return NTE_FAIL;
    }
    return 0;
  });
  if (!unwrapped) {
    CSP_FreeKey(k);  // the error set stays
    return FALSE;
  }
  LOG_INT("-------->The key length:", keyBytes);
  // An unknown algorithm is refused only after the unwrap, so even such a blob needs the PIN and
  // the exchange key.
  if (!row) {
    LOG("******>dwBlobType");
    CSP_FreeKey(k);
    return fail(NTE_BAD_TYPE);
  }
  LOG(row->log);
  // Two-key 3DES is filled as 128 bits; other algorithms take the unwrapped length, so a 24-byte
  // key gives 192 bits.
  CSP_FillSessionKey(k, alg == CALG_3DES_112 ? 128 : keyBytes * 8, 0);
  k->ivLen = 64;
  *phKey = reinterpret_cast<HCRYPTKEY>(k);
  return TRUE;
}

BOOL import_public(const BYTE* data, DWORD len, DWORD flags, HCRYPTKEY* phKey) {
  LOG("-------->import PUBLICKEYBLOB");
  // The bit length is read only once the 20-byte header is known to be present.
  const uint32_t bits = len >= kPublicHeader ? get32(data + 12) : 0;
  // The whole modulus must follow the header: 2048 bits need 20 + 256 = 276 bytes.
  if (len < kPublicHeader || bits > kMaxPublicBits || len - kPublicHeader < bits / 8) {
    LOG("******>dwDataLen");
    return fail(NTE_BAD_DATA);
  }
  // The key's algorithm is the id the header carries, taken as it stands.
  CSP_KeyContext* k = CSP_NewKey(get32(data + 4), flags);
  if (!k) return fail(NTE_NO_MEMORY);
  k->rsaBits = bits;
  k->blockLen = bits;
  k->exponent = get32(data + 16);
  const uint32_t bytes = bits / 8;
  for (uint32_t i = 0; i < bytes; ++i) k->key[i] = data[kPublicHeader + bytes - 1 - i];
  *phKey = reinterpret_cast<HCRYPTKEY>(k);
  return TRUE;
}

// The DER element at the cursor as a non-negative big-endian number right-aligned in `room` bytes
// (one leading zero dropped); false when it is no INTEGER or longer than the room.
bool take_integer(Pfx12_Cursor* c, uint8_t* out, uint32_t room, uint32_t* length = nullptr) {
  // Only tag 2, a DER INTEGER, is accepted, and the cursor must not be at its end.
  if (c->at >= c->end || *c->at != 0x02) return false;
  Pfx12_Cursor v{c->at + 1, c->end};
  uint32_t n = 0;
  if (Pfx12_read_length(&v, &n) != 0 || n == 0) return false;
  const uint8_t* at = v.at;
  // The cursor moves past the element before the value checks, so after a refusal the caller's
  // cursor already points at the next element.
  c->at = v.at + n;
  if (at[0] & 0x80) return false;  // negative
  // A zero byte in front of more bytes is dropped: 00 C1 05 becomes C1 05, stored in a room of 4
  // as 00 00 C1 05 with length 2.
  if (at[0] == 0 && n > 1) ++at, --n;
  if (n > room) return false;
  // A null out only checks and measures the element and moves past it.
  if (out) {
    std::memset(out, 0, room - n);
    std::memcpy(out + room - n, at, n);
  }
  if (length) *length = n;
  return true;
}

// A held secret buffer, wiped when it goes.
struct wiped {
  // Sized once at construction; OPENSSL_cleanse wipes the bytes when the holder leaves scope, on
  // every return path of CSP_ImportPfx.
  std::vector<uint8_t> b;
  explicit wiped(size_t n) : b(n) {}
  ~wiped() { OPENSSL_cleanse(b.data(), b.size()); }
  uint8_t* data() { return b.data(); }
};

// The certificate in the first bag of the SafeContents.
bool find_certificate(const uint8_t* bags, uint32_t length, const uint8_t** cert, uint32_t* certLength) {
  // Follows the PKCS#12 path: SafeContents, its first SafeBag, past the bag id into the [0] value,
  // the CertBag, past its cert id, into its [0] value and the OCTET STRING holding the DER
  // certificate.
  Pfx12_Cursor c{bags, bags + length};
  if (Pfx12_enter(&c, 0x30) != 0 || Pfx12_enter(&c, 0x30) != 0 || Pfx12_skip(&c) != 0 || Pfx12_enter(&c, 0xA0) != 0 ||
      Pfx12_enter(&c, 0x30) != 0 || Pfx12_skip(&c) != 0 || Pfx12_enter(&c, 0xA0) != 0 || Pfx12_enter(&c, 0x04) != 0)
    return false;
  *cert = c.at;
  *certLength = uint32_t(c.end - c.at);
  return true;
}

}  // namespace

int DoCrypt_GetKeyPairAndCert(const char* password, uint32_t passwordLength, const uint8_t* pfx, uint32_t pfxLength,
                              uint8_t* keyBuffer, uint32_t* keyLength, uint8_t* certificateBuffer,
                              uint32_t* certificateLength) {
  // Each step has its own code, -10, -20 or -30; the MAC is checked first, so a wrong password
  // fails before the key or certificate is read.
  if (Pfx12_verify_mac(password, passwordLength, pfx, pfxLength) != 1) {
    LOG("******>Pfx12_verify_mac");
    return -10;
  }
  // keyLength and certificateLength are passed in holding the room of their buffers.
  if (Pfx12_get_keypair(password, passwordLength, pfx, pfxLength, keyBuffer, keyLength) != 1) {
    LOG("******>Pfx12_get_keypair");
    return -20;
  }
  if (Pfx12_get_certificate(password, passwordLength, pfx, pfxLength, certificateBuffer, certificateLength) != 1) {
    LOG("******>Pfx12_get_certificate");
    return -30;
  }
  return 1;
}

int DoCrypt_GetPQ(const uint8_t* keyInfo, uint32_t length, uint8_t* n, uint32_t* e, uint8_t* d, uint8_t* p,
                  uint8_t* q, uint8_t* dp, uint8_t* dq, uint8_t* qinv) {
  // -1 for null inputs and for any element that is missing, negative or too long for its room.
  if (!keyInfo || !e) return -1;
  // PrivateKeyInfo: version, algorithm, OCTET STRING holding the RSAPrivateKey.
  Pfx12_Cursor c{keyInfo, keyInfo + length};
  // Inside the RSAPrivateKey the version is skipped, leaving n, e, d, p, q, dp, dq and qinv in
  // that order.
  if (Pfx12_enter(&c, 0x30) != 0 || Pfx12_skip(&c) != 0 || Pfx12_skip(&c) != 0 || Pfx12_enter(&c, 0x04) != 0 ||
      Pfx12_enter(&c, 0x30) != 0 || Pfx12_skip(&c) != 0)
    return -1;
  uint8_t exponent[TAVI_DAL_RSA_E_BYTES];
  // n and d are right-aligned in full-modulus rooms, the five CRT values in half-modulus rooms.
  if (!take_integer(&c, n, TAVI_DAL_RSA_N_BYTES) || !take_integer(&c, exponent, sizeof exponent) ||
      !take_integer(&c, d, TAVI_DAL_RSA_N_BYTES) || !take_integer(&c, p, TAVI_DAL_RSA_HALF_BYTES) ||
      !take_integer(&c, q, TAVI_DAL_RSA_HALF_BYTES) || !take_integer(&c, dp, TAVI_DAL_RSA_HALF_BYTES) ||
      !take_integer(&c, dq, TAVI_DAL_RSA_HALF_BYTES) || !take_integer(&c, qinv, TAVI_DAL_RSA_HALF_BYTES))
    return -1;
  *e = uint32_t(exponent[0]) << 24 | uint32_t(exponent[1]) << 16 | uint32_t(exponent[2]) << 8 | exponent[3];
  return 1;
}

BOOL CSP_ImportPfx(CSP_ProvContext* ctx, const uint8_t* data) {
  // Input layout: one length byte, at most 64 password bytes, then the PFX's DER.
  const uint32_t passwordLength = data[0];
  if (passwordLength > 64) {
    LOG("******>bad CSP handler");
    return fail(NTE_FAIL);
  }
  // 65 zeroed bytes keep the password terminated for any length up to 64; once copied it is wiped
  // on every path.
  char password[65] = {0};
  std::memcpy(password, data + 1, passwordLength);
  const uint8_t* pfx = data + 1 + passwordLength;
  // The PFX's length comes from its outer header, in the two-byte long form.
  if (pfx[0] != 0x30 || pfx[1] != 0x82) {
    OPENSSL_cleanse(password, sizeof password);
    LOG("******>DoCrypt_GetKeyPairAndCert");
    return fail(NTE_FAIL);
  }
  // Four header bytes plus the two-byte length: 30 82 0A 1B gives 0x0A1B + 4 = 2591 bytes.
  const uint32_t pfxLength = 4 + (uint32_t(pfx[2]) << 8 | pfx[3]);
  wiped keyInfo(kBagRoom), bags(kBagRoom);
  uint32_t keyLength = kBagRoom, bagsLength = kBagRoom;
  const int got = DoCrypt_GetKeyPairAndCert(password, passwordLength, pfx, pfxLength, keyInfo.data(), &keyLength,
                                            bags.data(), &bagsLength);
  OPENSSL_cleanse(password, sizeof password);
  if (got != 1) {
    LOG("******>DoCrypt_GetKeyPairAndCert");
    return fail(NTE_FAIL);
  }
  // One wiped buffer holds n and d at full modulus size, then p, q, dp, dq and qinv at half size,
  // in that order.
  wiped parts(2 * TAVI_DAL_RSA_N_BYTES + 5 * TAVI_DAL_RSA_HALF_BYTES);
  uint8_t* n = parts.data();
  uint8_t* d = n + TAVI_DAL_RSA_N_BYTES;
  uint8_t* half = d + TAVI_DAL_RSA_N_BYTES;
  uint8_t* p = half;
  uint8_t* q = p + TAVI_DAL_RSA_HALF_BYTES;
  uint8_t* dp = q + TAVI_DAL_RSA_HALF_BYTES;
  uint8_t* dq = dp + TAVI_DAL_RSA_HALF_BYTES;
  uint8_t* qinv = dq + TAVI_DAL_RSA_HALF_BYTES;
  uint32_t e = 0;
  if (DoCrypt_GetPQ(keyInfo.data(), keyLength, n, &e, d, p, q, dp, dq, qinv) != 1) {
    LOG("******>DoCrypt_GetPQ");
    return fail(NTE_FAIL);
  }
  // Only exponent 65537 is accepted, which lets the stored record and the device calls use fixed
  // values.
  if (e != 65537) {
    LOG("******>e not equal 65537");
    return fail(NTE_FAIL);
  }
  // The record takes the modulus's own size.
  uint32_t lead = 0;
  while (lead < TAVI_DAL_RSA_N_BYTES && n[lead] == 0) ++lead;
  // Leading zero bytes of the right-aligned modulus are not counted: a 1024-bit modulus leaves
  // TAVI_DAL_RSA_N_BYTES − 128 zeros in front and gives bits = 1024.
  const uint32_t bits = (TAVI_DAL_RSA_N_BYTES - lead) * 8;
  // The big-endian four-byte form of 65537, the only exponent accepted above.
  const uint8_t exponent[TAVI_DAL_RSA_E_BYTES] = {0x00, 0x01, 0x00, 0x01};
  const uint8_t* cert = nullptr;
  uint32_t certLength = 0;
  // A certificate longer than CSP_MAX_CERTIFICATE is refused before anything is written to the
  // key.
  if (!find_certificate(bags.data(), bagsLength, &cert, &certLength) || certLength > CSP_MAX_CERTIFICATE) {
    LOG("******>Pfx12_get_certificate");
    return fail(NTE_FAIL);
  }

  CSP_KeyBlock& exch = ctx->container.exch;
  // pub and priv start as the slot's current ids, used as they are when a pair is replaced and
  // overwritten when a new pair is made.
  uint32_t pub = exch.pubKeyId, priv = exch.privKeyId, certId = 0;
  const BOOL stored = realcsp::under_lock(ctx, [&]() -> HRESULT {
    if (CSP_CheckUsrPin() < 0) {
      LOG("******>CSP_CheckUsrPin");
      return NTE_FAIL;
    }
    // An exchange pair already in the container is overwritten under its own ids; otherwise a new
    // pair is created.
    if (ctx->container.dwFlags & CSP_EXCH_PAIR) {
      LOG("------>Import and modify");
      const int32_t r = TAVIIC_ImportAndModifyKeyPair(pub, priv, n, exponent, d, p, q, dp, dq, qinv);
      if (r != 0) {
        LOG_INT("******>TAVIIC_ImportAndModifyKeyPair", r);
        return NTE_FAIL;
      }
    } else {
      LOG("------>Import and new");
      // The key hands out the pair's ids, as for a pair it generates.
      const int32_t r = TAVIIC_ImportAndNewKeyPair(&pub, &priv, n, exponent, d, p, q, dp, dq, qinv);
      if (r != 0) {
        LOG_INT("******>TAVIIC_ImportAndNewKeyPair", r);
        return NTE_FAIL;
      }
    }
    // The certificate always goes into a newly numbered file.
    if (TAVIIC_GetNextFileId(&certId) != 0) {
      LOG("******>TAVIIC_GetNextFileId");
      return NTE_FAIL;
    }
    if (TAVIIC_NewCertificate(certId, cert, certLength) != 0) {
      LOG("******>TAVIIC_NewCertificate");
      return NTE_FAIL;
    }
    LOG_INT("------>The publicKeyId: ", pub);
    LOG_INT("------>The privateKeyId: ", priv);
    LOG_INT("------>The certId: ", certId);
    return 0;
  });
  // Nothing in the context changes unless both the key pair and the certificate were stored.
  if (!stored) return FALSE;
  // The slot takes the new bits, ids and flags before Modify_Container writes the record, found on
  // the key by its name.
  exch.bits = bits;
  exch.exponent = 65537;
  exch.pubKeyId = pub;
  exch.privKeyId = priv;
  exch.certId = certId;
  ctx->container.dwFlags |= CSP_EXCH_PAIR | CSP_EXCH_CERT;
  if (Modify_Container(ctx, &ctx->container) != 1) {
    LOG("******>Modify_Container");
    return fail(NTE_FAIL);
  }
  return TRUE;
}

CSP_FULL_API BOOL DevKeyFullCPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD,
                                        BYTE* pbData, DWORD* pdwDataLen) {
  LOG("--->DevKeyFullCPExportKey");
  // Without pdwDataLen there is nowhere to report a length, so it is checked first; each later
  // failure sets it to 0.
  if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
  if (!hProv) {
    *pdwDataLen = 0;
    return fail(NTE_BAD_UID);
  }
  if (!hKey) {
    *pdwDataLen = 0;
    return fail(NTE_BAD_KEY);
  }
  auto* k = reinterpret_cast<CSP_KeyContext*>(hKey);
  switch (dwBlobType) {
    // hPubKey is used only for SIMPLEBLOB, as the key whose modulus wraps the session key.
    case SIMPLEBLOB: return export_simple(k, reinterpret_cast<CSP_KeyContext*>(hPubKey), pbData, pdwDataLen);
    case PUBLICKEYBLOB: return export_public(k, pbData, pdwDataLen);
    // Private and opaque blobs fall through to the same NTE_BAD_TYPE refusal as unknown types.
    case PRIVATEKEYBLOB: LOG("-------->export PRIVATEKEYBLOB"); break;
    case OPAQUEKEYBLOB: LOG("-------->export OPAQUEKEYBLOB"); break;
    default: break;
  }
  LOG("******>dwBlobType");
  *pdwDataLen = 0;
  return fail(NTE_BAD_TYPE);
}

CSP_FULL_API BOOL DevKeyFullCPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY,
                                        DWORD dwFlags, HCRYPTKEY* phKey) {
  LOG("--->DevKeyFullCPImportKey");
  if (realcsp::null_provider(hProv)) return FALSE;
  // A null pbData is accepted only with a zero length; phKey is zeroed so that a failure returns
  // no handle.
  if (!phKey || (!pbData && dwDataLen)) return fail(ERROR_INVALID_PARAMETER);
  *phKey = 0;
  auto* ctx = reinterpret_cast<CSP_ProvContext*>(hProv);
  // The blob type is the first byte; an empty blob counts as type 0 and is refused below.
  const uint32_t type = dwDataLen ? pbData[0] : 0;
  switch (type) {
    case SIMPLEBLOB: return import_simple(ctx, pbData, dwDataLen, dwFlags, phKey);
    case PUBLICKEYBLOB: return import_public(pbData, dwDataLen, dwFlags, phKey);
    case PRIVATEKEYBLOB: LOG("-------->import PRIVATEKEYBLOB"); break;
    case OPAQUEKEYBLOB: LOG("-------->import OPAQUEKEYBLOB"); break;
    default: break;
  }
  LOG("******>dwBlobType");
  return fail(NTE_BAD_TYPE);
}
