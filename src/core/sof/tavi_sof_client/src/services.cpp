// Single requests to the SAF side: random bytes, digests of data and files, Base64, and time
// stamps from the service the SAF side is configured for.
#include "frame.h"
#include "velora/xlog.h"

using namespace sof;

namespace {

// Each export checks its pointer arguments with any_null, which ends the call with
// SOR_NullPointerErr before the SAF side is reached, then hands the arguments to the matching SAF
// function; result() turns any nonzero SAF code into a logged failure and zero into SOR_OK. The
// four Base64 exports go through one shared helper and differ only in the function called and the
// names that are logged. Requests that need the application pass g_hAppHandle. The GM time-stamp
// ones call gm_open before the SAF call. Container names and paths go out as bytes through
// text_bytes and text_len.
SOF_UINT result(const char* logged_as, SAF_UINT rv) { return rv ? saf_failure(logged_as, rv) : SOR_OK; }

// The GM time-stamp functions open the application first; without one they ask nothing.
bool gm_open(const char* fn) {
  // Any result other than SOR_OK counts as failure, and the caller then returns SOR_UnknownErr
  // without making its SAF request.
  if (SI_Initialize() == SOR_OK) return true;
  XLOG_ERROR("%s -> SI_Initialize, rv = %d \n", fn, int(SOR_UnknownErr));
  return false;
}

}  // namespace

SOF_UINT SOF_GenRandom(SOF_UINT uRandomLen, uint8_t* pRandomData) {
  // Only the output pointer is checked; a uRandomLen of zero is passed on as given, so the SAF
  // side decides what it means.
  if (any_null({{"pRandomData", pRandomData}})) return SOR_NullPointerErr;
  return result("SAF_GenRandom", SAF_GenRandom(uRandomLen, pRandomData));
}

// SM3 with the Z value when the algorithm is 1 and a public key and identifier are given; the
// length is written back only on success.
SOF_UINT SOF_Ext_HashData(SOF_UINT uiAlgorithm, const uint8_t* pucInData, SOF_UINT ulInDataLen,
                          const uint8_t* pucPublicKey, SOF_UINT ulPublicKeyLen, const uint8_t* pucID, SOF_UINT ulIDLen,
                          uint8_t* pucOutData, SOF_UINT* pulOutDataLen) {
  if (any_null({{"pucInData", pucInData}, {"pulOutDataLen", pulOutDataLen}})) return SOR_NullPointerErr;
  // SAF_Hash works on this local copy of the caller's capacity, so a failed hash never changes
  // *pulOutDataLen.
  SAF_UINT n = *pulOutDataLen;
  SAF_UINT rv =
      SAF_Hash(uiAlgorithm, pucInData, ulInDataLen, pucPublicKey, ulPublicKeyLen, pucID, ulIDLen, pucOutData, &n);
  if (rv) return saf_failure("SAF_Hash", rv);
  *pulOutDataLen = n;
  return SOR_OK;
}

// The SAF side reads the file; the path is passed as given and its length argument is not used.
SOF_UINT SOF_Ext_HashFile(SOF_UINT uiAlgorithm, const uint8_t* pucPublicKey, SOF_UINT ulPublicKeyLen,
                          const uint8_t* pucID, SOF_UINT ulIDLen, const char* pucInFile, SOF_UINT,
                          uint8_t* pucOutData, SOF_UINT* pulOutDataLen) {
  // The path's length comes from text_len, so pucInFile must be a NUL-terminated string.
  if (any_null({{"pucInFile", pucInFile}, {"pulOutDataLen", pulOutDataLen}})) return SOR_NullPointerErr;
  return result("SAF_Ext_HashFile", SAF_Ext_HashFile(uiAlgorithm, pucPublicKey, ulPublicKeyLen, pucID, ulIDLen,
                                                     text_bytes(pucInFile), text_len(pucInFile), pucOutData,
                                                     pulOutDataLen));
}

namespace {

using Base64Fn = SAF_UINT (*)(const uint8_t*, SAF_UINT, uint8_t*, SAF_UINT*);

// One Base64 call; the four exports differ in their names and the text a failure is logged with.
SOF_UINT base64(Base64Fn fn, const char* logged_as, const char* in_name, const char* len_name, const uint8_t* in,
                SOF_UINT in_len, uint8_t* out, SOF_UINT* out_len) {
  // The caller's parameter names are used in the null check so the log names the export's own
  // argument; the output buffer itself is not checked and may be null.
  if (any_null({{in_name, in}, {len_name, out_len}})) return SOR_NullPointerErr;
  return result(logged_as, fn(in, in_len, out, out_len));
}

}  // namespace

SOF_UINT SOF_Base64Encode(const uint8_t* pOrignalData, SOF_UINT uOrignalDataLen, uint8_t* pEncodeData,
                          SOF_UINT* pEncodeDataLen) {
  return base64(SAF_Base64_Encode, "SOF_Base64Encode", "pOrignalData", "pEncodeDataLen", pOrignalData, uOrignalDataLen,
                pEncodeData, pEncodeDataLen);
}

SOF_UINT SOF_Base64Decode(const uint8_t* pEncodeData, SOF_UINT uEncodeDataLen, uint8_t* pDecodeData,
                          SOF_UINT* pDecodeDataLen) {
  // A failure here is logged under the SAF function's name, while the other three Base64 exports
  // log their own export name.
  return base64(SAF_Base64_Decode, "SAF_Base64_Decode", "pEncodeData", "pDecodeDataLen", pEncodeData, uEncodeDataLen,
                pDecodeData, pDecodeDataLen);
}

SOF_UINT SOF_Ext_Base64Encode(const uint8_t* pucInData, SOF_UINT ulInDataLen, uint8_t* pucOutData,
                              SOF_UINT* pulOutDataLen) {
  return base64(SAF_Base64_Encode, "SOF_Ext_Base64Encode", "pucInData", "pulOutDataLen", pucInData, ulInDataLen,
                pucOutData, pulOutDataLen);
}

SOF_UINT SOF_Ext_Base64Decode(const uint8_t* pucInData, SOF_UINT ulInDataLen, uint8_t* pucOutData,
                              SOF_UINT* pulOutDataLen) {
  return base64(SAF_Base64_Decode, "SOF_Ext_Base64Decode", "pucInData", "pulOutDataLen", pucInData, ulInDataLen,
                pucOutData, pulOutDataLen);
}

SOF_UINT SOF_Ext_TspGetTime(uint8_t* pucTime, SOF_UINT* pulTimeLen) {
  // pucTime is not checked, so a null buffer is passed on. This request takes no application
  // handle and does not go through gm_open.
  if (any_null({{"pulTimeLen", pulTimeLen}})) return SOR_NullPointerErr;
  return result("SAF_Ext_TspGetTime", SAF_Ext_TspGetTime(pucTime, pulTimeLen));
}

SOF_UINT SOF_Ext_TspGetStamp(const char* szContainerName, const uint8_t* pucInData, SOF_UINT ulInDataLen,
                             uint8_t* pucStampResp, SOF_UINT* pulStampRespLen) {
  if (any_null({{"szContainerName", szContainerName}, {"pucInData", pucInData}, {"pulStampRespLen", pulStampRespLen}}))
    return SOR_NullPointerErr;
  // The container name must be NUL-terminated, because its length is measured with text_len;
  // pucStampResp is passed unchecked.
  return result("SAF_Ext_TspGetStamp",
                SAF_Ext_TspGetStamp(g_hAppHandle, text_bytes(szContainerName), text_len(szContainerName), pucInData,
                                    ulInDataLen, pucStampResp, pulStampRespLen));
}

SOF_UINT SOF_Ext_TspVerifyStamp(const uint8_t* pucInData, SOF_UINT ulInDataLen, const uint8_t* pucStamp,
                                SOF_UINT ulStampLen, const uint8_t* pucTsaCert, SOF_UINT ulTsaCertLen,
                                uint8_t* pucTimeInfo, SOF_UINT* pulTimeInfoLen) {
  // pucTimeInfo is the one output not checked, so a null buffer is passed on to the SAF side.
  if (any_null({{"pucInData", pucInData},
                {"pucStamp", pucStamp},
                {"pucTsaCert", pucTsaCert},
                {"pulTimeInfoLen", pulTimeInfoLen}}))
    return SOR_NullPointerErr;
  return result("SAF_Ext_TspVerifyStamp", SAF_Ext_TspVerifyStamp(pucInData, ulInDataLen, pucStamp, ulStampLen,
                                                                 pucTsaCert, ulTsaCertLen, pucTimeInfo,
                                                                 pulTimeInfoLen));
}

SOF_UINT SOF_Ext_TspGetFileStamp(const char* szContainerName, const char* pucInFile, SOF_UINT ulInFileLen,
                                 uint8_t* pucStampResp, SOF_UINT* pulStampRespLen) {
  if (any_null({{"szContainerName", szContainerName}, {"pucInFile", pucInFile}, {"pulStampRespLen", pulStampRespLen}}))
    return SOR_NullPointerErr;
  // Unlike SOF_Ext_HashFile, the path length sent here is the caller's ulInFileLen, not one
  // measured from the string.
  return result("SAF_Ext_TspGetFileStamp",
                SAF_Ext_TspGetFileStamp(g_hAppHandle, text_bytes(szContainerName), text_len(szContainerName),
                                        text_bytes(pucInFile), ulInFileLen, pucStampResp, pulStampRespLen));
}

SOF_UINT SOF_Ext_TspVerifyFileStamp(const char* pucInFile, SOF_UINT ulInFileLen, const uint8_t* pucStamp,
                                    SOF_UINT ulStampLen, const uint8_t* pucTsaCert, SOF_UINT ulTsaCertLen,
                                    uint8_t* pucTimeInfo, SOF_UINT* pulTimeInfoLen) {
  if (any_null({{"pucInFile", pucInFile},
                {"pucStamp", pucStamp},
                {"pucTsaCert", pucTsaCert},
                {"pulTimeInfoLen", pulTimeInfoLen}}))
    return SOR_NullPointerErr;
  return result("SAF_Ext_TspVerifyFileStamp",
                SAF_Ext_TspVerifyFileStamp(text_bytes(pucInFile), ulInFileLen, pucStamp, ulStampLen, pucTsaCert,
                                           ulTsaCertLen, pucTimeInfo, pulTimeInfoLen));
}

SOF_UINT SOF_Ext_GM_Tsp_GetTime(uint8_t* pucTime, SOF_UINT* pulTimeLen) {
  if (any_null({{"pulTimeLen", pulTimeLen}})) return SOR_NullPointerErr;
  // The null check comes first, so a null pulTimeLen returns before SI_Initialize is ever called.
  if (!gm_open("SOF_Ext_GM_Tsp_GetTime")) return SOR_UnknownErr;
  return result("SAF_Ext_GM_Tsp_GetTime", SAF_Ext_GM_Tsp_GetTime(g_hAppHandle, pucTime, pulTimeLen));
}

SOF_UINT SOF_Ext_GM_Tsp_SealTimeStamp(SOF_UINT uiAlgType, const uint8_t* pucInData, SOF_UINT ulInDataLen,
                                      uint8_t* pucStampResp, SOF_UINT* pulStampRespLen) {
  if (any_null({{"pucInData", pucInData}, {"pulStampRespLen", pulStampRespLen}})) return SOR_NullPointerErr;
  if (!gm_open("SOF_Ext_GM_Tsp_SealTimeStamp")) return SOR_UnknownErr;
  // uiAlgType is passed unchanged; the SAF side alone decides which values it accepts.
  return result("SAF_Ext_GM_Tsp_SealTimeStamp", SAF_Ext_GM_Tsp_SealTimeStamp(g_hAppHandle, uiAlgType, pucInData,
                                                                             ulInDataLen, pucStampResp,
                                                                             pulStampRespLen));
}

SOF_UINT SOF_Ext_GM_Tsp_VerifyTimeStamp(const uint8_t* pucInData, SOF_UINT ulInDataLen, const uint8_t* pucStamp,
                                        SOF_UINT ulStampLen, const uint8_t* pucTsaCert, SOF_UINT ulTsaCertLen,
                                        uint8_t* pucTimeInfo, SOF_UINT* pulTimeInfoLen) {
  if (any_null({{"pucInData", pucInData},
                {"pucStamp", pucStamp},
                {"pucTsaCert", pucTsaCert},
                {"pulTimeInfoLen", pulTimeInfoLen}}))
    return SOR_NullPointerErr;
  // Same order as the other GM exports: pointers are checked, then the application is opened, then
  // the stamp is verified.
  if (!gm_open("SOF_Ext_GM_Tsp_VerifyTimeStamp")) return SOR_UnknownErr;
  return result("SAF_Ext_GM_Tsp_VerifyTimeStamp",
                SAF_Ext_GM_Tsp_VerifyTimeStamp(g_hAppHandle, pucInData, ulInDataLen, pucStamp, ulStampLen, pucTsaCert,
                                               ulTsaCertLen, pucTimeInfo, pulTimeInfoLen));
}
