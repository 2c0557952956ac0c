// The SKF interface of libtavi_skf_csp.so: GM/T 0016 functions over the certificates that other
// authorities' and Windows' CryptoAPI providers hold in the current user's "MY" store. Every
// function returns 0 or one of the SAR_ codes below; texts are narrow (code page 936); name lists
// are zero-terminated names followed by further zero bytes.
#pragma once
#include <stdint.h>

#include "winport/types.h"

// extern "C" keeps each name unmangled, so a caller that looks a function up in the shared object
// by its plain name finds it. Default visibility keeps the functions exported even when the rest
// of the library is built with hidden symbols.
#define SKF_API extern "C" __attribute__((visibility("default")))

// Result codes.
#define SAR_OK 0x00000000u
// Every code has the u suffix, so it is unsigned and compares against the ULONG each function
// returns without a sign conversion.
#define SAR_FAIL 0x0A000001u
#define SAR_NOTSUPPORTYETERR 0x0A000003u
#define SAR_INVALIDHANDLEERR 0x0A000005u
#define SAR_INVALIDPARAMERR 0x0A000006u
#define SAR_KEYUSAGEERR 0x0A00000Au
#define SAR_MEMORYERR 0x0A00000Eu
#define SAR_INDATALENERR 0x0A000010u
#define SAR_RSAENCERR 0x0A000018u
#define SAR_HASHNOTEQUALERR 0x0A00001Au
#define SAR_KEYNOTFOUNTERR 0x0A00001Bu
#define SAR_BUFFER_TOO_SMALL 0x0A000020u
#define SAR_PIN_INCORRECT 0x0A000024u

// PIN types, container types, device states.
#define ADMIN_TYPE 0
// ADMIN_TYPE and USER_TYPE are the values for the ulPINType parameters of the access-control
// functions below.
#define USER_TYPE 1
// Value compared against what SKF_GetContainerType writes through pulContainerType.
#define SKF_CONTAINER_RSA 1
// Values for pulDevState of SKF_GetDevState.
#define DEV_ABSENT_STATE 0
#define DEV_PRESENT_STATE 1
#define DEV_UNKNOW_STATE 2

// Algorithm identifiers.
#define SGD_SM3 0x00000001u
// These identifiers fill ULONG algorithm fields, such as AlgID of the RSA blobs and ulAlgID of
// SKF_DigestInit.
#define SGD_RSA 0x00010000u

// Container option bit: signatures of this container make no user-action record.
#define SKF_OPTION_NO_SIGN_RECORD 0x1u

// The RSA limits are in bytes: 256 bytes hold at most a 2048-bit modulus. Four exponent bytes hold
// up to 32 bits, for example 65537 as 00 01 00 01 in the big-endian order given below. The ECC
// limits are in bits, so each coordinate array below is 512 / 8 = 64 bytes.
#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
// Caps the IV array of BLOCKCIPHERPARAM at 32 bytes. IVLen there carries the length.
#define MAX_IV_LEN 32

// All three are HANDLE, so the compiler does not tell them apart: an application handle passed
// where a container handle is declared compiles without a warning.
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

// Two bytes with no padding, which is why two of them leave FirmwareVersion ending off a 4-byte
// boundary.
typedef struct Struct_Version {
  BYTE major;
  BYTE minor;
} VERSION;

// 32-bit fields on 4-byte boundaries: two unused bytes follow FirmwareVersion.
typedef struct Struct_DEVINFO {
  // With the layout described above, the four CHAR arrays take 192 bytes after Version. HWVersion
  // sits at offset 194, FirmwareVersion at 196, the two unused bytes at 198 and AlgSymCap at 200.
  // The eight ULONGs end at 232, and Reserved brings the total to 296 bytes.
  VERSION Version;
  CHAR Manufacturer[64];
  CHAR Issuer[64];
  CHAR Label[32];
  CHAR SerialNumber[32];
  VERSION HWVersion;
  VERSION FirmwareVersion;
  ULONG AlgSymCap;
  ULONG AlgAsymCap;
  ULONG AlgHashCap;
  ULONG DevAuthAlgId;
  ULONG TotalSpace;
  ULONG FreeSpace;
  ULONG MaxECCBufferSize;
  ULONG MaxBufferSize;
  BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

// Modulus right-aligned in 256 bytes; the exponent big-endian.
typedef struct Struct_RSAPUBLICKEYBLOB {
  // Example: a 1024-bit key has BitLen 1024 and fills the last 128 bytes of Modulus, while the
  // first 128 stay zero. With 32-bit ULONGs the blob is 4 + 4 + 256 + 4 = 268 bytes.
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

// The public fields come first. The private exponent follows at full modulus width, then the two
// primes, their exponents and the coefficient at half width, 128 bytes each. That makes 4 + 4 +
// 256 + 4 + 256 + 5 × 128 = 1164 bytes. SKF_GenExtRSAKey fills this blob, so a ulBitsLen above
// 2048 cannot fit its Modulus.
typedef struct Struct_RSAPRIVATEKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
  BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
  BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

typedef struct Struct_ECCPUBLICKEYBLOB {
  // BitLen gives the key size, while each coordinate array keeps its full 64-byte width.
  ULONG BitLen;
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
  ULONG BitLen;
  // PrivateKey is 64 bytes wide, the modulus limit in bits divided by 8.
  BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

typedef struct Struct_ECCCIPHERBLOB {
  // Cipher is declared with one byte, and CipherLen counts the ciphertext bytes starting there. A
  // blob holding more than one byte therefore needs a block larger than sizeof(ECCCIPHERBLOB).
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE HASH[32];
  ULONG CipherLen;
  BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

typedef struct Struct_ECCSIGNATUREBLOB {
  // r and s each take 64 bytes, so the blob is 128 bytes.
  BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

typedef struct Struct_ENVELOPEDKEYBLOB {
  // ECCCipherBlob is the last member, so its Cipher bytes run on past the end of this structure as
  // well.
  ULONG Version;
  ULONG ulSymmAlgID;
  ULONG ulBits;
  BYTE cbEncryptedPriKey[64];
  ECCPUBLICKEYBLOB PubKey;
  ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

typedef struct Struct_BLOCKCIPHERPARAM {
  // SKF_EncryptInit and SKF_DecryptInit take this structure by value, while SKF_MacInit takes it
  // through a pointer.
  BYTE IV[MAX_IV_LEN];
  ULONG IVLen;
  ULONG PaddingType;
  ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

typedef struct Struct_FILEATTRIBUTE {
  // FileName is a fixed 32-byte narrow text field.
  CHAR FileName[32];
  ULONG FileSize;
  ULONG ReadRights;
  ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

// Devices.
SKF_API ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
// The event functions and SKF_EnumDev work with device names, not handles. SKF_ConnectDev is the
// only function here that turns a name into the DEVHANDLE the later device functions take.
SKF_API ULONG SKF_CancelWaitForDevEvent(void);
// The names go to szNameList in the list form given at the top, with the buffer size passed
// through pulSize. SKF_EnumApplication, SKF_EnumFiles and SKF_EnumContainer use the same pair of
// parameters.
SKF_API ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
SKF_API ULONG SKF_ConnectDev(LPCSTR szName, DEVHANDLE* phDev);
SKF_API ULONG SKF_DisConnectDev(DEVHANDLE hDev);
SKF_API ULONG SKF_GetDevState(LPCSTR szDevName, ULONG* pulDevState);
SKF_API ULONG SKF_SetLabel(DEVHANDLE hDev, LPCSTR szLabel);
SKF_API ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
SKF_API ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
SKF_API ULONG SKF_UnlockDev(DEVHANDLE hDev);
SKF_API ULONG SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen);
// Takes no parameters, so it names no device, application or container.
SKF_API ULONG SKF_TAVI_Format(void);

// Access control.
SKF_API ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);
// The two device-authentication functions take a DEVHANDLE. The PIN functions that follow take an
// HAPPLICATION, which only SKF_CreateApplication and SKF_OpenApplication hand out.
SKF_API ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);
SKF_API ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPCSTR szOldPin, LPCSTR szNewPin,
                            ULONG* pulRetryCount);
SKF_API ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                             ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
SKF_API ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPCSTR szPIN, ULONG* pulRetryCount);
SKF_API ULONG SKF_MultiVerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPCSTR szPIN, ULONG ulReserved,
                                 ULONG* pulRetryCount);
SKF_API ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPCSTR szAdminPIN, LPCSTR szNewUserPIN,
                             ULONG* pulRetryCount);
SKF_API ULONG SKF_ClearSecureState(HAPPLICATION hApplication);
SKF_API ULONG SKF_GetSecureState(HAPPLICATION hApplication, ULONG ulPINType, BOOL* pbLoggedIn);

// Applications.
SKF_API ULONG SKF_CreateApplication(DEVHANDLE hDev, LPCSTR szAppName, LPCSTR szAdminPin, DWORD dwAdminPinRetryCount,
                                    LPCSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                    HAPPLICATION* phApplication);
// SKF_CreateApplication and SKF_OpenApplication return the application handle through their last
// parameter, and SKF_CloseApplication takes it back.
SKF_API ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
SKF_API ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPCSTR szAppName);
SKF_API ULONG SKF_OpenApplication(DEVHANDLE hDev, LPCSTR szAppName, HAPPLICATION* phApplication);
SKF_API ULONG SKF_CloseApplication(HAPPLICATION hApplication);

// Files.
SKF_API ULONG SKF_CreateFile(HAPPLICATION hApplication, LPCSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                             ULONG ulWriteRights);
// Files are named by szFileName inside an application. SKF_ReadFile and SKF_WriteFile address
// their bytes from ulOffset.
SKF_API ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPCSTR szFileName);
SKF_API ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
SKF_API ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPCSTR szFileName, FILEATTRIBUTE* pFileInfo);
SKF_API ULONG SKF_ReadFile(HAPPLICATION hApplication, LPCSTR szFileName, ULONG ulOffset, ULONG ulSize,
                           BYTE* pbOutData, ULONG* pulOutLen);
SKF_API ULONG SKF_WriteFile(HAPPLICATION hApplication, LPCSTR szFileName, ULONG ulOffset, BYTE* pbData,
                            ULONG ulSize);
// The only function in this group that takes a container handle instead of an application handle.
SKF_API ULONG SKF_ReadLabel(HCONTAINER hContainer, LPCSTR szLabel, ULONG ulType, BYTE* pbData, ULONG* pulDataLen,
                            ULONG ulReserved);
SKF_API ULONG SKF_ReadUsrDataFile(HAPPLICATION hApplication, ULONG ulFileType, ULONG ulIndex, ULONG ulOffset,
                                  BYTE* pbData, ULONG* pulDataLen);
SKF_API ULONG SKF_WriteUsrDataFile(HAPPLICATION hApplication, ULONG ulFileType, ULONG ulIndex, ULONG ulOffset,
                                   BYTE* pbData, ULONG ulDataLen);

// Containers.
SKF_API ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPCSTR szContainerName, HCONTAINER* phContainer);
// SKF_CreateContainer and SKF_OpenContainer hand out the HCONTAINER that the container, key and
// signing functions take, and SKF_CloseContainer takes it back.
SKF_API ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPCSTR szContainerName);
SKF_API ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPCSTR szContainerName, HCONTAINER* phContainer);
SKF_API ULONG SKF_CloseContainer(HCONTAINER hContainer);
SKF_API ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize);
SKF_API ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);
SKF_API ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen);
SKF_API ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen);
// Takes option bits such as SKF_OPTION_NO_SIGN_RECORD.
SKF_API ULONG SKF_Ext_SetContainerOption(HCONTAINER hContainer, ULONG ulOption);

// Keys and cryptographic services.
SKF_API ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);
SKF_API ULONG SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob);
SKF_API ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
SKF_API ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                   BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);
SKF_API ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                              ULONG* pulSignLen);
SKF_API ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                            BYTE* pbSignature, ULONG ulSignLen);
SKF_API ULONG SKF_RSADecrypt(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen,
                             ULONG ulUsage);
SKF_API ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                      ULONG* pulDataLen, HANDLE* phSessionKey);
// The functions with Ext in their names take the key as a blob through a DEVHANDLE, not a
// container handle.
SKF_API ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                        ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
SKF_API ULONG SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,
                                        ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
SKF_API ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
SKF_API ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
SKF_API ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
SKF_API ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                            PECCSIGNATUREBLOB pSignature);
SKF_API ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                                      PECCCIPHERBLOB pData, HANDLE* phSessionKey);
SKF_API ULONG SKF_ECCDecrypt(HCONTAINER hContainer, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                             ULONG* pulPlainTextLen, ULONG ulUsage);
SKF_API ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                                ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText);
SKF_API ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, PECCCIPHERBLOB pCipherText,
                                BYTE* pbPlainText, ULONG* pulPlainTextLen);
SKF_API ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,
                             PECCSIGNATUREBLOB pSignature);
SKF_API ULONG SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                               PECCSIGNATUREBLOB pSignature);
SKF_API ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                               ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                               HANDLE* phAgreementHandle);
// The first parameter is declared as HANDLE, which is the same type as HCONTAINER.
SKF_API ULONG SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                                     ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                                     ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                                     ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                                     BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle);
// hAgreementHandle takes the handle that SKF_GenerateAgreementDataWithECC returns through
// phAgreementHandle.
SKF_API ULONG SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                     ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                     HANDLE* phKeyHandle);
SKF_API ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen);
SKF_API ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,
                                   HANDLE* phKey);
// SKF_SetSymmKey and SKF_ImportSessionKey return key handles through phKey. The Encrypt, Decrypt
// and Mac init functions take these as hKey.
SKF_API ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
SKF_API ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
SKF_API ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
SKF_API ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                ULONG* pulEncryptedLen);
SKF_API ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);
SKF_API ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
SKF_API ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen);
SKF_API ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                ULONG* pulDataLen);
SKF_API ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);
// Besides the algorithm, SKF_DigestInit takes a public key and an ID. The hash handle it returns
// is what the other Digest functions take.
SKF_API ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pucID, ULONG ulIDLen,
                             HANDLE* phHash);
SKF_API ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen);
SKF_API ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
SKF_API ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);
SKF_API ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
SKF_API ULONG SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen);
SKF_API ULONG SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen);
SKF_API ULONG SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen);
// Takes a plain HANDLE, the type of the key, hash, MAC and agreement handles above.
SKF_API ULONG SKF_CloseHandle(HANDLE hHandle);
