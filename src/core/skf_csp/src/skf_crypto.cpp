// Random bytes, RSA signatures through the key's provider, software RSA verification and the raw
// public-key operation, and the functions that only check their arguments.
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "skf_internal.h"
#include "winport/sysinfo.h"

using namespace skf;

namespace {

// The input to sign is compared against these prefixes. A match selects the hash algorithm and how
// many leading bytes are skipped; with no match the whole input is taken as a SHA-1 value.
const BYTE kSha1Prefix[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                              0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const BYTE kSha256Prefix[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// These providers are used only for SHA-256 signatures with a Microsoft-held key. The second is
// chosen when the OS version reports 5.1.
const wchar_t kAesProvider[] = L"Microsoft Enhanced RSA and AES Cryptographic Provider";
const wchar_t kAesProviderXp[] = L"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)";

// Returns false when the data is shorter than the prefix, so memcmp never reads past len.
bool starts_with(const BYTE* data, ULONG len, const BYTE* prefix, size_t n) {
  return len >= n && std::memcmp(data, prefix, n) == 0;
}

// BitLen 2048 gives 256 bytes; the callers accept only 128 or 256.
ULONG blob_bytes(const RSAPUBLICKEYBLOB* blob) { return blob->BitLen / 8; }

// data^e mod n over the blob's modulus and exponent; `in` and `out` are as long as the modulus.
// 0, or -1 for a key that is not usable, -2 for an input not below the modulus.
int soft_rsa_public(const RSAPUBLICKEYBLOB* blob, const BYTE* in, BYTE* out) {
  const int n = static_cast<int>(blob_bytes(blob));
  BN_CTX* ctx = BN_CTX_new();
  // The modulus is the right-aligned last n bytes, read big-endian. The exponent is the whole
  // exponent field, also read big-endian.
  BIGNUM* mod = BN_bin2bn(blob->Modulus + MAX_RSA_MODULUS_LEN - n, n, nullptr);
  BIGNUM* e = BN_bin2bn(blob->PublicExponent, MAX_RSA_EXPONENT_LEN, nullptr);
  BIGNUM* x = BN_bin2bn(in, n, nullptr);
  BIGNUM* y = BN_new();
  int rv = -1;
  // Anything other than an odd modulus above 1 and a non-zero exponent gives -1. An input not
  // below the modulus, or a failed exponentiation, gives -2.
  if (ctx && mod && e && x && y && BN_is_odd(mod) && !BN_is_zero(e) && !BN_is_one(mod)) {
    rv = -2;
    // BN_bn2binpad left-pads to exactly n bytes, so a result with leading zero bytes, such as a
    // padded signature block starting with 0, keeps its layout.
    if (BN_cmp(x, mod) < 0 && BN_mod_exp(y, x, e, mod, ctx) == 1 && BN_bn2binpad(y, out, n) == n) rv = 0;
  }
  BN_free(y);
  BN_clear_free(x);
  BN_free(e);
  BN_free(mod);
  BN_CTX_free(ctx);
  return rv;
}

}  // namespace

// Fills the buffer from the device's provider. If that fails, OpenSSL's RAND_bytes fills it
// instead, and because RAND_bytes takes an int length, lengths above INT32_MAX fail.
SKF_API ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
  device_handle* dev = device_of(hDev);
  if (!dev || !pbRandom) {
    SKF_LOG("SKF_GenRandom, NULL == hDev || NULL == pbRandom\n");
    return SAR_INVALIDPARAMERR;
  }
  velora::CryptContext prov;
  if (!acquire_context(prov.out(), dev, dev->key_container)) {
    SKF_LOG("SKF_GenRandom->CryptAcquireContextW[0x%08x]\n", GetLastError());
    return SAR_FAIL;
  }
  if (!CryptGenRandom(prov.get(), ulRandomLen, pbRandom)) {
    SKF_LOG("SKF_GenRandom->CryptGenRandom[0x%08x]\n", GetLastError());
    if (ulRandomLen > INT32_MAX || RAND_bytes(pbRandom, static_cast<int>(ulRandomLen)) != 1) return SAR_FAIL;
  }
  return SAR_OK;
}

// The input is a hash, optionally preceded by one of the prefixes. For example, 35 bytes starting
// with kSha1Prefix skip 15 and leave a 20-byte SHA-1 value. The value is set on a CryptoAPI hash
// object and signed with the container's signing key, and the signature is returned big-endian.
SKF_API ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                              ULONG* pulSignLen) {
  container_record* c = container_of(hContainer);
  if (!c || !pbData || !pulSignLen) {
    SKF_LOG("SKF_RSASignData, NULL == hContainer || NULL == pbData || NULL == pulSignLen\n");
    return SAR_INVALIDPARAMERR;
  }
  if (ulDataLen == 0) {
    SKF_LOG("SKF_RSASignData, 0 == ulDataLen\n");
    return SAR_INDATALENERR;
  }
  // The caller's capacity is saved because pulSignLen is overwritten on the size-query and
  // short-buffer paths.
  const ULONG room = *pulSignLen;
  ALG_ID alg = CALG_SHA1;
  ULONG skip = 0;
  if (starts_with(pbData, ulDataLen, kSha1Prefix, sizeof kSha1Prefix)) {
    skip = sizeof kSha1Prefix;
  } else if (starts_with(pbData, ulDataLen, kSha256Prefix, sizeof kSha256Prefix)) {
    alg = CALG_SHA_256;
    skip = sizeof kSha256Prefix;
  }
  device_handle* dev = c->app->dev;
  // SHA-256 with a Microsoft-held key needs Microsoft's AES provider.
  const bool aes = is_microsoft(dev->provider) && alg == CALG_SHA_256;
  const wchar_t* provider = nullptr;
  DWORD type = PROV_RSA_FULL;
  if (aes) {
    provider = kAesProvider;
    type = PROV_RSA_AES;
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExA(&version))
      SKF_LOG("SKF_RSASignData->GetVersionEx[0x%08x]\n", GetLastError());
    else if (version.dwMajorVersion == 5 && version.dwMinorVersion == 1)
      provider = kAesProviderXp;
  }
  velora::CryptContext prov;
  if (!acquire_context(prov.out(), dev, c->sign.key_container, provider, type)) {
    SKF_LOG("SKF_RSASignData->CryptAcquireContextW[0x%08x]\n", GetLastError());
    return SAR_FAIL;
  }
  hash_holder hash;
  if (!CryptCreateHash(prov.get(), alg, 0, 0, &hash.h)) {
    SKF_LOG("SKF_RSASignData->CryptCreateHash[0x%08x]\n", GetLastError());
    return SAR_FAIL;
  }
  DWORD hash_size = 0, n = sizeof hash_size;
  if (!CryptGetHashParam(hash.h, HP_HASHSIZE, reinterpret_cast<BYTE*>(&hash_size), &n, 0)) {
    SKF_LOG("SKF_RSASignData->CryptGetHashParam[0x%08x]\n", GetLastError());
    return SAR_FAIL;
  }
  // The remaining length must equal the algorithm's hash size. For example, 32 bytes without a
  // prefix are taken as SHA-1, which expects 20, so the call fails.
  if (ulDataLen - skip != hash_size) {
    SKF_LOG("Wrong length of input hash value! Input:[%u] Expect:[%u]\n", ulDataLen - skip, hash_size);
    return SAR_FAIL;
  }
  if (!CryptSetHashParam(hash.h, HP_HASHVAL, pbData + skip, 0)) {
    SKF_LOG("SKF_RSASignData->CryptSetHashParam[0x%08x]\n", GetLastError());
    return SAR_FAIL;
  }
  DWORD sig_len = 0;
  DWORD spec = AT_SIGNATURE;
  // The size is asked first for AT_SIGNATURE, then for AT_KEYEXCHANGE when the container has no
  // signature key.
  if (!CryptSignHashW(hash.h, spec, nullptr, 0, nullptr, &sig_len)) {
    spec = AT_KEYEXCHANGE;
    if (!CryptSignHashW(hash.h, spec, nullptr, 0, nullptr, &sig_len)) {
      SKF_LOG("SKF_RSASignData->CryptSignHash[0x%08x]\n", GetLastError());
      return SAR_FAIL;
    }
  }
  if (!pbSignature) {
    *pulSignLen = sig_len;
    return SAR_OK;
  }
  if (room < sig_len) {
    SKF_LOG("SKF_RSASignData, buffer size [%u] not enough, need [%u]\n", room, sig_len);
    *pulSignLen = sig_len;
    return SAR_BUFFER_TOO_SMALL;
  }
  std::vector<BYTE> sig(sig_len);
  DWORD len = sig_len;
  // Signing repeats the same key order. len is reset before the second try because the failed call
  // may have changed it.
  if (!CryptSignHashW(hash.h, AT_SIGNATURE, nullptr, 0, sig.data(), &len)) {
    len = sig_len;
    if (!CryptSignHashW(hash.h, AT_KEYEXCHANGE, nullptr, 0, sig.data(), &len)) {
      SKF_LOG("SKF_RSASignData->CryptSignHash[0x%08x]\n", GetLastError());
      return SAR_FAIL;
    }
  }
  // CryptoAPI hands the signature out little-endian.
  std::reverse_copy(sig.begin(), sig.begin() + len, pbSignature);
  *pulSignLen = len;
  // After a successful SHA-256 signature with a Microsoft-held key, the hash and the big-endian
  // signature go to report_signature, unless the container option SKF_OPTION_NO_SIGN_RECORD is
  // set.
  if (aes && !(c->option & SKF_OPTION_NO_SIGN_RECORD)) report_signature(pbData + skip, hash_size, pbSignature, len);
  return SAR_OK;
}

// Software verification: the public-key operation recovers the padded block, which must be 00 01,
// a run of FF bytes, a 00 separator, and then bytes exactly equal to pbData. Only 1024-bit and
// 2048-bit keys are accepted.
SKF_API ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                            BYTE* pbSignature, ULONG ulSignLen) {
  if (!pRSAPubKeyBlob || !pbData || !pbSignature) {
    SKF_LOG("SKF_RSAVerify, NULL == pRSAPubKeyBlob || NULL == pbData || NULL == pbSignature\n");
    return SAR_INVALIDPARAMERR;
  }
  if (ulDataLen == 0 || ulSignLen == 0) {
    SKF_LOG("SKF_RSAVerify, 0 == ulDataLen || 0 == ulSignLen\n");
    return SAR_INDATALENERR;
  }
  const ULONG n = blob_bytes(pRSAPubKeyBlob);
  if (n != 128 && n != 256) {
    SKF_LOG("SKF_RSAVerify, ulSignLen should be 128 or 256, ulSignLen = [%d]\n", static_cast<int>(n));
    return SAR_INDATALENERR;
  }
  // Only the first n signature bytes are used.
  if (ulSignLen < n) {
    SKF_LOG("SKF_RSAVerify, ulSignLen = [%u] shorter than the modulus\n", ulSignLen);
    return SAR_INDATALENERR;
  }
  BYTE block[MAX_RSA_MODULUS_LEN];
  int rv = soft_rsa_public(pRSAPubKeyBlob, pbSignature, block);
  if (rv != 0) {
    SKF_LOG("SKF_RSAVerify, Vaskor_RsaEncRaw error, rv = [%d]\n", rv);
    return SAR_RSAENCERR;
  }
  if (block[0] != 0) {
    SKF_LOG("SKF_RSAVerify, 0 != pkcsBlock[0], pkcsBlock[0] = [%d]\n", block[0]);
    return SAR_RSAENCERR;
  }
  if (block[1] != 1) {
    SKF_LOG("SKF_RSAVerify, 1 != pkcsBlock[1], pkcsBlock[1] = [%d]\n", block[1]);
    return SAR_RSAENCERR;
  }
  ULONG i = 2;
  while (i < n - 1 && block[i] == 0xFF) ++i;
  // Reaching n - 1 means no byte ended the FF run early enough to leave room for data.
  if (i >= n - 1) {
    SKF_LOG("SKF_RSAVerify, separator not found, i= [%d]\n", static_cast<int>(i));
    return SAR_RSAENCERR;
  }
  if (block[i] != 0) {
    SKF_LOG("SKF_RSAVerify, 0xff != pkcsBlock[i], pkcsBlock[i] = [%d]\n", block[i]);
    return SAR_RSAENCERR;
  }
  ++i;
  // The comparison covers everything after the separator, so any prefix inside the signed block
  // must also be in pbData.
  if (n - i != ulDataLen || std::memcmp(block + i, pbData, ulDataLen) != 0) {
    SKF_LOG("SKF_RSAVerify, data not equal\n");
    return SAR_HASHNOTEQUALERR;
  }
  return SAR_OK;
}

// Raw public-key operation with no padding; the input must be exactly as long as the modulus. A
// null pbOutput, or a buffer shorter than n, skips the computation, and put_out then reports n
// with SAR_OK or SAR_BUFFER_TOO_SMALL.
SKF_API ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                        ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
  if (!pRSAPubKeyBlob || !pbInput || !pulOutputLen) {
    SKF_LOG("SKF_ExtRSAPubKeyOperation, NULL == pRSAPubKeyBlob || NULL == pbInput || NULL == pulOutputLen\n");
    return SAR_INVALIDPARAMERR;
  }
  const ULONG n = blob_bytes(pRSAPubKeyBlob);
  if (ulInputLen == 0 || (n != 128 && n != 256) || ulInputLen != n) {
    SKF_LOG("SKF_ExtRSAPubKeyOperation, ulInputLen = [%u], BitLen = [%u]\n", ulInputLen, pRSAPubKeyBlob->BitLen);
    return SAR_INDATALENERR;
  }
  BYTE out[MAX_RSA_MODULUS_LEN] = {};
  if (pbOutput && *pulOutputLen >= n) {
    int rv = soft_rsa_public(pRSAPubKeyBlob, pbInput, out);
    if (rv != 0) {
      SKF_LOG("SKF_ExtRSAPubKeyOperation, Vaskor_Pkcs1RsaPublicKeyEnc, rv = [%d]\n", rv);
      return SAR_RSAENCERR;
    }
  }
  return put_out(out, n, pbOutput, pulOutputLen);
}

// Checks its arguments and then always returns SAR_NOTSUPPORTYETERR without creating a key.
SKF_API ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
  if (!device_of(hDev) || !pbKey || !phKey) {
    SKF_LOG("SKF_SetSymmKey, invalid parameter\n");
    return SAR_INVALIDPARAMERR;
  }
  return SAR_NOTSUPPORTYETERR;
}

namespace {

// Digest handles are never made: no handle is an SM3 digest.
bool sm3_digest(HANDLE h) {
  session_key* k = session_key_of(h);
  return k && k->alg == SGD_SM3;
}

// A null out reports a 32-byte digest size. Otherwise the result is SAR_BUFFER_TOO_SMALL below 32
// bytes and SAR_NOTSUPPORTYETERR otherwise, without changing len.
ULONG digest_size(BYTE* out, ULONG* len) {
  if (!out) {
    *len = 32;
    return SAR_OK;
  }
  return *len < 32 ? SAR_BUFFER_TOO_SMALL : SAR_NOTSUPPORTYETERR;
}

}  // namespace

// Checks only the device handle and returns SAR_NOTSUPPORTYETERR; phHash is never written.
SKF_API ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pucID, ULONG ulIDLen,
                             HANDLE* phHash) {
  if (!device_of(hDev)) {
    SKF_LOG("SKF_DigestInit, NULL == hDev\n");
    return SAR_INVALIDPARAMERR;
  }
  return SAR_NOTSUPPORTYETERR;
}

SKF_API ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
  if (!sm3_digest(hHash) || !pbData || !pulHashLen) {
    SKF_LOG("SKF_Digest, invalid parameter\n");
    return SAR_INVALIDPARAMERR;
  }
  if (ulDataLen == 0) return SAR_INDATALENERR;
  return digest_size(pbHashData, pulHashLen);
}

SKF_API ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
  if (!sm3_digest(hHash) || !pbData) {
    SKF_LOG("SKF_DigestUpdate, invalid parameter\n");
    return SAR_INVALIDPARAMERR;
  }
  return ulDataLen == 0 ? SAR_INDATALENERR : SAR_NOTSUPPORTYETERR;
}

SKF_API ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
  if (!sm3_digest(hHash) || !pulHashLen) {
    SKF_LOG("SKF_DigestFinal, invalid parameter\n");
    return SAR_INVALIDPARAMERR;
  }
  return digest_size(pHashData, pulHashLen);
}

// Accepts any non-null hDev, requires 32 data bytes, and then returns SAR_NOTSUPPORTYETERR without
// verifying.
SKF_API ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                            PECCSIGNATUREBLOB pSignature) {
  if (!hDev || !pECCPubKeyBlob || !pbData || !pSignature) {
    SKF_LOG("SKF_ECCVerify, invalid parameter\n");
    return SAR_INVALIDPARAMERR;
  }
  if (ulDataLen != 32) {
    SKF_LOG("SKF_ECCVerify, ulDataLen = [%u]\n", ulDataLen);
    return SAR_INDATALENERR;
  }
  return SAR_NOTSUPPORTYETERR;
}

// No decryption happens here. After the checks, usage 1 and usage 2 report SAR_KEYNOTFOUNTERR, and
// any other usage gives SAR_INVALIDPARAMERR.
SKF_API ULONG SKF_RSADecrypt(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen,
                             ULONG ulUsage) {
  container_record* c = container_of(hContainer);
  if (!c || !pbIn || !pulOutLen) {
    SKF_LOG("SKF_RSADecrypt, invalid parameter\n");
    return SAR_INVALIDPARAMERR;
  }
  if (ulInLen == 0) return SAR_INDATALENERR;
  if (c->type != SKF_CONTAINER_RSA) return SAR_KEYUSAGEERR;
  // The providers keep the private keys; none is ever valid here.
  if (ulUsage == 1) {
    SKF_LOG("SKF_RSADecrypt, enc private key is not valid, isValid = [%d]\n", c->enc_valid);
    return SAR_KEYNOTFOUNTERR;
  }
  if (ulUsage == 2) {
    SKF_LOG("SKF_RSADecrypt, sign private key is not valid, isValid = [%d]\n", c->sign_valid);
    return SAR_KEYNOTFOUNTERR;
  }
  return SAR_INVALIDPARAMERR;
}
