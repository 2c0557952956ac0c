// Signatures of the provider core: the signing certificate's validity gate, PKCS #1 v1.5 blocks
// signed by the key's raw private-key operation (CryptoAPI byte order: least significant first),
// the user-action record, software verification, and the PKCS #1 routines shared with encryption
// and key blobs.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "full_internal.h"
#include "realcsp/certparse.h"
#include "realcsp/devkeyfull.h"
#include "realcsp/keyfiles.h"
#include "realcsp/keylib.h"
#include "realcsp/soft_rsa.h"
#include "tavi_ua.h"

using realcsp::fail;

namespace {

// Room for a label's value (a certificate) during the gate's walk.
constexpr uint32_t kLabelValueRoom = 8192;

// prefix holds up to 19 bytes, the longest prefix (SHA-256); only the first prefix_length bytes
// are used. The CALG_SSL3_SHAMD5 row has no prefix, so only its hash value is signed.
struct digest_row {
  ALG_ID alg;
  uint8_t prefix_length;
  uint8_t prefix[19];
  int action_code;  // algorithm code of the user-action record
};

// The DigestInfo prefixes of PKCS #1 (the hash value follows).
const digest_row kDigests[] = {
    {CALG_MD2, 18, {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10}, 0},
    {CALG_MD5, 18, {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}, 5},
    {CALG_SHA1, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}, 2},
    {CALG_SHA_256, 19, {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}, 4},
    {CALG_SSL3_SHAMD5, 0, {}, 0},
};

// Linear search, nullptr for an unlisted algorithm. finish_for_signature refuses unlisted
// algorithms, so the callers that dereference its result only do so after that check has passed.
const digest_row* digest_of(ALG_ID alg) {
  for (const auto& r : kDigests)
    if (r.alg == alg) return &r;
  return nullptr;
}

// Finishes a hash object for a signature or its check: 0, or the error (logged).
HRESULT finish_for_signature(CSP_HashContext* h) {
  // This hash is neither checked nor finished here; its value is used as it stands.
  if (h->algId == CALG_SSL3_SHAMD5) return 0;
  // Both hashOps and a kDigests row are required. Once this passes, the callers' later digest_of
  // lookups cannot return nullptr.
  if (!h->hashOps || !digest_of(h->algId)) {
    LOG("******>bad alg id");
    return NTE_BAD_UID;
  }
  const char* failed = nullptr;
  if (CSP_FinishHash(h, &failed) != 0) {
    LOG(failed);
    return NTE_FAIL;
  }
  return 0;
}

// Reverses the byte order between CryptoAPI's least-significant-first form and the big-endian form
// of the RSA routines; in and out must not overlap. For example {1, 2, 3} becomes {3, 2, 1}.
void reverse_into(const uint8_t* in, uint32_t n, uint8_t* out) {
  for (uint32_t i = 0; i < n; ++i) out[i] = in[n - 1 - i];
}

// Right-aligns bits / 8 modulus bytes in a big-endian field SCRYPT_RSA_MAX_BYTES wide; 1,024 bits
// copies 128 bytes ending at the last byte. A length of 0 or one over the maximum leaves the
// modulus all zero. The exponent is stored as 65537 when it is exactly that, and as 3 for any
// other value.
void key_record(const uint8_t* modulus, uint32_t bits, uint32_t exponent, SCrypt_RsaPublicKey* key) {
  std::memset(key, 0, sizeof *key);
  key->bits = bits;
  const uint32_t bytes = bits / 8;
  if (bytes && bytes <= SCRYPT_RSA_MAX_BYTES) std::memcpy(key->modulus + SCRYPT_RSA_MAX_BYTES - bytes, modulus, bytes);
  // 65537 is 0x010001: only its two outer bytes are set, and the middle byte stays 0 from the
  // memset.
  if (exponent == 65537) {
    key->exponent[SCRYPT_RSA_MAX_BYTES - 3] = 0x01;
    key->exponent[SCRYPT_RSA_MAX_BYTES - 1] = 0x01;
  } else {
    key->exponent[SCRYPT_RSA_MAX_BYTES - 1] = 0x03;
  }
}

// The signing certificate's validity gate: TRUE, or FALSE with NTE_FAIL (also when the device
// cannot be read).
BOOL validity_gate(CSP_ProvContext* ctx) {
  // The mutex is held for the whole walk; every later exit goes through refuse or the unlock at
  // the end.
  if (TAVIIC_LockMutex(ctx->lock) != 0) {
    CSP_LogLine(CSP_LOG_ERROR, __FILE_NAME__, __LINE__, "DevKeyFullCPSignHash, TAVIIC_LockMutex rv = %d\n", -1);
    return fail(NTE_FAIL);
  }
  auto refuse = [&] {
    TAVIIC_UnLockMutex(ctx->lock);
    return fail(NTE_FAIL);
  };
  uint32_t count = 0;
  int32_t r = TAVIIC_GetLabelCount(&count);
  if (r != 0) {
    CSP_LogLine(CSP_LOG_ERROR, __FILE_NAME__, __LINE__, "DevKeyFullCPSignHash,  TAVIIC_GetLabelCount rv = %d\n", r);
    return refuse();
  }
  CSP_LogLine(CSP_LOG_INFO, __FILE_NAME__, __LINE__, "DevKeyFullCPSignHash,  labelCount = %u\n", count);
  // With fewer than two labels the gate refuses without reading any label.
  if (count < 2) {
    CSP_LogLine(CSP_LOG_ERROR, __FILE_NAME__, __LINE__, "DevKeyFullCPSignHash,  labelCount too small, labelCount = %u\n",
                count);
    return refuse();
  }
  std::vector<uint8_t> value(kLabelValueRoom);
  char text[256];
  // Labels that cannot be read and kinds other than the two signing-certificate kinds are skipped.
  // The first signing certificate found decides the result. When no such label exists, the gate
  // passes.
  for (uint32_t i = 0; i < count; ++i) {
    CSP_LogLine(CSP_LOG_INFO, __FILE_NAME__, __LINE__, "DevKeyFullCPSignHash,  lable i = %u\n", i);
    // The lengths are reset on each pass because TAVIIC_GetNextLabel overwrites them; one byte of
    // text is kept free.
    uint32_t textLength = sizeof text - 1, kind = 0, access = 0, valueLength = kLabelValueRoom;
    r = TAVIIC_GetNextLabel(i, text, &textLength, &kind, &access, value.data(), &valueLength);
    if (r != 0) {
      CSP_LogLine(CSP_LOG_ERROR, __FILE_NAME__, __LINE__, "DevKeyFullCPSignHash,  TAVIIC_GetNextLabel rv = %d\n", r);
      continue;
    }
    CSP_LogLine(CSP_LOG_INFO, __FILE_NAME__, __LINE__, "DevKeyFullCPSignHash,  lable type = %u\n", kind);
    CSP_LogLine(CSP_LOG_INFO, __FILE_NAME__, __LINE__, "DevKeyFullCPSignHash,  outData2Len = %u\n", valueLength);
    if (kind != CSP_LABEL_SIGN_CERT && kind != CSP_LABEL_SIGN_CERT_DER) continue;
    // Card devices leave a certificate label's value unread: it is read as the label's value.
    if (valueLength == 0 && TAVIIC_GetCurrentDeviceType() > 1000) {
      valueLength = kLabelValueRoom;
      // When the rebuild fails, the length is set to 0 and that empty value still goes to the
      // validity check.
      if (Do_Card_ReBuildCert(0, i, 0, value.data(), &valueLength) != 0) valueLength = 0;
    }
    r = Do_VerifyCertValidity(value.data(), valueLength);
    CSP_LogLine(CSP_LOG_INFO, __FILE_NAME__, __LINE__, "DevKeyFullCPSignHash,  Do_VerifyCertValidity rv = %d\n", r);
    // Any nonzero result, including -705 for a time outside the validity period, refuses the
    // signature; refuse releases the mutex.
    if (r != 0) return refuse();
    break;
  }
  TAVIIC_UnLockMutex(ctx->lock);
  return TRUE;
}

// The signing certificate's serial number as upper-case hexadecimal (empty when it cannot be read).
void serial_text(CSP_ProvContext* ctx, char* out, size_t room) {
  // out is zeroed first, so every early return leaves an empty string.
  std::memset(out, 0, room);
  std::vector<uint8_t> cert(CSP_MAX_CERTIFICATE);
  uint32_t length = uint32_t(cert.size());
  // The mutex covers only the device read; the parsing that follows runs unlocked.
  if (TAVIIC_LockMutex(ctx->lock) != 0) return;
  const int32_t r = TAVIIC_ReadCertificate(ctx->container.sign.certId, cert.data(), &length);
  TAVIIC_UnLockMutex(ctx->lock);
  if (r != 0) return;
  std::vector<uint8_t> serial(length);
  uint32_t position = 0, serialLength = 0;
  if (Do_GetCertSerialNumber(cert.data(), length, &position, serial.data(), &serialLength) != 0 || serialLength < 2)
    return;
  // The INTEGER element's content, after its tag and length octets.
  uint32_t at = serial[1] < 0x80 ? 2 : 2 + (serial[1] & 0x7F);
  size_t used = 0;
  // Each byte takes two characters, and the loop stops while fewer than three bytes of room
  // remain. The text therefore always ends in a NUL, and a serial number that is too long is cut
  // off: room 64 holds at most 31 bytes.
  for (; at < serialLength && used + 3 <= room; ++at, used += 2) std::snprintf(out + used, 3, "%02X", serial[at]);
}

}  // namespace

// Pads data into a PKCS #1 type 1 block the size of the modulus and runs the device's raw
// private-key operation on it. Only 128- and 256-byte moduli are accepted. Returns 1 on success
// and -1 otherwise.
int DoCrypt_RsaPrivateKeyPkcs1Enc(uint32_t privateKeyId, uint32_t modulusLength, const uint8_t* data,
                                  uint32_t dataLength, uint8_t* out, uint32_t* outLength) {
  if (modulusLength != 128 && modulusLength != 256) {
    LOG_INT("******>DoCrypt_RsaPrivateKeyPkcs1Enc input modulusByteLen = ", modulusLength);
    return -1;
  }
  // A type 1 block needs 00 01, at least no padding byte, and 00 before the data.
  if (!data || dataLength + 3 > modulusLength) {
    LOG_INT("******>DoCrypt_RsaPrivateKeyPkcs1Enc input inDataLen = ", dataLength);
    return -1;
  }
  uint8_t block[256];
  block[0] = 0x00;
  block[1] = 0x01;
  // For example, with a modulus of 128 and data of 35 (a SHA-1 prefix of 15 plus 20 hash bytes),
  // 90 FF bytes fill indexes 2 to 91, 00 goes at 92 and the data at 93 to 127.
  std::memset(block + 2, 0xFF, modulusLength - dataLength - 3);
  block[modulusLength - dataLength - 1] = 0x00;
  std::memcpy(block + modulusLength - dataLength, data, dataLength);
  const int32_t r = TAVIIC_RsaKeyPrivateKeyRaw(privateKeyId, block, modulusLength, out, outLength);
  // The block holds the data that was signed and is wiped before the result is checked.
  OPENSSL_cleanse(block, sizeof block);
  if (r != 0) {
    LOG("******>TAVIIC_RsaKeyPrivateKeyRaw");
    LOG_INT("******>rv=", r);
    return -1;
  }
  return 1;
}

// Runs the raw private-key operation, then expects 00 02 followed by padding and a 00 separator.
// It copies the bytes after the separator to out. Returns -1 for a rejected length or a failed
// device call, -2 for a wrong header and -3 when no separator is found.
int DoCrypt_RsaPrivateKeyPkcs1Dec(uint32_t privateKeyId, uint32_t modulusLength, const uint8_t* block,
                                  uint32_t blockLength, uint8_t* out, uint32_t* outLength) {
  uint8_t plain[SCRYPT_RSA_MAX_BYTES];
  uint32_t length = sizeof plain;
  if (modulusLength > sizeof plain || modulusLength < 11 ||
      TAVIIC_RsaKeyPrivateKeyRaw(privateKeyId, block, blockLength, plain, &length) != 0)
    return -1;
  int result = 1;
  if (plain[0] != 0x00 || plain[1] != 0x02) {
    LOG("******>pkcsBlock");
    result = -2;
  } else {
    uint32_t i = 2;
    while (i < modulusLength - 1 && plain[i] != 0) ++i;
    if (i >= modulusLength - 1) {
      result = -3;
    } else {
      *outLength = modulusLength - (i + 1);
      std::memcpy(out, plain + i + 1, *outLength);
    }
  }
  OPENSSL_cleanse(plain, sizeof plain);
  return result;
}

// Encrypts with the public key in software; the modulus is big-endian, as key_record expects.
// Returns 1 or -1.
int DoCrypt_RsaPublicKeyPkcs1Enc(const uint8_t* modulus, uint32_t bits, uint32_t exponent, const uint8_t* data,
                                 uint32_t dataLength, uint8_t* out, uint32_t* outLength) {
  SCrypt_RsaPublicKey key;
  key_record(modulus, bits, exponent, &key);
  const int r = SCrypt_RsaPublicKeyEnc(&key, 0, data, dataLength, out, outLength);
  if (r != 0) {
    LOG_INT("******>SCrypt_RsaPublicKeyEnc:", r);
    return -1;
  }
  return 1;
}

// Recovers the payload of a big-endian signature block with the public key; out receives the bytes
// that follow the padding.
int DoCrypt_RsaPublicKeyPkcs1Dec(const uint8_t* modulus, uint32_t bits, uint32_t exponent, const uint8_t* signature,
                                 uint32_t signatureLength, uint8_t* out, uint32_t* outLength) {
  SCrypt_RsaPublicKey key;
  key_record(modulus, bits, exponent, &key);
  const int r = SCrypt_RsaPublicKeyDec(&key, signature, signatureLength, out, outLength);
  if (r != 0) {
    LOG_INT("******>SCrypt_RsaPublicKeyDec:", r);
    return -1;
  }
  return 1;
}

// Steps in order: parameter and handle checks, the certificate validity gate, key-spec and
// key-pair checks, the length query, finishing the hash, building the DigestInfo, the PIN check
// and signing under the lock, byte reversal, and the optional user-action record.
CSP_FULL_API BOOL DevKeyFullCPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription,
                                       DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen) {
  LOG("--->DevKeyFullCPSignHash");
  if (szDescription) {
    char text[128] = {0};
    // Characters at or above 0x80 are logged as '?', and at most 127 characters are kept.
    for (size_t i = 0; i + 1 < sizeof text && szDescription[i]; ++i)
      text[i] = szDescription[i] < 0x80 ? char(szDescription[i]) : '?';
    LOG_STR("-------->szDescription", text);
  } else {
    LOG("-------->szDescription is null");
  }
  if (!pdwSigLen) return fail(ERROR_INVALID_PARAMETER);
  if (!hProv) {
    LOG("******>bad CSP handler");
    *pdwSigLen = 0;
    return fail(NTE_BAD_UID);
  }
  auto* ctx = reinterpret_cast<CSP_ProvContext*>(hProv);
  // The gate runs before the length query, so a certificate outside its validity period fails even
  // a size request. A refusal here leaves *pdwSigLen as it was.
  if (!validity_gate(ctx)) return FALSE;
  auto failed = [&](HRESULT code) {
    *pdwSigLen = 0;
    return fail(code);
  };
  if (!hHash) {
    LOG("******>bad HASH handler");
    return failed(NTE_BAD_UID);
  }
  auto* h = reinterpret_cast<CSP_HashContext*>(hHash);
  const bool sign = dwKeySpec == AT_SIGNATURE;
  if (dwKeySpec != AT_SIGNATURE && dwKeySpec != AT_KEYEXCHANGE) {
    LOG("******>dwKeySpec");
    return failed(NTE_FAIL);
  }
  if (!(ctx->container.dwFlags & (sign ? CSP_SIGN_PAIR : CSP_EXCH_PAIR))) {
    LOG(sign ? "******>no sign keypair " : "******>no keyx keypair ");
    return failed(NTE_FAIL);
  }
  const CSP_KeyBlock& block = sign ? ctx->container.sign : ctx->container.exch;
  // The signature is as long as the modulus: 1,024 bits gives 128 bytes.
  const uint32_t sigLength = block.bits / 8;
  if (!pbSignature) {
    LOG("-------->process rtn length");
    *pdwSigLen = sigLength;
    return TRUE;
  }
  if (*pdwSigLen < sigLength) {
    LOG("******>need more data");
    *pdwSigLen = sigLength;
    return fail(ERROR_MORE_DATA);
  }
  // The hash is finished only after the size checks, so a length query or a too-small buffer
  // leaves the hash unfinished.
  if (HRESULT e = finish_for_signature(h)) return failed(e);
  const digest_row* row = digest_of(h->algId);
  const uint32_t hashLength = h->hashBits / 8;
  // The largest content is 19 prefix bytes plus a 32-byte SHA-256 value, 51 bytes. With
  // CRYPT_NOHASHOID only the hash value is used.
  uint8_t data[64];
  uint32_t dataLength = 0;
  if (dwFlags & CRYPT_NOHASHOID) {
    LOG("-------->sign with CRYPT_NOHASHOID");
  } else {
    if (h->algId == CALG_MD5) LOG("-------->hash with MD5");
    std::memcpy(data, row->prefix, row->prefix_length);
    dataLength = row->prefix_length;
  }
  std::memcpy(data + dataLength, h->value, hashLength);
  dataLength += hashLength;

  LOG_INT("-------->Sign with keyid:", block.privKeyId);
  uint8_t signature[SCRYPT_RSA_MAX_BYTES];
  uint32_t produced = sizeof signature;
  // The PIN check, which can show the dialog, happens inside the provider lock and before any
  // private-key operation; a refused PIN fails the signature.
  const BOOL signed_ok = realcsp::under_lock(ctx, [&]() -> HRESULT {
    if (CSP_CheckUsrPin() < 0) {
      LOG("******>CSP_CheckUsrPin");
      return NTE_FAIL;
    }
    // The modulus length is rounded up to whole bytes, and the padding routine accepts only 128 or
    // 256.
    if (DoCrypt_RsaPrivateKeyPkcs1Enc(block.privKeyId, (block.bits + 7) / 8, data, dataLength, signature, &produced) !=
        1) {
      LOG(sign ? "******>DoCrypt_RsaPrivateKeyPkcs1Enc" : "******>bad alg id");
      return NTE_FAIL;
    }
    return 0;
  });
  if (!signed_ok) {
    *pdwSigLen = 0;
    return FALSE;
  }
  // The device returns the signature big-endian; the caller receives it least significant byte
  // first.
  reverse_into(signature, produced, pbSignature);
  *pdwSigLen = produced;

  // When the user-action switch reports 1, the signature is recorded with the certificate's serial
  // number. A failed record is only logged; the call still returns TRUE.
  if (tvua_check_switch(19) == 1) {
    char serial[64];
    serial_text(ctx, serial, sizeof serial);
    // A signature made with CRYPT_NOHASHOID is recorded with algorithm code 0.
    const int code = (dwFlags & CRYPT_NOHASHOID) ? 0 : row->action_code;
    const int r = tvua_add_sign_action(-1, "CryptSignHash", serial, 1, code, h->value, hashLength, pbSignature,
                                       produced, 0, nullptr);
    if (r != 0)
      CSP_LogLine(CSP_LOG_ERROR, __FILE_NAME__, __LINE__, "DevKeyFullCPSignHash, tvua_add_sign_action urv = %d\n", r);
  }
  return TRUE;
}

// Finishes the hash and reverses the signature to big-endian. It decrypts the signature with the
// public key in software, then compares the hash value found after the DigestInfo prefix (or the
// whole payload under CRYPT_NOHASHOID) with the hash.
CSP_FULL_API BOOL DevKeyFullCPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature,
                                              DWORD dwSigLen, HCRYPTKEY hPubKey, LPCWSTR, DWORD dwFlags) {
  LOG("--->DevKeyFullCPVerifySignature");
  const char* refusal = !hProv     ? "******>bad CSP handler"
                        : !hPubKey ? "******>bad KEY handler"
                        : !hHash   ? "******>bad HASH handler"
                                   : nullptr;
  if (refusal) {
    LOG(refusal);
    return fail(NTE_BAD_UID);
  }
  auto* h = reinterpret_cast<CSP_HashContext*>(hHash);
  auto* k = reinterpret_cast<CSP_KeyContext*>(hPubKey);
  if (HRESULT e = finish_for_signature(h)) return fail(e);
  uint8_t block[SCRYPT_RSA_MAX_BYTES], payload[SCRYPT_RSA_MAX_BYTES];
  uint32_t payloadLength = sizeof payload;
  // A signature longer than the largest modulus is refused before any copy, so the reversal stays
  // within block.
  if (!pbSignature || dwSigLen > sizeof block) {
    LOG("******>DoCrypt_RsaPublicKeyPkcs1Dec");
    return fail(NTE_FAIL);
  }
  reverse_into(pbSignature, dwSigLen, block);
  // The key context's stored modulus, length in bits and exponent supply the public key.
  if (DoCrypt_RsaPublicKeyPkcs1Dec(k->key, k->rsaBits, k->exponent, block, dwSigLen, payload, &payloadLength) != 1) {
    LOG("******>DoCrypt_RsaPublicKeyPkcs1Dec");
    return fail(NTE_FAIL);
  }
  const uint32_t hashLength = h->hashBits / 8;
  uint32_t offset = 0;
  if (dwFlags & CRYPT_NOHASHOID) {
    if (payloadLength != hashLength) {
      LOG("******>hash len not equal");
      return fail(NTE_BAD_SIGNATURE);
    }
  } else {
    // Under CRYPT_NOHASHOID the payload must be exactly the hash length; otherwise the prefix's
    // length is skipped.
    offset = digest_of(h->algId)->prefix_length;
  }
  // Only the hash value is compared (the DigestInfo prefix is not).
  if (payloadLength < offset + hashLength || std::memcmp(payload + offset, h->value, hashLength) != 0) {
    LOG("******>hash val not equal");
    return fail(NTE_BAD_SIGNATURE);
  }
  return TRUE;
}
