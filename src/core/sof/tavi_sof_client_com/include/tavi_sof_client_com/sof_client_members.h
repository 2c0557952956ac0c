// The late-bound members of ISofClient: names to DISPIDs 1 to 58 and the vtable call of each. The
// server answers IDispatch from it; a client may use it to call the same methods through the vtable.
#pragma once
#include <cstddef>

#include "tavi_sof_client_com/sof_client_com.h"
#include "winport/com_server.h"

namespace tavi {
namespace sof_com {

constexpr size_t kMemberCount = 58;

using member_table = const winport::com::dispatch_member[kMemberCount];

inline member_table& members() {
  using winport::com::method;
  static member_table table = {
      method<&ISofClient::SOF_GetVersion>(L"SOF_GetVersion", 1),
      method<&ISofClient::SOF_SetSignMethod>(L"SOF_SetSignMethod", 2),
      method<&ISofClient::SOF_GetSignMethod>(L"SOF_GetSignMethod", 3),
      method<&ISofClient::SOF_SetEncryptMethod>(L"SOF_SetEncryptMethod", 4),
      method<&ISofClient::SOF_GetEncryptMethod>(L"SOF_GetEncryptMethod", 5),
      method<&ISofClient::SOF_GetUserList>(L"SOF_GetUserList", 6),
      method<&ISofClient::SOF_ExportUserCert>(L"SOF_ExportUserCert", 7),
      method<&ISofClient::SOF_Login>(L"SOF_Login", 8),
      method<&ISofClient::SOF_GetPinRetryCount>(L"SOF_GetPinRetryCount", 9),
      method<&ISofClient::SOF_ChangePassWd>(L"SOF_ChangePassWd", 10),
      method<&ISofClient::SOF_ExportExChangeUserCert>(L"SOF_ExportExChangeUserCert", 11),
      method<&ISofClient::SOF_GetCertInfo>(L"SOF_GetCertInfo", 12),
      method<&ISofClient::SOF_GetCertInfoByOid>(L"SOF_GetCertInfoByOid", 13),
      method<&ISofClient::SOF_GetDeviceInfo>(L"SOF_GetDeviceInfo", 14),
      method<&ISofClient::SOF_ValidateCert>(L"SOF_ValidateCert", 15),
      method<&ISofClient::SOF_SignData>(L"SOF_SignData", 16),
      method<&ISofClient::SOF_VerifySignedData>(L"SOF_VerifySignedData", 17),
      method<&ISofClient::SOF_EncryptData>(L"SOF_EncryptData", 18),
      method<&ISofClient::SOF_DecryptData>(L"SOF_DecryptData", 19),
      method<&ISofClient::SOF_SignMessage>(L"SOF_SignMessage", 20),
      method<&ISofClient::SOF_VerifySignedMessage>(L"SOF_VerifySignedMessage", 21),
      method<&ISofClient::SOF_GetInfoFromSignedMessage>(L"SOF_GetInfoFromSignedMessage", 22),
      method<&ISofClient::SOF_GenRandom>(L"SOF_GenRandom", 23),
      method<&ISofClient::SOF_GetLastError>(L"SOF_GetLastError", 24),
      method<&ISofClient::SOF_Initialize>(L"SOF_Initialize", 25),
      method<&ISofClient::SOF_Finalize>(L"SOF_Finalize", 26),
      method<&ISofClient::SOF_Ext_isLogin>(L"SOF_Ext_isLogin", 27),
      method<&ISofClient::SOF_Ext_ReadLabel>(L"SOF_Ext_ReadLabel", 28),
      method<&ISofClient::SOF_Ext_ReadUsrDataFile>(L"SOF_Ext_ReadUsrDataFile", 29),
      method<&ISofClient::SOF_Ext_WriteUsrDataFile>(L"SOF_Ext_WriteUsrDataFile", 30),
      method<&ISofClient::SOF_Ext_HashFile>(L"SOF_Ext_HashFile", 31),
      method<&ISofClient::SOF_Ext_TspGetTime>(L"SOF_Ext_TspGetTime", 32),
      method<&ISofClient::SOF_Ext_TspGetStamp>(L"SOF_Ext_TspGetStamp", 33),
      method<&ISofClient::SOF_Ext_TspVerifyStamp>(L"SOF_Ext_TspVerifyStamp", 34),
      method<&ISofClient::SOF_Ext_TspGetFileStamp>(L"SOF_Ext_TspGetFileStamp", 35),
      method<&ISofClient::SOF_Ext_TspVerifyFileStamp>(L"SOF_Ext_TspVerifyFileStamp", 36),
      method<&ISofClient::SOF_Ext_Base64Encode>(L"SOF_Ext_Base64Encode", 37),
      method<&ISofClient::SOF_Ext_Base64Decode>(L"SOF_Ext_Base64Decode", 38),
      method<&ISofClient::SOF_Ext_GetDeviceType>(L"SOF_Ext_GetDeviceType", 39),
      method<&ISofClient::SOF_Ext_Logout>(L"SOF_Ext_Logout", 40),
      method<&ISofClient::SOF_UserLogin>(L"SOF_UserLogin", 41),
      method<&ISofClient::SOF_EncryptFile>(L"SOF_EncryptFile", 42),
      method<&ISofClient::SOF_DecryptFile>(L"SOF_DecryptFile", 43),
      method<&ISofClient::SOF_SignFile>(L"SOF_SignFile", 44),
      method<&ISofClient::SOF_VerifySignedFile>(L"SOF_VerifySignedFile", 45),
      method<&ISofClient::SOF_Ext_SymmEncryptFile>(L"SOF_Ext_SymmEncryptFile", 46),
      method<&ISofClient::SOF_Ext_SymmDecryptFile>(L"SOF_Ext_SymmDecryptFile", 47),
      method<&ISofClient::SOF_SignDataXML>(L"SOF_SignDataXML", 48),
      method<&ISofClient::SOF_VerifySignedDataXML>(L"SOF_VerifySignedDataXML", 49),
      method<&ISofClient::SOF_GetXMLSignatureInfo>(L"SOF_GetXMLSignatureInfo", 50),
      method<&ISofClient::SOF_Ext_GM_Tsp_GetTime>(L"SOF_Ext_GM_Tsp_GetTime", 51),
      method<&ISofClient::SOF_Ext_GM_Tsp_SealTimeStamp>(L"SOF_Ext_GM_Tsp_SealTimeStamp", 52),
      method<&ISofClient::SOF_Ext_GM_Tsp_VerifyTimeStamp>(L"SOF_Ext_GM_Tsp_VerifyTimeStamp", 53),
      method<&ISofClient::SOF_Ext_Control>(L"SOF_Ext_Control", 54),
      method<&ISofClient::SOF_Ext_EnumDevice>(L"SOF_Ext_EnumDevice", 55),
      method<&ISofClient::SOF_Ext_HashData>(L"SOF_Ext_HashData", 56),
      method<&ISofClient::SOF_Ext_SetEnvelopType>(L"SOF_Ext_SetEnvelopType", 57),
      method<&ISofClient::SOF_Config>(L"SOF_Config", 58),
  };
  return table;
}

}  // namespace sof_com
}  // namespace tavi
