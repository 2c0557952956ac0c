// CryptoAPI: contexts, keys, hashes and signatures dispatched to the provider images registered
// under HKLM\SOFTWARE\Microsoft\Cryptography\Defaults\Provider\<name> {Image Path, Type}. An image
// is a native shared library exporting the CP entry points (CPAcquireContext ... CPDuplicateKey).
#pragma once
#include "winport/types.h"
#include "winport/error.h"

// Provider types.
#define PROV_RSA_FULL 1
// These provider types are the values for the `type` argument of CryptAcquireContextA/W and for
// VTableProvStruc::dwProvType.
#define PROV_RSA_AES 24

// Acquire flags.
#define CRYPT_VERIFYCONTEXT 0xF0000000u
// The acquire flags are separate bits and combine with OR, but CRYPT_VERIFYCONTEXT takes four
// bits. For example, 0x10000000 & CRYPT_VERIFYCONTEXT is nonzero yet not equal to
// CRYPT_VERIFYCONTEXT.
#define CRYPT_NEWKEYSET 0x00000008
#define CRYPT_DELETEKEYSET 0x00000010
#define CRYPT_MACHINE_KEYSET 0x00000020
#define CRYPT_SILENT 0x00000040

// Key specs and key flags.
#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2
// Several flags here share the value 1 (CRYPT_EXPORTABLE, CRYPT_FIRST, CRYPT_NOHASHOID,
// CRYPT_MODE_CBC, CRYPT_IMPL_HARDWARE, PKCS5_PADDING). A flag word means only what the call or
// parameter receiving it defines.
#define CRYPT_EXPORTABLE 0x00000001
#define CRYPT_USER_PROTECTED 0x00000002
#define CRYPT_CREATE_SALT 0x00000004
// CRYPT_FIRST restarts an enumeration parameter such as PP_ENUMALGS or PP_ENUMCONTAINERS, and
// CRYPT_NEXT continues it.
#define CRYPT_FIRST 1
#define CRYPT_NEXT 2
#define CRYPT_NOHASHOID 0x00000001
// These are values of the KP_MODE key parameter, not flag bits, so they are compared for equality
// rather than masked.
#define CRYPT_MODE_CBC 1
#define CRYPT_MODE_ECB 2
#define CRYPT_MODE_OFB 3
#define CRYPT_MODE_CFB 4
// These are answers to PP_IMPTYPE.
#define CRYPT_IMPL_HARDWARE 1
#define CRYPT_IMPL_SOFTWARE 2
// These are bits of PROV_ENUMALGS_EX::dwProtocols.
#define CRYPT_FLAG_IPSEC 0x10
#define CRYPT_FLAG_SIGNING 0x20
// This is the value of the KP_PADDING parameter.
#define PKCS5_PADDING 1

// Key blobs.
#define SIMPLEBLOB 0x1
// These are the values of BLOBHEADER::bType. CUR_BLOB_VERSION goes in bVersion.
#define PUBLICKEYBLOB 0x6
#define PRIVATEKEYBLOB 0x7
#define PLAINTEXTKEYBLOB 0x8
#define OPAQUEKEYBLOB 0x9
#define CUR_BLOB_VERSION 2

// Algorithm ids.
#define CALG_MD2 0x00008001
// An ALG_ID keeps its class in bits 13 to 15. For example, 0x800C & 0xE000 = 0x8000 is the hash
// class, 0x2400 & 0xE000 = 0x2000 is signature, 0x6601 & 0xE000 = 0x6000 is data encryption, and
// 0xA400 & 0xE000 = 0xA000 is key exchange.
#define CALG_MD4 0x00008002
#define CALG_MD5 0x00008003
#define CALG_SHA 0x00008004
// CALG_SHA and CALG_SHA1 are the same value, so a switch over ALG_ID can list only one of them as
// a case.
#define CALG_SHA1 0x00008004
#define CALG_MAC 0x00008005
#define CALG_SSL3_SHAMD5 0x00008008
#define CALG_HMAC 0x00008009
#define CALG_SHA_256 0x0000800C
#define CALG_SHA_384 0x0000800D
#define CALG_SHA_512 0x0000800E
#define CALG_RSA_SIGN 0x00002400
#define CALG_RSA_KEYX 0x0000A400
#define CALG_DES 0x00006601
#define CALG_RC2 0x00006602
#define CALG_3DES 0x00006603
#define CALG_DESX 0x00006604
#define CALG_3DES_112 0x00006609
#define CALG_RC5 0x0000660D
#define CALG_AES_128 0x0000660E
#define CALG_AES_192 0x0000660F
#define CALG_AES_256 0x00006610
#define CALG_AES 0x00006611
#define CALG_RC4 0x00006801

// Provider parameters.
#define PP_ENUMALGS 1
#define PP_ENUMCONTAINERS 2
#define PP_IMPTYPE 3
#define PP_NAME 4
#define PP_VERSION 5
#define PP_CONTAINER 6
#define PP_KEYSET_SEC_DESCR 8
#define PP_PROVTYPE 16
#define PP_ENUMALGS_EX 22
#define PP_KEYSET_TYPE 27
#define PP_KEYEXCHANGE_PIN 32
#define PP_SIGNATURE_PIN 33
#define PP_SIG_KEYSIZE_INC 34
#define PP_KEYX_KEYSIZE_INC 35
#define PP_UNIQUE_CONTAINER 36
#define PP_USE_HARDWARE_RNG 38
#define PP_KEYSPEC 39

// Key parameters.
#define KP_IV 1
// These key parameters are read with CryptGetKeyParam and set with CryptSetKeyParam. Their values
// overlap the PP_ numbers, so a parameter id has meaning only together with the function that
// receives it.
#define KP_SALT 2
#define KP_PADDING 3
#define KP_MODE 4
#define KP_MODE_BITS 5
#define KP_PERMISSIONS 6
#define KP_ALGID 7
#define KP_BLOCKLEN 8
#define KP_KEYLEN 9
#define KP_SALT_EX 10
#define KP_EFFECTIVE_KEYLEN 19
#define KP_CERTIFICATE 26
#define KP_KEYEXCHANGE_PIN 32
#define KP_SIGNATURE_PIN 33

// Hash parameters.
#define HP_ALGID 0x0001
// HP_HASHSIZE gives the length of the value that HP_HASHVAL returns, so a caller can size its
// buffer before asking for the value.
#define HP_HASHVAL 0x0002
#define HP_HASHSIZE 0x0004

// Errors.
#define NTE_BAD_UID ((HRESULT)0x80090001u)
#define NTE_BAD_HASH ((HRESULT)0x80090002u)
#define NTE_BAD_KEY ((HRESULT)0x80090003u)
#define NTE_BAD_LEN ((HRESULT)0x80090004u)
#define NTE_BAD_DATA ((HRESULT)0x80090005u)
// cryptmsg.h defines NTE_BAD_SIGNATURE with the same token sequence, which the preprocessor
// accepts as a benign redefinition. Changing either one alone turns that into a conflicting
// redefinition.
#define NTE_BAD_SIGNATURE ((HRESULT)0x80090006u)
#define NTE_BAD_VER ((HRESULT)0x80090007u)
#define NTE_BAD_ALGID ((HRESULT)0x80090008u)
#define NTE_BAD_FLAGS ((HRESULT)0x80090009u)
#define NTE_BAD_TYPE ((HRESULT)0x8009000Au)
#define NTE_BAD_KEY_STATE ((HRESULT)0x8009000Bu)
#define NTE_BAD_HASH_STATE ((HRESULT)0x8009000Cu)
#define NTE_NO_KEY ((HRESULT)0x8009000Du)
#define NTE_NO_MEMORY ((HRESULT)0x8009000Eu)
#define NTE_EXISTS ((HRESULT)0x8009000Fu)
#define NTE_PERM ((HRESULT)0x80090010u)
#define NTE_NOT_FOUND ((HRESULT)0x80090011u)
#define NTE_BAD_PROVIDER ((HRESULT)0x80090013u)
#define NTE_BAD_PROV_TYPE ((HRESULT)0x80090014u)
#define NTE_BAD_PUBLIC_KEY ((HRESULT)0x80090015u)
#define NTE_BAD_KEYSET ((HRESULT)0x80090016u)
#define NTE_PROV_TYPE_NOT_DEF ((HRESULT)0x80090017u)
#define NTE_PROV_TYPE_ENTRY_BAD ((HRESULT)0x80090018u)
#define NTE_KEYSET_NOT_DEF ((HRESULT)0x80090019u)
#define NTE_KEYSET_ENTRY_BAD ((HRESULT)0x8009001Au)
#define NTE_PROV_TYPE_NO_MATCH ((HRESULT)0x8009001Bu)
#define NTE_SIGNATURE_FILE_BAD ((HRESULT)0x8009001Cu)
#define NTE_PROVIDER_DLL_FAIL ((HRESULT)0x8009001Du)
#define NTE_PROV_DLL_NOT_FOUND ((HRESULT)0x8009001Eu)
#define NTE_BAD_KEYSET_PARAM ((HRESULT)0x8009001Fu)
#define NTE_FAIL ((HRESULT)0x80090020u)
#define NTE_SYS_ERR ((HRESULT)0x80090021u)
#define NTE_SILENT_CONTEXT ((HRESULT)0x80090022u)

// szName is a fixed 20-byte array, so a longer name cannot fit, and dwNameLen tells how much of
// the array is in use.
typedef struct _PROV_ENUMALGS {
  ALG_ID aiAlgid;
  DWORD dwBitLen;
  DWORD dwNameLen;
  CHAR szName[20];
} PROV_ENUMALGS;

// dwDefaultLen, dwMinLen and dwMaxLen bound the key length. dwProtocols carries CRYPT_FLAG_ bits.
// szLongName has room for 40 bytes against szName's 20.
typedef struct _PROV_ENUMALGS_EX {
  ALG_ID aiAlgid;
  DWORD dwDefaultLen;
  DWORD dwMinLen;
  DWORD dwMaxLen;
  DWORD dwProtocols;
  DWORD dwNameLen;
  CHAR szName[20];
  DWORD dwLongNameLen;
  CHAR szLongName[40];
} PROV_ENUMALGS_EX;

// This header starts every key blob. bType is one of the blob types above, bVersion is
// CUR_BLOB_VERSION, and aiKeyAlg is the key's ALG_ID.
typedef struct _PUBLICKEYSTRUC {
  BYTE bType;
  BYTE bVersion;
  WORD reserved;
  ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;

// In an RSA public or private key blob, this follows the BLOBHEADER. The magic is the four ASCII
// characters read as a little-endian DWORD, so "RSA1" becomes 0x31415352.
typedef struct _RSAPUBKEY {
  DWORD magic;  // "RSA1" public, "RSA2" private
  DWORD bitlen;
  DWORD pubexp;
} RSAPUBKEY;

// Handed by the dispatcher to CPAcquireContext.
typedef BOOL (*CRYPT_VERIFY_IMAGE_A)(LPCSTR image, BYTE* signature);
typedef void (*CRYPT_RETURN_HWND)(HWND* window);
// pbContextInfo and cbContextInfo form a pointer and length pair, and pszProvName carries the name
// the provider was acquired under.
typedef struct _VTableProvStruc {
  DWORD Version;  // 3
  CRYPT_VERIFY_IMAGE_A FuncVerifyImage;
  CRYPT_RETURN_HWND FuncReturnhWnd;
  DWORD dwProvType;
  BYTE* pbContextInfo;
  DWORD cbContextInfo;
  LPSTR pszProvName;
} VTableProvStruc, *PVTableProvStruc;

// The container and provider names are narrow here and wide in the W form. CP_ACQUIRE_CONTEXT
// takes a narrow container, so a W call's container must reach the image as LPCSTR.
WINPORT_EXTERN_C WINPORT_API BOOL CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider,
                                                       DWORD type, DWORD flags);
WINPORT_EXTERN_C WINPORT_API BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider,
                                                       DWORD type, DWORD flags);
WINPORT_EXTERN_C WINPORT_API BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
WINPORT_EXTERN_C WINPORT_API BOOL CryptContextAddRef(HCRYPTPROV prov, DWORD* reserved, DWORD flags);
WINPORT_EXTERN_C WINPORT_API BOOL CryptGetProvParam(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* len,
                                                    DWORD flags);
WINPORT_EXTERN_C WINPORT_API BOOL CryptSetProvParam(HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags);

// Key and hash handles from these calls are what the destroy, duplicate and parameter calls below
// take back.
WINPORT_EXTERN_C WINPORT_API BOOL CryptGenKey(HCRYPTPROV prov, ALG_ID alg, DWORD flags, HCRYPTKEY* key);
WINPORT_EXTERN_C WINPORT_API BOOL CryptDeriveKey(HCRYPTPROV prov, ALG_ID alg, HCRYPTHASH base, DWORD flags,
                                                 HCRYPTKEY* key);
WINPORT_EXTERN_C WINPORT_API BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD spec, HCRYPTKEY* key);
// The key and hash calls take no HCRYPTPROV, yet every CP_ counterpart needs one. The dispatcher
// must therefore recover a key's or hash's provider from the handle alone.
WINPORT_EXTERN_C WINPORT_API BOOL CryptDestroyKey(HCRYPTKEY key);
WINPORT_EXTERN_C WINPORT_API BOOL CryptDuplicateKey(HCRYPTKEY key, DWORD* reserved, DWORD flags, HCRYPTKEY* out);
WINPORT_EXTERN_C WINPORT_API BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY exp_key, DWORD blob_type, DWORD flags,
                                                 BYTE* data, DWORD* len);
WINPORT_EXTERN_C WINPORT_API BOOL CryptImportKey(HCRYPTPROV prov, const BYTE* data, DWORD len, HCRYPTKEY pub_key,
                                                 DWORD flags, HCRYPTKEY* key);
WINPORT_EXTERN_C WINPORT_API BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* len, DWORD flags);
WINPORT_EXTERN_C WINPORT_API BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags);
// `len` carries the data length in and the result length out, while buf_len is the capacity of
// `data`. Padding can make the result longer: with an 8-byte block and PKCS5 padding, a final 13
// bytes become 16.
WINPORT_EXTERN_C WINPORT_API BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                                               DWORD* len, DWORD buf_len);
// Decryption needs no capacity argument, because its result never exceeds the input it overwrites.
WINPORT_EXTERN_C WINPORT_API BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                                               DWORD* len);

// For a keyed algorithm such as CALG_MAC or CALG_HMAC, `key` supplies the key.
WINPORT_EXTERN_C WINPORT_API BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags,
                                                  HCRYPTHASH* hash);
WINPORT_EXTERN_C WINPORT_API BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD len, DWORD flags);
WINPORT_EXTERN_C WINPORT_API BOOL CryptHashSessionKey(HCRYPTHASH hash, HCRYPTKEY key, DWORD flags);
WINPORT_EXTERN_C WINPORT_API BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* len,
                                                    DWORD flags);
WINPORT_EXTERN_C WINPORT_API BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags);
WINPORT_EXTERN_C WINPORT_API BOOL CryptDestroyHash(HCRYPTHASH hash);
WINPORT_EXTERN_C WINPORT_API BOOL CryptDuplicateHash(HCRYPTHASH hash, DWORD* reserved, DWORD flags,
                                                     HCRYPTHASH* out);
// `spec` (AT_KEYEXCHANGE or AT_SIGNATURE) picks which of the container's key pairs signs.
// CP_SIGN_HASH takes a wide description, so the A form's text must be widened before dispatch.
WINPORT_EXTERN_C WINPORT_API BOOL CryptSignHashA(HCRYPTHASH hash, DWORD spec, LPCSTR description, DWORD flags,
                                                 BYTE* sig, DWORD* len);
WINPORT_EXTERN_C WINPORT_API BOOL CryptSignHashW(HCRYPTHASH hash, DWORD spec, LPCWSTR description, DWORD flags,
                                                 BYTE* sig, DWORD* len);
WINPORT_EXTERN_C WINPORT_API BOOL CryptVerifySignatureA(HCRYPTHASH hash, const BYTE* sig, DWORD sig_len,
                                                        HCRYPTKEY pub_key, LPCSTR description, DWORD flags);
WINPORT_EXTERN_C WINPORT_API BOOL CryptVerifySignatureW(HCRYPTHASH hash, const BYTE* sig, DWORD sig_len,
                                                        HCRYPTKEY pub_key, LPCWSTR description, DWORD flags);
// The random bytes come from the provider behind `prov`, through CP_GEN_RANDOM.
WINPORT_EXTERN_C WINPORT_API BOOL CryptGenRandom(HCRYPTPROV prov, DWORD len, BYTE* buffer);

#ifdef UNICODE
// Only these three calls take text, so they are the only ones with A and W forms to map.
#define CryptAcquireContext CryptAcquireContextW
#define CryptSignHash CryptSignHashW
#define CryptVerifySignature CryptVerifySignatureW
#else
#define CryptAcquireContext CryptAcquireContextA
#define CryptSignHash CryptSignHashA
#define CryptVerifySignature CryptVerifySignatureA
#endif

// The provider entry points an image exports (extern "C", these names).
typedef BOOL (*CP_ACQUIRE_CONTEXT)(HCRYPTPROV* prov, LPCSTR container, DWORD flags, PVTableProvStruc table);
// Every entry point after acquire takes the HCRYPTPROV that the image's own CPAcquireContext
// produced.
typedef BOOL (*CP_RELEASE_CONTEXT)(HCRYPTPROV prov, DWORD flags);
typedef BOOL (*CP_GEN_KEY)(HCRYPTPROV prov, ALG_ID alg, DWORD flags, HCRYPTKEY* key);
typedef BOOL (*CP_DERIVE_KEY)(HCRYPTPROV prov, ALG_ID alg, HCRYPTHASH base, DWORD flags, HCRYPTKEY* key);
typedef BOOL (*CP_DESTROY_KEY)(HCRYPTPROV prov, HCRYPTKEY key);
typedef BOOL (*CP_SET_KEY_PARAM)(HCRYPTPROV prov, HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags);
typedef BOOL (*CP_GET_KEY_PARAM)(HCRYPTPROV prov, HCRYPTKEY key, DWORD param, BYTE* data, DWORD* len, DWORD flags);
typedef BOOL (*CP_SET_PROV_PARAM)(HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags);
typedef BOOL (*CP_GET_PROV_PARAM)(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* len, DWORD flags);
typedef BOOL (*CP_SET_HASH_PARAM)(HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags);
typedef BOOL (*CP_GET_HASH_PARAM)(HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* len,
                                  DWORD flags);
typedef BOOL (*CP_EXPORT_KEY)(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTKEY exp_key, DWORD blob_type, DWORD flags,
                              BYTE* data, DWORD* len);
typedef BOOL (*CP_IMPORT_KEY)(HCRYPTPROV prov, const BYTE* data, DWORD len, HCRYPTKEY pub_key, DWORD flags,
                              HCRYPTKEY* key);
typedef BOOL (*CP_ENCRYPT)(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                           DWORD* len, DWORD buf_len);
typedef BOOL (*CP_DECRYPT)(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                           DWORD* len);
typedef BOOL (*CP_CREATE_HASH)(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
typedef BOOL (*CP_HASH_DATA)(HCRYPTPROV prov, HCRYPTHASH hash, const BYTE* data, DWORD len, DWORD flags);
typedef BOOL (*CP_HASH_SESSION_KEY)(HCRYPTPROV prov, HCRYPTHASH hash, HCRYPTKEY key, DWORD flags);
// Descriptions reach the image as wide text, whichever of the A or W API form the caller used.
typedef BOOL (*CP_SIGN_HASH)(HCRYPTPROV prov, HCRYPTHASH hash, DWORD spec, LPCWSTR description, DWORD flags,
                             BYTE* sig, DWORD* len);
typedef BOOL (*CP_DESTROY_HASH)(HCRYPTPROV prov, HCRYPTHASH hash);
typedef BOOL (*CP_VERIFY_SIGNATURE)(HCRYPTPROV prov, HCRYPTHASH hash, const BYTE* sig, DWORD sig_len,
                                    HCRYPTKEY pub_key, LPCWSTR description, DWORD flags);
typedef BOOL (*CP_GEN_RANDOM)(HCRYPTPROV prov, DWORD len, BYTE* buffer);
typedef BOOL (*CP_GET_USER_KEY)(HCRYPTPROV prov, DWORD spec, HCRYPTKEY* key);
// The duplicate entry points mirror CryptDuplicateHash and CryptDuplicateKey, with the provider
// handle added in front.
typedef BOOL (*CP_DUPLICATE_HASH)(HCRYPTPROV prov, HCRYPTHASH hash, DWORD* reserved, DWORD flags, HCRYPTHASH* out);
typedef BOOL (*CP_DUPLICATE_KEY)(HCRYPTPROV prov, HCRYPTKEY key, DWORD* reserved, DWORD flags, HCRYPTKEY* out);

#ifdef __cplusplus
namespace winport {
// Registry key of the provider registrations (below HKLM).
constexpr const char* kCryptProvidersKey = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";
// This is the sibling key under the same Defaults path, and it is likewise relative to HKLM.
constexpr const char* kCryptProviderTypesKey = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider Types";
}  // namespace winport
#endif
