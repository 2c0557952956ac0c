// The late-bound members of ISofClient: names to DISPIDs 1 to 58 and the vtable call of each. The
// server answers IDispatch from it; a client may use it to call the same methods through the vtable.
#pragma once
#include <cstddef>

#include "tavi_sof_client_com/sof_client_com.h"
#include "winport/com_server.h"

namespace tavi {
namespace sof_com {

// Must equal both the number of ISofClient methods and the number of initializers below. The array
// type fixes the size, so a 59th initializer fails to compile. Raising the count without adding an
// entry does compile, but it leaves the extra element initialized from an empty initializer rather
// than from a method.
constexpr size_t kMemberCount = 58;

using member_table = const winport::com::dispatch_member[kMemberCount];

// The table is a function-local static inside an inline function. It is built once, on the first
// call, and C++11 makes that initialization thread-safe. Inline linkage makes every translation
// unit that includes this header share this one table instead of holding its own copy. Returning a
// reference to the array keeps its length in the type, so callers can loop over it or apply
// std::size without a separate count.
inline member_table& members() {
  using winport::com::method;
  // Each entry binds a pointer to an ISofClient member at compile time through method<>. It then
  // gives the name that late-bound callers look up, the DISPID, and the parameter names separated
  // by spaces in declaration order. Entries run in slot order with DISPIDs 1 to 58, so entry i
  // carries DISPID i + 1: SOF_GetVersion is at index 0 with DISPID 1, and SOF_Config is at index
  // 57 with DISPID 58.
  static member_table table = {
      method<&ISofClient::SOF_GetVersion>(L"SOF_GetVersion", 1, L"psVersion"),
      method<&ISofClient::SOF_SetSignMethod>(L"SOF_SetSignMethod", 2, L"lSignMethod plRetVal"),
      method<&ISofClient::SOF_GetSignMethod>(L"SOF_GetSignMethod", 3, L"plSignMethod"),
      method<&ISofClient::SOF_SetEncryptMethod>(L"SOF_SetEncryptMethod", 4, L"lEncryptMethod plRetVal"),
      method<&ISofClient::SOF_GetEncryptMethod>(L"SOF_GetEncryptMethod", 5, L"plEncryptMethod"),
      method<&ISofClient::SOF_GetUserList>(L"SOF_GetUserList", 6, L"psUserList"),
      method<&ISofClient::SOF_ExportUserCert>(L"SOF_ExportUserCert", 7, L"sContainerName psCertB64"),
      method<&ISofClient::SOF_Login>(L"SOF_Login", 8, L"sContainerName sPassWord plRetVal"),
      method<&ISofClient::SOF_GetPinRetryCount>(L"SOF_GetPinRetryCount", 9, L"sContainerName plRetVal"),
      method<&ISofClient::SOF_ChangePassWd>(L"SOF_ChangePassWd", 10, L"sContainerName sOldPassWord sNewPassWord plRetVal"),
      method<&ISofClient::SOF_ExportExChangeUserCert>(L"SOF_ExportExChangeUserCert", 11, L"sContainerName psCertB64"),
      method<&ISofClient::SOF_GetCertInfo>(L"SOF_GetCertInfo", 12, L"sCertB64 InfoType psCertInfo"),
      method<&ISofClient::SOF_GetCertInfoByOid>(L"SOF_GetCertInfoByOid", 13, L"sCertB64 sOID psOIDValue"),
      method<&ISofClient::SOF_GetDeviceInfo>(L"SOF_GetDeviceInfo", 14, L"sContainerName InfoType psDeviceInfo"),
      method<&ISofClient::SOF_ValidateCert>(L"SOF_ValidateCert", 15, L"sCertB64 plRetVal"),
      method<&ISofClient::SOF_SignData>(L"SOF_SignData", 16, L"sContainerName sInData psSignedDataB64"),
      method<&ISofClient::SOF_VerifySignedData>(L"SOF_VerifySignedData", 17, L"sSignCertB64 sOrignalData sSignedData plRetVal"),
      method<&ISofClient::SOF_EncryptData>(L"SOF_EncryptData", 18, L"sEncryptCertB64 sPlainData psEncryptedData"),
      method<&ISofClient::SOF_DecryptData>(L"SOF_DecryptData", 19, L"sContainerName sEncryptedDataB64 psOrignalData"),
      method<&ISofClient::SOF_SignMessage>(L"SOF_SignMessage", 20, L"lFlag sContainerName sOrignalData psSignedDataB64"),
      method<&ISofClient::SOF_VerifySignedMessage>(L"SOF_VerifySignedMessage", 21, L"sSignedDataB64 sPlainData plRetVal"),
      method<&ISofClient::SOF_GetInfoFromSignedMessage>(L"SOF_GetInfoFromSignedMessage", 22, L"sSignedDataB64 lType psInfo"),
      method<&ISofClient::SOF_GenRandom>(L"SOF_GenRandom", 23, L"lRandomLen psRandomDataB64"),
      method<&ISofClient::SOF_GetLastError>(L"SOF_GetLastError", 24, L"plRetVal"),
      method<&ISofClient::SOF_Initialize>(L"SOF_Initialize", 25, L"plRetVal"),
      method<&ISofClient::SOF_Finalize>(L"SOF_Finalize", 26, L"plRetVal"),
      method<&ISofClient::SOF_Ext_isLogin>(L"SOF_Ext_isLogin", 27, L"sContainerName lLoginType pbRetVal"),
      method<&ISofClient::SOF_Ext_ReadLabel>(L"SOF_Ext_ReadLabel", 28, L"sContainerName sName lType psOutData"),
      method<&ISofClient::SOF_Ext_ReadUsrDataFile>(L"SOF_Ext_ReadUsrDataFile", 29, L"sContainerName lFileType lFileIndex lOffset lReadLen psReadData"),
      method<&ISofClient::SOF_Ext_WriteUsrDataFile>(L"SOF_Ext_WriteUsrDataFile", 30, L"sContainerName sPin lFileType lFileIndex lOffset sWriteData plRetVal"),
      method<&ISofClient::SOF_Ext_HashFile>(L"SOF_Ext_HashFile", 31, L"uiAlgorithmType sPublicKey sID sInFile psOutData"),
      method<&ISofClient::SOF_Ext_TspGetTime>(L"SOF_Ext_TspGetTime", 32, L"psTime"),
      method<&ISofClient::SOF_Ext_TspGetStamp>(L"SOF_Ext_TspGetStamp", 33, L"sContainerName sInData psStampResp"),
      method<&ISofClient::SOF_Ext_TspVerifyStamp>(L"SOF_Ext_TspVerifyStamp", 34, L"sInData sStamp sTsaCert psTimeInfo"),
      method<&ISofClient::SOF_Ext_TspGetFileStamp>(L"SOF_Ext_TspGetFileStamp", 35, L"sContainerName sInFile psStampResp"),
      method<&ISofClient::SOF_Ext_TspVerifyFileStamp>(L"SOF_Ext_TspVerifyFileStamp", 36, L"sInFile sStamp sTsaCert psTimeInfo"),
      method<&ISofClient::SOF_Ext_Base64Encode>(L"SOF_Ext_Base64Encode", 37, L"sInData psOutData"),
      method<&ISofClient::SOF_Ext_Base64Decode>(L"SOF_Ext_Base64Decode", 38, L"sInData psOutData"),
      method<&ISofClient::SOF_Ext_GetDeviceType>(L"SOF_Ext_GetDeviceType", 39, L"plRetVal"),
      method<&ISofClient::SOF_Ext_Logout>(L"SOF_Ext_Logout", 40, L"sContainerName lLoginType plRetVal"),
      method<&ISofClient::SOF_UserLogin>(L"SOF_UserLogin", 41, L"sContainerName lUsrType sPassWord plRetVal"),
      method<&ISofClient::SOF_EncryptFile>(L"SOF_EncryptFile", 42, L"sEncryptCertB64 sInFilePath sOutFilePath plRetVal"),
      method<&ISofClient::SOF_DecryptFile>(L"SOF_DecryptFile", 43, L"sContainerName sInFilePath sOutFilePath plRetVal"),
      method<&ISofClient::SOF_SignFile>(L"SOF_SignFile", 44, L"sContainerName sInFilePath psSignedDataB64"),
      method<&ISofClient::SOF_VerifySignedFile>(L"SOF_VerifySignedFile", 45, L"sSignCertB64 sInFilePath sSignedDataB64 plRetVal"),
      method<&ISofClient::SOF_Ext_SymmEncryptFile>(L"SOF_Ext_SymmEncryptFile", 46, L"lOption bsOptionB64 bsKeyB64 bsInFilePath bsOutFilePath plRetVal"),
      method<&ISofClient::SOF_Ext_SymmDecryptFile>(L"SOF_Ext_SymmDecryptFile", 47, L"lOption bsOptionB64 bsKeyB64 bsInFilePath bsOutFilePath plRetVal"),
      method<&ISofClient::SOF_SignDataXML>(L"SOF_SignDataXML", 48, L"sContainerName sOrignalData psSignedDataB64"),
      method<&ISofClient::SOF_VerifySignedDataXML>(L"SOF_VerifySignedDataXML", 49, L"sSignedDataB64 plRetVal"),
      method<&ISofClient::SOF_GetXMLSignatureInfo>(L"SOF_GetXMLSignatureInfo", 50, L"sSignedDataB64 lType psInfo"),
      method<&ISofClient::SOF_Ext_GM_Tsp_GetTime>(L"SOF_Ext_GM_Tsp_GetTime", 51, L"psTime"),
      method<&ISofClient::SOF_Ext_GM_Tsp_SealTimeStamp>(L"SOF_Ext_GM_Tsp_SealTimeStamp", 52, L"algType sInData bInDataIsBase64 psStampRespB64"),
      method<&ISofClient::SOF_Ext_GM_Tsp_VerifyTimeStamp>(L"SOF_Ext_GM_Tsp_VerifyTimeStamp", 53, L"sInData bInDataIsBase64 sStampB64 sTsaCertB64 psTimeInfo"),
      method<&ISofClient::SOF_Ext_Control>(L"SOF_Ext_Control", 54, L"sContainerName sControlName sControlCommand plRetVal"),
      method<&ISofClient::SOF_Ext_EnumDevice>(L"SOF_Ext_EnumDevice", 55, L"psDevInfo"),
      method<&ISofClient::SOF_Ext_HashData>(L"SOF_Ext_HashData", 56, L"lHashAlg sInDataBase64 sPublicKeyBase64 sUserIDBase64 psOutData"),
      method<&ISofClient::SOF_Ext_SetEnvelopType>(L"SOF_Ext_SetEnvelopType", 57, L"lEnvType plRetVal"),
      method<&ISofClient::SOF_Config>(L"SOF_Config", 58, L"setType setVal plRetVal"),
  };
  // Hands back the one const static array, so the server and any client calling through the vtable
  // read the same entries, which nothing can change after the first call.
  return table;
}

}  // namespace sof_com
}  // namespace tavi
