// Encryption, decryption and random numbers of the provider core: session-key ciphers in software
// through the key's operation set, RSA encryption in software with any public key, RSA decryption
// by the container's private keys on the key, and the key's random numbers.
#include <openssl/crypto.h>

#include <cstring>

#include "full_internal.h"
#include "realcsp/devkeyfull.h"
#include "realcsp/keylib.h"
#include "realcsp/soft_rsa.h"

using realcsp::fail;

namespace {

// Encrypts and decrypts through a key context and draws random bytes from the device. For session
// algorithms, a streaming cipher keeps its state in the key's cipherState: it starts on the first
// call and is released after a successful call with fFinal set. For RSA keys, encryption uses the
// key's own modulus and exponent, while decryption uses the container's private key after a PIN
// check, inside one hold of the provider lock. Both directions follow the CryptoAPI length
// protocol and feed the plaintext to the optional hash after a successful step. RSA blocks are
// byte-reversed at the boundary, so callers see little-endian ciphertext.
bool session_alg(uint32_t a) {
  return a == CALG_DES || a == CALG_RC2 || a == CALG_3DES || a == CALG_3DES_112 || a == CALG_RC4;
}
// Both the key-spec values and the RSA algorithm ids count as RSA, so algId may carry either form.
bool rsa_alg(uint32_t a) { return a == AT_KEYEXCHANGE || a == AT_SIGNATURE || a == CALG_RSA_SIGN || a == CALG_RSA_KEYX; }

// Starts the key's cipher for encryption or decryption unless it runs: 0 or NTE_FAIL (logged).
HRESULT start_cipher(CSP_KeyContext* k, bool encrypt) {
  // A running cipher is reused, so update calls continue one stream until a final call clears
  // cipherState; mode, IV or padding changed after the first call have no effect on it.
  if (k->cipherState) return 0;
  if (k->mode != CRYPT_MODE_CBC && k->mode != CRYPT_MODE_ECB) {
    LOG("******>dwCipherMode");
    return NTE_FAIL;
  }
  if (!encrypt) LOG(k->mode == CRYPT_MODE_CBC ? "-------->The Mode is SC_MODE_CBC" : "-------->The Mode is SC_MODE_ECB");
  auto acquire = encrypt ? k->cipher->C_AcquireEncContext : k->cipher->C_AcquireDecContext;
  // On failure the state is cleared, so the next call tries a fresh acquire instead of using a
  // half-made context.
  if (acquire(k->key, k->keyLen, k->iv, CSP_SetMode(k->mode), k->modeBits, k->effectiveKeyLen, k->padding,
              &k->cipherState) != 0) {
    k->cipherState = nullptr;
    LOG(encrypt ? "******>C_AcquireEncContext" : "******>C_AcquireDecContext");
    return NTE_FAIL;
  }
  return 0;
}

// Ends a final call: the cipher state released and cleared.
HRESULT end_cipher(CSP_KeyContext* k) {
  // The state is cleared even when the release fails, so the next call always starts a new cipher.
  const int r = k->cipher->C_ReleaseContext(k->cipherState);
  k->cipherState = nullptr;
  if (r != 0) {
    LOG("******>C_ReleaseContext");
    return NTE_FAIL;
  }
  return 0;
}

BOOL hash_plaintext(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* data, DWORD length) {
  // No hash handle means nothing to hash; the bytes are hashed exactly as they stand in the
  // buffer.
  if (!hHash || DevKeyFullCPHashData(hProv, hHash, data, length, 0)) return TRUE;
  LOG("******>DevKeyFullCPHashData");
  return fail(NTE_FAIL);
}

// RSA decryption with the container's pair of `sign` (the plaintext reversed for signature keys).
BOOL rsa_decrypt(CSP_ProvContext* ctx, bool sign, BYTE* data, DWORD* len) {
  const CSP_KeyBlock& b = sign ? ctx->container.sign : ctx->container.exch;
  // Example: a 1024-bit pair gives (1024+7)/8 = 128 bytes, and the input must be exactly one such
  // block that also fits the stack buffers.
  const uint32_t modulusBytes = (b.bits + 7) / 8;
  if (!(ctx->container.dwFlags & (sign ? CSP_SIGN_PAIR : CSP_EXCH_PAIR)) || *len != modulusBytes ||
      modulusBytes > SCRYPT_RSA_MAX_BYTES) {
    LOG("******>no sign keypair ");
    return fail(NTE_FAIL);
  }
  if (!data) {
    LOG("******>pbData");
    return fail(ERROR_INVALID_PARAMETER);
  }
  uint8_t block[SCRYPT_RSA_MAX_BYTES], plain[SCRYPT_RSA_MAX_BYTES];
  // The caller's ciphertext is little-endian, so it is reversed into big-endian order before the
  // private-key operation.
  for (uint32_t i = 0; i < modulusBytes; ++i) block[i] = data[modulusBytes - 1 - i];
  uint32_t plainLength = 0;
  // The PIN check and the private-key operation run inside one hold of the context's device lock.
  const BOOL ok = realcsp::under_lock(ctx, [&]() -> HRESULT {
    if (CSP_CheckUsrPin() < 0) {
      LOG("******>CSP_CheckUsrPin");
      return NTE_FAIL;
    }
    if (DoCrypt_RsaPrivateKeyPkcs1Dec(b.privKeyId, modulusBytes, block, modulusBytes, plain, &plainLength) != 1) {
      LOG("******>DoCrypt_RsaPrivateKeyPkcs1Dec");
      return NTE_FAIL;
    }
    return 0;
  });
  if (ok) {
    // Results are written back only on success, so a failure leaves data and *len untouched.
    for (uint32_t i = 0; i < plainLength; ++i) data[i] = sign ? plain[plainLength - 1 - i] : plain[i];
    *len = plainLength;
  }
  // The stack copy of the plaintext is wiped on both paths; block holds only ciphertext.
  OPENSSL_cleanse(plain, sizeof plain);
  return ok;
}

}  // namespace

// Encrypts in place: pbData holds *pdwDataLen plaintext bytes in a buffer of dwBufLen bytes,
// receives the ciphertext, and *pdwDataLen becomes the ciphertext length.
CSP_FULL_API BOOL DevKeyFullCPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD,
                                      BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen) {
  LOG("--->DevKeyFullCPEncrypt");
  if (!hProv) {
    LOG("******>bad CSP handler");
    return fail(NTE_BAD_UID);
  }
  if (realcsp::null_object(hKey, realcsp::kBadKey)) return FALSE;
  if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
  auto* k = reinterpret_cast<CSP_KeyContext*>(hKey);
  const bool rsa = rsa_alg(k->algId);
  if (!rsa && (!session_alg(k->algId) || !k->cipher)) {
    LOG("******>bad alg id");
    CSP_LogAlgName(k->algId);
    return fail(NTE_BAD_TYPE);
  }
  uint32_t outLength = 0;
  if (rsa) {
    // Example: a 2048-bit key answers 256 bytes, one RSA block, whatever the input length.
    outLength = k->rsaBits / 8;
  } else {
    // The cipher starts even for a length query, so a null-buffer call leaves cipherState running
    // for the next call.
    if (HRESULT e = start_cipher(k, true)) return fail(e);
    // A null output asks the cipher how many bytes this step would produce; a final query does not
    // release the state.
    const int r = fFinal ? k->cipher->C_EncFinal(k->cipherState, pbData, *pdwDataLen, nullptr, &outLength)
                         : k->cipher->C_EncUpdate(k->cipherState, pbData, *pdwDataLen, nullptr, &outLength);
    if (r != 0) {
      LOG(fFinal ? "******>C_EncFinal" : "******>C_EncUpdate");
      return fail(NTE_FAIL);
    }
  }
  if (!pbData) {
    if (rsa) LOG("-------->process rtn length");
    *pdwDataLen = outLength;
    return TRUE;
  }
  // A short buffer reports the needed size with ERROR_MORE_DATA, and nothing is hashed or
  // encrypted.
  if (dwBufLen < outLength) {
    LOG("******>need more data");
    *pdwDataLen = outLength;
    return fail(ERROR_MORE_DATA);
  }
  // Hashing must come first, because encryption overwrites the plaintext in place.
  if (!hash_plaintext(hProv, hHash, pbData, *pdwDataLen)) return FALSE;
  if (rsa) {
    // PKCS #1 type 2 takes at most the modulus length - 11 bytes.
    if (outLength < 11 || *pdwDataLen > outLength - 11 || outLength > SCRYPT_RSA_MAX_BYTES) {
      LOG("******>dwDataLen");
      return fail(NTE_BAD_LEN);
    }
    uint8_t cipher[SCRYPT_RSA_MAX_BYTES];
    uint32_t cipherLength = sizeof cipher;
    if (DoCrypt_RsaPublicKeyPkcs1Enc(k->key, k->rsaBits, k->exponent, pbData, *pdwDataLen, cipher, &cipherLength) !=
        1) {
      LOG("******>DoCrypt_RsaPublicKeyPkcs1Enc");
      return fail(NTE_FAIL);
    }
    // The big-endian result is reversed into the little-endian order that rsa_decrypt reverses
    // back.
    for (uint32_t i = 0; i < cipherLength; ++i) pbData[i] = cipher[cipherLength - 1 - i];
    *pdwDataLen = cipherLength;
    return TRUE;
  }
  uint32_t produced = 0;
  if (fFinal) {
    if (k->cipher->C_EncFinal(k->cipherState, pbData, *pdwDataLen, pbData, &produced) != 0) {
      LOG("******>C_EncUpdate");
      return fail(NTE_FAIL);
    }
    *pdwDataLen = produced;
    // The cipher ends only after a successful final step; a failed final returns early and leaves
    // cipherState in place.
    if (HRESULT e = end_cipher(k)) return fail(e);
    return TRUE;
  }
  if (k->cipher->C_EncUpdate(k->cipherState, pbData, *pdwDataLen, pbData, &produced) != 0) {
    LOG("******>C_EncUpdate");
    return fail(NTE_FAIL);
  }
  *pdwDataLen = produced;
  return TRUE;
}

CSP_FULL_API BOOL DevKeyFullCPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                                      BYTE* pbData, DWORD* pdwDataLen) {
  CSP_LogLine(CSP_LOG_INFO, __FILE_NAME__, __LINE__, "DevKeyFullCPDecrypt hProv:%08lX hKey:%08lX hHash:%08lX fFinal[%d] %08X, %u\n",
              static_cast<unsigned long>(hProv), static_cast<unsigned long>(hKey), static_cast<unsigned long>(hHash),
              int(fFinal), dwFlags, pdwDataLen ? *pdwDataLen : 0u);
  if (pbData && pdwDataLen) CSP_LogBytes("pbData", pbData, *pdwDataLen);
  LOG("--->DevKeyFullCPDecrypt");
  if (!hProv) {
    LOG("******>bad CSP handler");
    return fail(NTE_BAD_UID);
  }
  if (realcsp::null_object(hKey, realcsp::kBadKey)) return FALSE;
  if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
  LOG_INT("-------->The dec data length:", *pdwDataLen);
  auto* ctx = reinterpret_cast<CSP_ProvContext*>(hProv);
  auto* k = reinterpret_cast<CSP_KeyContext*>(hKey);
  if (session_alg(k->algId) && k->cipher) {
    if (HRESULT e = start_cipher(k, false)) return fail(e);
    if (!pbData) {
      LOG("-------->Compute rtn length");
      // The plaintext is never longer than the ciphertext; its padding is known only from the data.
      if (fFinal) return TRUE;
      uint32_t outLength = 0;
      if (k->cipher->C_DecUpdate(k->cipherState, nullptr, *pdwDataLen, nullptr, &outLength) != 0) {
        LOG("******>C_DecUpdate");
        return fail(NTE_FAIL);
      }
      *pdwDataLen = outLength;
      return TRUE;
    }
    uint32_t produced = 0;
    if (fFinal) {
      LOG("-------->decry final");
      if (k->cipher->C_DecFinal(k->cipherState, pbData, *pdwDataLen, pbData, &produced) != 0) {
        LOG("******>C_DecFinal");
        return fail(NTE_FAIL);
      }
      *pdwDataLen = produced;
      if (HRESULT e = end_cipher(k)) return fail(e);
    } else {
      LOG("-------->decry update");
      if (k->cipher->C_DecUpdate(k->cipherState, pbData, *pdwDataLen, pbData, &produced) != 0) {
        LOG("******>C_DecUpdate");
        return fail(NTE_FAIL);
      }
      *pdwDataLen = produced;
    }
    // Only the bytes produced by this call are hashed, and only after decryption succeeded.
    return hash_plaintext(hProv, hHash, pbData, *pdwDataLen);
  }
  if (k->algId == AT_KEYEXCHANGE || k->algId == CALG_RSA_KEYX || k->algId == AT_SIGNATURE ||
      k->algId == CALG_RSA_SIGN) {
    // The flag picks the signature pair, whose recovered plaintext is also handed back reversed.
    const bool sign = k->algId == AT_SIGNATURE || k->algId == CALG_RSA_SIGN;
    if (!rsa_decrypt(ctx, sign, pbData, pdwDataLen)) return FALSE;
    return hash_plaintext(hProv, hHash, pbData, *pdwDataLen);
  }
  LOG("******>bad alg id");
  CSP_LogAlgName(k->algId);
  return fail(NTE_BAD_TYPE);
}

CSP_FULL_API BOOL DevKeyFullCPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
  LOG("--->DevKeyFullCPGenRandom");
  if (!hProv) {
    LOG("******>bad CSP handler");
    return fail(NTE_BAD_UID);
  }
  // A zero length with a null buffer is allowed and still reaches the device call.
  if (!pbBuffer && dwLen) return fail(ERROR_INVALID_PARAMETER);
  auto* ctx = reinterpret_cast<CSP_ProvContext*>(hProv);
  return realcsp::under_lock(ctx, [&]() -> HRESULT {
    // The device call runs under the provider lock, like the private-key operations, and any
    // nonzero result becomes NTE_FAIL.
    if (TAVIIC_GenRandData(pbBuffer, dwLen) == 0) return 0;
    LOG("******>TAVIIC_GenRandData");
    return NTE_FAIL;
  });
}
