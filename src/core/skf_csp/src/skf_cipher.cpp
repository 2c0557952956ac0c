// Session keys: wrapped under an RSA public key or unwrapped with the container's exchange key,
// and block or stream encryption through the provider with whole-block buffering between calls.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "skf_internal.h"

using namespace skf;

namespace {

// Maps an interface algorithm identifier to the CryptoAPI algorithm used to generate or import the
// session key.
struct session_alg {
  ULONG skf;
  ALG_ID calg;
};

// Only the cipher family is taken from the identifier; the mode is the provider's default.
const session_alg kSessionAlgs[] = {
    {0x101, CALG_RC4},      {0x102, CALG_RC4},      {0x110, CALG_RC4},      {0x201, CALG_RC4},
    {0x202, CALG_RC4},      {0x210, CALG_RC4},      {0x401, CALG_RC4},      {0x402, CALG_RC4},
    {0x410, CALG_RC4},      {0x1001, CALG_DES},     {0x1002, CALG_DES},     {0x1010, CALG_DES},
    {0x2001, CALG_3DES},    {0x2002, CALG_3DES},    {0x2010, CALG_3DES},    {0x3001, CALG_RC4},
    {0x3002, CALG_RC4},     {0x3010, CALG_RC4},     {0x4001, CALG_AES_128}, {0x4002, CALG_AES_128},
    {0x4010, CALG_AES_128},
};

// Returns 0 for an identifier that is not in the table, and both callers treat 0 as an invalid
// parameter.
ALG_ID session_calg(ULONG id) {
  for (const auto& a : kSessionAlgs)
    if (a.skf == id) return a.calg;
  return 0;
}

// The wrapped key's block length in bytes (0 for RC4).
bool block_bytes(HCRYPTKEY key, ULONG* out) {
  // KP_BLOCKLEN reports bits, so AES gives 128 and 16 bytes. The result is also false when one
  // block would not fit session_key::pending, because the update steps keep a partial block there.
  DWORD bits = 0, n = sizeof bits;
  if (!CryptGetKeyParam(key, KP_BLOCKLEN, reinterpret_cast<BYTE*>(&bits), &n, 0)) return false;
  *out = bits / 8;
  return *out <= sizeof(session_key::pending);
}

// Builds the session-key record. It takes the key out of key_holder only after both failure
// checks, so on failure the holder still destroys it. For imports it also takes the provider
// context, so the context holding the key stays open until SKF_CloseHandle releases both.
ULONG make_handle(container_record* c, ULONG alg, key_holder& key, velora::CryptContext* keep, HANDLE* out) {
  ULONG block = 0;
  if (!block_bytes(key.h, &block)) {
    SKF_LOG("make_handle->CryptGetKeyParam[0x%08x]\n", GetLastError());
    return SAR_FAIL;
  }
  session_key* k = SKF_NEW(session_key);
  if (!k) return SAR_MEMORYERR;
  k->dev = c->app->dev;
  k->alg = alg;
  k->block = block;
  k->key = key.release();
  k->mark = kSessionKeyMark;
  k->container = c;
  k->prov = keep ? keep->release() : 0;
  *out = k;
  return SAR_OK;
}

// Wipes and empties both per-message buffers. It runs on init, on final and on close, so buffered
// input never carries over into the next message.
void clear_message(session_key* k) {
  OPENSSL_cleanse(k->pending, sizeof k->pending);
  OPENSSL_cleanse(k->held, sizeof k->held);
  k->pending_len = 0;
  k->held_len = 0;
}

// Shared by encryption and decryption: it sets the IV from param and starts a new message by
// discarding buffered input. The direction comes from which update or final function is called
// next.
ULONG cipher_init(const char* fn, HANDLE hKey, const BLOCKCIPHERPARAM& param) {
  session_key* k = session_key_of(hKey);
  if (!k) {
    SKF_LOG("%s, invalid key handle\n", fn);
    return SAR_INVALIDPARAMERR;
  }
  if (!CryptSetKeyParam(k->key, KP_IV, param.IV, 0)) {
    SKF_LOG("%s->CryptSetKeyParam[0x%08x]\n", fn, GetLastError());
    return SAR_FAIL;
  }
  clear_message(k);
  return SAR_OK;
}

// One provider call over a copy of the input; `room` bytes of space for the result.
bool run(session_key* k, bool encrypt, BOOL final, const BYTE* in, size_t n, size_t room, wiped_bytes& out,
         DWORD* out_len) {
  // The buffer is sized for the larger of input and room. For example, encrypting 16 bytes with
  // room 32 gives a 32-byte buffer, so the provider can append a padding block in place.
  // Decryption passes room 0 because its output never exceeds its input.
  out.v.assign(std::max<size_t>({n, room, 1}), 0);  // never a null buffer, even for no input
  if (n) std::memcpy(out.data(), in, n);
  *out_len = static_cast<DWORD>(n);
  return encrypt ? CryptEncrypt(k->key, 0, final, 0, out.data(), out_len, static_cast<DWORD>(out.size()))
                 : CryptDecrypt(k->key, 0, final, 0, out.data(), out_len);
}

// The provider's output size of `n` input bytes.
bool encrypted_size(session_key* k, BOOL final, size_t n, DWORD* size) {
  *size = static_cast<DWORD>(n);
  // With a null buffer the provider only writes the needed size. For example, a final call over 20
  // bytes with 16-byte blocks reports 32.
  return CryptEncrypt(k->key, 0, final, 0, nullptr, size, 0);
}

// The message's last part: the pending input encrypted (the provider pads it), or the held-back
// block decrypted (the provider removes the padding). The final call always runs, so the
// provider's chain ends with the message, and the message's input is gone afterwards.
ULONG finish_message(const char* fn, HANDLE hKey, bool encrypt, BYTE* out, ULONG* out_len) {
  session_key* k = session_key_of(hKey);
  if (!k || !out || !out_len) {
    SKF_LOG("%s, invalid parameter\n", fn);
    return SAR_INVALIDPARAMERR;
  }
  // For decryption, pending bytes mean the ciphertext was not a whole number of blocks. The count
  // is taken before clear_message wipes it, so the error is reported after the provider's final
  // call has still run.
  const ULONG leftover = encrypt ? 0 : k->pending_len;
  wiped_bytes result;
  DWORD len = 0;
  // Encryption gets room for two pending buffers, so the input plus a padding block fits.
  bool ok = encrypt ? run(k, true, TRUE, k->pending, k->pending_len, 2 * sizeof k->pending, result, &len)
                    : run(k, false, TRUE, k->held, k->held_len, 0, result, &len);
  // The error is saved right after the provider call, before clear_message or logging can change
  // it.
  DWORD error = GetLastError();
  clear_message(k);
  if (leftover) {
    SKF_LOG("%s, [%u] bytes of input do not make up a block\n", fn, leftover);
    return SAR_INDATALENERR;
  }
  if (!ok) {
    SKF_LOG("%s->%s[0x%08x]\n", fn, encrypt ? "CryptEncrypt" : "CryptDecrypt", error);
    return SAR_FAIL;
  }
  // A null out was rejected above, so there is no size-query mode here. A short buffer gets the
  // needed size and SAR_BUFFER_TOO_SMALL.
  if (*out_len < len) {
    if (encrypt)
      SKF_LOG("SKF_EncryptFinal:input buffer size [pulOutDataLen] not enough! \n");
    else
      SKF_LOG("%s, output buffer size [%u] not enough, need [%u]\n", fn, *out_len, len);
    *out_len = len;
    return SAR_BUFFER_TOO_SMALL;
  }
  return put_out(result.data(), len, out, out_len);
}

}  // namespace

// Generates a new exportable session key in the container's encryption-key provider, wraps it
// under the caller's RSA public key, and returns both the wrapped bytes and a handle. A null
// pbData only reports the modulus length, for example 256 for a 2048-bit key. A shorter buffer
// gets that length with SAR_INDATALENERR.
SKF_API ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                      ULONG* pulDataLen, HANDLE* phSessionKey) {
  container_record* c = container_of(hContainer);
  if (!c || !pPubKey || !pulDataLen || !phSessionKey) {
    SKF_LOG("SKF_RSAExportSessionKey, invalid parameter\n");
    return SAR_INVALIDPARAMERR;
  }
  ALG_ID calg = session_calg(ulAlgId);
  if (!calg || (pPubKey->BitLen != 1024 && pPubKey->BitLen != 2048)) {
    SKF_LOG("SKF_RSAExportSessionKey, ulAlgId = [0x%x], BitLen = [%u]\n", ulAlgId, pPubKey->BitLen);
    return SAR_INVALIDPARAMERR;
  }
  const ULONG n = pPubKey->BitLen / 8;
  if (!pbData) {
    *pulDataLen = n;
    return SAR_OK;
  }
  if (*pulDataLen < n) {
    *pulDataLen = n;
    return SAR_INDATALENERR;
  }
  velora::CryptContext prov;
  if (!acquire_context(prov.out(), c->app->dev, c->enc.key_container)) {
    SKF_LOG("SKF_RSAExportSessionKey->CryptAcquireContextW[0x%08x]\n", GetLastError());
    return SAR_FAIL;
  }
  // PUBLICKEYBLOB: header, RSAPUBKEY with the exponent little-endian, the modulus little-endian.
  std::vector<BYTE> blob(sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + n);
  // An AlgID of 2 or CALG_RSA_SIGN imports the key as a signature key; any other value imports it
  // as a key-exchange key.
  BLOBHEADER hdr{PUBLICKEYBLOB, CUR_BLOB_VERSION, 0,
                 (pPubKey->AlgID == 2 || pPubKey->AlgID == CALG_RSA_SIGN) ? static_cast<ALG_ID>(CALG_RSA_SIGN)
                                                                          : static_cast<ALG_ID>(CALG_RSA_KEYX)};
  const BYTE* e = pPubKey->PublicExponent;
  // The first four bytes of PublicExponent are read big-endian into the DWORD, so bytes 00 01 00
  // 01 give 65537.
  RSAPUBKEY rsa{0x31415352, pPubKey->BitLen,
                static_cast<DWORD>(e[3]) | static_cast<DWORD>(e[2]) << 8 | static_cast<DWORD>(e[1]) << 16 |
                    static_cast<DWORD>(e[0]) << 24};
  std::memcpy(blob.data(), &hdr, sizeof hdr);
  std::memcpy(blob.data() + sizeof hdr, &rsa, sizeof rsa);
  // The modulus is right-aligned in the MAX_RSA_MODULUS_LEN array. Its last n bytes are copied in
  // reverse, because the blob is little-endian.
  std::reverse_copy(pPubKey->Modulus + MAX_RSA_MODULUS_LEN - n, pPubKey->Modulus + MAX_RSA_MODULUS_LEN,
                    blob.data() + sizeof hdr + sizeof rsa);
  key_holder pub, key;
  if (!CryptImportKey(prov.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &pub.h)) {
    SKF_LOG("SKF_RSAExportSessionKey->CryptImportKey[0x%08x]\n", GetLastError());
    return SAR_FAIL;
  }
  if (!CryptGenKey(prov.get(), calg, CRYPT_EXPORTABLE, &key.h)) {
    SKF_LOG("SKF_RSAExportSessionKey->CryptGenKey[0x%08x]\n", GetLastError());
    return SAR_FAIL;
  }
  DWORD size = 0;
  // The first call only sizes the SIMPLEBLOB. Anything shorter than its 12-byte header holds no
  // wrapped block.
  if (!CryptExportKey(key.h, pub.h, SIMPLEBLOB, 0, nullptr, &size) || size < 12) {
    SKF_LOG("SKF_RSAExportSessionKey->CryptExportKey[0x%08x]\n", GetLastError());
    return SAR_FAIL;
  }
  std::vector<BYTE> simple(size);
  // The size - 12 > n test refuses a wrapped block longer than the caller's buffer, which was
  // checked against n above.
  if (!CryptExportKey(key.h, pub.h, SIMPLEBLOB, 0, simple.data(), &size) || size < 12 || size - 12 > n) {
    SKF_LOG("SKF_RSAExportSessionKey->CryptExportKey[0x%08x]\n", GetLastError());
    return SAR_FAIL;
  }
  // The wrapped block follows the 12-byte header, reversed: the interface carries it big-endian.
  std::reverse_copy(simple.begin() + 12, simple.begin() + size, pbData);
  ULONG rv = make_handle(c, ulAlgId, key, nullptr, phSessionKey);
  // The output length is written only when the handle was made.
  if (rv == SAR_OK) *pulDataLen = size - 12;
  return rv;
}

// Rebuilds a SIMPLEBLOB from the big-endian wrapped bytes and unwraps it with the container's
// key-exchange key. The provider context goes into the handle along with the key.
SKF_API ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,
                                   HANDLE* phKey) {
  container_record* c = container_of(hContainer);
  if (!c || !pbWrapedData || !phKey) {
    SKF_LOG("SKF_ImportSessionKey, invalid parameter\n");
    return SAR_INVALIDPARAMERR;
  }
  if (ulWrapedLen == 0) return SAR_INDATALENERR;
  ALG_ID calg = session_calg(ulAlgId);
  if (!calg) {
    SKF_LOG("SKF_ImportSessionKey, ulAlgId = [0x%x]\n", ulAlgId);
    return SAR_INVALIDPARAMERR;
  }
  // SIMPLEBLOB: header with the session algorithm, the wrapping algorithm, the block reversed.
  std::vector<BYTE> blob(12 + static_cast<size_t>(ulWrapedLen));
  BLOBHEADER hdr{SIMPLEBLOB, CUR_BLOB_VERSION, 0, calg};
  ALG_ID wrap = CALG_RSA_KEYX;
  std::memcpy(blob.data(), &hdr, sizeof hdr);
  std::memcpy(blob.data() + sizeof hdr, &wrap, sizeof wrap);
  std::reverse_copy(pbWrapedData, pbWrapedData + ulWrapedLen, blob.data() + 12);
  velora::CryptContext prov;
  if (!acquire_context(prov.out(), c->app->dev, c->enc.key_container)) {
    SKF_LOG("SKF_ImportSessionKey->CryptAcquireContextW[0x%08x]\n", GetLastError());
    return SAR_FAIL;
  }
  key_holder exchange, key;
  if (!CryptGetUserKey(prov.get(), AT_KEYEXCHANGE, &exchange.h)) {
    SKF_LOG("SKF_ImportSessionKey->CryptGetUserKey[0x%08x]\n", GetLastError());
    return SAR_FAIL;
  }
  if (!CryptImportKey(prov.get(), blob.data(), static_cast<DWORD>(blob.size()), exchange.h, 0, &key.h)) {
    SKF_LOG("SKF_ImportSessionKey->CryptImportKey[0x%08x]\n", GetLastError());
    return SAR_FAIL;
  }
  return make_handle(c, ulAlgId, key, &prov, phKey);
}

SKF_API ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  return cipher_init("SKF_EncryptInit", hKey, EncryptParam);
}

SKF_API ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  return cipher_init("SKF_DecryptInit", hKey, DecryptParam);
}

// One-shot encryption of a whole message with final padding; it leaves the update buffers
// untouched. A null pbEncryptedData is a size query that returns SAR_OK with the needed length. A
// short buffer gets that length with SAR_BUFFER_TOO_SMALL.
SKF_API ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
  session_key* k = session_key_of(hKey);
  if (!k || !pbData || !pulEncryptedLen) {
    SKF_LOG("SKF_Encrypt, invalid parameter\n");
    return SAR_INVALIDPARAMERR;
  }
  if (ulDataLen == 0) return SAR_INDATALENERR;
  DWORD need = 0;
  if (!encrypted_size(k, TRUE, ulDataLen, &need)) {
    SKF_LOG("SKF_Encrypt->CryptEncrypt[0x%08x]\n", GetLastError());
    return SAR_FAIL;
  }
  if (!pbEncryptedData || *pulEncryptedLen < need) {
    ULONG given = *pulEncryptedLen;
    *pulEncryptedLen = need;
    return pbEncryptedData && given < need ? SAR_BUFFER_TOO_SMALL : SAR_OK;
  }
  wiped_bytes out;
  DWORD len = 0;
  if (!run(k, true, TRUE, pbData, ulDataLen, need, out, &len)) {
    SKF_LOG("SKF_Encrypt->CryptEncrypt[0x%08x]\n", GetLastError());
    return SAR_FAIL;
  }
  return put_out(out.data(), len, pbEncryptedData, pulEncryptedLen);
}

SKF_API ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                ULONG* pulEncryptedLen) {
  session_key* k = session_key_of(hKey);
  if (!k || !pbData || !pulEncryptedLen || !pbEncryptedData) {
    SKF_LOG("SKF_EncryptUpdate, invalid parameter\n");
    return SAR_INVALIDPARAMERR;
  }
  // A zero output capacity is refused even when the input would only be buffered.
  if (ulDataLen == 0 || *pulEncryptedLen == 0) return SAR_INDATALENERR;
  // Whole blocks go to the provider; the rest waits for the next call. A stream cipher takes all.
  size_t total = k->pending_len + static_cast<size_t>(ulDataLen);
  // With 16-byte blocks, 5 bytes pending and 7 new bytes, the total is 12, less than a block, so
  // all 12 are buffered and nothing is output.
  if (k->block && total < k->block) {
    std::memcpy(k->pending + k->pending_len, pbData, ulDataLen);
    k->pending_len += ulDataLen;
    *pulEncryptedLen = 0;
    return SAR_OK;
  }
  // With 5 bytes pending and 30 new bytes, total is 35, whole is 32 and 3 bytes stay pending. With
  // FALSE, encrypted_size reports 32.
  size_t whole = k->block ? total - total % k->block : total;
  DWORD need = 0;
  if (!encrypted_size(k, FALSE, whole, &need)) {
    SKF_LOG("SKF_EncryptUpdate->CryptEncrypt[0x%08x]\n", GetLastError());
    return SAR_FAIL;
  }
  if (*pulEncryptedLen < need) {
    SKF_LOG("input buffer size [pulOutDataLen] not enough\n");
    *pulEncryptedLen = need;
    return SAR_BUFFER_TOO_SMALL;
  }
  // The provider input is the pending bytes followed by the first whole - pending_len new bytes.
  wiped_bytes in(whole);
  std::memcpy(in.data(), k->pending, k->pending_len);
  std::memcpy(in.data() + k->pending_len, pbData, whole - k->pending_len);
  wiped_bytes out;
  DWORD len = 0;
  if (!run(k, true, FALSE, in.data(), whole, need, out, &len)) {
    SKF_LOG("SKF_EncryptUpdate->CryptEncrypt[0x%08x]\n", GetLastError());
    return SAR_FAIL;
  }
  size_t rest = total - whole;
  // The new input's last rest bytes become the pending part. The state changes only after the
  // provider succeeded, so a short buffer or a failure leaves the earlier state for a retry.
  std::memcpy(k->pending, pbData + (ulDataLen - rest), rest);
  k->pending_len = static_cast<ULONG>(rest);
  return put_out(out.data(), len, pbEncryptedData, pulEncryptedLen);
}

SKF_API ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
  return finish_message("SKF_EncryptFinal", hKey, true, pbEncryptedData, pulEncryptedDataLen);
}

// One-shot decryption with the padding removed. A null pbData still runs the decryption, and then
// put_out reports the plaintext length.
SKF_API ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
  session_key* k = session_key_of(hKey);
  if (!k || !pbEncryptedData || !pulDataLen) {
    SKF_LOG("SKF_Decrypt, invalid parameter\n");
    return SAR_INVALIDPARAMERR;
  }
  if (ulEncryptedLen == 0) return SAR_INDATALENERR;
  wiped_bytes out;
  DWORD len = 0;
  if (!run(k, false, TRUE, pbEncryptedData, ulEncryptedLen, 0, out, &len)) {
    SKF_LOG("SKF_Decrypt->CryptDecrypt[0x%08x]\n", GetLastError());
    return SAR_FAIL;
  }
  return put_out(out.data(), len, pbData, pulDataLen);
}

SKF_API ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                ULONG* pulDataLen) {
  session_key* k = session_key_of(hKey);
  if (!k || !pbEncryptedData || !pulDataLen || !pbData) {
    SKF_LOG("SKF_DecryptUpdate, invalid parameter\n");
    return SAR_INVALIDPARAMERR;
  }
  if (ulEncryptedLen == 0) return SAR_INDATALENERR;
  // Held-back block, pending input and new input, in order. The last whole block is held back
  // for the final step, where the provider removes the padding.
  wiped_bytes joined(k->held_len + k->pending_len + static_cast<size_t>(ulEncryptedLen));
  std::memcpy(joined.data(), k->held, k->held_len);
  std::memcpy(joined.data() + k->held_len, k->pending, k->pending_len);
  std::memcpy(joined.data() + k->held_len + k->pending_len, pbEncryptedData, ulEncryptedLen);
  const size_t total = joined.size();
  // This only happens while nothing is held back, because a held block alone is a whole block. For
  // example, 10 new bytes with 16-byte blocks are all buffered and nothing is output.
  if (k->block && total < k->block) {
    std::memcpy(k->pending, joined.data(), total);
    k->pending_len = static_cast<ULONG>(total);
    k->held_len = 0;
    *pulDataLen = 0;
    return SAR_OK;
  }
  // With 40 bytes in all and 16-byte blocks, whole is 32 and middle is 16. The first 16 bytes are
  // decrypted, the next 16 are held back and 8 stay pending. With exactly 16 bytes, middle is 0
  // and the block is only held.
  size_t whole = k->block ? total - total % k->block : total;
  size_t middle = k->block ? whole - k->block : total;
  // Checked before any state changes, so a retry with a larger buffer sees the same input.
  if (*pulDataLen < middle) {
    SKF_LOG("SKF_DecryptUpdate, output buffer size [%u] not enough, need [%u]\n", *pulDataLen,
            static_cast<unsigned>(middle));
    *pulDataLen = static_cast<ULONG>(middle);
    return SAR_BUFFER_TOO_SMALL;
  }
  wiped_bytes out;
  DWORD len = 0;
  // When middle is 0 there is no provider call; len stays 0 and put_out reports 0 bytes.
  if (middle && !run(k, false, FALSE, joined.data(), middle, 0, out, &len)) {
    SKF_LOG("SKF_DecryptUpdate->CryptDecrypt[0x%08x]\n", GetLastError());
    return SAR_FAIL;
  }
  // The held and pending parts are replaced only after the provider call succeeded.
  k->held_len = static_cast<ULONG>(whole - middle);
  std::memcpy(k->held, joined.data() + middle, k->held_len);
  k->pending_len = static_cast<ULONG>(total - whole);
  std::memcpy(k->pending, joined.data() + whole, k->pending_len);
  return put_out(out.data(), len, pbData, pulDataLen);
}

SKF_API ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
  return finish_message("SKF_DecryptFinal", hKey, false, pbDecryptedData, pulDecryptedDataLen);
}

// A null handle is a no-op that succeeds, and only session-key handles are accepted. The mark is
// cleared before the block is freed.
SKF_API ULONG SKF_CloseHandle(HANDLE hHandle) {
  if (!hHandle) return SAR_OK;
  session_key* k = session_key_of(hHandle);
  if (!k) {
    SKF_LOG("SKF_CloseHandle, invalid handle\n");
    return SAR_INVALIDPARAMERR;
  }
  if (k->key) CryptDestroyKey(k->key);
  if (k->prov) CryptReleaseContext(k->prov, 0);
  clear_message(k);
  k->mark = 0;
  destroy_tracked(k);
  return SAR_OK;
}
