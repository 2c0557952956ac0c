// The entries that do not sign: decryption and key import through the suite's CryptoAPI provider
// (container "LAB_USERCERT_ENC"), and the public key and RSA signature check from the certificates
// of the SAF list. Inputs are logged by their length only.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "ksp_provider.h"
#include "tavi_openssl_api.h"
#include "tvasymm.h"
#include "velora/tavi/tvcert_pubkey.h"
#include "velora/xder.h"
#include "velora/xlog.h"
#include "velora/xlogdump.h"

namespace tavi_cng {

namespace {

// Room of every public key buffer here and of the RSA output buffer in VerifySignature;
// entry_pubkey hands it to the parser as the space available.
constexpr uint32_t kKeyRoom = 1024;

// DigestInfo prefixes of PKCS#1 v1.5.
const uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
// VerifySignature picks the prefix by key size: an RSA-1024 key is checked against the SHA-1
// prefix (15 bytes), an RSA-2048 key against the SHA-256 one (19 bytes).
const uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// The public key of list entry `index` into `key` (kKeyRoom bytes).
int entry_pubkey(const ksp_provider_context_t* p, uint32_t index, uint8_t* key, uint32_t* length) {
  *length = kKeyRoom;
  // An index past the list or an empty slot fails before the parser runs; *length enters as the
  // buffer's room and comes back as the key's length.
  if (index >= p->certs.certCount || !p->certs.certificate[index]) return XDER_E_PUBKEY;
  return tvcert_get_pubkey(p->certs.certificate[index], p->certs.certificateLen[index], key, length);
}

// A wiped work buffer.
struct work_buffer {
  std::vector<uint8_t> bytes;
  // The wipe runs on every return from Decrypt, after success or failure, so plaintext left in the
  // buffer by CryptDecrypt does not outlive the call.
  ~work_buffer() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

}  // namespace

// Decrypts in place with the CryptoAPI key held in the key context, then copies the plaintext out
// through PH_PutResult, which also handles the size query. Only contexts carrying csp_key work:
// those from OpenKey with AT_KEYEXCHANGE or from ImportKey; any other key fails with
// NTE_INTERNAL_ERROR.
SECURITY_STATUS TAVI_KSP_Decrypt(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, PBYTE input, DWORD input_size,
                                 VOID*, PBYTE output, DWORD output_size, DWORD* result, DWORD flags) {
  XLOG_INFO("TAVI_KSP_Decrypt hKey[%08X] cbOutput:[%u] *pcbResult:%u dwFlags:%08X\n", unsigned(key),
            unsigned(output_size), result ? unsigned(*result) : 0u, unsigned(flags));
  xlog_dump_uint("cbInput", unsigned(input_size));
  if (!key) {
    XLOG_ERROR("hKey is null\n");
    return NTE_INVALID_PARAMETER;
  }
  if (!result) {
    XLOG_ERROR("pcbResult is null\n");
    return NTE_INVALID_PARAMETER;
  }
  if (!PH_ValidateHandle(PH_KSP_PROVIDER, reinterpret_cast<void*>(provider))) {
    XLOG_ERROR("TAVI_KSP_Decrypt->PH_ValidateHandle\n");
    return NTE_INVALID_HANDLE;
  }
  auto* k = reinterpret_cast<ksp_key_context_t*>(key);
  if (!PH_ValidateHandle(PH_KSP_KEY, k)) {
    XLOG_ERROR("TAVI_KSP_Decrypt->PH_ValidateHandle\n");
    return NTE_INVALID_HANDLE;
  }
  if (!input && input_size) return NTE_INVALID_PARAMETER;
  // The cap keeps input_size + 256 below 0x80000000, so the buffer size below cannot overflow a
  // DWORD or a signed length.
  if (input_size > 0x7FFFFE00) return NTE_INVALID_PARAMETER;
  work_buffer work;
  try {
    work.bytes.assign(size_t(input_size) + 256, 0);
  } catch (const std::bad_alloc&) {
    return NTE_NO_MEMORY;
  }
  if (input_size) std::memcpy(work.bytes.data(), input, input_size);
  // NCrypt callers give an RSA ciphertext most significant byte first; CryptoAPI takes it reversed.
  if (k->exchange_pair) std::reverse(work.bytes.begin(), work.bytes.begin() + input_size);
  // length enters as the ciphertext size and CryptDecrypt replaces it with the plaintext size,
  // which is the count PH_PutResult copies.
  DWORD length = input_size;
  if (!k->csp_key ||
      !CryptDecrypt(k->csp_key, 0, TRUE, 0, work.bytes.data(), &length)) {
    XLOG_ERROR("TAVI_KSP_Decrypt->CryptDecrypt[0x%08x]\n", k->csp_key ? unsigned(GetLastError()) : unsigned(NTE_BAD_KEY));
    return NTE_INTERNAL_ERROR;
  }
  return PH_PutResult(work.bytes.data(), length, output, output_size, result, NTE_BUFFER_TOO_SMALL);
}

// Imports a key blob into the CSP container, unwrapping it with the container's own exchange key,
// and wraps the resulting CryptoAPI key in a new key context. The hImportKey argument is only
// logged; the new context has no legacy spec and no exchange_pair mark.
SECURITY_STATUS TAVI_KSP_ImportKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE import_key, LPCWSTR blob_type,
                                   NCryptBufferDesc*, NCRYPT_KEY_HANDLE* out, PBYTE data, DWORD data_size,
                                   DWORD flags) {
  XLOG_INFO("TAVI_KSP_ImportKey hImportKey[%08X] pszBlobType:[%s] dwFlags:%08X\n", unsigned(import_key),
            ksp_text(blob_type).c_str(), unsigned(flags));
  xlog_dump_uint("cbData", unsigned(data_size));
  auto* p = reinterpret_cast<ksp_provider_context_t*>(provider);
  if (!PH_ValidateHandle(PH_KSP_PROVIDER, p)) {
    XLOG_ERROR("TAVI_KSP_ImportKey->PH_ValidateProvHandle\n");
    return NTE_INVALID_HANDLE;
  }
  if (!data) {
    XLOG_ERROR("pbData is null\n");
    return NTE_INVALID_PARAMETER;
  }
  if (data_size == 0) {
    XLOG_ERROR("cbData == 0\n");
    return NTE_INVALID_PARAMETER;
  }
  if (!out) return NTE_INVALID_PARAMETER;
  const DWORD known = NCRYPT_NO_KEY_VALIDATION | NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG |
                      NCRYPT_OVERWRITE_KEY_FLAG | NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG | NCRYPT_DO_NOT_FINALIZE_FLAG;
  // Flags outside the known set are bad flags; of the known ones, machine keys and the legacy
  // store are refused as unsupported, and the rest are accepted without effect.
  if (flags & ~known) return NTE_BAD_FLAGS;
  if (flags & (NCRYPT_MACHINE_KEY_FLAG | NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG)) return NTE_NOT_SUPPORTED;
  // The context is made before the CryptoAPI work so the import writes straight into k->csp_key;
  // on failure below the header is cleared before delete, so a stale handle fails validation.
  auto* k = new (std::nothrow) ksp_key_context_t();
  if (!k) {
    XLOG_ERROR("TAVI_KSP_ImportKey:HeapAlloc[ksp_key_context_t] %u\n", unsigned(sizeof(ksp_key_context_t)));
    return NTE_NO_MEMORY;
  }
  k->header = {PH_KSP_KEY, PH_MAGIC};
  k->provider = p;
  HCRYPTKEY exchange = 0;
  bool ok = false;
  if (!PH_AcquireCsp(p))
    XLOG_ERROR("TAVI_KSP_ImportKey->CryptAcquireContext LAB_USERCERT_ENC [0x%08x]\n", unsigned(GetLastError()));
  else if (!CryptGetUserKey(p->csp, AT_KEYEXCHANGE, &exchange))
    XLOG_ERROR("TAVI_KSP_ImportKey->CryptGetUserKey[0x%08x]\n", unsigned(GetLastError()));
  else if (!CryptImportKey(p->csp, data, data_size, exchange, 0, &k->csp_key))
    XLOG_ERROR("TAVI_KSP_ImportKey->CryptImportKey[0x%08x]\n", unsigned(GetLastError()));
  else
    ok = true;
  // The exchange key is needed only to unwrap the blob and is destroyed whether the import worked
  // or not.
  if (exchange) CryptDestroyKey(exchange);
  if (!ok) {
    k->header = {};
    delete k;
    return NTE_INTERNAL_ERROR;
  }
  *out = reinterpret_cast<NCRYPT_KEY_HANDLE>(k);
  return ERROR_SUCCESS;
}

// Returns the DER public key of a certificate entry for the key; only PUBLICBLOB is served. The
// handle is first checked by magic only, and the type test further down separates KSP keys from
// other objects.
SECURITY_STATUS TAVI_KSP_ExportKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE key, NCRYPT_KEY_HANDLE, LPCWSTR blob_type,
                                   NCryptBufferDesc*, PBYTE output, DWORD output_size, DWORD* result, DWORD flags) {
  XLOG_INFO("TAVI_KSP_ExportKey\n");
  if (!result) {
    XLOG_ERROR("TAVI_KSP_ExportKey->pcbResult is null\n");
    return NTE_INVALID_PARAMETER;
  }
  const void* object = reinterpret_cast<const void*>(key);
  if (!PH_CheckMagic(object)) {
    XLOG_ERROR("TAVI_KSP_ExportKey->PH_ValidateKeyHandle hKey\n");
    return NTE_INVALID_HANDLE;
  }
  if (flags & ~DWORD(NCRYPT_SILENT_FLAG | NCRYPT_EXPORT_LEGACY_FLAG)) return NTE_BAD_FLAGS;
  if (flags & NCRYPT_EXPORT_LEGACY_FLAG) return NTE_NOT_SUPPORTED;
  const std::wstring type = blob_type ? blob_type : L"";
  // KeyDataBlob is refused whatever the object is; the log line only reports the type found
  // against the symmetric type.
  if (type == L"KeyDataBlob") {
    XLOG_ERROR("TAVI_KSP_ExportKey->[BCRYPT_KEY_DATA_BLOB]wrong objtype %u expect %u\n", PH_TypeOf(object),
               unsigned(PH_SYMM_ALG));
    return NTE_INTERNAL_ERROR;
  }
  if (type != L"PUBLICBLOB") {
    XLOG_ERROR("TAVI_KSP_ExportKey->Unsupport blobtype [%s]\n", ksp_text(blob_type).c_str());
    return NTE_NOT_SUPPORTED;
  }
  if (PH_TypeOf(object) != PH_KSP_KEY) {
    XLOG_ERROR("TAVI_KSP_ExportKey->[BCRYPT_PUBLIC_KEY_BLOB]wrong objtype %u expect %u\n", PH_TypeOf(object),
               unsigned(PH_KSP_KEY));
    return NTE_INTERNAL_ERROR;
  }
  const auto* k = static_cast<const ksp_key_context_t*>(object);
  ksp_provider_context_t* p = k->provider;
  if (!PH_CheckContainer(p)) return NTE_INTERNAL_ERROR;
  if (p->certs.certCount == 0) return STATUS_SMARTCARD_NO_CARD;
  // Reads entry 2 * current, or the one after it for an AT_SIGNATURE key: with current 1, an
  // AT_SIGNATURE key reads entry 3 and any other spec entry 2.
  const uint32_t index = 2 * uint32_t(p->current) + (k->legacy_spec == AT_SIGNATURE ? 1 : 0);
  uint8_t pub[kKeyRoom];
  uint32_t length = 0;
  if (int rc = entry_pubkey(p, index, pub, &length)) {
    XLOG_ERROR("TAVI_KSP_ExportKey->[BCRYPT_PUBLIC_KEY_BLOB]tvcert_get_pubkey %s = %d\n", "grv", rc);
    return NTE_INTERNAL_ERROR;
  }
  return PH_PutResult(pub, length, output, output_size, result, NTE_BUFFER_TOO_SMALL);
}

// Checks an RSA signature in software. The public key comes from a certificate entry, the
// signature is opened with it, the padding is skipped, and the rest must equal the DigestInfo
// prefix followed by the caller's hash. A mismatch returns NTE_INTERNAL_ERROR like any other
// failure.
SECURITY_STATUS TAVI_KSP_VerifySignature(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, VOID*, PBYTE hash,
                                         DWORD hash_size, PBYTE signature, DWORD signature_size, DWORD flags) {
  XLOG_INFO("TAVI_KSP_VerifySignature\n");
  auto* p = reinterpret_cast<ksp_provider_context_t*>(provider);
  if (!PH_ValidateHandle(PH_KSP_PROVIDER, p)) {
    XLOG_ERROR("TAVI_KSP_VerifySignature->PH_ValidateProvHandle\n");
    return NTE_INVALID_HANDLE;
  }
  if (!PH_ValidateHandle(PH_KSP_KEY, reinterpret_cast<void*>(key))) {
    XLOG_ERROR("TAVI_KSP_VerifySignature->PH_ValidateKeyHandle\n");
    return NTE_INVALID_HANDLE;
  }
  // Checked in order, so the first bad argument decides the log line and the return.
  const struct {
    bool bad;
    const char* line;
  } inputs[] = {{!hash, "pbHashValue is null\n"},
                {hash_size == 0, "cbHashValue == 0\n"},
                {!signature, "pbSignature is null\n"},
                {signature_size == 0, "cbSignaturee == 0\n"}};
  for (const auto& in : inputs)
    if (in.bad) {
      XLOG_ERROR("%s", in.line);
      return NTE_INVALID_PARAMETER;
    }
  // Both padding flags pass this check; the code below parses the block the same way whichever is
  // set.
  if (flags & ~DWORD(NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_PSS_FLAG | NCRYPT_SILENT_FLAG)) return NTE_BAD_FLAGS;
  if (!PH_CheckContainer(p)) return NTE_INTERNAL_ERROR;
  if (p->certs.certCount == 0) return STATUS_SMARTCARD_NO_CARD;
  uint8_t pub[kKeyRoom];
  uint32_t length = 0;
  // Reads entry current + 1: with current 0 that is entry 1.
  if (int rc = entry_pubkey(p, uint32_t(p->current) + 1, pub, &length)) {
    XLOG_ERROR("TAVI_KSP_VerifySignature->tvcert_get_pubkey %s = %d\n", "grv", rc);
    return NTE_INTERNAL_ERROR;
  }
  uint32_t code = 0;
  if (int rc = tvasymm_get_pubkey_alg_type(pub, length, &code)) {
    XLOG_ERROR("TAVI_KSP_VerifySignature->tvasymm_get_pubkey_alg_type %s = %d\n", "grv", rc);
    return NTE_INTERNAL_ERROR;
  }
  // Only RSA signatures are checked here; an SM2 key is refused rather than passed unchecked.
  if (code != kAsymRsa1024 && code != kAsymRsa2048) return NTE_NOT_SUPPORTED;
  const uint8_t* prefix = code == kAsymRsa1024 ? kSha1Prefix : kSha256Prefix;
  const uint32_t prefix_length = code == kAsymRsa1024 ? sizeof kSha1Prefix : sizeof kSha256Prefix;
  tvoa_rsa_public_key rsa;
  if (int rc = tvasymm_pubkey_convert_der2tvoa(pub, length, &rsa)) {
    XLOG_ERROR("TAVI_KSP_VerifySignature->tvasymm_pubkey_convert_der2tvoa %s = %d\n", "grv", rc);
    return NTE_INTERNAL_ERROR;
  }
  uint8_t plain[kKeyRoom];
  int plain_length = sizeof plain;
  if (signature_size > kKeyRoom) signature_size = kKeyRoom + 1;  // refused by the RSA operation
  if (int rc = TAVI_Openssl_RSAPublicDecrypt(&rsa, signature, int(signature_size), plain, &plain_length)) {
    XLOG_ERROR("TAVI_KSP_VerifySignature->TAVI_Openssl_RSAPublicDecrypt %s = %d\n", "grv", rc);
    return NTE_INTERNAL_ERROR;
  }
  // For a 2048-bit key this is 256, the highest start the payload may have.
  const int modulus_bytes = int(rsa.bits / 8);
  // The scan starts after the first two bytes and runs over nonzero padding to the zero separator;
  // start ends one past it. For 00 01 FF FF 00 30 ... start becomes 5.
  int start = 2;
  while (start < plain_length && plain[start] != 0) ++start;
  ++start;
  // With no separator, the loop stops at plain_length and start becomes plain_length + 1, which
  // this test refuses.
  if (start >= modulus_bytes || start > plain_length) {
    XLOG_ERROR("TAVI_KSP_VerifySignature-> TAVI_Openssl_RSAPublicDecrypt get rid off padding failed %d "
               "rsaDecrypted.length = %d %d\n",
               start, plain_length, modulus_bytes);
    return NTE_INTERNAL_ERROR;
  }
  const uint32_t info_length = uint32_t(plain_length - start);
  // The payload must be exactly prefix plus hash: for RSA-2048 with a 32-byte hash that is 19 + 32
  // = 51 bytes, compared byte for byte.
  if (info_length != prefix_length + hash_size || std::memcmp(plain + start, prefix, prefix_length) != 0 ||
      std::memcmp(plain + start + prefix_length, hash, hash_size) != 0) {
    XLOG_ERROR("TAVI_KSP_VerifySignature:hash not equal\n");
    return NTE_INTERNAL_ERROR;
  }
  return ERROR_SUCCESS;
}

}  // namespace tavi_cng
