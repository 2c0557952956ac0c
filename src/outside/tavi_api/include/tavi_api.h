/* tavi_api: the maker's device API (stand-in over the simulated key). Every function returns 0 on
 * success and a device code otherwise. Lengths are byte counts; an out length that is non-zero on
 * entry is the buffer's capacity, 0 means the function's ceiling (labels 8,192, certificate items
 * 4,096, identifier values 32, PKCS#7 output 4,096, an opened envelope 2,048, a public key 1,024).
 * A result above the capacity gives -210 with the needed length and writes nothing; a null buffer
 * with an out length asks for the length. Texts are narrow (code page 936). */
#ifndef TAVI_API_H
#define TAVI_API_H

#ifdef __cplusplus
extern "C" {
#endif

#define TAVI_API_EXPORT __attribute__((visibility("default")))

/* Device codes. */
#define TAVI_ERR_LOCKED (-1)          /* the PIN is locked */
#define TAVI_ERR_UNSUPPORTED (-9)
#define TAVI_ERR_NO_DEVICE (-111)     /* no present key of the device type */
#define TAVI_ERR_NOT_OPEN (-112)      /* no session: TAVI_Initialize first */
#define TAVI_ERR_REMOVED (-113)       /* the key has gone since TAVI_Initialize */
#define TAVI_ERR_NO_LABEL (-204)
#define TAVI_ERR_WRITE_ONLY (-205)
#define TAVI_ERR_NO_FILE (-206)
#define TAVI_ERR_PAST_END (-207)
#define TAVI_ERR_EXISTS (-208)
#define TAVI_ERR_NO_SPACE (-209)
#define TAVI_ERR_BUFFER (-210)        /* the buffer is too small; the needed length is set */
#define TAVI_ERR_NOT_LOGGED_IN (-301)
#define TAVI_ERR_NO_KEY_PAIR (-302)
#define TAVI_ERR_PIN_RULE (-303)
#define TAVI_ERR_BAD_DATA (-304)
#define TAVI_ERR_NO_EXTENSION (-401)
#define TAVI_ERR_STORE (-500)

/* Session: the device family (type > 0) for TAVI_Initialize, which binds to the first present key
 * of that type; TAVI_Finalize releases it (0 also when nothing is open). */
TAVI_API_EXPORT int TAVI_SetDeviceType(int deviceType);
TAVI_API_EXPORT int TAVI_Initialize(void);
TAVI_API_EXPORT int TAVI_Finalize(void);

/* PINs: type 2 user, 1 SO. Login: 0, n > 0 tries left, -1 locked. isLogin: 0 logged in, 1 not.
 * ChangePin: 0, -303 the new PIN breaks the length rule (no try used), n > 0, -1, -113. */
TAVI_API_EXPORT int TAVI_Login(int pinType, const char* pin, int pinLen);
TAVI_API_EXPORT int TAVI_Logout(void);
TAVI_API_EXPORT int TAVI_isLogin(int pinType);
TAVI_API_EXPORT int TAVI_ChangePin(int pinType, const char* oldPin, int oldLen, const char* newPin, int newLen);

/* Labels by name and kind: the live label with the highest number. WriteLabel appends a label
 * (flag 2 makes it write-only); DeleteLabel marks the live one deleted. */
TAVI_API_EXPORT int TAVI_ReadLabel(const char* name, int nameLen, int labelType, unsigned char* data,
                                   unsigned int* dataLen);
TAVI_API_EXPORT int TAVI_WriteLabel(const char* name, int nameLen, int labelType, int flag, const unsigned char* data,
                                    unsigned int dataLen);
TAVI_API_EXPORT int TAVI_DeleteLabel(const char* name, int nameLen, int labelType);

/* User data files (fileType, fileId): reads fill exactly `length` bytes from `offset`. */
TAVI_API_EXPORT int TAVI_ReadUsrDataFile(unsigned int fileId, int fileType, unsigned int offset, unsigned int length,
                                         unsigned char* data);
TAVI_API_EXPORT int TAVI_WriteUsrDataFile(unsigned int fileId, int fileType, unsigned int offset,
                                          unsigned int length, const unsigned char* data);

/* Certificate values (no session needed): item 3 the subject's display text, item 8 the public key
 * in upper-case hex (130 characters: SM2; 280: RSA-1024); other items -9. The identifier lookups
 * give the string value of an extension ("1.2.86.21.1.1", "1.2.86.21.1.3"), -401 when absent. */
TAVI_API_EXPORT int TAVI_GetCertificateInfo(const unsigned char* cert, unsigned int certLen, int item, char* text,
                                            unsigned int* textLen);
TAVI_API_EXPORT int TAVI_GetInfoByOID(const unsigned char* cert, unsigned int certLen, int kind, const char* oid,
                                      int oidLen, int flag, unsigned char* value, unsigned int* valueLen);
TAVI_API_EXPORT int TAVI_GetValueByOID(const unsigned char* cert, unsigned int certLen, int kind, const char* oid,
                                       int oidLen, int flag, unsigned char* value, unsigned int* valueLen);
/* 0 when `cert` is signed by `caCert`'s key and names it as issuer; -304 otherwise. */
TAVI_API_EXPORT int TAVI_VerifyCert(const unsigned char* caCert, unsigned int caLen, const unsigned char* cert,
                                    unsigned int certLen);

/* Standard Base64; the text carries no terminator. */
TAVI_API_EXPORT int TAVI_Base64Encode(const unsigned char* data, unsigned int dataLen, char* text,
                                      unsigned int* textLen);
TAVI_API_EXPORT int TAVI_Base64Decode(const char* text, unsigned int textLen, unsigned char* data,
                                      unsigned int* dataLen);

/* The public key (SubjectPublicKeyInfo DER) of the named pair: keyType 4 signature, 5 exchange. */
TAVI_API_EXPORT int TAVI_GetPubLicKey(const char* name, int nameLen, int keyType, unsigned char* data,
                                      unsigned int* dataLen);

/* PKCS#7 (RSA keys; SM2 gives -9). Sign: attached SignedData, SHA-256, with the keyType pair whose
 * public key `cert` holds; needs the user login. Verify: checks the signature with `cert`; when
 * *dataLen > 0 the content must equal data[0..*dataLen). Seal: EnvelopedData to `cert`, algorithm
 * 101 = triple DES in CBC mode. Open: with the keyType pair; needs the user login. */
TAVI_API_EXPORT int TAVI_Pkcs7Sign(const char* name, int nameLen, int keyType, const unsigned char* cert,
                                   unsigned int certLen, const unsigned char* data, unsigned int dataLen,
                                   unsigned char* sig, unsigned int* sigLen);
TAVI_API_EXPORT int TAVI_Pkcs7Verify(const unsigned char* cert, unsigned int certLen, const unsigned char* sig,
                                     unsigned int sigLen, unsigned char* data, unsigned int* dataLen);
TAVI_API_EXPORT int TAVI_SealPkcs7Envelope(const unsigned char* cert, unsigned int certLen, int alg,
                                           const unsigned char* data, unsigned int dataLen, unsigned char* env,
                                           unsigned int* envLen);
TAVI_API_EXPORT int TAVI_OpenPkcs7Envelope(const char* name, int nameLen, int keyType, const unsigned char* env,
                                           unsigned int envLen, unsigned char* data, unsigned int* dataLen);

/* Present for linking: the simulated key has none of these (-9). */
TAVI_API_EXPORT int TAVI_ReadFixLenData(unsigned char* data, unsigned int* dataLen);
TAVI_API_EXPORT int TAVI_OpkiVerifyData(const unsigned char* a, unsigned int aLen, const unsigned char* c,
                                        unsigned int cLen, const unsigned char* b, unsigned int bLen, int p, int q);
TAVI_API_EXPORT int TAVI_ValidateCertFromCA(const char* text, int textLen, int value, const unsigned char* cert,
                                            unsigned int certLen);
TAVI_API_EXPORT int TAVI_CreateDeleteApplication(int value, int operation);
TAVI_API_EXPORT int TAVI_ValidateRsaKeyPairFromCA(const char* data, int dataLen);
TAVI_API_EXPORT int TAVI_ImportRsaKeyPairCA(const char* name, int nameLen, int labelType, const char* data,
                                            int dataLen);
TAVI_API_EXPORT int TAVI_FormatDevice(const char* text1, int len1, const char* text2, int len2);

#ifdef __cplusplus
}
#endif

#endif /* TAVI_API_H */
