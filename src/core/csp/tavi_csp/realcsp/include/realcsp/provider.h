// The provider core's contexts and the operations behind its entry points: provider contexts with
// their open container, container records on the key and the label scan, the PIN check, key
// contexts and hash objects. Handles given to callers are the contexts' addresses. Record
// operations return 1 for success and a negative code for failure; callers hold the context's
// device lock where an operation says so.
#pragma once
#include <stdint.h>

#include "realcsp/cipher.h"
#include "realcsp/runtime.h"
#include "winport/crypt.h"

#define CSP_PROVIDER_NAME "TAVI USB Key RSA Full Cryptographic Provider v1.0"
#define CSP_DEFAULT_CONTAINER "DefaultContainer"
// Longest container name a caller may pass, and the longest name a record holds.
#define CSP_MAX_CONTAINER_NAME 63
#define CSP_ALG_ROWS 32
#define CSP_ALG_COUNT 11
// Container numbers 0 to 128 are usable.
#define CSP_MAX_CONTAINER_NUMBER 128
// The private provider parameter that imports a PFX's key pair and certificate.
#define CSP_PARAM_PFX 500
// Room of the read-back buffer of a stored certificate.
#define CSP_MAX_CERTIFICATE 3984

// Container flags.
#define CSP_SIGN_PAIR 0x02
#define CSP_EXCH_PAIR 0x04
#define CSP_SIGN_CERT 0x100
#define CSP_EXCH_CERT 0x200

// Label kinds the provider reads and writes.
#define CSP_LABEL_SIGN_PAIR 4
#define CSP_LABEL_EXCH_PAIR 5
#define CSP_LABEL_SIGN_CERT 7
#define CSP_LABEL_EXCH_CERT 8
#define CSP_LABEL_SIGN_PAIR_2048 14
#define CSP_LABEL_EXCH_PAIR_2048 15
#define CSP_LABEL_SIGN_CERT_DER 17
#define CSP_LABEL_EXCH_CERT_DER 18

// Log attributes of CSP_LogLine.
#define CSP_LOG_INFO 0x1E8001
#define CSP_LOG_ERROR 0x188003

typedef struct CSP_KeyBlock {
  uint32_t genFlags;  // the dwFlags GenKey was given (0 for pairs taken over from labels)
  uint32_t reserved;
  uint32_t bits;
  uint32_t exponent;
  uint32_t pubKeyId;
  uint32_t privKeyId;
  uint32_t certId;  // class-2 file id, or a label number on card devices
} CSP_KeyBlock;

typedef struct CSP_ContainerInfo {
  uint32_t dwFlags;
  uint32_t dwNumber;  // the record's container number; not stored
  uint32_t dwContainerLen;
  char szContainer[CSP_MAX_CONTAINER_NAME + 1];  // device-side name, NUL-terminated
  CSP_KeyBlock sign;
  CSP_KeyBlock exch;
} CSP_ContainerInfo;

typedef struct CSP_ProvContext {
  uint32_t version;
  uint32_t verifyContext;
  uint32_t silent;
  uint32_t sigKeySizeInc;
  uint32_t keyxKeySizeInc;
  uint32_t impType;
  uint32_t provType;
  char szContainer[260];  // as the caller passed it (a "_MOBILE" suffix included); empty without a name
  char szProvName[260];
  uint32_t algCount;
  uint32_t algCursor;
  uint32_t algExCursor;
  uint32_t containerCursor;
  PROV_ENUMALGS algs[CSP_ALG_ROWS];
  PROV_ENUMALGS_EX algsEx[CSP_ALG_ROWS];
  CSP_ContainerInfo container;
  uint32_t containerCount;
  TAVIPR_PLock* lock;
} CSP_ProvContext;

typedef struct CSP_KeyContext {
  uint32_t algId;
  uint32_t flags;
  uint32_t permissions;
  uint32_t rsaBits;
  uint32_t exponent;
  uint32_t padding;
  uint32_t mode;  // CryptoAPI's CRYPT_MODE_CBC (the start) or CRYPT_MODE_ECB
  uint32_t modeBits;
  uint32_t effectiveKeyLen;
  uint32_t blockLen;
  uint32_t keyLen;
  uint32_t saltLen;
  uint32_t ivLen;
  uint32_t pubKeyId;
  uint32_t privKeyId;
  uint8_t iv[8];
  uint8_t salt[8];
  uint8_t key[512];  // session key bytes, or the RSA modulus big-endian
  void* cipherState;
  const csp_cipher_set* cipher;  // the family's operations (session keys)
} CSP_KeyContext;

typedef struct CSP_HashContext {
  uint32_t algId;
  uint8_t value[36];
  uint32_t hashBits;
  uint32_t finished;
  void* state;
  CSP_KeyContext* macKey;
  const csp_hash_set* hashOps;  // MD2, MD5, SHA-1, SHA-256
  const csp_mac_set* macOps;    // CALG_MAC
} CSP_HashContext;

// ---- log writers of the module (the core's log file)

// "[LVL][yyyy-mm-dd hh:mm:ss][file][line] " and the formatted text; level by the low four bits of
// attr: 1 IFO, 2 WAR, 3 ERR, else VER.
void CSP_LogLine(uint32_t attr, const char* srcFile, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// "name = " then "%02X " per byte, then "[length]\n".
void CSP_LogBytes(const char* name, const uint8_t* data, uint32_t length);
// "******>The alg: CALG_..." for the ids CryptoAPI names, else "******>Unknown algorithm".
void CSP_LogAlgName(uint32_t algId);
// The constant name of an ALG_ID that CSP_LogAlgName knows; NULL otherwise.
const char* CSP_AlgName(uint32_t algId);

// The two algorithm tables every context gets at acquire (CSP_ALG_COUNT rows each).
extern const PROV_ENUMALGS g_cspAlgs[CSP_ALG_COUNT];
extern const PROV_ENUMALGS_EX g_cspAlgsEx[CSP_ALG_COUNT];

// ---- container records (no lock taken: callers hold the device lock)

// Stored form: flags, name length n, the name, the signature and exchange blocks (64 + n bytes,
// little-endian). out holds 64 + CSP_MAX_CONTAINER_NAME bytes.
uint32_t CSP_PackContainer(const CSP_ContainerInfo* record, uint8_t* out);
// 0; -1 the data is shorter than its name length says; -2 a name longer than a record holds.
int CSP_UnpackContainer(const uint8_t* data, uint32_t length, CSP_ContainerInfo* record);

int Zip_And_New_ContainerInfo(uint32_t number, const CSP_ContainerInfo* record);
int Zip_And_Modify_ContainerInfo(uint32_t number, const CSP_ContainerInfo* record);
// -1 read failure, -2 a name too long for a record (or a truncated record).
int Read_And_Unzip_ContainerInfo(uint32_t number, CSP_ContainerInfo* record, uint32_t* deleted);
// -1 count or number failure, -2 the name exists, -3 the record was not written (also a name over
// 63 bytes), -100 the key is full (the number stays consumed).
int New_New_ContainerInfo(const char* name);
int Del_Del_ContainerInfo(const char* name);
int Get_Get_ContainerInfo(const char* name, CSP_ContainerInfo* record);
int Get_Get_ContainerInfo_By_No(uint32_t number, CSP_ContainerInfo* record);
int Modify_Modify_ContainerInfo(const CSP_ContainerInfo* record);
int IsPreset_Container(const char* name, uint32_t* found, CSP_ContainerInfo* record);

// Under the context's device lock.
int New_ContainerInfo(CSP_ProvContext* ctx, const char* name);
int Del_ContainerInfo(CSP_ProvContext* ctx, const char* name);
int Get_ContainerInfo(CSP_ProvContext* ctx, const char* name, CSP_ContainerInfo* record);
int Get_ContainerInfo_By_No(CSP_ProvContext* ctx, uint32_t number, CSP_ContainerInfo* record);
int Modify_Container(CSP_ProvContext* ctx, const CSP_ContainerInfo* record);
int CSP_Get_AllContainerNoArray(CSP_ProvContext* ctx);
// Takes over the key pairs and certificates other tools announced in labels.
int Scan_NewKeyLabels(CSP_ProvContext* ctx);

// ---- PIN

// 1 accepted (or logged in already, or mobile mode); -1 login state unreadable; -2 dialog
// cancelled; -4 refused by the key. Callers hold the device lock.
int CSP_CheckUsrPin(void);
// Shows the PIN dialog: 1 with the PIN in buffer (32 bytes, at most 31 characters), -1 on Cancel
// or when no dialog can be shown.
int GetPassWord(char* buffer);
// The refusal texts of CSP_CheckUsrPin's message boxes (language 2052 or any other).
const wchar_t* CSP_PinCancelText(int chinese);
void CSP_PinRefusalText(int result, int chinese, wchar_t* out, uint32_t room);
// Presents a PIN given as a provider parameter (PP_KEYEXCHANGE_PIN, PP_SIGNATURE_PIN): TRUE, or
// FALSE with NTE_FAIL.
BOOL CSP_SetPinParam(CSP_ProvContext* ctx, const uint8_t* pin);

// ---- keys and hashes

// A zeroed key context of the algorithm (NULL when no memory, logged); CSP_FreeKey wipes and frees.
CSP_KeyContext* CSP_NewKey(uint32_t alg, uint32_t flags);
void CSP_FreeKey(CSP_KeyContext* key);
// The fields and operation set of a session key of `bits` (derived: from a hash value).
void CSP_FillSessionKey(CSP_KeyContext* key, uint32_t bits, int derived);
// CryptoAPI's cipher mode as the operation sets' code (CBC 2, ECB 1; others stay unknown).
uint32_t CSP_SetMode(uint32_t cryptMode);
// The length of a DER element from its header (short or long form): 0, or -1 when the header is
// not a length the core takes or the element is longer than `limit`.
int CSP_DerLength(const uint8_t* der, uint32_t limit, uint32_t* total);
// Makes a hash object's value final: a hash that got no data hashes the empty string. 0, or a
// failure with the failing operation's name in *failed.
int CSP_FinishHash(CSP_HashContext* hash, const char** failed);

// ---- PKCS #1 of signatures, encryption and key blobs (every number big-endian)

// A type 1 block of data (at most the modulus length - 3 bytes) through the key's raw private-key
// operation; the modulus length is 128 or 256. out holds the modulus length. 1 or -1.
int DoCrypt_RsaPrivateKeyPkcs1Enc(uint32_t privateKeyId, uint32_t modulusLength, const uint8_t* data,
                                  uint32_t dataLength, uint8_t* out, uint32_t* outLength);
// The key's raw private-key operation on a block and the payload of its type 2 padding. out holds
// the modulus length. 1; -1 device failure; -2 not a type 2 block; -3 no end of the padding.
int DoCrypt_RsaPrivateKeyPkcs1Dec(uint32_t privateKeyId, uint32_t modulusLength, const uint8_t* block,
                                  uint32_t blockLength, uint8_t* out, uint32_t* outLength);
// Software type 2 encryption under (modulus of bits / 8 bytes, exponent 65537 or else 3). out holds
// bits / 8 bytes. 1 or -1.
int DoCrypt_RsaPublicKeyPkcs1Enc(const uint8_t* modulus, uint32_t bits, uint32_t exponent, const uint8_t* data,
                                 uint32_t dataLength, uint8_t* out, uint32_t* outLength);
// Software public-key operation and removal of type 1 padding. 1 or -1.
int DoCrypt_RsaPublicKeyPkcs1Dec(const uint8_t* modulus, uint32_t bits, uint32_t exponent, const uint8_t* signature,
                                 uint32_t signatureLength, uint8_t* out, uint32_t* outLength);

// ---- key pair and certificate from a PFX (provider parameter 500)

// The decrypted PrivateKeyInfo and certificate bags of a PFX (*keyLength, *certificateLength: the
// rooms on entry). 1; -10 the MAC check failed; -20 no key pair; -30 no certificate.
int DoCrypt_GetKeyPairAndCert(const char* password, uint32_t passwordLength, const uint8_t* pfx, uint32_t pfxLength,
                              uint8_t* keyBuffer, uint32_t* keyLength, uint8_t* certificateBuffer,
                              uint32_t* certificateLength);
// The RSA parts of a PrivateKeyInfo, right-aligned in the device import's fields (n and d 256
// bytes, p, q, dp, dq and qinv 128 bytes; keys up to 2,048 bits). 1, or -1 when the structure is
// not an RSA key of that size.
int DoCrypt_GetPQ(const uint8_t* keyInfo, uint32_t length, uint8_t* n, uint32_t* e, uint8_t* d, uint8_t* p,
                  uint8_t* q, uint8_t* dp, uint8_t* dq, uint8_t* qinv);
// Parameter 500: the PFX's key pair into the open container's exchange slot, with its certificate.
BOOL CSP_ImportPfx(CSP_ProvContext* ctx, const uint8_t* data);

// ---- PIN entry seam

// A PIN source instead of the dialog: 1 with a NUL-terminated PIN of at most room - 1 bytes in pin,
// -1 for Cancel.
typedef int (*CSP_PinEntry)(void* user, char* pin, uint32_t room);
