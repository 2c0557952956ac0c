// CSofClient, the object behind SofClient: ISofClient's 58 methods over the SOF library, IDispatch
// from the member table, and IObjectSafety. The object keeps nothing of its own but its safety
// options; every method returns S_OK (a result pointer that is null is left alone).
#pragma once
#include "tavi_sof_client_com/sof_client_com.h"
#include "tavi_sof_client_com/sof_client_members.h"
#include "winport/com_server.h"

namespace tavi {
namespace sof_com {

// The module's type library: ISofClient with its members, and the class SofClient.
const winport::com::type_library& sof_type_library();

// Puts the SOF library behind the ISofClient dual interface: the dispatch_impl base gets the
// member table, the type library and IID_ISofClient, so a script host calling by name and a caller
// using the vtable reach the same overrides. IObjectSafety is a second base for hosts that ask
// about scripting. Results come back in the out parameters and failure codes through
// SOF_GetLastError; the tests call SOF_Initialize first and see calls fail with 0B000011 after
// SOF_Finalize.
class CSofClient : public winport::com::dispatch_impl<ISofClient>, public IObjectSafety {
 public:
  static constexpr bool aggregatable = true;
  CSofClient() : dispatch_impl(members(), &sof_type_library(), &IID_ISofClient) {}

  // With two bases the object has two vtables, so an IObjectSafety pointer is a different address
  // from an ISofClient one, and each IID has to map to the matching base.
  void* find_interface(REFIID iid);

  // IObjectSafety: one supported option, INTERFACESAFE_FOR_UNTRUSTED_CALLER.
  HRESULT STDMETHODCALLTYPE GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) override;
  HRESULT STDMETHODCALLTYPE SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) override;

  // In the tests the x.y.z version comes back even right after a failing call, and the last result
  // stays as that call left it.
  HRESULT STDMETHODCALLTYPE SOF_GetVersion(BSTR* psVersion) override;
  HRESULT STDMETHODCALLTYPE SOF_SetSignMethod(LONG lSignMethod, LONG* plRetVal) override;
  // After SOF_SetSignMethod(1) this reports 65540 in the tests, so the value read back is not
  // simply the argument; an encrypt method of 8194, by contrast, reads back as 8194.
  HRESULT STDMETHODCALLTYPE SOF_GetSignMethod(LONG* plSignMethod) override;
  HRESULT STDMETHODCALLTYPE SOF_SetEncryptMethod(LONG lEncryptMethod, LONG* plRetVal) override;
  HRESULT STDMETHODCALLTYPE SOF_GetEncryptMethod(LONG* plEncryptMethod) override;
  HRESULT STDMETHODCALLTYPE SOF_GetUserList(BSTR* psUserList) override;
  // An empty container name gives a null BSTR with last result 0B000201; an unknown container
  // gives 0B000002 for the exchange certificate.
  HRESULT STDMETHODCALLTYPE SOF_ExportUserCert(BSTR sContainerName, BSTR* psCertB64) override;
  // True comes back as VARIANT_TRUE (-1). A wrong PIN gives false with 0B000401 and lowers the
  // count SOF_GetPinRetryCount reports; an empty PIN fails with 0B000201.
  HRESULT STDMETHODCALLTYPE SOF_Login(BSTR sContainerName, BSTR sPassWord, VARIANT_BOOL* plRetVal) override;
  // Gives -1 when the call fails, leaving the code to SOF_GetLastError: 0B000310 for a container
  // the key lacks, 0B000011 after SOF_Finalize.
  HRESULT STDMETHODCALLTYPE SOF_GetPinRetryCount(BSTR sContainerName, LONG* plRetVal) override;
  HRESULT STDMETHODCALLTYPE SOF_ChangePassWd(BSTR sContainerName, BSTR sOldPassWord, BSTR sNewPassWord,
                                             VARIANT_BOOL* plRetVal) override;
  HRESULT STDMETHODCALLTYPE SOF_ExportExChangeUserCert(BSTR sContainerName, BSTR* psCertB64) override;
  HRESULT STDMETHODCALLTYPE SOF_GetCertInfo(BSTR sCertB64, LONG InfoType, BSTR* psCertInfo) override;
  HRESULT STDMETHODCALLTYPE SOF_GetCertInfoByOid(BSTR sCertB64, BSTR sOID, BSTR* psOIDValue) override;
  HRESULT STDMETHODCALLTYPE SOF_GetDeviceInfo(BSTR sContainerName, LONG InfoType, BSTR* psDeviceInfo) override;
  // 0 for the test certificate; -6 for empty or null text, with 0B000201. Text that is not Base64
  // reaches the library as no bytes, and its code 184549889 (0x0B000201) lands in plRetVal.
  HRESULT STDMETHODCALLTYPE SOF_ValidateCert(BSTR sCertB64, LONG* plRetVal) override;
  HRESULT STDMETHODCALLTYPE SOF_SignData(BSTR sContainerName, BSTR sInData, BSTR* psSignedDataB64) override;
  HRESULT STDMETHODCALLTYPE SOF_VerifySignedData(BSTR sSignCertB64, BSTR sOrignalData, BSTR sSignedData,
                                                 VARIANT_BOOL* plRetVal) override;
  HRESULT STDMETHODCALLTYPE SOF_EncryptData(BSTR sEncryptCertB64, BSTR sPlainData, BSTR* psEncryptedData) override;
  HRESULT STDMETHODCALLTYPE SOF_DecryptData(BSTR sContainerName, BSTR sEncryptedDataB64, BSTR* psOrignalData) override;
  // With lFlag 0 the message holds its content: it verifies with null plain data, and
  // SOF_GetInfoFromSignedMessage gives the data for type 1 and the signer's certificate for type
  // 2.
  HRESULT STDMETHODCALLTYPE SOF_SignMessage(LONG lFlag, BSTR sContainerName, BSTR sOrignalData,
                                            BSTR* psSignedDataB64) override;
  // Wrong ASCII text gives false with 0B000308; wrong non-ASCII text, refused in both its 936 and
  // UTF-8 forms, gives 0B000302.
  HRESULT STDMETHODCALLTYPE SOF_VerifySignedMessage(BSTR sSignedDataB64, BSTR sPlainData,
                                                    VARIANT_BOOL* plRetVal) override;
  HRESULT STDMETHODCALLTYPE SOF_GetInfoFromSignedMessage(BSTR sSignedDataB64, LONG lType, BSTR* psInfo) override;
  // lRandomLen counts bytes before encoding: 16 give 24 characters ending in "==", 6,000 give
  // 8,000; a negative length gives null and 0B000201.
  HRESULT STDMETHODCALLTYPE SOF_GenRandom(LONG lRandomLen, BSTR* psRandomDataB64) override;
  HRESULT STDMETHODCALLTYPE SOF_GetLastError(LONG* plRetVal) override;
  HRESULT STDMETHODCALLTYPE SOF_Initialize(LONG* plRetVal) override;
  HRESULT STDMETHODCALLTYPE SOF_Finalize(LONG* plRetVal) override;
  HRESULT STDMETHODCALLTYPE SOF_Ext_isLogin(BSTR sContainerName, LONG lLoginType, VARIANT_BOOL* pbRetVal) override;
  HRESULT STDMETHODCALLTYPE SOF_Ext_ReadLabel(BSTR sContainerName, BSTR sName, LONG lType, BSTR* psOutData) override;
  HRESULT STDMETHODCALLTYPE SOF_Ext_ReadUsrDataFile(BSTR sContainerName, LONG lFileType, LONG lFileIndex,
                                                    LONG lOffset, LONG lReadLen, BSTR* psReadData) override;
  // Data that is not Base64 puts 184549889 in plRetVal; an empty PIN leaves plRetVal as passed,
  // with 0B000201. What is written reads back through SOF_Ext_ReadUsrDataFile at the same type,
  // index and offset.
  HRESULT STDMETHODCALLTYPE SOF_Ext_WriteUsrDataFile(BSTR sContainerName, BSTR sPin, LONG lFileType, LONG lFileIndex,
                                                     LONG lOffset, BSTR sWriteData, LONG* plRetVal) override;
  HRESULT STDMETHODCALLTYPE SOF_Ext_HashFile(LONG uiAlgorithmType, BSTR sPublicKey, BSTR sID, BSTR sInFile,
                                             BSTR* psOutData) override;
  HRESULT STDMETHODCALLTYPE SOF_Ext_TspGetTime(BSTR* psTime) override;
  HRESULT STDMETHODCALLTYPE SOF_Ext_TspGetStamp(BSTR sContainerName, BSTR sInData, BSTR* psStampResp) override;
  HRESULT STDMETHODCALLTYPE SOF_Ext_TspVerifyStamp(BSTR sInData, BSTR sStamp, BSTR sTsaCert,
                                                   BSTR* psTimeInfo) override;
  HRESULT STDMETHODCALLTYPE SOF_Ext_TspGetFileStamp(BSTR sContainerName, BSTR sInFile, BSTR* psStampResp) override;
  HRESULT STDMETHODCALLTYPE SOF_Ext_TspVerifyFileStamp(BSTR sInFile, BSTR sStamp, BSTR sTsaCert,
                                                       BSTR* psTimeInfo) override;
  HRESULT STDMETHODCALLTYPE SOF_Ext_Base64Encode(BSTR sInData, BSTR* psOutData) override;
  HRESULT STDMETHODCALLTYPE SOF_Ext_Base64Decode(BSTR sInData, BSTR* psOutData) override;
  HRESULT STDMETHODCALLTYPE SOF_Ext_GetDeviceType(LONG* plRetVal) override;
  HRESULT STDMETHODCALLTYPE SOF_Ext_Logout(BSTR sContainerName, LONG lLoginType, LONG* plRetVal) override;
  HRESULT STDMETHODCALLTYPE SOF_UserLogin(BSTR sContainerName, LONG lUsrType, BSTR sPassWord,
                                          VARIANT_BOOL* plRetVal) override;
  HRESULT STDMETHODCALLTYPE SOF_EncryptFile(BSTR sEncryptCertB64, BSTR sInFilePath, BSTR sOutFilePath,
                                            VARIANT_BOOL* plRetVal) override;
  HRESULT STDMETHODCALLTYPE SOF_DecryptFile(BSTR sContainerName, BSTR sInFilePath, BSTR sOutFilePath,
                                            VARIANT_BOOL* plRetVal) override;
  HRESULT STDMETHODCALLTYPE SOF_SignFile(BSTR sContainerName, BSTR sInFilePath, BSTR* psSignedDataB64) override;
  HRESULT STDMETHODCALLTYPE SOF_VerifySignedFile(BSTR sSignCertB64, BSTR sInFilePath, BSTR sSignedDataB64,
                                                 VARIANT_BOOL* plRetVal) override;
  HRESULT STDMETHODCALLTYPE SOF_Ext_SymmEncryptFile(LONG lOption, BSTR bsOptionB64, BSTR bsKeyB64, BSTR bsInFilePath,
                                                    BSTR bsOutFilePath, VARIANT_BOOL* plRetVal) override;
  HRESULT STDMETHODCALLTYPE SOF_Ext_SymmDecryptFile(LONG lOption, BSTR bsOptionB64, BSTR bsKeyB64, BSTR bsInFilePath,
                                                    BSTR bsOutFilePath, VARIANT_BOOL* plRetVal) override;
  HRESULT STDMETHODCALLTYPE SOF_SignDataXML(BSTR sContainerName, BSTR sOrignalData, BSTR* psSignedDataB64) override;
  HRESULT STDMETHODCALLTYPE SOF_VerifySignedDataXML(BSTR sSignedDataB64, VARIANT_BOOL* plRetVal) override;
  HRESULT STDMETHODCALLTYPE SOF_GetXMLSignatureInfo(BSTR sSignedDataB64, LONG lType, BSTR* psInfo) override;
  HRESULT STDMETHODCALLTYPE SOF_Ext_GM_Tsp_GetTime(BSTR* psTime) override;
  // bInDataIsBase64 says whether sInData is Base64 or plain text; in the tests algType 2 fails
  // with 0B000001 and empty data with 0B000201.
  HRESULT STDMETHODCALLTYPE SOF_Ext_GM_Tsp_SealTimeStamp(LONG algType, BSTR sInData, VARIANT_BOOL bInDataIsBase64,
                                                         BSTR* psStampRespB64) override;
  HRESULT STDMETHODCALLTYPE SOF_Ext_GM_Tsp_VerifyTimeStamp(BSTR sInData, VARIANT_BOOL bInDataIsBase64, BSTR sStampB64,
                                                           BSTR sTsaCertB64, BSTR* psTimeInfo) override;
  // The test key takes no control command, and 184549378 (0x0B000002) lands in plRetVal; an empty
  // control name leaves plRetVal as passed, with 0B000201.
  HRESULT STDMETHODCALLTYPE SOF_Ext_Control(BSTR sContainerName, BSTR sControlName, BSTR sControlCommand,
                                            LONG* plRetVal) override;
  HRESULT STDMETHODCALLTYPE SOF_Ext_EnumDevice(BSTR* psDevInfo) override;
  HRESULT STDMETHODCALLTYPE SOF_Ext_HashData(LONG lHashAlg, BSTR sInDataBase64, BSTR sPublicKeyBase64,
                                             BSTR sUserIDBase64, BSTR* psOutData) override;
  HRESULT STDMETHODCALLTYPE SOF_Ext_SetEnvelopType(LONG lEnvType, LONG* plRetVal) override;
  // In the tests setType 1 takes an integer and 2 text; a VARIANT of another type leaves plRetVal
  // and the last result as they were.
  HRESULT STDMETHODCALLTYPE SOF_Config(LONG setType, VARIANT setVal, LONG* plRetVal) override;

 protected:
  ~CSofClient() = default;

 private:
  // Zero until a host enables options through SetInterfaceSafetyOptions; GetInterfaceSafetyOptions
  // reports it as the enabled set.
  DWORD safety_ = 0;
};

}  // namespace sof_com
}  // namespace tavi
