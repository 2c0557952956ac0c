// The SOF interface of tavi_sof_client: signatures, certificates and the key's users over the SAF
// interface of whichever libtavi_client_saf.so the process loads (the SAF library itself, or the
// proxy that reaches it through the adapter service).
//
// Every function returns an unsigned 32-bit result: 0 success, 0x0B...... a failure, and -1 to -5
// the certificate-validity answers of SOF_ValidateCert. Texts are narrow, in code page 936. Output
// buffers come with an in/out length: a null buffer asks for the length; on entry the length is the
// capacity, on return the bytes written (or needed, with SOR_IndataLenErr).
#ifndef TAVI_SOF_API_H
#define TAVI_SOF_API_H

#include <stdint.h>

#ifdef __cplusplus
#define SOF_EXTERN_C extern "C"
#else
#define SOF_EXTERN_C
#endif
#define SOF_API SOF_EXTERN_C __attribute__((visibility("default")))

typedef uint32_t SOF_UINT;

// Result codes of the library's own making; the others are mapped from SAF results.
#define SOR_OK 0x00000000u
#define SOR_UnknownErr 0x0B000001u        // general failure; also every unmapped SAF result
#define SOR_NotSupportYetErr 0x0B000002u  // type, flag or hash length not supported; container not listed
#define SOR_OpenAppErr 0x0B000005u        // the SAF application cannot be opened
#define SOR_MemoryErr 0x0B000100u         // a working buffer cannot be allocated
#define SOR_IndataLenErr 0x0B000200u      // a buffer or length is too small (the needed length was written)
#define SOR_IndataErr 0x0B000201u         // an empty required text, no application, not logged in
#define SOR_HashErr 0x0B000302u           // a carried digest differs from the computed one
#define SOR_CertNotFoundErr 0x0B000310u   // no certificate of the wanted key usage
#define SOR_NullPointerErr 0x0B000403u    // a required pointer argument is null
#define SOR_FileOpenErr 0x0B000411u       // an input file cannot be opened or read
#define SOR_FileWriteErr 0x0B000412u      // an output file cannot be written

// Certificate-validity answers (SOF_ValidateCert).
#define SOR_CertNotTrusted 0xFFFFFFFFu   // -1
#define SOR_CertExpired 0xFFFFFFFEu      // -2
#define SOR_CertRevoked 0xFFFFFFFDu      // -3
#define SOR_CertBlackListed 0xFFFFFFFCu  // -4
#define SOR_CertNotYetValid 0xFFFFFFFBu  // -5

// Key algorithm codes (SOF_GetCertAlg and the container-name markers).
#define SOF_ALG_RSA1024 0u
#define SOF_ALG_RSA2048 10u
#define SOF_ALG_SM2 40u

#include "tavi_sof_client/sof_api_more.h"

// The exports: X(name, (parameters), (argument names)).
#define SOF_EXPORTS(X)                                                                                      \
  /* frame and settings */                                                                                  \
  X(SOF_Initialize, (void), ())                                                                             \
  X(SOF_Finalize, (void), ())                                                                               \
  X(SOF_GetVersion, (char* szVersion, SOF_UINT uBufferSize), (szVersion, uBufferSize))                      \
  X(SOF_SetSignMethod, (SOF_UINT uiSignMethod), (uiSignMethod))                                             \
  X(SOF_GetSignMethod, (void), ())                                                                          \
  X(SOF_SetEncryptMethod, (SOF_UINT uiEncryptMethod), (uiEncryptMethod))                                    \
  X(SOF_GetEncryptMethod, (void), ())                                                                       \
  X(SOF_Ext_SetEnvelopType, (SOF_UINT uiType), (uiType))                                                    \
  X(SOF_Config, (SOF_UINT uiSetType, const void* pValue, SOF_UINT uiValLen), (uiSetType, pValue, uiValLen)) \
  /* certificates, containers and key algorithm */                                                          \
  X(SOF_GetUserList, (char* szUserList, SOF_UINT* pUserListLen), (szUserList, pUserListLen))               \
  X(SOF_ExportUserCert, (const char* szContainerName, uint8_t* pCertData, SOF_UINT* pCertDataLen),          \
    (szContainerName, pCertData, pCertDataLen))                                                             \
  X(SOF_ExportExChangeUserCert, (const char* szContainerName, uint8_t* pCertData, SOF_UINT* pCertDataLen),  \
    (szContainerName, pCertData, pCertDataLen))                                                             \
  X(SOF_GetCertInfo,                                                                                        \
    (const uint8_t* pCert, SOF_UINT uCertLen, SOF_UINT uInfoType, uint8_t* pCertInfo, SOF_UINT* pCertInfoLen), \
    (pCert, uCertLen, uInfoType, pCertInfo, pCertInfoLen))                                                  \
  X(SOF_GetCertInfoByOid,                                                                                   \
    (const uint8_t* pCert, SOF_UINT uCertLen, const char* szOID, uint8_t* pOIDValue, SOF_UINT* pOIDValueLen), \
    (pCert, uCertLen, szOID, pOIDValue, pOIDValueLen))                                                      \
  X(SOF_ValidateCert, (const uint8_t* pCert, SOF_UINT uCertLen), (pCert, uCertLen))                         \
  X(SOF_GetCertAlg, (const uint8_t* pCert, SOF_UINT uCertLen, SOF_UINT* pAlgType), (pCert, uCertLen, pAlgType)) \
  /* signatures over data, hashes, files and XML */                                                         \
  X(SOF_SignData,                                                                                           \
    (const char* szContainerName, const uint8_t* pInData, SOF_UINT uInDataLen, uint8_t* pSignedData,         \
     SOF_UINT* pSignedDataLen),                                                                             \
    (szContainerName, pInData, uInDataLen, pSignedData, pSignedDataLen))                                    \
  X(SOF_VerifySignedData,                                                                                   \
    (const uint8_t* pSignCert, SOF_UINT uSignCertLen, const uint8_t* pPlainData, SOF_UINT uPlainDataLen,     \
     const uint8_t* pSignedData, SOF_UINT uSignedDataLen),                                                  \
    (pSignCert, uSignCertLen, pPlainData, uPlainDataLen, pSignedData, uSignedDataLen))                      \
  X(SOF_Ext_SignHash,                                                                                       \
    (const char* szContainerName, SOF_UINT uHashAlg, const uint8_t* pbHashedData, SOF_UINT uHashedDataLen,   \
     uint8_t* pSignedData, SOF_UINT* pSignedDataLen),                                                       \
    (szContainerName, uHashAlg, pbHashedData, uHashedDataLen, pSignedData, pSignedDataLen))                 \
  X(SOF_Ext_VerifySignedHash,                                                                               \
    (const uint8_t* pSignCert, SOF_UINT uSignCertLen, const uint8_t* pHashedData, SOF_UINT uHashedDataLen,   \
     const uint8_t* pSignedData, SOF_UINT uSignedDataLen),                                                  \
    (pSignCert, uSignCertLen, pHashedData, uHashedDataLen, pSignedData, uSignedDataLen))                    \
  X(SOF_SignFile,                                                                                           \
    (const char* pszContainerName, const char* pszInFilePath, uint8_t* pSignedData, SOF_UINT* pSignedDataLen), \
    (pszContainerName, pszInFilePath, pSignedData, pSignedDataLen))                                         \
  X(SOF_VerifySignedFile,                                                                                   \
    (const uint8_t* pSignCert, SOF_UINT uSignCertLen, const char* pszInFilePath, const uint8_t* pSignedData, \
     SOF_UINT uSignedDataLen),                                                                              \
    (pSignCert, uSignCertLen, pszInFilePath, pSignedData, uSignedDataLen))                                  \
  X(SOF_SignDataXML,                                                                                        \
    (const char* szContainerName, const uint8_t* pInData, SOF_UINT uInDataLen, uint8_t* pOutData,            \
     SOF_UINT* pOutDataLen),                                                                                \
    (szContainerName, pInData, uInDataLen, pOutData, pOutDataLen))                                          \
  X(SOF_VerifySignedDataXML, (const uint8_t* pMessageData, SOF_UINT uMessageDataLen),                       \
    (pMessageData, uMessageDataLen))                                                                        \
  X(SOF_GetXMLSignatureInfo,                                                                                \
    (const uint8_t* pSignedData, SOF_UINT uSignedDataLen, SOF_UINT uType, uint8_t* pOutData,                 \
     SOF_UINT* pOutDataLen),                                                                                \
    (pSignedData, uSignedDataLen, uType, pOutData, pOutDataLen))                                            \
  /* login */                                                                                               \
  X(SOF_Login, (const char* szContainerName, const char* szPassWord), (szContainerName, szPassWord))              \
  SOF_EXPORTS_MESSAGES(X)                                                                                   \
  SOF_EXPORTS_ENVELOPES(X)                                                                                  \
  SOF_EXPORTS_DEVICE(X)                                                                                     \
  SOF_EXPORTS_SERVICES(X)

#define SOF_DECLARE_EXPORT(name, parameters, arguments) SOF_API SOF_UINT name parameters;
SOF_EXPORTS(SOF_DECLARE_EXPORT)
#undef SOF_DECLARE_EXPORT

#endif
