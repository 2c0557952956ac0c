// Plain signatures with the key: over data, over a caller's hash and over a file.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "certificates.h"
#include "signing.h"
#include "velora/xlog.h"
#include "winport/sysinfo.h"

using namespace sof;

namespace sof {

SAF_UINT rsa_hash(uint32_t code) { return code == SOF_ALG_RSA1024 ? kHashSHA1 : kHashSHA256; }

SAF_UINT pfx_hash(const char* name, SAF_UINT hash) {
  if (!std::strstr(name, "PFX_")) return hash;
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&v))) {
    XLOG_ERROR("SOF_SignData, GetVersionEx, 0x%08X \n", GetLastError());
    return hash;
  }
  return v.dwMajorVersion == 5 && v.dwMinorVersion == 1 && v.wServicePackMajor == 2 ? kHashSHA1 : hash;
}

SAF_UINT sm2_public_key(const uint8_t* cert, SAF_UINT cert_len, uint8_t (&key)[kWorkRoom], SAF_UINT* key_len) {
  *key_len = kWorkRoom;
  return SAF_GetCertificateInfo(g_hAppHandle, cert, cert_len, kInfoPublicKey, key, key_len);
}

namespace {

// SM3 with Z of the given public key and the default identifier.
SOF_UINT digest_with_key(const uint8_t* key, SAF_UINT key_len, const uint8_t* data, SAF_UINT len,
                         uint8_t (&digest)[kWorkRoom], SAF_UINT* digest_len) {
  *digest_len = kWorkRoom;
  SAF_UINT rv = SAF_Hash(kHashSM3, data, len, key, key_len, text_bytes(kSm2Id), kSm2IdLen, digest, digest_len);
  return rv ? saf_failure("SAF_Hash", rv) : SOR_OK;
}

// Signers' public keys of the open application, by container name, with the certificate each
// was read from.
struct SignerKey {
  std::string container;
  std::vector<uint8_t> cert;
  uint8_t key[kWorkRoom] = {};
  SAF_UINT key_len = 0;
};
struct SignerKeys {
  std::mutex lock;
  SAF_HANDLE app = nullptr;
  std::vector<SignerKey> keys;
};
SignerKeys& signer_keys() {
  static SignerKeys k;
  return k;
}
constexpr size_t kMaxSignerKeys = 64;

}  // namespace

SOF_UINT sm2_digest(const uint8_t* cert, SAF_UINT cert_len, const uint8_t* data, SAF_UINT len,
                    uint8_t (&digest)[kWorkRoom], SAF_UINT* digest_len) {
  uint8_t key[kWorkRoom] = {};
  SAF_UINT key_len = 0;
  SAF_UINT rv = sm2_public_key(cert, cert_len, key, &key_len);
  if (rv) return saf_failure("SAF_GetCertificateInfo", rv);
  return digest_with_key(key, key_len, data, len, digest, digest_len);
}

SOF_UINT signer_digest(const char* container, const uint8_t* cert, SAF_UINT cert_len, const uint8_t* data,
                       SAF_UINT len, uint8_t (&digest)[kWorkRoom], SAF_UINT* digest_len) {
  uint8_t key[kWorkRoom] = {};
  SAF_UINT key_len = 0;
  {
    SignerKeys& held = signer_keys();
    std::lock_guard<std::mutex> g(held.lock);
    if (held.app != g_hAppHandle) held.keys.clear(), held.app = g_hAppHandle;
    for (const SignerKey& k : held.keys) {
      if (k.container == container && k.cert.size() == cert_len && std::memcmp(k.cert.data(), cert, cert_len) == 0) {
        std::memcpy(key, k.key, k.key_len);
        key_len = k.key_len;
        break;
      }
    }
  }
  if (key_len == 0) {
    SAF_UINT rv = sm2_public_key(cert, cert_len, key, &key_len);
    if (rv) return saf_failure("SAF_GetCertificateInfo", rv);
    SignerKeys& held = signer_keys();
    std::lock_guard<std::mutex> g(held.lock);
    if (held.app == g_hAppHandle && key_len > 0 && key_len <= kWorkRoom) {
      auto it = held.keys.begin();
      while (it != held.keys.end() && it->container != container) ++it;
      if (it == held.keys.end()) {
        if (held.keys.size() == kMaxSignerKeys) held.keys.erase(held.keys.begin());
        it = held.keys.insert(held.keys.end(), SignerKey{});
        it->container = container;
      }
      it->cert.assign(cert, cert + cert_len);
      std::memcpy(it->key, key, key_len);
      it->key_len = key_len;
    }
  }
  return digest_with_key(key, key_len, data, len, digest, digest_len);
}

SOF_UINT cert_algorithm(const uint8_t* cert, SAF_UINT len, uint32_t* code) {
  int rc = cert_key_algorithm(cert, len, code);
  if (rc == 0) return SOR_OK;
  XLOG_ERROR("\"Do_GetCertPublicKeyStruAndAlgoType\" 0x%08X \n", uint32_t(rc));
  return SI_MapSafError(uint32_t(rc));
}

}  // namespace sof

namespace {

// Hash algorithm and identifier of a file signature, by the first marker in the container name.
struct FileMarker {
  const char* marker;
  SAF_UINT hash;
  bool with_id;
};
constexpr FileMarker kFileMarkers[] = {
    {"RSA_1024", kHashSHA1, false},
    {"RSA_2048", kHashSHA256, false},
    {"SCAN_", kHashSHA256, false},
    {"SM2", kHashSM3, true},
};

// One SM2 signature's certificate and digest, kept to check the signature afterwards.
struct Sm2Signing {
  WorkBuffer cert;
  SOF_UINT cert_len = 0;
  uint8_t digest[kWorkRoom] = {};
  SAF_UINT digest_len = 0;
  bool verifies(const uint8_t* sig, SOF_UINT sig_len) const {
    return SAF_EccVerifySignByCert(kSm2Signature, cert.data(), cert_len, digest, digest_len, sig, sig_len) == 0;
  }
};
constexpr int kSignAttempts = 3;

// SM3 with Z of the container's certificate from `users`, signed by SAF_EccSign.
SOF_UINT sm2_sign(const UserListRef& users, const char* container, const InputData& data, uint8_t* out,
                  SOF_UINT* out_len, Sm2Signing& s) {
  SOF_UINT r = fetch_user_cert(users, container, kUsageSignature, "SOF_SignData", s.cert, &s.cert_len, "uSignCertLen");
  if (r) return r;
  r = signer_digest(container, s.cert.data(), s.cert_len, data.data(), data.length(), s.digest, &s.digest_len);
  if (r) return r;
  SAF_UINT rv = SAF_EccSign(g_hAppHandle, text_bytes(container), text_len(container), kSm2Signature, s.digest,
                            s.digest_len, out, out_len);
  return rv ? saf_failure("SAF_EccSign", rv) : SOR_OK;
}

const FileMarker* file_marker(const char* name) {
  for (const FileMarker& m : kFileMarkers)
    if (std::strstr(name, m.marker)) return &m;
  return nullptr;
}

const uint8_t* marker_id(const FileMarker& m) { return m.with_id ? text_bytes(kSm2Id) : nullptr; }
SAF_ULONG marker_id_len(const FileMarker& m) { return m.with_id ? kSm2IdLen : 0; }

}  // namespace

SOF_UINT SOF_SignData(const char* szContainerName, const uint8_t* pInData, SOF_UINT uInDataLen, uint8_t* pSignedData,
                      SOF_UINT* pSignedDataLen) {
  if (any_null({{"szContainerName", szContainerName}, {"pInData", pInData}, {"pSignedDataLen", pSignedDataLen}}))
    return SOR_NullPointerErr;
  SI_OpenSafApp();  // a failed open shows as the failure of the next SAF call
  InputData data;
  if (SOF_UINT r = data.prepare(pInData, uInDataLen, "SOF_SignData")) return r;
  uint32_t code = 0;
  if (SI_GetAsymAlgoFromContainerName(szContainerName, &code) != 0) {
    XLOG_ERROR("\"SI_GetAsymAlgoFromContainerName\" 0x%08X \n", SOR_UnknownErr);
    return SOR_UnknownErr;
  }
  if (code != SOF_ALG_SM2) {
    SAF_UINT hash = pfx_hash(szContainerName, rsa_hash(code));
    SAF_UINT rv = SAF_RsaSign(g_hAppHandle, text_bytes(szContainerName), text_len(szContainerName), hash, data.data(),
                              data.length(), pSignedData, pSignedDataLen);
    return rv ? saf_failure("SAF_RsaSign", rv) : SOR_OK;
  }
  // The list as last read is used, and the hub looked at once the signature is made: a key that
  // came or went meanwhile would otherwise sign a digest made for another key's certificate.
  ListReading users = last_user_list();
  const SOF_UINT capacity = *pSignedDataLen;
  for (int attempt = 1;; ++attempt) {
    const UserListRef used = users.list;
    Sm2Signing s;
    const SOF_UINT r = sm2_sign(used, szContainerName, data, pSignedData, pSignedDataLen, s);
    if (list_still_current(users)) return r;
    // A key came or went, or too lately to tell: a signature stands when it verifies with the
    // certificate its digest was made for, a failure when the list it came from is still the list.
    if (r == SOR_OK && (!pSignedData || s.verifies(pSignedData, *pSignedDataLen))) return r;
    if (r != SOR_OK && users.list == used) return r;
    if (attempt == kSignAttempts) {
      XLOG_ERROR("SOF_SignData, the key changed during %d attempts, 0x%08X \n", attempt, r);
      return r == SOR_OK ? SOR_UnknownErr : r;
    }
    *pSignedDataLen = capacity;
  }
}

SOF_UINT SOF_VerifySignedData(const uint8_t* pSignCert, SOF_UINT uSignCertLen, const uint8_t* pPlainData,
                              SOF_UINT uPlainDataLen, const uint8_t* pSignedData, SOF_UINT uSignedDataLen) {
  if (any_null({{"pSignCert", pSignCert}, {"pPlainData", pPlainData}, {"pSignedData", pSignedData}}))
    return SOR_NullPointerErr;
  InputData plain;  // the signature is taken as bytes whatever the setting
  if (SOF_UINT r = plain.prepare(pPlainData, uPlainDataLen, "SOF_VerifySignedData")) return r;
  uint32_t code = 0;
  if (SOF_UINT r = cert_algorithm(pSignCert, uSignCertLen, &code)) return r;
  if (code != SOF_ALG_SM2) {
    SAF_UINT rv = SAF_VerifySignByCert(rsa_hash(code), pSignCert, uSignCertLen, plain.data(), plain.length(),
                                       pSignedData, uSignedDataLen);
    return rv ? saf_failure("SAF_VerifySignByCert", rv) : SOR_OK;
  }
  uint8_t digest[kWorkRoom] = {};
  SAF_UINT digest_len = 0;
  if (SOF_UINT r = sm2_digest(pSignCert, uSignCertLen, plain.data(), plain.length(), digest, &digest_len)) return r;
  SAF_UINT rv =
      SAF_EccVerifySignByCert(kSm2Signature, pSignCert, uSignCertLen, digest, digest_len, pSignedData, uSignedDataLen);
  return rv ? saf_failure("SAF_EccVerifySignByCert", rv) : SOR_OK;
}

SOF_UINT SOF_Ext_SignHash(const char* szContainerName, SOF_UINT uHashAlg, const uint8_t* pbHashedData,
                          SOF_UINT uHashedDataLen, uint8_t* pSignedData, SOF_UINT* pSignedDataLen) {
  if (any_null(
          {{"szContainerName", szContainerName}, {"pbHashedData", pbHashedData}, {"pSignedDataLen", pSignedDataLen}}))
    return SOR_NullPointerErr;
  SAF_UINT rv = SAF_Ext_RsaSignHash(g_hAppHandle, text_bytes(szContainerName), text_len(szContainerName), uHashAlg,
                                    pbHashedData, uHashedDataLen, pSignedData, pSignedDataLen);
  return rv ? saf_failure("SAF_Ext_RsaSignHash", rv) : SOR_OK;
}

SOF_UINT SOF_Ext_VerifySignedHash(const uint8_t* pSignCert, SOF_UINT uSignCertLen, const uint8_t* pHashedData,
                                  SOF_UINT uHashedDataLen, const uint8_t* pSignedData, SOF_UINT uSignedDataLen) {
  if (any_null({{"pSignCert", pSignCert}, {"pHashedData", pHashedData}, {"pSignedData", pSignedData}}))
    return SOR_NullPointerErr;
  uint32_t code = 0;
  if (SOF_UINT r = cert_algorithm(pSignCert, uSignCertLen, &code)) return r;
  if (code != SOF_ALG_SM2) {
    SAF_UINT hash = uHashedDataLen == 20 ? kHashSHA1 : uHashedDataLen == 32 ? kHashSHA256 : 0;
    if (!hash) {
      XLOG_ERROR("SOF_Ext_VerifySignedHash, unsupport hash len: %u \n", uHashedDataLen);
      return SOR_NotSupportYetErr;
    }
    SAF_UINT rv = SAF_Ext_VerifySignHashByCert(hash, pSignCert, uSignCertLen, pHashedData, uHashedDataLen, pSignedData,
                                               uSignedDataLen);
    return rv ? saf_failure("SAF_Ext_VerifySignHashByCert", rv) : SOR_OK;
  }
  // The caller's hash is already SM3 with the Z value; the key is only checked to be readable.
  uint8_t key[kWorkRoom] = {};
  SAF_UINT key_len = 0;
  SAF_UINT rv = sm2_public_key(pSignCert, uSignCertLen, key, &key_len);
  if (rv) return saf_failure("SAF_GetCertificateInfo", rv);
  rv = SAF_EccVerifySignByCert(kSm2Signature, pSignCert, uSignCertLen, pHashedData, uHashedDataLen, pSignedData,
                               uSignedDataLen);
  return rv ? saf_failure("SAF_EccVerifySignByCert", rv) : SOR_OK;
}

SOF_UINT SOF_SignFile(const char* pszContainerName, const char* pszInFilePath, uint8_t* pSignedData,
                      SOF_UINT* pSignedDataLen) {
  if (any_null({{"pszContainerName", pszContainerName},
                {"pszInFilePath", pszInFilePath},
                {"pSignedDataLen", pSignedDataLen}}))
    return SOR_NullPointerErr;
  SI_OpenSafApp();
  const FileMarker* m = file_marker(pszContainerName);
  if (!m) {
    XLOG_ERROR("ContainerName error: sContainerName=%s\n", pszContainerName);
    return SOR_UnknownErr;
  }
  SAF_UINT rv = SAF_Ext_SignFile(g_hAppHandle, text_bytes(pszContainerName), text_len(pszContainerName), m->hash,
                                 marker_id(*m), marker_id_len(*m), text_bytes(pszInFilePath), text_len(pszInFilePath),
                                 pSignedData, pSignedDataLen);
  return rv ? saf_failure("SAF_Ext_SignFile", rv) : SOR_OK;
}

// The signer certificate decides the hash: SM2 is SM3 with the signer identifier. An RSA signature
// names its digest inside it, so a check with another digest fails: the digest that the key's size
// gives SOF_SignData is tried first, then the other one SOF_SignFile uses. No key is needed.
SOF_UINT SOF_VerifySignedFile(const uint8_t* pSignCert, SOF_UINT uSignCertLen, const char* pszInFilePath,
                              const uint8_t* pSignedData, SOF_UINT uSignedDataLen) {
  if (any_null({{"pSignCert", pSignCert}, {"pszInFilePath", pszInFilePath}, {"pSignedData", pSignedData}}))
    return SOR_NullPointerErr;
  uint32_t code = 0;
  if (SOF_UINT r = cert_algorithm(pSignCert, uSignCertLen, &code)) return r;
  const bool sm2 = code == SOF_ALG_SM2;
  const SAF_UINT first = sm2 ? kHashSM3 : rsa_hash(code);
  const uint8_t* id = sm2 ? text_bytes(kSm2Id) : nullptr;
  const SAF_ULONG id_len = sm2 ? kSm2IdLen : 0;
  auto verify = [&](SAF_UINT hash) {
    return SAF_Ext_VerifySignFileByCert(hash, pSignCert, uSignCertLen, id, id_len, text_bytes(pszInFilePath),
                                        text_len(pszInFilePath), pSignedData, uSignedDataLen);
  };
  SAF_UINT rv = verify(first);
  if (!sm2 && rv == SAR_VerifyErr) rv = verify(first == kHashSHA1 ? kHashSHA256 : kHashSHA1);
  return rv ? saf_failure("SAF_Ext_VerifySignFileByCert", rv) : SOR_OK;
}
