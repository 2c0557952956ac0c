// Simplified PKCS #7 messages (CryptSignMessage and friends): signing and decryption through the
// key's CryptoAPI provider named by the certificate's key-provider property, the rest in software.
// Output buffers follow the size query: a null buffer asks for the length; too small a buffer
// gives ERROR_MORE_DATA with the length needed.
#ifndef WINPORT_CRYPTMSG_H
#define WINPORT_CRYPTMSG_H

#include "winport/cert.h"
#include "winport/crypt.h"

#define CRYPT_E_UNKNOWN_ALGO ((HRESULT)0x80091002u)
#define CRYPT_E_NO_KEY_PROPERTY ((HRESULT)0x8009200Bu)
#define CRYPT_E_NO_DECRYPT_CERT ((HRESULT)0x8009200Cu)
#define CRYPT_E_NO_SIGNER ((HRESULT)0x8009200Eu)
#define CRYPT_E_UNEXPECTED_MSG_TYPE ((HRESULT)0x8009200Au)
#define NTE_BAD_SIGNATURE ((HRESULT)0x80090006u)

typedef struct _CRYPT_ATTRIBUTE {
  LPSTR pszObjId;
  DWORD cValue;
  PCRYPT_DATA_BLOB rgValue;
} CRYPT_ATTRIBUTE, *PCRYPT_ATTRIBUTE;

// Only the signer, the hash algorithm and the enclosed certificates are used; CRLs and attributes
// must be absent.
typedef struct _CRYPT_SIGN_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgEncodingType;
  PCCERT_CONTEXT pSigningCert;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  void* pvHashAuxInfo;
  DWORD cMsgCert;
  PCCERT_CONTEXT* rgpMsgCert;
  DWORD cMsgCrl;
  void* rgpMsgCrl;
  DWORD cAuthAttr;
  PCRYPT_ATTRIBUTE rgAuthAttr;
  DWORD cUnauthAttr;
  PCRYPT_ATTRIBUTE rgUnauthAttr;
  DWORD dwFlags;
  DWORD dwInnerContentType;
} CRYPT_SIGN_MESSAGE_PARA, *PCRYPT_SIGN_MESSAGE_PARA;

typedef PCCERT_CONTEXT(WINAPI* PFN_CRYPT_GET_SIGNER_CERTIFICATE)(void* arg, DWORD encoding, PCERT_INFO signer,
                                                                 HCERTSTORE store);

// The signer certificate is taken from the message (a callback is not supported).
typedef struct _CRYPT_VERIFY_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgAndCertEncodingType;
  HCRYPTPROV hCryptProv;
  PFN_CRYPT_GET_SIGNER_CERTIFICATE pfnGetSignerCertificate;
  void* pvGetArg;
} CRYPT_VERIFY_MESSAGE_PARA, *PCRYPT_VERIFY_MESSAGE_PARA;

typedef struct _CRYPT_ENCRYPT_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgEncodingType;
  HCRYPTPROV hCryptProv;
  CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
  void* pvEncryptionAuxInfo;
  DWORD dwFlags;
  DWORD dwInnerContentType;
} CRYPT_ENCRYPT_MESSAGE_PARA, *PCRYPT_ENCRYPT_MESSAGE_PARA;

typedef struct _CRYPT_DECRYPT_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgAndCertEncodingType;
  DWORD cCertStore;
  HCERTSTORE* rghCertStore;
} CRYPT_DECRYPT_MESSAGE_PARA, *PCRYPT_DECRYPT_MESSAGE_PARA;

// RSA signers and recipients; hash algorithms SHA-1 and SHA-256 (with or without "RSA" in the
// identifier); content encryption "1.2.840.113549.3.7" (triple DES, CBC).
WINPORT_EXTERN_C WINPORT_API BOOL CryptSignMessage(PCRYPT_SIGN_MESSAGE_PARA para, BOOL detached, DWORD count,
                                                   const BYTE* data[], DWORD sizes[], BYTE* out, DWORD* out_len);
WINPORT_EXTERN_C WINPORT_API BOOL CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA para, DWORD signer_index,
                                                              const BYTE* blob, DWORD blob_len, BYTE* out,
                                                              DWORD* out_len, PCCERT_CONTEXT* signer);
WINPORT_EXTERN_C WINPORT_API BOOL CryptEncryptMessage(PCRYPT_ENCRYPT_MESSAGE_PARA para, DWORD recipients,
                                                      PCCERT_CONTEXT recipient[], const BYTE* data, DWORD data_len,
                                                      BYTE* out, DWORD* out_len);
WINPORT_EXTERN_C WINPORT_API BOOL CryptDecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA para, const BYTE* blob,
                                                      DWORD blob_len, BYTE* out, DWORD* out_len,
                                                      PCCERT_CONTEXT* exchange_cert);

#endif
