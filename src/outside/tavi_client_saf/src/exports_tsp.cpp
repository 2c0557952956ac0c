// Exports of time stamps: the current time, stamps over data and files from the simulated
// authority and their checks, and the GM variant (SM3 imprints, stamps and certificates carried
// as Base64 text).
#include "base64.h"
#include "call.h"
#include "digest.h"
#include "files.h"
#include "tsa.h"
#include "vkey/saf.h"

using namespace tavi_saf;
using tavi_saf::bytes;

namespace {

// The only value of uiAlgType that SAF_Ext_GM_Tsp_SealTimeStamp accepts; any other code gives
// SAR_NotSupportYetErr.
constexpr SAF_UINT kGmSm3 = 1;  // the GM variant's only algorithm type

// The container the request names must be on the present key; it does not sign.
SAF_UINT check_container(vkey::key* k, const uint8_t* cont, SAF_UINT cont_len) {
  // The name is checked before the key, so a bad name gives SAR_IndataErr even when no key is
  // present.
  if (!input_ok(cont, cont_len)) return SAR_IndataErr;
  if (!k) return SAR_NoKeyErr;
  vkey::container_row row;
  // The result comes from the key layer through from_key; the found row is not used afterwards.
  return from_key(vkey::saf_find_container(*k, text(cont, cont_len), row));
}

// A stamp over data, or over a file's bytes when `path` is given.
SAF_UINT stamp_of(const EVP_MD* md, SAF_UINT alg, const uint8_t* data, size_t n, const std::string* path,
                  bytes& response) {
  // The hasher is started with `alg` and no key or id. The digest it produces is what make_stamp
  // stamps, so `md` and `alg` must name the same hash; callers pass SHA-256 with kHashSha256, or
  // SM3 with kHashSm3.
  hasher h;
  bytes digest;
  SAF_UINT rv = h.start(alg, nullptr, 0, nullptr, 0);
  // This parses as `path ? update_file : (update ? SAR_OK : SAR_UnknownErr)`. A file's failure
  // code passes through as it is, while a failed update on plain data becomes SAR_UnknownErr.
  if (rv == SAR_OK) rv = path ? h.update_file(*path) : h.update(data, n) ? SAR_OK : SAR_UnknownErr;
  if (rv == SAR_OK && !h.finish(digest)) rv = SAR_UnknownErr;
  return rv == SAR_OK ? make_stamp(md, digest, response) : rv;
}

// A null pointer becomes an empty memory BIO over a static byte, so BIO_new_mem_buf never gets
// null. The int cast relies on callers keeping `n` at or below INT32_MAX.
bio_ptr data_bio(const uint8_t* p, size_t n) {
  static const uint8_t empty = 0;
  return bio_ptr(BIO_new_mem_buf(p ? p : &empty, int(p ? n : 0)), BIO_free);
}

// The current UTC time as text, written out through put_out.
SAF_UINT time_out(uint8_t* out, SAF_ULONG* len) { return put_out(utc_now_text(), out, len); }

// verify_stamp takes ownership of the data BIO. The time it reports is copied out only when the
// result is SAR_OK; otherwise its error code is returned.
SAF_UINT verify_out(bio_ptr data, const uint8_t* stamp, size_t stamp_len, const uint8_t* cert, size_t cert_len,
                    uint8_t* out, SAF_ULONG* len) {
  std::string time;
  SAF_UINT rv = verify_stamp(std::move(data), stamp, stamp_len, cert, cert_len, time);
  return rv == SAR_OK ? put_out(time, out, len) : rv;
}

}  // namespace

extern "C" {

// There is no application handle here, so the call runs without app_call and without a key.
SAF_UINT SAF_Ext_TspGetTime(uint8_t* pucTime, SAF_ULONG* pulTimeLen) {
  return guarded([&] { return time_out(pucTime, pulTimeLen); });
}

// Gives the same time text as SAF_Ext_TspGetTime, but runs through app_call with the handle and an
// empty log summary; the key is not used.
SAF_UINT SAF_Ext_GM_Tsp_GetTime(SAF_HANDLE hAppHandle, uint8_t* pucTime, SAF_ULONG* pulTimeLen) {
  return app_call("SAF_Ext_GM_Tsp_GetTime", hAppHandle, "",
                  [&](app&, vkey::key*) { return time_out(pucTime, pulTimeLen); });
}

SAF_UINT SAF_Ext_TspGetStamp(SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,
                             const uint8_t* pucInData, SAF_ULONG ulInDataLen, uint8_t* pucStampResp,
                             SAF_ULONG* pulStampRespLen) {
  // The log summary holds the container name and the data length, never the data itself.
  std::string summary = "cont=" + name_for_log(pucContainerName, uiContainerNameLen) +
                        " len=" + std::to_string(ulInDataLen);
  return app_call("SAF_Ext_TspGetStamp", hAppHandle, summary, [&](app&, vkey::key* k) -> SAF_UINT {
    // The container check comes first, so a missing key or unknown container is reported before
    // any problem with the data.
    SAF_UINT rv = check_container(k, pucContainerName, uiContainerNameLen);
    if (rv != SAR_OK) return rv;
    if (!input_ok(pucInData, ulInDataLen) || !pulStampRespLen) return SAR_IndataErr;
    bytes response;
    // The imprint is SHA-256 over the caller's bytes; the raw response bytes are returned, not
    // Base64.
    rv = stamp_of(EVP_sha256(), kHashSha256, pucInData, ulInDataLen, nullptr, response);
    return rv == SAR_OK ? put_out(response, pucStampResp, pulStampRespLen) : rv;
  });
}

SAF_UINT SAF_Ext_TspGetFileStamp(SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,
                                 const uint8_t* pucInFile, SAF_ULONG ulInFileLen, uint8_t* pucStampResp,
                                 SAF_ULONG* pulStampRespLen) {
  std::string summary = "cont=" + name_for_log(pucContainerName, uiContainerNameLen);
  return app_call("SAF_Ext_TspGetFileStamp", hAppHandle, summary, [&](app&, vkey::key* k) -> SAF_UINT {
    SAF_UINT rv = check_container(k, pucContainerName, uiContainerNameLen);
    if (rv != SAR_OK) return rv;
    if (!pulStampRespLen) return SAR_IndataErr;
    // pucInFile is not run through input_ok. A null pointer or zero length gives an empty path and
    // so SAR_FileErr, not SAR_IndataErr.
    std::string path = file_path(pucInFile, ulInFileLen);
    if (path.empty()) return SAR_FileErr;
    bytes response;
    // Data is null and the path is given, so stamp_of hashes the file's bytes.
    rv = stamp_of(EVP_sha256(), kHashSha256, nullptr, 0, &path, response);
    return rv == SAR_OK ? put_out(response, pucStampResp, pulStampRespLen) : rv;
  });
}

SAF_UINT SAF_Ext_TspVerifyStamp(const uint8_t* pucInData, SAF_ULONG ulInDataLen, const uint8_t* pucStamp,
                                SAF_ULONG ulStampLen, const uint8_t* pucTsaCert, SAF_ULONG ulTsaCertLen,
                                uint8_t* pucTimeInfo, SAF_ULONG* pulTimeInfoLen) {
  return guarded([&]() -> SAF_UINT {
    // The INT32_MAX bound keeps the length within the int that data_bio passes to BIO_new_mem_buf.
    if (!input_ok(pucInData, ulInDataLen) || ulInDataLen > INT32_MAX) return SAR_IndataErr;
    return verify_out(data_bio(pucInData, ulInDataLen), pucStamp, ulStampLen, pucTsaCert, ulTsaCertLen, pucTimeInfo,
                      pulTimeInfoLen);
  });
}

SAF_UINT SAF_Ext_TspVerifyFileStamp(const uint8_t* pucInFile, SAF_ULONG ulInFileLen, const uint8_t* pucStamp,
                                    SAF_ULONG ulStampLen, const uint8_t* pucTsaCert, SAF_ULONG ulTsaCertLen,
                                    uint8_t* pucTimeInfo, SAF_ULONG* pulTimeInfoLen) {
  return guarded([&]() -> SAF_UINT {
    std::string path = file_path(pucInFile, ulInFileLen);
    // When the path is empty or the file cannot be opened, the BIO is null and is still handed to
    // verify_out, so verify_stamp decides the result.
    bio_ptr file(path.empty() ? nullptr : BIO_new_file(path.c_str(), "rb"), BIO_free);
    return verify_out(std::move(file), pucStamp, ulStampLen, pucTsaCert, ulTsaCertLen, pucTimeInfo, pulTimeInfoLen);
  });
}

SAF_UINT SAF_Ext_GM_Tsp_SealTimeStamp(SAF_HANDLE hAppHandle, SAF_UINT uiAlgType, const uint8_t* pucInData,
                                      SAF_ULONG ulInDataLen, uint8_t* pucStampResp, SAF_ULONG* pulStampRespLen) {
  std::string summary = "alg=" + std::to_string(uiAlgType) + " len=" + std::to_string(ulInDataLen);
  return app_call("SAF_Ext_GM_Tsp_SealTimeStamp", hAppHandle, summary, [&](app&, vkey::key*) -> SAF_UINT {
    // The algorithm type is checked before the data.
    if (uiAlgType != kGmSm3) return SAR_NotSupportYetErr;
    if (!input_ok(pucInData, ulInDataLen) || !pulStampRespLen) return SAR_IndataErr;
    bytes response;
    SAF_UINT rv = stamp_of(EVP_sm3(), kHashSm3, pucInData, ulInDataLen, nullptr, response);
    // Unlike SAF_Ext_TspGetStamp, the stamp response is Base64-encoded before it is written out.
    return rv == SAR_OK ? put_out(b64_encode(response.data(), response.size()), pucStampResp, pulStampRespLen) : rv;
  });
}

SAF_UINT SAF_Ext_GM_Tsp_VerifyTimeStamp(SAF_HANDLE hAppHandle, const uint8_t* pucInData, SAF_ULONG ulInDataLen,
                                        const uint8_t* pucStamp, SAF_ULONG ulStampLen, const uint8_t* pucTsaCert,
                                        SAF_ULONG ulTsaCertLen, uint8_t* pucTimeInfo, SAF_ULONG* pulTimeInfoLen) {
  return app_call("SAF_Ext_GM_Tsp_VerifyTimeStamp", hAppHandle, "len=" + std::to_string(ulInDataLen),
                  [&](app&, vkey::key*) -> SAF_UINT {
                    bytes stamp, cert;
                    // Both the stamp and the certificate arrive as Base64 text and are decoded
                    // here. Any decode failure, as well as data over INT32_MAX (too long for
                    // data_bio), gives SAR_IndataErr.
                    if (!input_ok(pucInData, ulInDataLen) || ulInDataLen > INT32_MAX || !input_ok(pucStamp, ulStampLen) ||
                        !input_ok(pucTsaCert, ulTsaCertLen) || !b64_decode(pucStamp, ulStampLen, stamp) ||
                        !b64_decode(pucTsaCert, ulTsaCertLen, cert))
                      return SAR_IndataErr;
                    return verify_out(data_bio(pucInData, ulInDataLen), stamp.data(), stamp.size(), cert.data(),
                                      cert.size(), pucTimeInfo, pulTimeInfoLen);
                  });
}

}  // extern "C"
