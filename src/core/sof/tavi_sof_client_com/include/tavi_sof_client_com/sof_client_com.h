// The SOF COM object: class SofClient with its dual interface ISofClient. Every method returns S_OK;
// its outcome travels in the result parameter and in the process-wide last result that
// SOF_GetLastError reads. Byte strings cross the interface as Base64 text.
#pragma once
#include "winport/com.h"

// {BFEAA574-D032-49EE-BAB4-D09D0D511D52}
inline const CLSID CLSID_SofClient = {0xBFEAA574, 0xD032, 0x49EE, {0xBA, 0xB4, 0xD0, 0x9D, 0x0D, 0x51, 0x1D, 0x52}};
// {C78EA776-F888-40BF-A449-11688EEAD537}
inline const IID IID_ISofClient = {0xC78EA776, 0xF888, 0x40BF, {0xA4, 0x49, 0x11, 0x68, 0x8E, 0xEA, 0xD5, 0x37}};
// {B05451AF-81EB-4EB6-A6FC-B43611B4AA11}
inline const GUID LIBID_sof_client_comLib = {0xB05451AF, 0x81EB, 0x4EB6, {0xA6, 0xFC, 0xB4, 0x36, 0x11, 0xB4, 0xAA, 0x11}};

// Under COM's naming scheme this is the version-independent ProgID and the .1 name below is the
// versioned one. Which CLSID either name opens is set by registration, not by this header, so
// creating the object by name reaches CLSID_SofClient only once registration maps the name there.
#define SOF_CLIENT_PROGID L"tavi_sof_com.SofMain"
#define SOF_CLIENT_PROGID_1 L"tavi_sof_com.SofMain.1"

// The 58 methods in slot order; their DISPIDs are 1 to 58 in the same order.
struct ISofClient : IDispatch {
  // IUnknown and IDispatch fill the first seven vtable slots (three plus four), so SOF_GetVersion
  // sits at index 7 and each later method follows in declaration order. Inserting, removing or
  // reordering a declaration shifts every later slot and breaks clients built against the old
  // layout, and members() numbers DISPIDs in this same order. An out BSTR such as psVersion is
  // allocated by the callee and, as COM requires, freed by the caller with SysFreeString.
  virtual HRESULT STDMETHODCALLTYPE SOF_GetVersion(BSTR* psVersion) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_SetSignMethod(LONG lSignMethod, LONG* plRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_GetSignMethod(LONG* plSignMethod) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_SetEncryptMethod(LONG lEncryptMethod, LONG* plRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_GetEncryptMethod(LONG* plEncryptMethod) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_GetUserList(BSTR* psUserList) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_ExportUserCert(BSTR sContainerName, BSTR* psCertB64) = 0;
  // The success flag is a VARIANT_BOOL, and COM's true is VARIANT_TRUE, which is -1. A C++ caller
  // should test it against VARIANT_FALSE rather than compare it to 1. The reason for a false
  // result comes from SOF_GetLastError.
  virtual HRESULT STDMETHODCALLTYPE SOF_Login(BSTR sContainerName, BSTR sPassWord, VARIANT_BOOL* plRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_GetPinRetryCount(BSTR sContainerName, LONG* plRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_ChangePassWd(BSTR sContainerName, BSTR sOldPassWord, BSTR sNewPassWord,
                                                     VARIANT_BOOL* plRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_ExportExChangeUserCert(BSTR sContainerName, BSTR* psCertB64) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_GetCertInfo(BSTR sCertB64, LONG InfoType, BSTR* psCertInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_GetCertInfoByOid(BSTR sCertB64, BSTR sOID, BSTR* psOIDValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_GetDeviceInfo(BSTR sContainerName, LONG InfoType, BSTR* psDeviceInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_ValidateCert(BSTR sCertB64, LONG* plRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_SignData(BSTR sContainerName, BSTR sInData, BSTR* psSignedDataB64) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_VerifySignedData(BSTR sSignCertB64, BSTR sOrignalData, BSTR sSignedData,
                                                         VARIANT_BOOL* plRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_EncryptData(BSTR sEncryptCertB64, BSTR sPlainData,
                                                    BSTR* psEncryptedData) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_DecryptData(BSTR sContainerName, BSTR sEncryptedDataB64,
                                                    BSTR* psOrignalData) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_SignMessage(LONG lFlag, BSTR sContainerName, BSTR sOrignalData,
                                                    BSTR* psSignedDataB64) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_VerifySignedMessage(BSTR sSignedDataB64, BSTR sPlainData,
                                                            VARIANT_BOOL* plRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_GetInfoFromSignedMessage(BSTR sSignedDataB64, LONG lType, BSTR* psInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_GenRandom(LONG lRandomLen, BSTR* psRandomDataB64) = 0;
  // Reads the one value that every object in the process shares through a relaxed atomic. Read it
  // right after the call it explains: any later call from this or another object, on any thread,
  // may overwrite it. LONG is signed 32-bit, and the 0x0B000000-range codes the tests expect stay
  // below 0x80000000, so they arrive as positive numbers.
  virtual HRESULT STDMETHODCALLTYPE SOF_GetLastError(LONG* plRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Initialize(LONG* plRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Finalize(LONG* plRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_isLogin(BSTR sContainerName, LONG lLoginType, VARIANT_BOOL* pbRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_ReadLabel(BSTR sContainerName, BSTR sName, LONG lType,
                                                      BSTR* psOutData) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_ReadUsrDataFile(BSTR sContainerName, LONG lFileType, LONG lFileIndex,
                                                            LONG lOffset, LONG lReadLen, BSTR* psReadData) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_WriteUsrDataFile(BSTR sContainerName, BSTR sPin, LONG lFileType,
                                                             LONG lFileIndex, LONG lOffset, BSTR sWriteData,
                                                             LONG* plRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_HashFile(LONG uiAlgorithmType, BSTR sPublicKey, BSTR sID, BSTR sInFile,
                                                     BSTR* psOutData) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_TspGetTime(BSTR* psTime) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_TspGetStamp(BSTR sContainerName, BSTR sInData, BSTR* psStampResp) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_TspVerifyStamp(BSTR sInData, BSTR sStamp, BSTR sTsaCert,
                                                           BSTR* psTimeInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_TspGetFileStamp(BSTR sContainerName, BSTR sInFile,
                                                            BSTR* psStampResp) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_TspVerifyFileStamp(BSTR sInFile, BSTR sStamp, BSTR sTsaCert,
                                                               BSTR* psTimeInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_Base64Encode(BSTR sInData, BSTR* psOutData) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_Base64Decode(BSTR sInData, BSTR* psOutData) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_GetDeviceType(LONG* plRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_Logout(BSTR sContainerName, LONG lLoginType, LONG* plRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_UserLogin(BSTR sContainerName, LONG lUsrType, BSTR sPassWord,
                                                  VARIANT_BOOL* plRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_EncryptFile(BSTR sEncryptCertB64, BSTR sInFilePath, BSTR sOutFilePath,
                                                    VARIANT_BOOL* plRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_DecryptFile(BSTR sContainerName, BSTR sInFilePath, BSTR sOutFilePath,
                                                    VARIANT_BOOL* plRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_SignFile(BSTR sContainerName, BSTR sInFilePath, BSTR* psSignedDataB64) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_VerifySignedFile(BSTR sSignCertB64, BSTR sInFilePath, BSTR sSignedDataB64,
                                                         VARIANT_BOOL* plRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_SymmEncryptFile(LONG lOption, BSTR bsOptionB64, BSTR bsKeyB64,
                                                            BSTR bsInFilePath, BSTR bsOutFilePath,
                                                            VARIANT_BOOL* plRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_SymmDecryptFile(LONG lOption, BSTR bsOptionB64, BSTR bsKeyB64,
                                                            BSTR bsInFilePath, BSTR bsOutFilePath,
                                                            VARIANT_BOOL* plRetVal) = 0;
  // In the tests, the C-level SOF_SignDataXML rejects a container name without a known marker with
  // 0x0B000001. It answers a length query before it fills a buffer. The document it returns
  // carries the signed data and the signer certificate together with the signature.
  virtual HRESULT STDMETHODCALLTYPE SOF_SignDataXML(BSTR sContainerName, BSTR sOrignalData,
                                                    BSTR* psSignedDataB64) = 0;
  // Takes only the signed document; no certificate or original data is passed, because both ride
  // inside it. In the C-level tests, changing one character of the SignatureValue text makes
  // verification fail.
  virtual HRESULT STDMETHODCALLTYPE SOF_VerifySignedDataXML(BSTR sSignedDataB64, VARIANT_BOOL* plRetVal) = 0;
  // lType selects one part. At the C level, types 1 to 4 give the data as signed, its digest, the
  // signature value and the signer certificate, and 5 and 6 give non-empty text. Types 0 and 7
  // fail with 0x0B000002, while a document that is not signed fails before the type is looked at.
  virtual HRESULT STDMETHODCALLTYPE SOF_GetXMLSignatureInfo(BSTR sSignedDataB64, LONG lType, BSTR* psInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_GM_Tsp_GetTime(BSTR* psTime) = 0;
  // bInDataIsBase64 tells whether sInData is Base64 text or plain text, and the verify method
  // below takes the same flag. Every failure of the three GM time-stamp methods writes the single
  // code kGmTspError, so the last result does not tell which step failed.
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_GM_Tsp_SealTimeStamp(LONG algType, BSTR sInData,
                                                                 VARIANT_BOOL bInDataIsBase64,
                                                                 BSTR* psStampRespB64) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_GM_Tsp_VerifyTimeStamp(BSTR sInData, VARIANT_BOOL bInDataIsBase64,
                                                                   BSTR sStampB64, BSTR sTsaCertB64,
                                                                   BSTR* psTimeInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_Control(BSTR sContainerName, BSTR sControlName, BSTR sControlCommand,
                                                    LONG* plRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_EnumDevice(BSTR* psDevInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_HashData(LONG lHashAlg, BSTR sInDataBase64, BSTR sPublicKeyBase64,
                                                     BSTR sUserIDBase64, BSTR* psOutData) = 0;
  virtual HRESULT STDMETHODCALLTYPE SOF_Ext_SetEnvelopType(LONG lEnvType, LONG* plRetVal) = 0;
  // setVal is the only VARIANT parameter in the interface, so its value type travels with it and
  // the callee decides which kinds it accepts for each setType. As slot and DISPID 58, it is the
  // point after which new methods must go so that earlier slots and DISPIDs stay fixed.
  virtual HRESULT STDMETHODCALLTYPE SOF_Config(LONG setType, VARIANT setVal, LONG* plRetVal) = 0;
};
