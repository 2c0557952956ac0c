// CNG: provider registration, the provider interface tables, and the application calls of BCrypt
// (algorithm providers, symmetric keys, hashes) and NCrypt (key storage providers), routed to the
// providers registered in the registry (HKLM\SYSTEM\CurrentControlSet\Control\Cryptography). A
// provider image is a shared library exporting GetCipherInterface, GetHashInterface and/or
// GetKeyStorageInterface. winport's own primitive provider ("Microsoft Primitive Provider", over
// OpenSSL) serves the standard ciphers and hashes and comes first for the algorithms it has.
#pragma once
#include "winport/crypt.h"
#include "winport/error.h"
#include "winport/types.h"

// NTSTATUS values.
#define STATUS_SUCCESS ((NTSTATUS)0x00000000)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008u)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000Du)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017u)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023u)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022u)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035u)
#define STATUS_PROCEDURE_NOT_FOUND ((NTSTATUS)0xC000007Au)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBu)
#define STATUS_DLL_NOT_FOUND ((NTSTATUS)0xC0000135u)
#define STATUS_INTERNAL_ERROR ((NTSTATUS)0xC00000E5u)
#define STATUS_INVALID_BUFFER_SIZE ((NTSTATUS)0xC0000206u)
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225u)
#define STATUS_SMARTCARD_WRONG_PIN ((NTSTATUS)0xC0000380u)
#define STATUS_SMARTCARD_NO_CARD ((NTSTATUS)0xC0000383u)
#define BCRYPT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)

// SECURITY_STATUS values of NCrypt beyond those of crypt.h (NTE_BAD_FLAGS, NTE_NO_MEMORY, ...).
#define NTE_INVALID_HANDLE ((SECURITY_STATUS)0x80090026u)
#define NTE_INVALID_PARAMETER ((SECURITY_STATUS)0x80090027u)
#define NTE_BUFFER_TOO_SMALL ((SECURITY_STATUS)0x80090028u)
#define NTE_NOT_SUPPORTED ((SECURITY_STATUS)0x80090029u)
#define NTE_INTERNAL_ERROR ((SECURITY_STATUS)0x8009002Du)

// Registration.
#define CRYPT_LOCAL 0x00000001
#define CRYPT_DOMAIN 0x00000002
#define CRYPT_OVERWRITE 0x00000001
#define CRYPT_PRIORITY_TOP 0x00000000
#define CRYPT_PRIORITY_BOTTOM 0xFFFFFFFFu

// Interfaces.
#define BCRYPT_CIPHER_INTERFACE 0x00000001
#define BCRYPT_HASH_INTERFACE 0x00000002
#define BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE 0x00000003
#define BCRYPT_SECRET_AGREEMENT_INTERFACE 0x00000004
#define BCRYPT_SIGNATURE_INTERFACE 0x00000005
#define BCRYPT_RNG_INTERFACE 0x00000006
#define NCRYPT_KEY_STORAGE_INTERFACE 0x00010001

// Algorithm ids and provider names.
#define BCRYPT_AES_ALGORITHM L"AES"
#define BCRYPT_DES_ALGORITHM L"DES"
#define BCRYPT_3DES_ALGORITHM L"3DES"
#define BCRYPT_3DES_112_ALGORITHM L"3DES_112"
#define BCRYPT_RC2_ALGORITHM L"RC2"
#define BCRYPT_RC4_ALGORITHM L"RC4"
#define BCRYPT_MD5_ALGORITHM L"MD5"
#define BCRYPT_SHA1_ALGORITHM L"SHA1"
#define BCRYPT_SHA256_ALGORITHM L"SHA256"
#define BCRYPT_SHA384_ALGORITHM L"SHA384"
#define BCRYPT_SHA512_ALGORITHM L"SHA512"
#define MS_PRIMITIVE_PROVIDER L"Microsoft Primitive Provider"

// Properties (wide names; byte counts of wide answers are chars x sizeof(WCHAR)).
#define BCRYPT_ALGORITHM_NAME L"AlgorithmName"
#define BCRYPT_BLOCK_LENGTH L"BlockLength"
#define BCRYPT_OBJECT_LENGTH L"ObjectLength"
#define BCRYPT_KEY_LENGTH L"KeyLength"
#define BCRYPT_KEY_LENGTHS L"KeyLengths"
#define BCRYPT_HASH_LENGTH L"HashDigestLength"
#define BCRYPT_HASH_BLOCK_LENGTH L"HashBlockLength"
#define BCRYPT_INITIALIZATION_VECTOR L"IV"
#define BCRYPT_CHAINING_MODE L"ChainingMode"
#define BCRYPT_CHAIN_MODE_NA L"ChainingModeN/A"
#define BCRYPT_CHAIN_MODE_CBC L"ChainingModeCBC"
#define BCRYPT_CHAIN_MODE_ECB L"ChainingModeECB"
#define BCRYPT_CHAIN_MODE_CFB L"ChainingModeCFB"
#define BCRYPT_CHAIN_MODE_GCM L"ChainingModeGCM"
#define BCRYPT_EFFECTIVE_KEY_LENGTH L"EffectiveKeyLength"
#define BCRYPT_PROVIDER_HANDLE L"ProviderHandle"
#define NCRYPT_NAME_PROPERTY L"Name"
#define NCRYPT_ALGORITHM_GROUP_PROPERTY L"Algorithm Group"
#define NCRYPT_ALGORITHM_PROPERTY L"Algorithm Name"
#define NCRYPT_LENGTH_PROPERTY L"Length"
#define NCRYPT_VERSION_PROPERTY L"Version"
#define NCRYPT_WINDOW_HANDLE_PROPERTY L"HWND Handle"
#define NCRYPT_USE_CONTEXT_PROPERTY L"Use Context"
#define NCRYPT_PIN_PROPERTY L"SmartCardPin"
#define BCRYPT_PUBLIC_KEY_BLOB L"PUBLICBLOB"
#define BCRYPT_KEY_DATA_BLOB L"KeyDataBlob"

// Flags.
#define BCRYPT_BLOCK_PADDING 0x00000001
#define BCRYPT_ALG_HANDLE_HMAC_FLAG 0x00000008
#define BCRYPT_PAD_NONE 0x00000001
#define BCRYPT_PAD_PKCS1 0x00000002
#define NCRYPT_PAD_PKCS1_FLAG 0x00000002
#define NCRYPT_PAD_PSS_FLAG 0x00000008
#define NCRYPT_NO_KEY_VALIDATION 0x00000008
#define NCRYPT_MACHINE_KEY_FLAG 0x00000020
#define NCRYPT_SILENT_FLAG 0x00000040
#define NCRYPT_OVERWRITE_KEY_FLAG 0x00000080
#define NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG 0x00000200
#define NCRYPT_DO_NOT_FINALIZE_FLAG 0x00000400
#define NCRYPT_EXPORT_LEGACY_FLAG 0x00000800

typedef UCHAR* PUCHAR;
typedef PVOID BCRYPT_HANDLE;
typedef PVOID BCRYPT_ALG_HANDLE;
typedef PVOID BCRYPT_KEY_HANDLE;
typedef PVOID BCRYPT_HASH_HANDLE;
typedef ULONG_PTR NCRYPT_HANDLE;
typedef ULONG_PTR NCRYPT_PROV_HANDLE;
typedef ULONG_PTR NCRYPT_KEY_HANDLE;
typedef ULONG_PTR NCRYPT_SECRET_HANDLE;

typedef struct _BCRYPT_KEY_LENGTHS_STRUCT {
  ULONG dwMinLength;
  ULONG dwMaxLength;
  ULONG dwIncrement;
} BCRYPT_KEY_LENGTHS_STRUCT;

typedef struct _BCRYPT_PKCS1_PADDING_INFO {
  LPCWSTR pszAlgId;
} BCRYPT_PKCS1_PADDING_INFO;

typedef struct _NCryptBuffer {
  ULONG cbBuffer;
  ULONG BufferType;
  PVOID pvBuffer;
} NCryptBuffer, BCryptBuffer;

typedef struct _NCryptBufferDesc {
  ULONG ulVersion;
  ULONG cBuffers;
  NCryptBuffer* pBuffers;
} NCryptBufferDesc, BCryptBufferDesc;

typedef struct _NCryptAlgorithmName {
  LPWSTR pszName;
  DWORD dwClass;
  DWORD dwAlgOperations;
  DWORD dwFlags;
} NCryptAlgorithmName;

typedef struct _NCryptKeyName {
  LPWSTR pszName;
  LPWSTR pszAlgid;
  DWORD dwLegacyKeySpec;
  DWORD dwFlags;
} NCryptKeyName;

// Registration records of BCryptRegisterProvider.
typedef struct _CRYPT_INTERFACE_REG {
  ULONG dwInterface;
  ULONG dwFlags;
  ULONG cFunctions;
  PWSTR* rgpszFunctions;
} CRYPT_INTERFACE_REG, *PCRYPT_INTERFACE_REG;

typedef struct _CRYPT_IMAGE_REG {
  PWSTR pszImage;
  ULONG cInterfaces;
  PCRYPT_INTERFACE_REG* rgpInterfaces;
} CRYPT_IMAGE_REG, *PCRYPT_IMAGE_REG;

typedef struct _CRYPT_PROVIDER_REG {
  ULONG cAliases;
  PWSTR* rgpszAliases;
  PCRYPT_IMAGE_REG pUM;
  PCRYPT_IMAGE_REG pKM;  // kernel-mode image: none here
} CRYPT_PROVIDER_REG, *PCRYPT_PROVIDER_REG;

typedef struct _BCRYPT_INTERFACE_VERSION {
  USHORT MajorVersion;
  USHORT MinorVersion;
} BCRYPT_INTERFACE_VERSION, NCRYPT_INTERFACE_VERSION;

// Provider side: the cipher interface table (version 1.0).
typedef NTSTATUS (*BCryptOpenAlgorithmProviderFn)(BCRYPT_ALG_HANDLE* alg, LPCWSTR alg_id, ULONG flags);
typedef NTSTATUS (*BCryptGetPropertyFn)(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR output, ULONG output_size,
                                        ULONG* result, ULONG flags);
typedef NTSTATUS (*BCryptSetPropertyFn)(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR input, ULONG input_size,
                                        ULONG flags);
typedef NTSTATUS (*BCryptCloseAlgorithmProviderFn)(BCRYPT_ALG_HANDLE alg, ULONG flags);
typedef NTSTATUS (*BCryptGenerateSymmetricKeyFn)(BCRYPT_ALG_HANDLE alg, BCRYPT_KEY_HANDLE* key, PUCHAR key_object,
                                                 ULONG key_object_size, PUCHAR secret, ULONG secret_size,
                                                 ULONG flags);
typedef NTSTATUS (*BCryptEncryptFn)(BCRYPT_KEY_HANDLE key, PUCHAR input, ULONG input_size, VOID* padding_info,
                                    PUCHAR iv, ULONG iv_size, PUCHAR output, ULONG output_size, ULONG* result,
                                    ULONG flags);
typedef BCryptEncryptFn BCryptDecryptFn;
typedef NTSTATUS (*BCryptImportKeyFn)(BCRYPT_ALG_HANDLE alg, BCRYPT_KEY_HANDLE import_key, LPCWSTR blob_type,
                                      BCRYPT_KEY_HANDLE* key, PUCHAR key_object, ULONG key_object_size,
                                      PUCHAR input, ULONG input_size, ULONG flags);
typedef NTSTATUS (*BCryptExportKeyFn)(BCRYPT_KEY_HANDLE key, BCRYPT_KEY_HANDLE export_key, LPCWSTR blob_type,
                                      PUCHAR output, ULONG output_size, ULONG* result, ULONG flags);
typedef NTSTATUS (*BCryptDuplicateKeyFn)(BCRYPT_KEY_HANDLE key, BCRYPT_KEY_HANDLE* out, PUCHAR key_object,
                                         ULONG key_object_size, ULONG flags);
typedef NTSTATUS (*BCryptDestroyKeyFn)(BCRYPT_KEY_HANDLE key);

typedef struct _BCRYPT_CIPHER_FUNCTION_TABLE {
  BCRYPT_INTERFACE_VERSION Version;
  BCryptOpenAlgorithmProviderFn OpenAlgorithmProvider;
  BCryptGetPropertyFn GetProperty;
  BCryptSetPropertyFn SetProperty;
  BCryptCloseAlgorithmProviderFn CloseAlgorithmProvider;
  BCryptGenerateSymmetricKeyFn GenerateKey;
  BCryptEncryptFn Encrypt;
  BCryptDecryptFn Decrypt;
  BCryptImportKeyFn ImportKey;
  BCryptExportKeyFn ExportKey;
  BCryptDuplicateKeyFn DuplicateKey;
  BCryptDestroyKeyFn DestroyKey;
} BCRYPT_CIPHER_FUNCTION_TABLE;

// Provider side: the hash interface table (version 1.0).
typedef NTSTATUS (*BCryptCreateHashFn)(BCRYPT_ALG_HANDLE alg, BCRYPT_HASH_HANDLE* hash, PUCHAR hash_object,
                                       ULONG hash_object_size, PUCHAR secret, ULONG secret_size, ULONG flags);
typedef NTSTATUS (*BCryptHashDataFn)(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG input_size, ULONG flags);
typedef NTSTATUS (*BCryptFinishHashFn)(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG output_size, ULONG flags);
typedef NTSTATUS (*BCryptDuplicateHashFn)(BCRYPT_HASH_HANDLE hash, BCRYPT_HASH_HANDLE* out, PUCHAR hash_object,
                                          ULONG hash_object_size, ULONG flags);
typedef NTSTATUS (*BCryptDestroyHashFn)(BCRYPT_HASH_HANDLE hash);

typedef struct _BCRYPT_HASH_FUNCTION_TABLE {
  BCRYPT_INTERFACE_VERSION Version;
  BCryptOpenAlgorithmProviderFn OpenAlgorithmProvider;
  BCryptGetPropertyFn GetProperty;
  BCryptSetPropertyFn SetProperty;
  BCryptCloseAlgorithmProviderFn CloseAlgorithmProvider;
  BCryptCreateHashFn CreateHash;
  BCryptHashDataFn HashData;
  BCryptFinishHashFn FinishHash;
  BCryptDuplicateHashFn DuplicateHash;
  BCryptDestroyHashFn DestroyHash;
} BCRYPT_HASH_FUNCTION_TABLE;

// Provider side: the key storage interface table (version 1.0, 26 slots).
typedef SECURITY_STATUS (*NCryptOpenStorageProviderFn)(NCRYPT_PROV_HANDLE* provider, LPCWSTR name, DWORD flags);
typedef SECURITY_STATUS (*NCryptOpenKeyFn)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key, LPCWSTR key_name,
                                           DWORD legacy_key_spec, DWORD flags);
typedef SECURITY_STATUS (*NCryptCreatePersistedKeyFn)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key,
                                                      LPCWSTR alg_id, LPCWSTR key_name, DWORD legacy_key_spec,
                                                      DWORD flags);
typedef SECURITY_STATUS (*NCryptGetProviderPropertyFn)(NCRYPT_PROV_HANDLE provider, LPCWSTR property, PBYTE output,
                                                       DWORD output_size, DWORD* result, DWORD flags);
typedef SECURITY_STATUS (*NCryptGetKeyPropertyFn)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key,
                                                  LPCWSTR property, PBYTE output, DWORD output_size, DWORD* result,
                                                  DWORD flags);
typedef SECURITY_STATUS (*NCryptSetProviderPropertyFn)(NCRYPT_PROV_HANDLE provider, LPCWSTR property, PBYTE input,
                                                       DWORD input_size, DWORD flags);
typedef SECURITY_STATUS (*NCryptSetKeyPropertyFn)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key,
                                                  LPCWSTR property, PBYTE input, DWORD input_size, DWORD flags);
typedef SECURITY_STATUS (*NCryptFinalizeKeyFn)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, DWORD flags);
typedef SECURITY_STATUS (*NCryptDeleteKeyFn)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, DWORD flags);
typedef SECURITY_STATUS (*NCryptFreeProviderFn)(NCRYPT_PROV_HANDLE provider);
typedef SECURITY_STATUS (*NCryptFreeKeyFn)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key);
typedef SECURITY_STATUS (*NCryptFreeBufferFn)(PVOID buffer);
typedef SECURITY_STATUS (*NCryptEncryptFn)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, PBYTE input,
                                           DWORD input_size, VOID* padding_info, PBYTE output, DWORD output_size,
                                           DWORD* result, DWORD flags);
typedef NCryptEncryptFn NCryptDecryptFn;
typedef SECURITY_STATUS (*NCryptIsAlgSupportedFn)(NCRYPT_PROV_HANDLE provider, LPCWSTR alg_id, DWORD flags);
typedef SECURITY_STATUS (*NCryptEnumAlgorithmsFn)(NCRYPT_PROV_HANDLE provider, DWORD operations, DWORD* count,
                                                  NCryptAlgorithmName** list, DWORD flags);
typedef SECURITY_STATUS (*NCryptEnumKeysFn)(NCRYPT_PROV_HANDLE provider, LPCWSTR scope, NCryptKeyName** key_name,
                                            PVOID* enum_state, DWORD flags);
typedef SECURITY_STATUS (*NCryptImportKeyFn)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE import_key,
                                             LPCWSTR blob_type, NCryptBufferDesc* parameters, NCRYPT_KEY_HANDLE* key,
                                             PBYTE data, DWORD data_size, DWORD flags);
typedef SECURITY_STATUS (*NCryptExportKeyFn)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key,
                                             NCRYPT_KEY_HANDLE export_key, LPCWSTR blob_type,
                                             NCryptBufferDesc* parameters, PBYTE output, DWORD output_size,
                                             DWORD* result, DWORD flags);
typedef SECURITY_STATUS (*NCryptSignHashFn)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, VOID* padding_info,
                                            PBYTE hash, DWORD hash_size, PBYTE signature, DWORD signature_size,
                                            DWORD* result, DWORD flags);
typedef SECURITY_STATUS (*NCryptVerifySignatureFn)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key,
                                                   VOID* padding_info, PBYTE hash, DWORD hash_size,
                                                   PBYTE signature, DWORD signature_size, DWORD flags);
typedef SECURITY_STATUS (*NCryptPromptUserFn)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key,
                                              LPCWSTR operation, DWORD flags);
typedef SECURITY_STATUS (*NCryptNotifyChangeKeyFn)(NCRYPT_PROV_HANDLE provider, HANDLE* event, DWORD flags);
typedef SECURITY_STATUS (*NCryptSecretAgreementFn)(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE private_key,
                                                   NCRYPT_KEY_HANDLE public_key, NCRYPT_SECRET_HANDLE* secret,
                                                   DWORD flags);
typedef SECURITY_STATUS (*NCryptDeriveKeyFn)(NCRYPT_PROV_HANDLE provider, NCRYPT_SECRET_HANDLE secret,
                                             LPCWSTR kdf, NCryptBufferDesc* parameters, PBYTE derived,
                                             DWORD derived_size, DWORD* result, ULONG flags);
typedef SECURITY_STATUS (*NCryptFreeSecretFn)(NCRYPT_PROV_HANDLE provider, NCRYPT_SECRET_HANDLE secret);

typedef struct _NCRYPT_KEY_STORAGE_FUNCTION_TABLE {
  NCRYPT_INTERFACE_VERSION Version;
  NCryptOpenStorageProviderFn OpenProvider;
  NCryptOpenKeyFn OpenKey;
  NCryptCreatePersistedKeyFn CreatePersistedKey;
  NCryptGetProviderPropertyFn GetProviderProperty;
  NCryptGetKeyPropertyFn GetKeyProperty;
  NCryptSetProviderPropertyFn SetProviderProperty;
  NCryptSetKeyPropertyFn SetKeyProperty;
  NCryptFinalizeKeyFn FinalizeKey;
  NCryptDeleteKeyFn DeleteKey;
  NCryptFreeProviderFn FreeProvider;
  NCryptFreeKeyFn FreeKey;
  NCryptFreeBufferFn FreeBuffer;
  NCryptEncryptFn Encrypt;
  NCryptDecryptFn Decrypt;
  NCryptIsAlgSupportedFn IsAlgSupported;
  NCryptEnumAlgorithmsFn EnumAlgorithms;
  NCryptEnumKeysFn EnumKeys;
  NCryptImportKeyFn ImportKey;
  NCryptExportKeyFn ExportKey;
  NCryptSignHashFn SignHash;
  NCryptVerifySignatureFn VerifySignature;
  NCryptPromptUserFn PromptUser;
  NCryptNotifyChangeKeyFn NotifyChangeKey;
  NCryptSecretAgreementFn SecretAgreement;
  NCryptDeriveKeyFn DeriveKey;
  NCryptFreeSecretFn FreeSecret;
} NCRYPT_KEY_STORAGE_FUNCTION_TABLE;

// The exports of a provider image.
typedef NTSTATUS (*GetCipherInterfaceFn)(LPCWSTR provider, LPCWSTR alg_id, BCRYPT_CIPHER_FUNCTION_TABLE** table,
                                         ULONG flags);
typedef NTSTATUS (*GetHashInterfaceFn)(LPCWSTR provider, LPCWSTR alg_id, BCRYPT_HASH_FUNCTION_TABLE** table,
                                       ULONG flags);
typedef NTSTATUS (*GetKeyStorageInterfaceFn)(LPCWSTR provider, NCRYPT_KEY_STORAGE_FUNCTION_TABLE** table,
                                             DWORD flags);

// Registration (machine-wide, so administrators only; STATUS_ACCESS_DENIED otherwise). Only the
// local default context (CRYPT_LOCAL, a null context or "Default") exists. Adding what is already
// there succeeds and keeps its place; removing what is not there gives STATUS_NOT_FOUND.
WINPORT_EXTERN_C WINPORT_API NTSTATUS BCryptRegisterProvider(LPCWSTR provider, ULONG flags, PCRYPT_PROVIDER_REG reg);
WINPORT_EXTERN_C WINPORT_API NTSTATUS BCryptUnregisterProvider(LPCWSTR provider);
WINPORT_EXTERN_C WINPORT_API NTSTATUS BCryptAddContextFunction(ULONG table, LPCWSTR context, ULONG interface_id,
                                                               LPCWSTR function, ULONG position);
WINPORT_EXTERN_C WINPORT_API NTSTATUS BCryptAddContextFunctionProvider(ULONG table, LPCWSTR context,
                                                                       ULONG interface_id, LPCWSTR function,
                                                                       LPCWSTR provider, ULONG position);
WINPORT_EXTERN_C WINPORT_API NTSTATUS BCryptRemoveContextFunctionProvider(ULONG table, LPCWSTR context,
                                                                          ULONG interface_id, LPCWSTR function,
                                                                          LPCWSTR provider);

// BCrypt: algorithm providers, keys and hashes. A null implementation name takes the providers
// of the algorithm in priority order, the first that opens it wins. Handles are the router's own;
// an algorithm provider is closed in the provider when its handle and every key or hash made from
// it are gone.
WINPORT_EXTERN_C WINPORT_API NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* alg, LPCWSTR alg_id,
                                                                  LPCWSTR implementation, ULONG flags);
WINPORT_EXTERN_C WINPORT_API NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE alg, ULONG flags);
WINPORT_EXTERN_C WINPORT_API NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR output,
                                                        ULONG output_size, ULONG* result, ULONG flags);
WINPORT_EXTERN_C WINPORT_API NTSTATUS BCryptSetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR input,
                                                        ULONG input_size, ULONG flags);
WINPORT_EXTERN_C WINPORT_API NTSTATUS BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE alg, BCRYPT_KEY_HANDLE* key,
                                                                 PUCHAR key_object, ULONG key_object_size,
                                                                 PUCHAR secret, ULONG secret_size, ULONG flags);
WINPORT_EXTERN_C WINPORT_API NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE key, PUCHAR input, ULONG input_size,
                                                    VOID* padding_info, PUCHAR iv, ULONG iv_size, PUCHAR output,
                                                    ULONG output_size, ULONG* result, ULONG flags);
WINPORT_EXTERN_C WINPORT_API NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE key, PUCHAR input, ULONG input_size,
                                                    VOID* padding_info, PUCHAR iv, ULONG iv_size, PUCHAR output,
                                                    ULONG output_size, ULONG* result, ULONG flags);
WINPORT_EXTERN_C WINPORT_API NTSTATUS BCryptImportKey(BCRYPT_ALG_HANDLE alg, BCRYPT_KEY_HANDLE import_key,
                                                      LPCWSTR blob_type, BCRYPT_KEY_HANDLE* key, PUCHAR key_object,
                                                      ULONG key_object_size, PUCHAR input, ULONG input_size,
                                                      ULONG flags);
WINPORT_EXTERN_C WINPORT_API NTSTATUS BCryptExportKey(BCRYPT_KEY_HANDLE key, BCRYPT_KEY_HANDLE export_key,
                                                      LPCWSTR blob_type, PUCHAR output, ULONG output_size,
                                                      ULONG* result, ULONG flags);
WINPORT_EXTERN_C WINPORT_API NTSTATUS BCryptDuplicateKey(BCRYPT_KEY_HANDLE key, BCRYPT_KEY_HANDLE* out,
                                                         PUCHAR key_object, ULONG key_object_size, ULONG flags);
WINPORT_EXTERN_C WINPORT_API NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE key);
WINPORT_EXTERN_C WINPORT_API NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE alg, BCRYPT_HASH_HANDLE* hash,
                                                       PUCHAR hash_object, ULONG hash_object_size, PUCHAR secret,
                                                       ULONG secret_size, ULONG flags);
WINPORT_EXTERN_C WINPORT_API NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG input_size,
                                                     ULONG flags);
WINPORT_EXTERN_C WINPORT_API NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG output_size,
                                                       ULONG flags);
WINPORT_EXTERN_C WINPORT_API NTSTATUS BCryptDuplicateHash(BCRYPT_HASH_HANDLE hash, BCRYPT_HASH_HANDLE* out,
                                                          PUCHAR hash_object, ULONG hash_object_size, ULONG flags);
WINPORT_EXTERN_C WINPORT_API NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash);

// NCrypt: key storage providers found by name among the providers registered for
// NCRYPT_KEY_STORAGE_INTERFACE. A provider is freed in the provider when its handle and every key
// opened through it are gone.
WINPORT_EXTERN_C WINPORT_API SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* provider, LPCWSTR name,
                                                                       DWORD flags);
WINPORT_EXTERN_C WINPORT_API SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key,
                                                           LPCWSTR key_name, DWORD legacy_key_spec, DWORD flags);
WINPORT_EXTERN_C WINPORT_API SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE provider,
                                                                      NCRYPT_KEY_HANDLE* key, LPCWSTR alg_id,
                                                                      LPCWSTR key_name, DWORD legacy_key_spec,
                                                                      DWORD flags);
// `object` is a provider or a key handle.
WINPORT_EXTERN_C WINPORT_API SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE object, LPCWSTR property,
                                                               PBYTE output, DWORD output_size, DWORD* result,
                                                               DWORD flags);
WINPORT_EXTERN_C WINPORT_API SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE object, LPCWSTR property, PBYTE input,
                                                               DWORD input_size, DWORD flags);
WINPORT_EXTERN_C WINPORT_API SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE key, DWORD flags);
// Deletes the key and, when the provider succeeds, frees its handle.
WINPORT_EXTERN_C WINPORT_API SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE key, DWORD flags);
WINPORT_EXTERN_C WINPORT_API SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE object);
WINPORT_EXTERN_C WINPORT_API SECURITY_STATUS NCryptEncrypt(NCRYPT_KEY_HANDLE key, PBYTE input, DWORD input_size,
                                                           VOID* padding_info, PBYTE output, DWORD output_size,
                                                           DWORD* result, DWORD flags);
WINPORT_EXTERN_C WINPORT_API SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE key, PBYTE input, DWORD input_size,
                                                           VOID* padding_info, PBYTE output, DWORD output_size,
                                                           DWORD* result, DWORD flags);
WINPORT_EXTERN_C WINPORT_API SECURITY_STATUS NCryptIsAlgSupported(NCRYPT_PROV_HANDLE provider, LPCWSTR alg_id,
                                                                  DWORD flags);
WINPORT_EXTERN_C WINPORT_API SECURITY_STATUS NCryptImportKey(NCRYPT_PROV_HANDLE provider,
                                                             NCRYPT_KEY_HANDLE import_key, LPCWSTR blob_type,
                                                             NCryptBufferDesc* parameters, NCRYPT_KEY_HANDLE* key,
                                                             PBYTE data, DWORD data_size, DWORD flags);
WINPORT_EXTERN_C WINPORT_API SECURITY_STATUS NCryptExportKey(NCRYPT_KEY_HANDLE key, NCRYPT_KEY_HANDLE export_key,
                                                             LPCWSTR blob_type, NCryptBufferDesc* parameters,
                                                             PBYTE output, DWORD output_size, DWORD* result,
                                                             DWORD flags);
WINPORT_EXTERN_C WINPORT_API SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE key, VOID* padding_info, PBYTE hash,
                                                            DWORD hash_size, PBYTE signature, DWORD signature_size,
                                                            DWORD* result, DWORD flags);
WINPORT_EXTERN_C WINPORT_API SECURITY_STATUS NCryptVerifySignature(NCRYPT_KEY_HANDLE key, VOID* padding_info,
                                                                   PBYTE hash, DWORD hash_size, PBYTE signature,
                                                                   DWORD signature_size, DWORD flags);

#ifdef __cplusplus
namespace winport {
// Registry keys of the CNG configuration (below HKLM): provider registrations and the local
// default context's functions.
constexpr const char* kCngProvidersKey = "SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Providers";
constexpr const char* kCngDefaultContextKey =
    "SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Configuration\\Local\\Default";
}  // namespace winport
#endif
