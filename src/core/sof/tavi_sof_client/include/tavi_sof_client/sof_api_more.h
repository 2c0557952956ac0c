// The SOF exports for signed messages, envelopes, the key device and the single-request services
// (random bytes, hashes, Base64, time stamps), in the X(name, (parameters), (argument names)) form
// of sof_api.h, which includes this file and declares them.
#ifndef TAVI_SOF_API_MORE_H
#define TAVI_SOF_API_MORE_H

// Signed messages. Flags of SOF_SignMessage: 0 the message carries the data, 1 it leaves the data
// out, 2 the input is a 20- or 32-byte digest (RSA only). Parts of SOF_GetInfoFromSignedMessage: 1
// the content, 2 the signer's certificate, 3 the signature value.
#define SOF_EXPORTS_MESSAGES(X)                                                                             \
  X(SOF_SignMessage,                                                                                        \
    (SOF_UINT uiFlag, const char* szContainerName, const uint8_t* pInData, SOF_UINT uInDataLen,             \
     uint8_t* pOutData, SOF_UINT* pOutDataLen),                                                             \
    (uiFlag, szContainerName, pInData, uInDataLen, pOutData, pOutDataLen))                                  \
  X(SOF_VerifySignedMessage,                                                                                \
    (const uint8_t* pMessageData, SOF_UINT uMessageDataLen, const uint8_t* pPlainData, SOF_UINT uPlainDataLen), \
    (pMessageData, uMessageDataLen, pPlainData, uPlainDataLen))                                             \
  X(SOF_GetInfoFromSignedMessage,                                                                           \
    (const uint8_t* pSignedMessage, SOF_UINT uSignedMessageLen, SOF_UINT uType, uint8_t* pInfo,             \
     SOF_UINT* pInfoLen),                                                                                   \
    (pSignedMessage, uSignedMessageLen, uType, pInfo, pInfoLen))                                            \
  X(SOF_Ext_VerifySignedMessage,                                                                            \
    (const uint8_t* pMessageData, SOF_UINT uMessageDataLen, const uint8_t* pDigest, SOF_UINT uDigestLen),   \
    (pMessageData, uMessageDataLen, pDigest, uDigestLen))                                                   \
  X(SOF_Ext_ReplaceSM2Pkcs7SignedOID,                                                                       \
    (SOF_UINT uiValue, const uint8_t* input, SOF_UINT inputLen, uint8_t* output, SOF_UINT* outputLen),      \
    (uiValue, input, inputLen, output, outputLen))

// Envelopes for a certificate's holder, opened with the key's exchange key; whole files.
#define SOF_EXPORTS_ENVELOPES(X)                                                                            \
  X(SOF_EncryptData,                                                                                        \
    (const uint8_t* pEncryptCert, SOF_UINT uEncryptCertLen, const uint8_t* pPlainData, SOF_UINT uPlainDataLen, \
     uint8_t* pEncryptedData, SOF_UINT* pEncryptedDataLen),                                                 \
    (pEncryptCert, uEncryptCertLen, pPlainData, uPlainDataLen, pEncryptedData, pEncryptedDataLen))          \
  X(SOF_DecryptData,                                                                                        \
    (const char* szContainerName, const uint8_t* pEncryptedData, SOF_UINT uEncryptedDataLen,                \
     uint8_t* pPlainData, SOF_UINT* pPlainDataLen),                                                         \
    (szContainerName, pEncryptedData, uEncryptedDataLen, pPlainData, pPlainDataLen))                        \
  X(SOF_EncryptFile,                                                                                        \
    (const uint8_t* pEncryptCert, SOF_UINT uEncryptCertLen, const char* pszInFilePath,                      \
     const char* pszOutFilePath),                                                                           \
    (pEncryptCert, uEncryptCertLen, pszInFilePath, pszOutFilePath))                                         \
  X(SOF_DecryptFile, (const char* pszContainerName, const char* pszInFilePath, const char* pszOutFilePath), \
    (pszContainerName, pszInFilePath, pszOutFilePath))                                                      \
  X(SOF_Ext_SymmEncryptFile,                                                                                \
    (SOF_UINT ulOption, const uint8_t* pbOption, SOF_UINT ulOptionLen, const uint8_t* pbSymmKey,            \
     SOF_UINT ulSymmKeyLen, const char* pszInFilePath, const char* pszOutFilePath),                         \
    (ulOption, pbOption, ulOptionLen, pbSymmKey, ulSymmKeyLen, pszInFilePath, pszOutFilePath))              \
  X(SOF_Ext_SymmDecryptFile,                                                                                \
    (SOF_UINT ulOption, const uint8_t* pbOption, SOF_UINT ulOptionLen, const uint8_t* pbSymmKey,            \
     SOF_UINT ulSymmKeyLen, const char* pszInFilePath, const char* pszOutFilePath),                         \
    (ulOption, pbOption, ulOptionLen, pbSymmKey, ulSymmKeyLen, pszInFilePath, pszOutFilePath))

// The key device, its PIN and login, labels and user data files. SOF_GetDeviceInfo wants a buffer
// of 8,192 bytes and answers a text by information type (0x201, 0x204-0x206, 0x208-0x20D).
#define SOF_EXPORTS_DEVICE(X)                                                                               \
  X(SOF_GetDeviceInfo,                                                                                      \
    (const char* szContainerName, SOF_UINT uInfoType, char* pDeviceInfo, SOF_UINT* pDeviceInfoLen),         \
    (szContainerName, uInfoType, pDeviceInfo, pDeviceInfoLen))                                              \
  X(SOF_Ext_GetDeviceType, (SOF_UINT * puiDeviceType), (puiDeviceType))                                     \
  X(SOF_GetPinRetryCount, (const char* szContainerName, SOF_UINT* puRemainCount),                           \
    (szContainerName, puRemainCount))                                                                       \
  X(SOF_ChangePassWd, (const char* szContainerName, const char* szOldPassWord, const char* szNewPassWord),   \
    (szContainerName, szOldPassWord, szNewPassWord))                                                        \
  X(SOF_Ext_isLogin, (const char* szContainerName, SOF_UINT uiLoginType), (szContainerName, uiLoginType))  \
  X(SOF_Ext_Logout, (const char* szContainerName, SOF_UINT uiLoginType), (szContainerName, uiLoginType))   \
  X(SOF_Ext_ReadLabel,                                                                                      \
    (const char* szContainerName, const uint8_t* pucName, SOF_UINT ulNameLen, SOF_UINT ulType,              \
     uint8_t* pucOutData, SOF_UINT* pulOutDataLen),                                                         \
    (szContainerName, pucName, ulNameLen, ulType, pucOutData, pulOutDataLen))                               \
  X(SOF_Ext_ReadUsrDataFile,                                                                                \
    (const char* szContainerName, SOF_UINT ulFileType, SOF_UINT ulFileIndex, SOF_UINT ulOffset,             \
     SOF_UINT ulReadLen, uint8_t* pucReadData),                                                             \
    (szContainerName, ulFileType, ulFileIndex, ulOffset, ulReadLen, pucReadData))                           \
  X(SOF_Ext_WriteUsrDataFile,                                                                               \
    (const char* szContainerName, const uint8_t* pucPin, SOF_UINT ulPinLen, SOF_UINT ulFileType,            \
     SOF_UINT ulFileIndex, SOF_UINT ulOffset, SOF_UINT ulWriteLen, const uint8_t* pucWriteData),            \
    (szContainerName, pucPin, ulPinLen, ulFileType, ulFileIndex, ulOffset, ulWriteLen, pucWriteData))       \
  X(SOF_Ext_EnumDevice, (uint8_t * pucDeviceInfo, SOF_UINT* puiDeviceInfoLen),                              \
    (pucDeviceInfo, puiDeviceInfoLen))                                                                      \
  X(SOF_Ext_Control, (const char* szContainerName, const char* szControlName, const char* szControlCommand), \
    (szContainerName, szControlName, szControlCommand))

// Random bytes, digests (SM3 with the Z value when a public key and an identifier are given),
// Base64 and time stamps.
#define SOF_EXPORTS_SERVICES(X)                                                                             \
  X(SOF_GenRandom, (SOF_UINT uRandomLen, uint8_t * pRandomData), (uRandomLen, pRandomData))                 \
  X(SOF_Ext_HashData,                                                                                       \
    (SOF_UINT uiAlgorithm, const uint8_t* pucInData, SOF_UINT ulInDataLen, const uint8_t* pucPublicKey,     \
     SOF_UINT ulPublicKeyLen, const uint8_t* pucID, SOF_UINT ulIDLen, uint8_t* pucOutData,                  \
     SOF_UINT* pulOutDataLen),                                                                              \
    (uiAlgorithm, pucInData, ulInDataLen, pucPublicKey, ulPublicKeyLen, pucID, ulIDLen, pucOutData,         \
     pulOutDataLen))                                                                                        \
  X(SOF_Ext_HashFile,                                                                                       \
    (SOF_UINT uiAlgorithm, const uint8_t* pucPublicKey, SOF_UINT ulPublicKeyLen, const uint8_t* pucID,      \
     SOF_UINT ulIDLen, const char* pucInFile, SOF_UINT ulInFileLen, uint8_t* pucOutData,                    \
     SOF_UINT* pulOutDataLen),                                                                              \
    (uiAlgorithm, pucPublicKey, ulPublicKeyLen, pucID, ulIDLen, pucInFile, ulInFileLen, pucOutData,         \
     pulOutDataLen))                                                                                        \
  X(SOF_Base64Encode,                                                                                       \
    (const uint8_t* pOrignalData, SOF_UINT uOrignalDataLen, uint8_t* pEncodeData, SOF_UINT* pEncodeDataLen), \
    (pOrignalData, uOrignalDataLen, pEncodeData, pEncodeDataLen))                                           \
  X(SOF_Base64Decode,                                                                                       \
    (const uint8_t* pEncodeData, SOF_UINT uEncodeDataLen, uint8_t* pDecodeData, SOF_UINT* pDecodeDataLen),  \
    (pEncodeData, uEncodeDataLen, pDecodeData, pDecodeDataLen))                                             \
  X(SOF_Ext_Base64Encode,                                                                                   \
    (const uint8_t* pucInData, SOF_UINT ulInDataLen, uint8_t* pucOutData, SOF_UINT* pulOutDataLen),         \
    (pucInData, ulInDataLen, pucOutData, pulOutDataLen))                                                    \
  X(SOF_Ext_Base64Decode,                                                                                   \
    (const uint8_t* pucInData, SOF_UINT ulInDataLen, uint8_t* pucOutData, SOF_UINT* pulOutDataLen),         \
    (pucInData, ulInDataLen, pucOutData, pulOutDataLen))                                                    \
  X(SOF_Ext_TspGetTime, (uint8_t * pucTime, SOF_UINT * pulTimeLen), (pucTime, pulTimeLen))                  \
  X(SOF_Ext_TspGetStamp,                                                                                    \
    (const char* szContainerName, const uint8_t* pucInData, SOF_UINT ulInDataLen, uint8_t* pucStampResp,    \
     SOF_UINT* pulStampRespLen),                                                                            \
    (szContainerName, pucInData, ulInDataLen, pucStampResp, pulStampRespLen))                               \
  X(SOF_Ext_TspVerifyStamp,                                                                                 \
    (const uint8_t* pucInData, SOF_UINT ulInDataLen, const uint8_t* pucStamp, SOF_UINT ulStampLen,          \
     const uint8_t* pucTsaCert, SOF_UINT ulTsaCertLen, uint8_t* pucTimeInfo, SOF_UINT* pulTimeInfoLen),     \
    (pucInData, ulInDataLen, pucStamp, ulStampLen, pucTsaCert, ulTsaCertLen, pucTimeInfo, pulTimeInfoLen))  \
  X(SOF_Ext_TspGetFileStamp,                                                                                \
    (const char* szContainerName, const char* pucInFile, SOF_UINT ulInFileLen, uint8_t* pucStampResp,       \
     SOF_UINT* pulStampRespLen),                                                                            \
    (szContainerName, pucInFile, ulInFileLen, pucStampResp, pulStampRespLen))                               \
  X(SOF_Ext_TspVerifyFileStamp,                                                                             \
    (const char* pucInFile, SOF_UINT ulInFileLen, const uint8_t* pucStamp, SOF_UINT ulStampLen,             \
     const uint8_t* pucTsaCert, SOF_UINT ulTsaCertLen, uint8_t* pucTimeInfo, SOF_UINT* pulTimeInfoLen),     \
    (pucInFile, ulInFileLen, pucStamp, ulStampLen, pucTsaCert, ulTsaCertLen, pucTimeInfo, pulTimeInfoLen))  \
  X(SOF_Ext_GM_Tsp_GetTime, (uint8_t * pucTime, SOF_UINT * pulTimeLen), (pucTime, pulTimeLen))              \
  X(SOF_Ext_GM_Tsp_SealTimeStamp,                                                                           \
    (SOF_UINT uiAlgType, const uint8_t* pucInData, SOF_UINT ulInDataLen, uint8_t* pucStampResp,             \
     SOF_UINT* pulStampRespLen),                                                                            \
    (uiAlgType, pucInData, ulInDataLen, pucStampResp, pulStampRespLen))                                     \
  X(SOF_Ext_GM_Tsp_VerifyTimeStamp,                                                                         \
    (const uint8_t* pucInData, SOF_UINT ulInDataLen, const uint8_t* pucStamp, SOF_UINT ulStampLen,          \
     const uint8_t* pucTsaCert, SOF_UINT ulTsaCertLen, uint8_t* pucTimeInfo, SOF_UINT* pulTimeInfoLen),     \
    (pucInData, ulInDataLen, pucStamp, ulStampLen, pucTsaCert, ulTsaCertLen, pucTimeInfo, pulTimeInfoLen))

#endif
