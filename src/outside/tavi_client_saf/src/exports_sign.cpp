// Exports that sign with a container's signature pair and that verify signatures: RSA PKCS#1
// v1.5 over DigestInfo(hash) and SM2 over e, for data, ready hashes and files.
#include "call.h"
#include "digest.h"
#include "container_key.h"

using namespace tavi_saf;
using tavi_saf::bytes;

namespace {

// Signs a ready hash into the caller's buffer.
SAF_UINT sign_ready(vkey::key& k, const container_key& s, SAF_UINT alg, const bytes& hash, uint8_t* out, SAF_UINT* len) {
  // Callers have already answered length queries with `answered_by_room` before hashing, so this
  // only signs and copies the result out.
  bytes sig;
  SAF_UINT rv = sign_hash(k, s, alg, hash, sig);
  return rv == SAR_OK ? put_out(sig, out, len) : rv;
}

// The hash of a file by algorithm, with Z of `point` and `id` for SM3.
SAF_UINT file_hash(SAF_UINT alg, const bytes& point, const uint8_t* id, size_t id_len, const std::string& name,
                   bytes& out) {
  // `start` takes the key point and ID so that SM3 can begin with Z. Callers that want no Z pass
  // an empty point and a null ID.
  hasher h;
  SAF_UINT rv = h.start(alg, point.data(), point.size(), id, id_len);
  if (rv != SAR_OK) return rv;
  // A name that `native_path` cannot convert comes back empty and is reported as `SAR_FileErr`
  // before any file is opened.
  std::string path = native_path(name);
  if (path.empty()) return SAR_FileErr;
  rv = h.update_file(path);
  if (rv != SAR_OK) return rv;
  // A failing `finish` has no more specific code, so it maps to `SAR_UnknownErr`.
  return h.finish(out) ? SAR_OK : SAR_UnknownErr;
}

// Parses a caller-given public key. Bad input and unparsable keys both give `SAR_IndataErr`, and
// on failure `key` holds whatever `public_key` returned.
SAF_UINT given_key(const uint8_t* p, SAF_UINT n, pkey_ptr& key) {
  if (!input_ok(p, n)) return SAR_IndataErr;
  key = public_key(p, n);
  return key ? SAR_OK : SAR_IndataErr;
}

// Both SM2 algorithm IDs are accepted wherever an SM2 sign or verify export checks its ID.
bool sm2_alg_id(SAF_UINT id) { return id == kAlgSm2 || id == kAlgSm2Sign; }

// Log summary for signing exports. File exports pass 0 as the length because the file size is not
// known here.
std::string sign_summary(const uint8_t* cont, SAF_UINT n, SAF_UINT alg, SAF_UINT len) {
  return "cont=" + name_for_log(cont, n) + " alg=" + std::to_string(alg) + " len=" + std::to_string(len);
}

// Checks a signature over a file's hash (the SM3 hash of an SM2 key with Z when an ID is given).
SAF_UINT verify_file(EVP_PKEY* key, SAF_UINT alg, const uint8_t* id, size_t id_len, const std::string& name,
                     const uint8_t* sig, SAF_UINT sig_len) {
  // The signature and ID are checked before the algorithm, so bad input outranks
  // `SAR_NotSupportYetErr`.
  if (!input_ok(sig, sig_len) || !input_ok(id, SAF_UINT(id_len))) return SAR_IndataErr;
  if (!md_of(alg)) return SAR_NotSupportYetErr;
  bytes hash;
  // The key's SM2 point is passed so that, with an ID, the SM3 file hash includes Z as the
  // signer's would.
  SAF_UINT rv = file_hash(alg, sm2_point(key), id, id_len, name, hash);
  // `verify_hash` gets the finished hash, never the file, so signing and verifying files meet at
  // the same digest.
  return rv == SAR_OK ? verify_hash(key, alg, hash.data(), hash.size(), sig, sig_len) : rv;
}

}  // namespace

extern "C" {

// Order matters here. The container is found, the algorithm and data are checked, and a length
// query is answered from `s.most` before any hashing, so a query costs no hash and no token
// signature.
SAF_UINT SAF_RsaSign(SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,
                     SAF_UINT uiHashAlgorithmID, const uint8_t* pucInData, SAF_UINT uiInDataLen, uint8_t* pucSignData,
                     SAF_UINT* puiSignDataLen) {
  std::string summary = sign_summary(pucContainerName, uiContainerNameLen, uiHashAlgorithmID, uiInDataLen);
  return app_call("SAF_RsaSign", hAppHandle, summary, [&](app&, vkey::key* k) -> SAF_UINT {
    container_key s;
    SAF_UINT rv = find_container_key(k, pucContainerName, uiContainerNameLen, rsa_key, s);
    if (rv != SAR_OK) return rv;
    if (!md_of(uiHashAlgorithmID)) return SAR_NotSupportYetErr;
    if (!input_ok(pucInData, uiInDataLen)) return SAR_IndataErr;
    if (answered_by_room(s.most, pucSignData, puiSignDataLen, rv)) return rv;
    bytes hash;
    // A plain digest, with no point and no ID.
    rv = hash_data(uiHashAlgorithmID, nullptr, 0, nullptr, 0, pucInData, uiInDataLen, hash);
    return rv == SAR_OK ? sign_ready(*k, s, uiHashAlgorithmID, hash, pucSignData, puiSignDataLen) : rv;
  });
}

// Like `SAF_RsaSign`, but the hash is taken from the named file. `pucInFile` is a null-terminated
// name.
SAF_UINT SAF_RsaSignFile(SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,
                         SAF_UINT uiHashAlgorithmID, const char* pucInFile, uint8_t* pucSignData,
                         SAF_UINT* puiSignDataLen) {
  std::string summary = sign_summary(pucContainerName, uiContainerNameLen, uiHashAlgorithmID, 0);
  return app_call("SAF_RsaSignFile", hAppHandle, summary, [&](app&, vkey::key* k) -> SAF_UINT {
    container_key s;
    SAF_UINT rv = find_container_key(k, pucContainerName, uiContainerNameLen, rsa_key, s);
    if (rv != SAR_OK) return rv;
    if (!md_of(uiHashAlgorithmID)) return SAR_NotSupportYetErr;
    if (!pucInFile) return SAR_IndataErr;
    if (answered_by_room(s.most, pucSignData, puiSignDataLen, rv)) return rv;
    bytes hash;
    // An empty point and null ID give a plain file digest, which matches the check in
    // `SAF_RsaVerifySignFile`.
    rv = file_hash(uiHashAlgorithmID, bytes(), nullptr, 0, pucInFile, hash);
    return rv == SAR_OK ? sign_ready(*k, s, uiHashAlgorithmID, hash, pucSignData, puiSignDataLen) : rv;
  });
}

// Only RSA keys are accepted; an SM2 key is refused with `SAR_AlgoTypeErr`.
SAF_UINT SAF_RsaVerifySignFile(SAF_UINT uiHashAlgorithmID, const uint8_t* pucPublicKey, SAF_UINT uiPublicKeyLen,
                               const char* pucInFile, const uint8_t* pucSignData, SAF_UINT uiSignDataLen) {
  return guarded([&]() -> SAF_UINT {
    pkey_ptr key(nullptr, EVP_PKEY_free);
    SAF_UINT rv = given_key(pucPublicKey, uiPublicKeyLen, key);
    if (rv != SAR_OK) return rv;
    if (!is_rsa(key.get())) return SAR_AlgoTypeErr;
    if (!pucInFile) return SAR_IndataErr;
    // No ID is passed, so the file hash has no Z, like the one in `SAF_RsaSignFile`.
    return verify_file(key.get(), uiHashAlgorithmID, nullptr, 0, pucInFile, pucSignData, uiSignDataLen);
  });
}

// Accepts any certificate key type. The data is hashed here, then verified.
SAF_UINT SAF_VerifySignByCert(SAF_UINT uiHashAlgorithmID, const uint8_t* pucCertificate, SAF_UINT uiCertificateLen,
                              const uint8_t* pucInData, SAF_UINT uiInDataLen, const uint8_t* pucSignData,
                              SAF_UINT uiSignDataLen) {
  return guarded([&]() -> SAF_UINT {
    pkey_ptr key(nullptr, EVP_PKEY_free);
    SAF_UINT rv = cert_key(pucCertificate, uiCertificateLen, key);
    if (rv != SAR_OK) return rv;
    if (!input_ok(pucInData, uiInDataLen) || !input_ok(pucSignData, uiSignDataLen)) return SAR_IndataErr;
    // An SM2 certificate's signature is over SM3 with Z of the standard ID, whatever the algorithm.
    bytes hash;
    SAF_UINT alg = uiHashAlgorithmID;
    // `signed_hash` may replace `alg` through the pointer. `verify_hash` must therefore be given
    // the updated `alg`, not `uiHashAlgorithmID`.
    rv = signed_hash(key.get(), alg, pucInData, uiInDataLen, hash, &alg);
    return rv == SAR_OK ? verify_hash(key.get(), alg, hash.data(), hash.size(), pucSignData, uiSignDataLen) : rv;
  });
}

// The input is already the SM2 value e, so nothing is hashed. It is signed as an SM3 hash whatever
// the ID, once `sm2_e` accepts it.
SAF_UINT SAF_EccSign(SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,
                     SAF_UINT uiAlgorithmID, const uint8_t* pucInData, SAF_UINT uiInDataLen, uint8_t* pucSignData,
                     SAF_UINT* puiSignDataLen) {
  std::string summary = sign_summary(pucContainerName, uiContainerNameLen, uiAlgorithmID, uiInDataLen);
  return app_call("SAF_EccSign", hAppHandle, summary, [&](app&, vkey::key* k) -> SAF_UINT {
    container_key s;
    SAF_UINT rv = find_container_key(k, pucContainerName, uiContainerNameLen, sm2_key, s);
    if (rv != SAR_OK) return rv;
    if (!sm2_alg_id(uiAlgorithmID)) return SAR_NotSupportYetErr;
    // An empty result from `sm2_e` means the input cannot serve as e, and it is refused before any
    // length query is answered.
    if (!input_ok(pucInData, uiInDataLen) || sm2_e(pucInData, uiInDataLen).empty()) return SAR_IndataErr;
    if (answered_by_room(s.most, pucSignData, puiSignDataLen, rv)) return rv;
    return sign_ready(*k, s, kHashSm3, input(pucInData, uiInDataLen), pucSignData, puiSignDataLen);
  });
}

// As with `SAF_EccSign`, the input is the ready e value and is checked as SM3 against an SM2
// certificate key only.
SAF_UINT SAF_EccVerifySignByCert(SAF_UINT uiAlgorithmID, const uint8_t* pucCertificate, SAF_UINT uiCertificateLen,
                                 const uint8_t* pucInData, SAF_UINT uiInDataLen, const uint8_t* pucSignData,
                                 SAF_UINT uiSignDataLen) {
  return guarded([&]() -> SAF_UINT {
    if (!sm2_alg_id(uiAlgorithmID)) return SAR_NotSupportYetErr;
    pkey_ptr key(nullptr, EVP_PKEY_free);
    SAF_UINT rv = cert_key(pucCertificate, uiCertificateLen, key);
    if (rv != SAR_OK) return rv;
    if (!is_sm2(key.get())) return SAR_AlgoTypeErr;
    if (!input_ok(pucInData, uiInDataLen) || !input_ok(pucSignData, uiSignDataLen)) return SAR_IndataErr;
    return verify_hash(key.get(), kHashSm3, pucInData, uiInDataLen, pucSignData, uiSignDataLen);
  });
}

// Signs a file with whichever signature pair the container holds. The file name and ID come as
// counted bytes, not null-terminated strings.
SAF_UINT SAF_Ext_SignFile(SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,
                          SAF_UINT uiHashAlgorithmID, const uint8_t* pucID, SAF_ULONG ulIDLen, const uint8_t* pucInFile,
                          SAF_ULONG ulInFileLen, uint8_t* pucSignData, SAF_UINT* puiSignDataLen) {
  std::string summary = sign_summary(pucContainerName, uiContainerNameLen, uiHashAlgorithmID, 0);
  return app_call("SAF_Ext_SignFile", hAppHandle, summary, [&](app&, vkey::key* k) -> SAF_UINT {
    container_key s;
    // `any_key` lets either an RSA or an SM2 pair sign.
    SAF_UINT rv = find_container_key(k, pucContainerName, uiContainerNameLen, any_key, s);
    if (rv != SAR_OK) return rv;
    if (!md_of(uiHashAlgorithmID)) return SAR_NotSupportYetErr;
    if (!input_ok(pucID, ulIDLen) || !input_ok(pucInFile, ulInFileLen)) return SAR_IndataErr;
    if (answered_by_room(s.most, pucSignData, puiSignDataLen, rv)) return rv;
    bytes hash;
    // The found key's SM2 point and the caller's ID go into the hash, so an SM2 signer with an ID
    // signs the SM3 hash with Z.
    rv = file_hash(uiHashAlgorithmID, sm2_point(s.pub.get()), pucID, ulIDLen, text(pucInFile, ulInFileLen), hash);
    return rv == SAR_OK ? sign_ready(*k, s, uiHashAlgorithmID, hash, pucSignData, puiSignDataLen) : rv;
  });
}

// Verifies against a caller-given key of either family. The ID reaches `file_hash` through
// `verify_file`, just as in `SAF_Ext_SignFile`.
SAF_UINT SAF_Ext_VerifySignFile(SAF_UINT uiHashAlgorithmID, const uint8_t* pucPublicKey, SAF_UINT uiPublicKeyLen,
                                const uint8_t* pucID, SAF_ULONG ulIDLen, const uint8_t* pucInFile,
                                SAF_ULONG ulInFileLen, const uint8_t* pucSignData, SAF_UINT uiSignDataLen) {
  return guarded([&]() -> SAF_UINT {
    pkey_ptr key(nullptr, EVP_PKEY_free);
    SAF_UINT rv = given_key(pucPublicKey, uiPublicKeyLen, key);
    if (rv != SAR_OK) return rv;
    if (!input_ok(pucInFile, ulInFileLen)) return SAR_IndataErr;
    return verify_file(key.get(), uiHashAlgorithmID, pucID, ulIDLen, text(pucInFile, ulInFileLen), pucSignData,
                       uiSignDataLen);
  });
}

// Same as `SAF_Ext_VerifySignFile`, but the key comes from a certificate.
SAF_UINT SAF_Ext_VerifySignFileByCert(SAF_UINT uiHashAlgorithmID, const uint8_t* pucCertificate,
                                      SAF_UINT uiCertificateLen, const uint8_t* pucID, SAF_ULONG ulIDLen,
                                      const uint8_t* pucInFile, SAF_ULONG ulInFileLen, const uint8_t* pucSignData,
                                      SAF_UINT uiSignDataLen) {
  return guarded([&]() -> SAF_UINT {
    pkey_ptr key(nullptr, EVP_PKEY_free);
    SAF_UINT rv = cert_key(pucCertificate, uiCertificateLen, key);
    if (rv != SAR_OK) return rv;
    if (!input_ok(pucInFile, ulInFileLen)) return SAR_IndataErr;
    return verify_file(key.get(), uiHashAlgorithmID, pucID, ulIDLen, text(pucInFile, ulInFileLen), pucSignData,
                       uiSignDataLen);
  });
}

// Signs a ready hash with the RSA or SM2 pair chosen by `uiAsymAlgId`.
SAF_UINT SAF_Ext_HashSign(SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,
                          SAF_UINT uiAsymAlgId, SAF_UINT uiHashAlgorithmID, const uint8_t* pucInData,
                          SAF_UINT uiInDataLen, uint8_t* pucSignData, SAF_UINT* puiSignDataLen) {
  std::string summary = sign_summary(pucContainerName, uiContainerNameLen, uiHashAlgorithmID, uiInDataLen);
  return app_call("SAF_Ext_HashSign", hAppHandle, summary, [&](app&, vkey::key* k) -> SAF_UINT {
    // Key codes 0 and 10 are RSA, 40 is SM2.
    if (uiAsymAlgId != 0 && uiAsymAlgId != 10 && uiAsymAlgId != 40) return SAR_NotSupportYetErr;
    container_key s;
    // Codes 0 and 10 both select the RSA pair.
    SAF_UINT rv = find_container_key(k, pucContainerName, uiContainerNameLen, uiAsymAlgId == 40 ? sm2_key : rsa_key, s);
    if (rv != SAR_OK) return rv;
    if (!input_ok(pucInData, uiInDataLen)) return SAR_IndataErr;
    bytes hash = input(pucInData, uiInDataLen);
    // When `digest_info` rejects the hash, `md_of(..., true)` picks the code. An accepted
    // algorithm means a wrong-length hash (`SAR_IndataErr`); otherwise the algorithm is
    // unsupported.
    if (!s.sm2 && digest_info(uiHashAlgorithmID, hash.data(), hash.size()).empty())
      return md_of(uiHashAlgorithmID, true) ? SAR_IndataErr : SAR_NotSupportYetErr;
    // For SM2 the hash must be acceptable to `sm2_e`; `uiHashAlgorithmID` is not checked on this
    // path.
    if (s.sm2 && sm2_e(hash.data(), hash.size()).empty()) return SAR_IndataErr;
    if (answered_by_room(s.most, pucSignData, puiSignDataLen, rv)) return rv;
    return sign_ready(*k, s, uiHashAlgorithmID, hash, pucSignData, puiSignDataLen);
  });
}

// The RSA-only form of `SAF_Ext_HashSign`, with the same length and algorithm checks on the ready
// hash.
SAF_UINT SAF_Ext_RsaSignHash(SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,
                             SAF_UINT uiHashAlgorithmID, const uint8_t* pucHashData, SAF_UINT uiHashDataLen,
                             uint8_t* pucSignData, SAF_UINT* puiSignDataLen) {
  std::string summary = sign_summary(pucContainerName, uiContainerNameLen, uiHashAlgorithmID, uiHashDataLen);
  return app_call("SAF_Ext_RsaSignHash", hAppHandle, summary, [&](app&, vkey::key* k) -> SAF_UINT {
    container_key s;
    SAF_UINT rv = find_container_key(k, pucContainerName, uiContainerNameLen, rsa_key, s);
    if (rv != SAR_OK) return rv;
    if (!input_ok(pucHashData, uiHashDataLen)) return SAR_IndataErr;
    bytes hash = input(pucHashData, uiHashDataLen);
    if (digest_info(uiHashAlgorithmID, hash.data(), hash.size()).empty())
      return md_of(uiHashAlgorithmID, true) ? SAR_IndataErr : SAR_NotSupportYetErr;
    if (answered_by_room(s.most, pucSignData, puiSignDataLen, rv)) return rv;
    return sign_ready(*k, s, uiHashAlgorithmID, hash, pucSignData, puiSignDataLen);
  });
}

// The input is a ready hash. `verify_hash` gets the caller's algorithm, and any key type the
// certificate holds is accepted.
SAF_UINT SAF_Ext_VerifySignHashByCert(SAF_UINT uiHashAlgorithmID, const uint8_t* pucCertificate,
                                      SAF_UINT uiCertificateLen, const uint8_t* pucHashData, SAF_UINT uiHashDataLen,
                                      const uint8_t* pucSignData, SAF_UINT uiSignDataLen) {
  return guarded([&]() -> SAF_UINT {
    pkey_ptr key(nullptr, EVP_PKEY_free);
    SAF_UINT rv = cert_key(pucCertificate, uiCertificateLen, key);
    if (rv != SAR_OK) return rv;
    if (!input_ok(pucHashData, uiHashDataLen) || !input_ok(pucSignData, uiSignDataLen)) return SAR_IndataErr;
    // Both the hash and the signature are checked with `input_ok` before the key is used.
    return verify_hash(key.get(), uiHashAlgorithmID, pucHashData, uiHashDataLen, pucSignData, uiSignDataLen);
  });
}

}  // extern "C"
