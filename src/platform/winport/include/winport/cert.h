// Certificate stores and contexts. The system stores "MY", "ROOT" and "CA" of the current user and
// of the local machine persist in SQLite databases under the machine root (the machine's writable
// by root only, each user's by that user), with each certificate's properties. Certificates are
// parsed with OpenSSL.
#pragma once
#include "winport/types.h"
#include "winport/error.h"
#include "winport/crypt.h"

// Encodings.
#define X509_ASN_ENCODING 0x00000001
#define PKCS_7_ASN_ENCODING 0x00010000

// Store providers (the value of lpszStoreProvider).
#define CERT_STORE_PROV_SYSTEM_A ((LPCSTR)(ULONG_PTR)9)
#define CERT_STORE_PROV_SYSTEM_W ((LPCSTR)(ULONG_PTR)10)
#define CERT_STORE_PROV_SYSTEM CERT_STORE_PROV_SYSTEM_W

// Store flags.
#define CERT_STORE_DELETE_FLAG 0x00000010
#define CERT_STORE_CREATE_NEW_FLAG 0x00002000
#define CERT_STORE_OPEN_EXISTING_FLAG 0x00004000
#define CERT_STORE_READONLY_FLAG 0x00008000
#define CERT_SYSTEM_STORE_LOCATION_MASK 0x00FF0000
#define CERT_SYSTEM_STORE_CURRENT_USER 0x00010000
#define CERT_SYSTEM_STORE_LOCAL_MACHINE 0x00020000
#define CERT_CLOSE_STORE_FORCE_FLAG 0x00000001
#define CERT_CLOSE_STORE_CHECK_FLAG 0x00000002

// Add dispositions.
#define CERT_STORE_ADD_NEW 1
#define CERT_STORE_ADD_USE_EXISTING 2
#define CERT_STORE_ADD_REPLACE_EXISTING 3
#define CERT_STORE_ADD_ALWAYS 4
#define CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES 5
#define CERT_STORE_ADD_NEWER 6
#define CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES 7

// Properties.
#define CERT_KEY_PROV_HANDLE_PROP_ID 1
#define CERT_KEY_PROV_INFO_PROP_ID 2
#define CERT_SHA1_HASH_PROP_ID 3
#define CERT_MD5_HASH_PROP_ID 4
#define CERT_HASH_PROP_ID CERT_SHA1_HASH_PROP_ID
#define CERT_KEY_SPEC_PROP_ID 6
#define CERT_FRIENDLY_NAME_PROP_ID 11
#define CERT_SET_KEY_PROV_HANDLE_PROP_ID 0x00000001
#define CERT_SET_KEY_CONTEXT_PROP_ID 0x00000001

// Name strings.
#define CERT_SIMPLE_NAME_STR 1
#define CERT_OID_NAME_STR 2
#define CERT_X500_NAME_STR 3
#define CERT_NAME_STR_SEMICOLON_FLAG 0x40000000
#define CERT_NAME_STR_NO_PLUS_FLAG 0x20000000
#define CERT_NAME_STR_NO_QUOTING_FLAG 0x10000000
#define CERT_NAME_STR_CRLF_FLAG 0x08000000
#define CERT_NAME_STR_COMMA_FLAG 0x04000000
#define CERT_NAME_STR_REVERSE_FLAG 0x02000000

#define CERT_NAME_EMAIL_TYPE 1
#define CERT_NAME_RDN_TYPE 2
#define CERT_NAME_ATTR_TYPE 3
#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4
#define CERT_NAME_FRIENDLY_DISPLAY_TYPE 5
#define CERT_NAME_ISSUER_FLAG 0x00000001

// Find types.
#define CERT_FIND_ANY 0
#define CERT_FIND_SHA1_HASH 0x00010000
#define CERT_FIND_HASH CERT_FIND_SHA1_HASH
#define CERT_FIND_ISSUER_STR_A 0x00070004
#define CERT_FIND_ISSUER_STR_W 0x00080004
#define CERT_FIND_SUBJECT_STR_A 0x00070007
#define CERT_FIND_SUBJECT_STR_W 0x00080007
#define CERT_FIND_SUBJECT_CERT 0x000B0000
#define CERT_FIND_EXISTING 0x000D0000

// Queries of files and blobs.
#define CERT_QUERY_OBJECT_FILE 0x00000001
#define CERT_QUERY_OBJECT_BLOB 0x00000002
#define CERT_QUERY_CONTENT_CERT 1
#define CERT_QUERY_CONTENT_FLAG_CERT (1 << CERT_QUERY_CONTENT_CERT)
#define CERT_QUERY_CONTENT_FLAG_ALL 0x00003FFE
#define CERT_QUERY_FORMAT_BINARY 1
#define CERT_QUERY_FORMAT_BASE64_ENCODED 2
#define CERT_QUERY_FORMAT_FLAG_BINARY (1 << CERT_QUERY_FORMAT_BINARY)
#define CERT_QUERY_FORMAT_FLAG_BASE64_ENCODED (1 << CERT_QUERY_FORMAT_BASE64_ENCODED)
#define CERT_QUERY_FORMAT_FLAG_ALL 0x0000000E

// Viewer.
#define CERT_STORE_CERTIFICATE_CONTEXT 1

// Errors.
#define CRYPT_E_NOT_FOUND ((HRESULT)0x80092004u)
#define CRYPT_E_EXISTS ((HRESULT)0x80092005u)
#define CRYPT_E_NO_MATCH ((HRESULT)0x80092009u)
#define CRYPT_E_PENDING_CLOSE ((HRESULT)0x8009200Fu)
#define CRYPT_E_ASN1_BADTAG ((HRESULT)0x8009310Bu)

typedef struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
} CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB, CRYPT_DATA_BLOB, *PCRYPT_DATA_BLOB, CERT_NAME_BLOB, *PCERT_NAME_BLOB,
    CRYPT_OBJID_BLOB, CRYPT_HASH_BLOB, *PCRYPT_HASH_BLOB, CRYPT_DER_BLOB;

typedef struct _CRYPT_BIT_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
} CRYPT_BIT_BLOB;

typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER;

typedef struct _CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO, *PCERT_PUBLIC_KEY_INFO;

typedef struct _CERT_EXTENSION {
  LPSTR pszObjId;
  BOOL fCritical;
  CRYPT_OBJID_BLOB Value;
} CERT_EXTENSION, *PCERT_EXTENSION;

typedef struct _CERT_INFO {
  DWORD dwVersion;
  CRYPT_INTEGER_BLOB SerialNumber;  // little-endian
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME NotBefore;  // UTC
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  CRYPT_BIT_BLOB IssuerUniqueId;
  CRYPT_BIT_BLOB SubjectUniqueId;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CERT_INFO, *PCERT_INFO;

typedef struct _CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  PCERT_INFO pCertInfo;
  HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

typedef struct _CRYPT_KEY_PROV_PARAM {
  DWORD dwParam;
  BYTE* pbData;
  DWORD cbData;
  DWORD dwFlags;
} CRYPT_KEY_PROV_PARAM, *PCRYPT_KEY_PROV_PARAM;

typedef struct _CRYPT_KEY_PROV_INFO {
  LPWSTR pwszContainerName;
  LPWSTR pwszProvName;
  DWORD dwProvType;
  DWORD dwFlags;
  DWORD cProvParam;
  PCRYPT_KEY_PROV_PARAM rgProvParam;
  DWORD dwKeySpec;
} CRYPT_KEY_PROV_INFO, *PCRYPT_KEY_PROV_INFO;

// Stores.
WINPORT_EXTERN_C WINPORT_API HCERTSTORE CertOpenStore(LPCSTR provider, DWORD encoding, HCRYPTPROV prov, DWORD flags,
                                                      const void* para);
WINPORT_EXTERN_C WINPORT_API HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV prov, LPCSTR name);
WINPORT_EXTERN_C WINPORT_API HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV prov, LPCWSTR name);
WINPORT_EXTERN_C WINPORT_API BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
WINPORT_EXTERN_C WINPORT_API PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT prev);
WINPORT_EXTERN_C WINPORT_API PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encoding,
                                                                       DWORD find_flags, DWORD find_type,
                                                                       const void* para, PCCERT_CONTEXT prev);
WINPORT_EXTERN_C WINPORT_API BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encoding,
                                                                   const BYTE* der, DWORD len, DWORD disposition,
                                                                   PCCERT_CONTEXT* added);
WINPORT_EXTERN_C WINPORT_API BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT ctx,
                                                                   DWORD disposition, PCCERT_CONTEXT* added);
WINPORT_EXTERN_C WINPORT_API BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT ctx);

// Contexts.
WINPORT_EXTERN_C WINPORT_API PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* der, DWORD len);
WINPORT_EXTERN_C WINPORT_API PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT ctx);
WINPORT_EXTERN_C WINPORT_API BOOL CertFreeCertificateContext(PCCERT_CONTEXT ctx);
WINPORT_EXTERN_C WINPORT_API BOOL CertCompareCertificate(DWORD encoding, PCERT_INFO a, PCERT_INFO b);
WINPORT_EXTERN_C WINPORT_API BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT ctx, DWORD id, void* data,
                                                                    DWORD* len);
WINPORT_EXTERN_C WINPORT_API BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT ctx, DWORD id, DWORD flags,
                                                                    const void* data);

// Key facts. CertGetIntendedKeyUsage copies the first `size` bytes of the key-usage bits (the
// rest zero): TRUE when the extension is there, FALSE with last error 0 when it is not.
// CertGetPublicKeyLength: the key's length in bits (RSA modulus, EC field), 0 when it cannot tell.
#define CERT_DIGITAL_SIGNATURE_KEY_USAGE 0x80
#define CERT_NON_REPUDIATION_KEY_USAGE 0x40
#define CERT_KEY_ENCIPHERMENT_KEY_USAGE 0x20
#define CERT_DATA_ENCIPHERMENT_KEY_USAGE 0x10
#define CERT_KEY_AGREEMENT_KEY_USAGE 0x08
#define CERT_KEY_CERT_SIGN_KEY_USAGE 0x04
WINPORT_EXTERN_C WINPORT_API BOOL CertGetIntendedKeyUsage(DWORD encoding, PCERT_INFO info, BYTE* usage, DWORD size);
WINPORT_EXTERN_C WINPORT_API DWORD CertGetPublicKeyLength(DWORD encoding, PCERT_PUBLIC_KEY_INFO info);

// Names.
WINPORT_EXTERN_C WINPORT_API DWORD CertNameToStrA(DWORD encoding, const CERT_NAME_BLOB* name, DWORD str_type,
                                                  LPSTR out, DWORD chars);
WINPORT_EXTERN_C WINPORT_API DWORD CertNameToStrW(DWORD encoding, const CERT_NAME_BLOB* name, DWORD str_type,
                                                  LPWSTR out, DWORD chars);
WINPORT_EXTERN_C WINPORT_API DWORD CertGetNameStringA(PCCERT_CONTEXT ctx, DWORD type, DWORD flags,
                                                      const void* type_para, LPSTR out, DWORD chars);
WINPORT_EXTERN_C WINPORT_API DWORD CertGetNameStringW(PCCERT_CONTEXT ctx, DWORD type, DWORD flags,
                                                      const void* type_para, LPWSTR out, DWORD chars);

// Files and blobs holding a certificate (binary DER or Base64, with or without a PEM header).
WINPORT_EXTERN_C WINPORT_API BOOL CryptQueryObject(DWORD object_type, const void* object, DWORD content_flags,
                                                   DWORD format_flags, DWORD flags, DWORD* encoding,
                                                   DWORD* content_type, DWORD* format_type, HCERTSTORE* store,
                                                   void** msg, const void** context);

// The certificate viewer: runs the hook a GUI program set; without one the user "cancelled".
WINPORT_EXTERN_C WINPORT_API BOOL CryptUIDlgViewContext(DWORD context_type, const void* context, HWND parent,
                                                        LPCWSTR title, DWORD flags, void* reserved);

#ifdef UNICODE
#define CertOpenSystemStore CertOpenSystemStoreW
#define CertNameToStr CertNameToStrW
#define CertGetNameString CertGetNameStringW
#else
#define CertOpenSystemStore CertOpenSystemStoreA
#define CertNameToStr CertNameToStrA
#define CertGetNameString CertGetNameStringA
#endif

#ifdef __cplusplus
namespace winport {
// Shows a context; returns TRUE when the viewer closed normally, else FALSE with the last error
// set (ERROR_CANCELLED when the user cancelled).
typedef BOOL (*cert_view_hook)(DWORD context_type, const void* context, HWND parent, LPCWSTR title);
// Sets the viewer hook (null removes it) and returns the previous one.
WINPORT_API cert_view_hook set_cert_view_hook(cert_view_hook hook);
}  // namespace winport
#endif
