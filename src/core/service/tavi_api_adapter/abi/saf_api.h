// The SAF interface as every piece of the suite sees it: the SAF library stand-in ("32-bit" folder),
// the proxy library ("64-bit" folder, same file name), the adapter service, SOF and the CNG provider.
//
// Every export returns a SAF_UINT: 0 success, 0x0200xxxx a SAF failure, 0xFFFFFFFF the proxy's own
// failure (no connection or no usable reply). "unsigned long" is 32 bits here as on Windows.
// Output buffers follow the size-query convention: a null buffer asks for the length alone; the
// length holds the capacity on entry and the bytes written (or needed) on return.
#ifndef TAVI_SAF_API_H
#define TAVI_SAF_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
// Takes both a condition and a message because C11 _Static_assert requires the message and C++11
// static_assert does too. With one spelling, every layout check below compiles in either language,
// and a drifted offset stops the build instead of corrupting records at run time.
#define SAF_STATIC_ASSERT(cond, what) static_assert(cond, what)
// Written as a prefix on each declaration rather than as a block, so in C++ every export gets C
// linkage and keeps its plain symbol name. Without it the names would be mangled, and a C caller,
// or a run-time lookup of a name such as SAF_GenRandom, would not find them.
#define SAF_EXTERN_C extern "C"
#else
// The C11 keyword form, valid at file scope, where every check below sits. In C the linkage marker
// that follows is empty, so SAF_API reduces to the visibility attribute alone.
#define SAF_STATIC_ASSERT(cond, what) _Static_assert(cond, what)
#define SAF_EXTERN_C
#endif
// Default visibility is a GCC and Clang attribute that keeps each declared function in the shared
// object's dynamic symbol table even when the build hides symbols by default. Every export in the
// list is declared through this macro, so the same declarations serve both the library that
// defines them and the code that calls them.
#define SAF_API SAF_EXTERN_C __attribute__((visibility("default")))

// Fixed at 32 bits so that the value each export returns, and every length written through a
// SAF_UINT pointer such as puiOutDataLen, is exactly 4 bytes whatever the platform's int size.
typedef uint32_t SAF_UINT;   // "unsigned int": tag 7 on the wire
// A second name for the same 32-bit type, so the compiler treats SAF_ULONG and SAF_UINT as one;
// the difference lives only in how each parameter is declared in the export list. On 64-bit Linux
// a C unsigned long is 8 bytes, so passing its address where SAF_ULONG* is expected is an
// incompatible-pointer error in C++ and a diagnostic in C, not a quiet 4-byte write into an 8-byte
// variable.
typedef uint32_t SAF_ULONG;  // "unsigned long": tag 9 on the wire, never C long
// Pointer-sized, 8 bytes under the assert below, and opaque because void* names no pointee.
// Application handles and the Base64, hash, symmetric-key-object and key handles all share this
// one type, so the compiler accepts any of them where another is expected. Given the 32-bit rule,
// a handle can pass through uintptr_t to uint32_t and back without losing bits.
typedef void* SAF_HANDLE;    // application and object handles; the value always fits 32 bits

// Result codes.
#define SAR_OK 0x00000000u
// Success is zero, so a plain nonzero test on a result catches every 0x0200xxxx code as well as
// SAF_PROXY_FAILURE. Every SAF failure shares the high byte 0x02, so (rv & 0xFF000000) ==
// 0x02000000 separates them from the proxy value, whose high byte is 0xFF. The low parts run 0x001
// to 0x003, then 0x007, 0x009 and so on, so test whole values rather than ranges.
#define SAR_UnknownErr 0x02000001u          // general failure (OpenSSL or key)
// One code for several unrelated refusals, so the value alone does not tell a caller which
// argument of the export was rejected.
#define SAR_NotSupportYetErr 0x02000002u    // algorithm, type, option, control or set type not supported
// Value 0x02000003. No code in this header uses 0x02000004 through 0x02000006, so a value in that
// gap has no name here.
#define SAR_FileErr 0x02000003u             // file or configuration cannot be used; file request refused
// Separates a key whose algorithm does not match the export from an unsupported algorithm
// identifier, which is SAR_NotSupportYetErr.
#define SAR_AlgoTypeErr 0x02000007u         // the key algorithm does not fit the call
// Applies to exports that take a key-usage argument, such as uiSignKeyUsage of
// SAF_Pkcs7_EncodeSignedData and uiDecKeyUsage of SAF_Pkcs7_DecodeEnvelopedData. An out-of-range
// value and a container missing that key give the same code.
#define SAR_KeyUsageErr 0x02000009u         // key usage not 1 or 2, or the container lacks that key
// Reports a missing key. It is kept apart from SAR_NotFoundErr, which covers a container,
// certificate or entry that does not exist by name.
#define SAR_NoKeyErr 0x02000010u            // no key present, or it was removed during the call
// An hAppHandle counts as known only after SAF_Initialize has written it through phAppHandle, and
// only until SAF_Finalize closes it. A handle kept and reused after SAF_Finalize lands here.
#define SAR_NotInitializeErr 0x02000011u    // unknown or closed application handle
// Every object handle is a SAF_HANDLE, so passing a hash object to SAF_Base64_EncodeUpdate
// compiles. The wrong kind is caught only at run time, as this code.
#define SAR_ObjErr 0x02000012u              // unknown object handle or one of the wrong kind
#define SAR_MemoryErr 0x02000100u           // out of memory
// Part of the size-query convention: with a capacity of 16 in *puiOutDataLen and 64 bytes to
// write, the export returns this code and leaves 64 in the length. The caller can then allocate 64
// bytes and call again with the same inputs.
#define SAR_IndataLenErr 0x02000200u        // output too small; the needed length was written
// Only one above SAR_IndataLenErr (0x02000201 against 0x02000200), so masking off the low bit
// would merge a short output buffer with bad input. A caller that retries on a short buffer must
// compare the exact value.
#define SAR_IndataErr 0x02000201u           // bad input: null required pointer, malformed data, bad length
// Opens the 0x020003xx block. That block also holds the encryption and verification failures and,
// at 0x316 to 0x319, the four certificate-status codes.
#define SAR_GenRandErr 0x02000300u          // random generator failed
// The encryption counterpart of SAR_DecryptErr, which sits in the separate 0x020004xx block with
// the PIN and login codes.
#define SAR_EncryptErr 0x02000306u          // encryption failed
// Verifying exports such as SAF_EccVerifySignByCert and SAF_Ext_XMLVerify take only inputs, so a
// failed check reaches the caller solely as this return value.
#define SAR_VerifyErr 0x02000308u           // signature, stamp or XML signature does not verify
// One not-found code for every kind of named item, so which name was missing follows from the
// export called and the argument it was given.
#define SAR_NotFoundErr 0x02000310u         // container, certificate, label, key pair or file entry not found
// The four certificate-status codes run consecutively from 0x02000316 to 0x02000319. A caller
// checking a certificate can therefore tell revocation, either end of the validity period and an
// untrusted chain apart by exact value.
#define SAR_CertRevokedErr 0x02000316u      // certificate revoked
// One below SAR_CertHasExpiredErr: the pair covers the two ends of a certificate's validity
// period, and both differ from SAR_CertRevokedErr, which concerns revocation rather than dates.
#define SAR_CertNotYetValidErr 0x02000317u  // certificate not yet valid
#define SAR_CertHasExpiredErr 0x02000318u   // certificate expired
// The last of the four consecutive certificate-status codes, so a chain problem is reported apart
// from a date or revocation problem on the same certificate.
#define SAR_CertNotTrustedErr 0x02000319u   // certificate does not chain to a configured root
// Wrong key, bad padding and a malformed envelope all give this one value, so it does not show
// whether the container or the input was at fault.
#define SAR_DecryptErr 0x02000400u          // cannot decrypt: wrong key, padding or envelope
// The exports with a remaining-count output are SAF_Login and SAF_ChangePin, through SAF_UINT*
// puiRemainCount, and SAF_GetPinRetryCount, through SAF_ULONG* pulRemainRetryCount. The two types
// differ in name only; both are 32 bits.
#define SAR_PinErr 0x02000401u              // wrong PIN, tries left
// Directly after SAR_PinErr at 0x02000402. Both share the 0x020004xx block with SAR_DecryptErr and
// SAR_NotLoginErr, so compare exact values.
#define SAR_PinLockedErr 0x02000402u        // PIN locked
// SAF_Ext_isLogin takes the same container name and user type as SAF_Login but has no output
// parameter, so its answer comes back only as the result code.
#define SAR_NotLoginErr 0x02000403u         // not logged in
// Stands alone in the 0x020005xx block, apart from SAR_DecryptErr in 0x020004xx.
#define SAR_EnvelopeFileErr 0x0200050Au     // not an envelope file of the library's own form
// Equals (SAF_UINT)-1 and cannot collide with a SAF code, whose high byte is 0x02. A nonzero test
// treats it as one more failure; telling a lost connection or unusable reply apart from a library
// failure takes an exact comparison.
#define SAF_PROXY_FAILURE 0xFFFFFFFFu       // the proxy's own failure value

// Matches the 64-slot arrays of UserCertList, ContainerInfoList and BLOB_LIST, but those arrays
// spell 64 as a literal. Changing this value alone changes no layout, and changing the arrays
// trips the size asserts below until those are updated too.
#define SAF_MAX_LIST_ENTRIES 64
#define SAF_MAX_CONTEXT_TEXTS 256

// The key's certificates: parallel arrays of 64 entries (1,800 bytes).
typedef struct UserCertList {
  // Four bytes followed by four bytes of padding, since the next member is a pointer array that
  // needs 8-byte alignment. Indices 0 to certCount-1 are the live entries of every parallel array
  // below, and since each array has 64 slots the count must stay within them.
  uint32_t certCount;              // 0 to 64
  // Entry i is described together by certificate[i], certificateLen[i], containerName[i],
  // containerNameLen[i] and keyUsage[i]. Each slot here is an 8-byte pointer, 512 bytes in all, to
  // bytes outside the record. Among the exports, only SAF_EnumCertificates and
  // SAF_EnumCertificatesFree take this record, both through a non-const pointer.
  uint8_t* certificate[64];        // DER certificate of entry i
  // Byte length of certificate[i]. The pointer carries no size of its own, so this count bounds
  // any read of that buffer.
  uint32_t certificateLen[64];
  // Nothing in the type promises a terminating zero byte, so passing containerName[i] to a string
  // function such as strlen or printf's %s can read beyond the name.
  uint8_t* containerName[64];      // readers go by containerNameLen
  // Starts at offset 1288, right after the second 512-byte pointer array.
  uint32_t containerNameLen[64];
  // The last member, at offset 1544. It ends the record at 1800 bytes, a multiple of 8, so no tail
  // padding is added.
  uint32_t keyUsage[64];           // 1 exchange (encryption), 2 signature
} UserCertList;

// The key's containers (1,288 bytes).
typedef struct ContainerInfoList {
  // As in UserCertList, the count is followed by 4 padding bytes and bounds every 64-slot parallel
  // array below. The exports that take this record are SAF_EnumKeyContainerInfo and
  // SAF_EnumKeyContainerInfoFree, both through a non-const pointer.
  uint32_t containerCount;         // 0 to 64
  // Pointer to the name bytes of container i, paired with containerNameLen[i]. As with
  // UserCertList, the type promises no terminating zero byte.
  uint8_t* containerName[64];
  // Name length in bytes for container i; 256 bytes of lengths at offset 520.
  uint32_t containerNameLen[64];
  // Usage value of container i, at offset 776. SAR_KeyUsageErr names 1 and 2 as the accepted
  // usages.
  uint32_t keyUsage[64];
  // The fourth parallel array, 256 bytes at offset 1032, ending the record at 1,288 bytes.
  uint32_t auxValue[64];
} ContainerInfoList;

// Extra certificates of the PKCS#7 and SM2 signed-data encoders (776 bytes).
typedef struct BLOB_LIST {
  // Bounds the ptr and len arrays, 64 slots each; entries at or beyond count are not part of the
  // list. The record travels through a non-const BLOB_LIST* parameter.
  uint32_t count;                  // at most 64
  // Entry i is the byte range from ptr[i] to ptr[i] + len[i]. Four padding bytes after count put
  // this array at offset 8.
  uint8_t* ptr[64];
  // Lengths start at offset 520. The record ends at 776 bytes, 97 times 8, so no tail padding is
  // added.
  uint32_t len[64];
} BLOB_LIST;

// Two single bytes with byte alignment, so the struct is 2 bytes. It fits into SAF_DEVINFO at
// offsets 0, 194 and 196 with no padding around it.
typedef struct SAF_VERSION {
  uint8_t major;
  uint8_t minor;
} SAF_VERSION;

// Device information record (288 bytes).
typedef struct SAF_DEVINFO {
  // At offset 0 with byte alignment, so Manufacturer follows directly at offset 2.
  SAF_VERSION Version;
  // An embedded 64-byte array, not a pointer, so the whole record is self-contained. The type does
  // not say whether the text ends in a zero byte, so read at most 64 bytes.
  char Manufacturer[64];
  // The same fixed 64-byte form as Manufacturer, at offset 66.
  char Issuer[64];
  // 32 bytes at offset 130; Label and SerialNumber are half the width of the two fields above.
  char Label[32];
  // 32 bytes at offset 162, ending the text fields at 194.
  char SerialNumber[32];
  // Byte-aligned like Version, so it sits directly after the text at 194, with FirmwareVersion at
  // 196.
  SAF_VERSION HWVersion;
  // The same 2-byte form; the two version fields together end at offset 198.
  SAF_VERSION FirmwareVersion;
  // The first 4-byte member: FirmwareVersion ends at 198, so two padding bytes lift this field to
  // offset 200.
  uint32_t AlgSymCap;
  uint32_t AlgAsymCap;
  uint32_t AlgHashCap;
  uint32_t DevAuthAlgId;
  // A 32-bit count, so whatever its unit, it cannot exceed 4,294,967,295.
  uint32_t TotalSpace;
  // The same 32-bit limit as TotalSpace; the two sit side by side at 216 and 220.
  uint32_t FreeSpace;
  // 64 bytes from offset 224 fill the record to 288, a multiple of the 4-byte alignment, so no
  // tail padding follows.
  uint8_t Reserved[64];
} SAF_DEVINFO;

// UserCertList, ContainerInfoList and BLOB_LIST embed pointer arrays, so their layout depends on
// pointer width. With 4-byte pointers UserCertList would be 4 + 5 × 256 = 1,284 bytes instead of
// 1,800. A build with any other pointer size stops here instead of laying the fields out
// differently from the other pieces.
SAF_STATIC_ASSERT(sizeof(void*) == 8, "the SAF records are laid out for 64-bit pointers");
// 1,800 = 4 (count) + 4 (padding) + 512 (certificates) + 256 (lengths) + 512 (names) + 256 (name
// lengths) + 256 (usages).
SAF_STATIC_ASSERT(sizeof(UserCertList) == 1800, "UserCertList");
// 8, not 4: the padding after certCount is part of the layout and must stay.
SAF_STATIC_ASSERT(offsetof(UserCertList, certificate) == 8, "UserCertList.certificate");
// 8 + 64 × 8 = 520.
SAF_STATIC_ASSERT(offsetof(UserCertList, certificateLen) == 520, "UserCertList.certificateLen");
// 520 + 64 × 4 = 776, already a multiple of 8, so the second pointer array needs no padding.
SAF_STATIC_ASSERT(offsetof(UserCertList, containerName) == 776, "UserCertList.containerName");
// 776 + 64 × 8 = 1288.
SAF_STATIC_ASSERT(offsetof(UserCertList, containerNameLen) == 1288, "UserCertList.containerNameLen");
// 1288 + 256 = 1544; keyUsage then fills the last 256 bytes up to 1,800.
SAF_STATIC_ASSERT(offsetof(UserCertList, keyUsage) == 1544, "UserCertList.keyUsage");
// 1,288 = 8 + 512 + 3 × 256: the same count, padding and pointer prefix as UserCertList, followed
// by three 4-byte arrays.
SAF_STATIC_ASSERT(sizeof(ContainerInfoList) == 1288, "ContainerInfoList");
// The padding after containerCount again puts the pointer array at 8.
SAF_STATIC_ASSERT(offsetof(ContainerInfoList, containerName) == 8, "ContainerInfoList.containerName");
// 8 + 512 = 520.
SAF_STATIC_ASSERT(offsetof(ContainerInfoList, containerNameLen) == 520, "ContainerInfoList.containerNameLen");
// 520 + 256 = 776.
SAF_STATIC_ASSERT(offsetof(ContainerInfoList, keyUsage) == 776, "ContainerInfoList.keyUsage");
// 776 + 256 = 1032; auxValue's 256 bytes end the record at 1288.
SAF_STATIC_ASSERT(offsetof(ContainerInfoList, auxValue) == 1032, "ContainerInfoList.auxValue");
// 776 = 8 + 512 + 256, with no tail padding since 776 is 97 × 8.
SAF_STATIC_ASSERT(sizeof(BLOB_LIST) == 776, "BLOB_LIST");
// The padding after count holds here as in the other two lists.
SAF_STATIC_ASSERT(offsetof(BLOB_LIST, ptr) == 8, "BLOB_LIST.ptr");
// 8 + 64 × 8 = 520.
SAF_STATIC_ASSERT(offsetof(BLOB_LIST, len) == 520, "BLOB_LIST.len");
// Holds whatever the pointer width, since SAF_DEVINFO contains no pointers; 288 = 224 + 64
// reserved bytes.
SAF_STATIC_ASSERT(sizeof(SAF_DEVINFO) == 288, "SAF_DEVINFO");
// 2, not 4: SAF_VERSION is byte-aligned, so no padding follows Version.
SAF_STATIC_ASSERT(offsetof(SAF_DEVINFO, Manufacturer) == 2, "SAF_DEVINFO.Manufacturer");
// 2 + 64 = 66.
SAF_STATIC_ASSERT(offsetof(SAF_DEVINFO, Issuer) == 66, "SAF_DEVINFO.Issuer");
// 66 + 64 = 130.
SAF_STATIC_ASSERT(offsetof(SAF_DEVINFO, Label) == 130, "SAF_DEVINFO.Label");
// 130 + 32 = 162.
SAF_STATIC_ASSERT(offsetof(SAF_DEVINFO, SerialNumber) == 162, "SAF_DEVINFO.SerialNumber");
// 162 + 32 = 194, an offset a byte-aligned SAF_VERSION can take with no padding.
SAF_STATIC_ASSERT(offsetof(SAF_DEVINFO, HWVersion) == 194, "SAF_DEVINFO.HWVersion");
// 194 + 2 = 196; FirmwareVersion ends at 198.
SAF_STATIC_ASSERT(offsetof(SAF_DEVINFO, FirmwareVersion) == 196, "SAF_DEVINFO.FirmwareVersion");
// Pins the two padding bytes between FirmwareVersion's end at 198 and the first uint32_t. Packing
// the struct would move this field to 198 and fail here.
SAF_STATIC_ASSERT(offsetof(SAF_DEVINFO, AlgSymCap) == 200, "SAF_DEVINFO.AlgSymCap");
// Each 4-byte member follows the previous one by 4: 200 + 4 = 204.
SAF_STATIC_ASSERT(offsetof(SAF_DEVINFO, AlgAsymCap) == 204, "SAF_DEVINFO.AlgAsymCap");
// 204 + 4 = 208.
SAF_STATIC_ASSERT(offsetof(SAF_DEVINFO, AlgHashCap) == 208, "SAF_DEVINFO.AlgHashCap");
// 208 + 4 = 212.
SAF_STATIC_ASSERT(offsetof(SAF_DEVINFO, DevAuthAlgId) == 212, "SAF_DEVINFO.DevAuthAlgId");
// 212 + 4 = 216.
SAF_STATIC_ASSERT(offsetof(SAF_DEVINFO, TotalSpace) == 216, "SAF_DEVINFO.TotalSpace");
// 216 + 4 = 220.
SAF_STATIC_ASSERT(offsetof(SAF_DEVINFO, FreeSpace) == 220, "SAF_DEVINFO.FreeSpace");
// 220 + 4 = 224; adding the 64 reserved bytes gives the 288 checked above.
SAF_STATIC_ASSERT(offsetof(SAF_DEVINFO, Reserved) == 224, "SAF_DEVINFO.Reserved");

// The 97 exports: X(api_type, name, (parameters), (argument names)). api_type is the adapter
// protocol's message type; 0 marks the three exports that the proxy never forwards.
#define SAF_EXPORTS(X)                                                                                            \
  X(100, SAF_Initialize, (SAF_HANDLE* phAppHandle, const char* pucCfgFileName), (phAppHandle, pucCfgFileName))  \
  X(101, SAF_Finalize, (SAF_HANDLE hAppHandle), (hAppHandle))                                                    \
  X(102, SAF_GetVersion, (SAF_UINT* puiVersion), (puiVersion))                                                  \
  X(103, SAF_Login,                                                                                              \
    (SAF_HANDLE hAppHandle, SAF_UINT uiUsrType, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,    \
     const uint8_t* pucPin, SAF_UINT uiPinLen, SAF_UINT* puiRemainCount),                                        \
    (hAppHandle, uiUsrType, pucContainerName, uiContainerNameLen, pucPin, uiPinLen, puiRemainCount))             \
  X(104, SAF_ChangePin,                                                                                          \
    (SAF_HANDLE hAppHandle, SAF_UINT uiUsrType, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,    \
     const uint8_t* pucOldPin, SAF_UINT uiOldPinLen, const uint8_t* pucNewPin, SAF_UINT uiNewPinLen,             \
     SAF_UINT* puiRemainCount),                                                                                  \
    (hAppHandle, uiUsrType, pucContainerName, uiContainerNameLen, pucOldPin, uiOldPinLen, pucNewPin,             \
     uiNewPinLen, puiRemainCount))                                                                               \
  X(105, SAF_Logout, (SAF_HANDLE hAppHandle, SAF_UINT uiUsrType), (hAppHandle, uiUsrType))                       \
  X(106, SAF_GetRootCaCertificateCount, (SAF_HANDLE hAppHandle, SAF_UINT* puiCount), (hAppHandle, puiCount))   \
  X(107, SAF_GetRootCaCertificate,                                                                               \
    (SAF_HANDLE hAppHandle, SAF_UINT uiIndex, uint8_t* pucCertificate, SAF_UINT* puiCertificateLen),             \
    (hAppHandle, uiIndex, pucCertificate, puiCertificateLen))                                                    \
  X(108, SAF_GetCaCertificateCount, (SAF_HANDLE hAppHandle, SAF_UINT* puiCount), (hAppHandle, puiCount))       \
  X(109, SAF_GetCaCertificate,                                                                                   \
    (SAF_HANDLE hAppHandle, SAF_UINT uiIndex, uint8_t* pucCertificate, SAF_UINT* puiCertificateLen),             \
    (hAppHandle, uiIndex, pucCertificate, puiCertificateLen))                                                    \
  X(110, SAF_VerifyCertificate, (SAF_HANDLE hAppHandle, const uint8_t* pucCertificate, SAF_UINT uiCertificateLen), \
    (hAppHandle, pucCertificate, uiCertificateLen))                                                              \
  X(111, SAF_VerifyCertificateByCrl,                                                                             \
    (SAF_HANDLE hAppHandle, const uint8_t* pucCertificate, SAF_UINT uiCertificateLen, const uint8_t* pucDerCrl,  \
     SAF_UINT uiDerCrlLen),                                                                                      \
    (hAppHandle, pucCertificate, uiCertificateLen, pucDerCrl, uiDerCrlLen))                                      \
  X(112, SAF_GetCertificateInfo,                                                                                 \
    (SAF_HANDLE hAppHandle, const uint8_t* pucCertificate, SAF_UINT uiCertificateLen, SAF_UINT uiInfoType,       \
     uint8_t* pucInfo, SAF_UINT* puiInfoLen),                                                                    \
    (hAppHandle, pucCertificate, uiCertificateLen, uiInfoType, pucInfo, puiInfoLen))                             \
  X(113, SAF_GetExtTypeInfo,                                                                                     \
    (SAF_HANDLE hAppHandle, const uint8_t* pucDerCert, SAF_UINT uiDerCertLen, SAF_UINT uiInfoType,               \
     const uint8_t* pucPriOid, SAF_UINT uiPriOidLen, uint8_t* pucInfo, SAF_UINT* puiInfoLen),                    \
    (hAppHandle, pucDerCert, uiDerCertLen, uiInfoType, pucPriOid, uiPriOidLen, pucInfo, puiInfoLen))             \
  X(114, SAF_EnumCertificates, (SAF_HANDLE hAppHandle, UserCertList* pUserCertList), (hAppHandle, pUserCertList)) \
  X(115, SAF_EnumKeyContainerInfo, (SAF_HANDLE hAppHandle, ContainerInfoList* pContainerInfoList),              \
    (hAppHandle, pContainerInfoList))                                                                            \
  X(116, SAF_EnumCertificatesFree, (SAF_HANDLE hAppHandle, UserCertList* pUserCertList),                        \
    (hAppHandle, pUserCertList))                                                                                 \
  X(117, SAF_EnumKeyContainerInfoFree, (SAF_HANDLE hAppHandle, ContainerInfoList* pContainerInfoList),          \
    (hAppHandle, pContainerInfoList))                                                                            \
  X(118, SAF_Base64_Encode,                                                                                      \
    (const uint8_t* pucInData, SAF_UINT uiInDataLen, uint8_t* pucOutData, SAF_UINT* puiOutDataLen),              \
    (pucInData, uiInDataLen, pucOutData, puiOutDataLen))                                                         \
  X(119, SAF_Base64_Decode,                                                                                      \
    (const uint8_t* pucInData, SAF_UINT uiInDataLen, uint8_t* pucOutData, SAF_UINT* puiOutDataLen),              \
    (pucInData, uiInDataLen, pucOutData, puiOutDataLen))                                                         \
  X(120, SAF_Base64_CreateBase64Obj, (SAF_HANDLE* phBase64Obj), (phBase64Obj))                                  \
  X(121, SAF_Base64_DestroyBase64Obj, (SAF_HANDLE hBase64Obj), (hBase64Obj))                                     \
  X(122, SAF_Base64_EncodeUpdate,                                                                                \
    (SAF_HANDLE hBase64Obj, const uint8_t* pucInData, SAF_UINT uiInDataLen, uint8_t* pucOutData,                 \
     SAF_UINT* puiOutDataLen),                                                                                   \
    (hBase64Obj, pucInData, uiInDataLen, pucOutData, puiOutDataLen))                                             \
  X(123, SAF_Base64_EncodeFinal, (SAF_HANDLE hBase64Obj, uint8_t* pucOutData, SAF_UINT* puiOutDataLen),       \
    (hBase64Obj, pucOutData, puiOutDataLen))                                                                     \
  X(124, SAF_Base64_DecodeUpdate,                                                                                \
    (SAF_HANDLE hBase64Obj, const uint8_t* pucInData, SAF_UINT uiInDataLen, uint8_t* pucOutData,                 \
     SAF_UINT* puiOutDataLen),                                                                                   \
    (hBase64Obj, pucInData, uiInDataLen, pucOutData, puiOutDataLen))                                             \
  X(125, SAF_Base64_DecodeFinal, (SAF_HANDLE hBase64Obj, uint8_t* pucOutData, SAF_UINT* puiOutDataLen),       \
    (hBase64Obj, pucOutData, puiOutDataLen))                                                                     \
  X(126, SAF_GenRandom, (SAF_UINT uiRandLen, uint8_t* pucRand), (uiRandLen, pucRand))                           \
  X(127, SAF_Hash,                                                                                               \
    (SAF_UINT uiAlgoType, const uint8_t* pucInData, SAF_UINT uiInDataLen, const uint8_t* pucPublicKey,           \
     SAF_UINT uiPublicKeyLen, const uint8_t* pucID, SAF_UINT uiIDLen, uint8_t* pucOutData,                       \
     SAF_UINT* puiOutDataLen),                                                                                   \
    (uiAlgoType, pucInData, uiInDataLen, pucPublicKey, uiPublicKeyLen, pucID, uiIDLen, pucOutData,               \
     puiOutDataLen))                                                                                             \
  X(128, SAF_CreateHashObj,                                                                                      \
    (SAF_HANDLE* phHashObj, SAF_UINT uiAlgorithmType, const uint8_t* pucPublicKey, SAF_UINT uiPublicKeyLen,     \
     const uint8_t* pucID, SAF_UINT uiIDLen),                                                                    \
    (phHashObj, uiAlgorithmType, pucPublicKey, uiPublicKeyLen, pucID, uiIDLen))                                  \
  X(129, SAF_DestroyHashObj, (SAF_HANDLE hHashObj), (hHashObj))                                                  \
  X(130, SAF_HashUpdate, (SAF_HANDLE hHashObj, const uint8_t* pucInData, SAF_UINT uiInDataLen),                  \
    (hHashObj, pucInData, uiInDataLen))                                                                          \
  X(131, SAF_HashFinal, (SAF_HANDLE hHashObj, uint8_t* pucOutData, SAF_UINT* puiOutDataLen),                   \
    (hHashObj, pucOutData, puiOutDataLen))                                                                       \
  X(132, SAF_RsaSign,                                                                                            \
    (SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,                        \
     SAF_UINT uiHashAlgorithmID, const uint8_t* pucInData, SAF_UINT uiInDataLen, uint8_t* pucSignData,           \
     SAF_UINT* puiSignDataLen),                                                                                  \
    (hAppHandle, pucContainerName, uiContainerNameLen, uiHashAlgorithmID, pucInData, uiInDataLen, pucSignData,   \
     puiSignDataLen))                                                                                            \
  X(133, SAF_RsaSignFile,                                                                                        \
    (SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,                        \
     SAF_UINT uiHashAlgorithmID, const char* pucFileName, uint8_t* pucSignData, SAF_UINT* puiSignDataLen),       \
    (hAppHandle, pucContainerName, uiContainerNameLen, uiHashAlgorithmID, pucFileName, pucSignData,              \
     puiSignDataLen))                                                                                            \
  X(134, SAF_RsaVerifySignFile,                                                                                  \
    (SAF_UINT uiHashAlgorithmID, const uint8_t* pucPublicKey, SAF_UINT uiPublicKeyLen, const char* pucFileName,  \
     const uint8_t* pucSignData, SAF_UINT uiSignDataLen),                                                        \
    (uiHashAlgorithmID, pucPublicKey, uiPublicKeyLen, pucFileName, pucSignData, uiSignDataLen))                  \
  X(135, SAF_VerifySignByCert,                                                                                   \
    (SAF_UINT uiHashAlgorithmID, const uint8_t* pucCertificate, SAF_UINT uiCertificateLen,                       \
     const uint8_t* pucInData, SAF_UINT uiInDataLen, const uint8_t* pucSignData, SAF_UINT uiSignDataLen),        \
    (uiHashAlgorithmID, pucCertificate, uiCertificateLen, pucInData, uiInDataLen, pucSignData, uiSignDataLen))   \
  X(136, SAF_RsaPublicKeyEncByCert,                                                                              \
    (const uint8_t* pucCertificate, SAF_UINT uiCertificateLen, const uint8_t* pucInData, SAF_UINT uiInDataLen,   \
     uint8_t* pucOutData, SAF_UINT* puiOutDataLen),                                                              \
    (pucCertificate, uiCertificateLen, pucInData, uiInDataLen, pucOutData, puiOutDataLen))                       \
  X(137, SAF_EccSign,                                                                                            \
    (SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,                        \
     SAF_UINT uiAlgorithmID, const uint8_t* pucInData, SAF_UINT uiInDataLen, uint8_t* pucSignData,               \
     SAF_UINT* puiSignDataLen),                                                                                  \
    (hAppHandle, pucContainerName, uiContainerNameLen, uiAlgorithmID, pucInData, uiInDataLen, pucSignData,       \
     puiSignDataLen))                                                                                            \
  X(138, SAF_EccPublicKeyEncByCert,                                                                              \
    (const uint8_t* pucCertificate, SAF_UINT uiCertificateLen, SAF_UINT uiAlgorithmID, const uint8_t* pucInData, \
     SAF_UINT uiInDataLen, uint8_t* pucOutData, SAF_UINT* puiOutDataLen),                                        \
    (pucCertificate, uiCertificateLen, uiAlgorithmID, pucInData, uiInDataLen, pucOutData, puiOutDataLen))        \
  X(139, SAF_EccVerifySignByCert,                                                                                \
    (SAF_UINT uiAlgorithmID, const uint8_t* pucCertificate, SAF_UINT uiCertificateLen, const uint8_t* pucInData, \
     SAF_UINT uiInDataLen, const uint8_t* pucSignData, SAF_UINT uiSignDataLen),                                  \
    (uiAlgorithmID, pucCertificate, uiCertificateLen, pucInData, uiInDataLen, pucSignData, uiSignDataLen))       \
  X(140, SAF_CreateSymmKeyObj,                                                                                   \
    (SAF_HANDLE hAppHandle, SAF_HANDLE* phSymmKeyObj, const uint8_t* pucContainerName,                           \
     SAF_UINT uiContainerNameLen, const uint8_t* pucIV, SAF_UINT uiIVLen, SAF_UINT uiEncOrDec,                   \
     SAF_UINT uiCryptoAlgID),                                                                                    \
    (hAppHandle, phSymmKeyObj, pucContainerName, uiContainerNameLen, pucIV, uiIVLen, uiEncOrDec, uiCryptoAlgID)) \
  X(141, SAF_GenerateKeyWithEPK,                                                                                 \
    (SAF_HANDLE hSymmKeyObj, const uint8_t* pucPublicKey, SAF_UINT uiPublicKeyLen, uint8_t* pucSymmKey,          \
     SAF_UINT* puiSymmKeyLen, SAF_HANDLE* phKeyHandle),                                                          \
    (hSymmKeyObj, pucPublicKey, uiPublicKeyLen, pucSymmKey, puiSymmKeyLen, phKeyHandle))                         \
  X(142, SAF_ImportEncedKey,                                                                                     \
    (SAF_HANDLE hSymmKeyObj, const uint8_t* pucSymmKey, SAF_UINT uiSymmKeyLen, SAF_HANDLE* phKeyHandle),         \
    (hSymmKeyObj, pucSymmKey, uiSymmKeyLen, phKeyHandle))                                                        \
  X(143, SAF_DestroySymmKeyObj, (SAF_HANDLE hSymmKeyObj), (hSymmKeyObj))                                         \
  X(144, SAF_DestroyKeyHandle, (SAF_HANDLE hKeyHandle), (hKeyHandle))                                            \
  X(145, SAF_SymmEncrypt,                                                                                        \
    (SAF_HANDLE hKeyHandle, const uint8_t* pucInData, SAF_UINT uiInDataLen, uint8_t* pucOutData,                 \
     SAF_UINT* puiOutDataLen),                                                                                   \
    (hKeyHandle, pucInData, uiInDataLen, pucOutData, puiOutDataLen))                                             \
  X(146, SAF_SymmEncryptUpdate,                                                                                  \
    (SAF_HANDLE hKeyHandle, const uint8_t* pucInData, SAF_UINT uiInDataLen, uint8_t* pucOutData,                 \
     SAF_UINT* puiOutDataLen),                                                                                   \
    (hKeyHandle, pucInData, uiInDataLen, pucOutData, puiOutDataLen))                                             \
  X(147, SAF_SymmEncryptFinal, (SAF_HANDLE hKeyHandle, uint8_t* pucOutData, SAF_UINT* puiOutDataLen),          \
    (hKeyHandle, pucOutData, puiOutDataLen))                                                                     \
  X(148, SAF_SymmDecrypt,                                                                                        \
    (SAF_HANDLE hKeyHandle, const uint8_t* pucInData, SAF_UINT uiInDataLen, uint8_t* pucOutData,                 \
     SAF_UINT* puiOutDataLen),                                                                                   \
    (hKeyHandle, pucInData, uiInDataLen, pucOutData, puiOutDataLen))                                             \
  X(149, SAF_SymmDecryptUpdate,                                                                                  \
    (SAF_HANDLE hKeyHandle, const uint8_t* pucInData, SAF_UINT uiInDataLen, uint8_t* pucOutData,                 \
     SAF_UINT* puiOutDataLen),                                                                                   \
    (hKeyHandle, pucInData, uiInDataLen, pucOutData, puiOutDataLen))                                             \
  X(150, SAF_SymmDecryptFinal, (SAF_HANDLE hKeyHandle, uint8_t* pucOutData, SAF_UINT* puiOutDataLen),          \
    (hKeyHandle, pucOutData, puiOutDataLen))                                                                     \
  X(151, SAF_Pkcs7_EncodeSignedData,                                                                             \
    (SAF_HANDLE hAppHandle, const uint8_t* pucSignContainerName, SAF_UINT uiSignContainerNameLen,                \
     SAF_UINT uiSignKeyUsage, const uint8_t* pucSignerCertificate, SAF_UINT uiSignerCertificateLen,              \
     SAF_UINT uiDigestAlgorithms, const uint8_t* pucData, SAF_UINT uiDataLen, uint8_t* pucDerP7SignedData,       \
     SAF_UINT* puiDerP7SignedDataLen),                                                                           \
    (hAppHandle, pucSignContainerName, uiSignContainerNameLen, uiSignKeyUsage, pucSignerCertificate,             \
     uiSignerCertificateLen, uiDigestAlgorithms, pucData, uiDataLen, pucDerP7SignedData, puiDerP7SignedDataLen)) \
  X(152, SAF_Pkcs7_DecodeSignedData,                                                                             \
    (SAF_HANDLE hAppHandle, const uint8_t* pucDerP7SignedData, SAF_UINT uiDerP7SignedDataLen,                    \
     uint8_t* pucSignerCertificate, SAF_UINT* puiSignerCertificateLen, SAF_UINT* puiDigestAlgorithms,            \
     uint8_t* pucData, SAF_UINT* puiDataLen, uint8_t* pucSign, SAF_UINT* puiSignLen),                            \
    (hAppHandle, pucDerP7SignedData, uiDerP7SignedDataLen, pucSignerCertificate, puiSignerCertificateLen,        \
     puiDigestAlgorithms, pucData, puiDataLen, pucSign, puiSignLen))                                             \
  X(153, SAF_Pkcs7_EncodeEnvelopedData,                                                                          \
    (SAF_HANDLE hAppHandle, const uint8_t* pucData, SAF_UINT uiDataLen, const uint8_t* pucEncCertificate,        \
     SAF_UINT uiEncCertificateLen, SAF_UINT uiSymmAlgorithm, uint8_t* pucDerP7EnvopedData,                       \
     SAF_UINT* puiDerP7EnvopedDataLen),                                                                          \
    (hAppHandle, pucData, uiDataLen, pucEncCertificate, uiEncCertificateLen, uiSymmAlgorithm,                    \
     pucDerP7EnvopedData, puiDerP7EnvopedDataLen))                                                               \
  X(154, SAF_Pkcs7_DecodeEnvelopedData,                                                                          \
    (SAF_HANDLE hAppHandle, const uint8_t* pucDecContainerName, SAF_UINT uiDecContainerNameLen,                  \
     SAF_UINT uiDecKeyUsage, const uint8_t* pucDerP7EnvopedData, SAF_UINT uiDerP7EnvopedDataLen,                 \
     uint8_t* pucData, SAF_UINT* puiDataLen),                                                                    \
    (hAppHandle, pucDecContainerName, uiDecContainerNameLen, uiDecKeyUsage, pucDerP7EnvopedData,                 \
     uiDerP7EnvopedDataLen, pucData, puiDataLen))                                                                \
  X(155, SAF_Pkcs7_EncodeDigestedData,                                                                           \
    (SAF_HANDLE hAppHandle, SAF_UINT uiDigestAlgorithm, const uint8_t* pucData, SAF_UINT uiDataLen,              \
     uint8_t* pucDerP7DigestedData, SAF_UINT* puiDerP7DigestedDataLen),                                          \
    (hAppHandle, uiDigestAlgorithm, pucData, uiDataLen, pucDerP7DigestedData, puiDerP7DigestedDataLen))          \
  X(156, SAF_SM2_EncodeSignedData,                                                                               \
    (SAF_HANDLE hAppHandle, const uint8_t* pucSignContainerName, SAF_UINT uiSignContainerNameLen,                \
     SAF_UINT uiSignKeyUsage, const uint8_t* pucSignerCertificate, SAF_UINT uiSignerCertificateLen,              \
     SAF_UINT uiDigestAlgorithms, const uint8_t* pucData, SAF_UINT uiDataLen, uint8_t* pucDerSignedData,         \
     SAF_UINT* puiDerSignedDataLen),                                                                             \
    (hAppHandle, pucSignContainerName, uiSignContainerNameLen, uiSignKeyUsage, pucSignerCertificate,             \
     uiSignerCertificateLen, uiDigestAlgorithms, pucData, uiDataLen, pucDerSignedData, puiDerSignedDataLen))     \
  X(157, SAF_SM2_DecodeSignedData,                                                                               \
    (SAF_HANDLE hAppHandle, const uint8_t* pucDerSignedData, SAF_UINT uiDerSignedDataLen,                        \
     uint8_t* pucSignerCertificate, SAF_UINT* puiSignerCertificateLen, SAF_UINT* puiDigestAlgorithms,            \
     uint8_t* pucData, SAF_UINT* puiDataLen, uint8_t* pucSign, SAF_UINT* puiSignLen),                            \
    (hAppHandle, pucDerSignedData, uiDerSignedDataLen, pucSignerCertificate, puiSignerCertificateLen,            \
     puiDigestAlgorithms, pucData, puiDataLen, pucSign, puiSignLen))                                             \
  X(158, SAF_SM2_EncodeEnvelopedData,                                                                            \
    (SAF_HANDLE hAppHandle, const uint8_t* pucData, SAF_UINT uiDataLen, const uint8_t* pucEncCertificate,        \
     SAF_UINT uiEncCertificateLen, SAF_UINT uiSymmAlgorithm, uint8_t* pucDerEnvopedData,                         \
     SAF_UINT* puiDerEnvopedDataLen),                                                                            \
    (hAppHandle, pucData, uiDataLen, pucEncCertificate, uiEncCertificateLen, uiSymmAlgorithm, pucDerEnvopedData, \
     puiDerEnvopedDataLen))                                                                                      \
  X(159, SAF_SM2_DecodeEnvelopedData,                                                                            \
    (SAF_HANDLE hAppHandle, const uint8_t* pucDecContainerName, SAF_UINT uiDecContainerNameLen,                  \
     SAF_UINT uiDecKeyUsage, const uint8_t* pucDerEnvopedData, SAF_UINT uiDerEnvopedDataLen, uint8_t* pucData,   \
     SAF_UINT* puiDataLen),                                                                                      \
    (hAppHandle, pucDecContainerName, uiDecContainerNameLen, uiDecKeyUsage, pucDerEnvopedData,                   \
     uiDerEnvopedDataLen, pucData, puiDataLen))                                                                  \
  X(160, SAF_GetDeviceInfo,                                                                                      \
    (SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,                        \
     SAF_DEVINFO* pDeviceInfo),                                                                                  \
    (hAppHandle, pucContainerName, uiContainerNameLen, pDeviceInfo))                                             \
  X(161, SAF_GetPinRetryCount,                                                                                   \
    (SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen, SAF_UINT uiUsrType,    \
     SAF_ULONG* pulRemainRetryCount),                                                                            \
    (hAppHandle, pucContainerName, uiContainerNameLen, uiUsrType, pulRemainRetryCount))                          \
  X(162, SAF_Ext_isLogin,                                                                                        \
    (SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen, SAF_UINT uiUsrType),   \
    (hAppHandle, pucContainerName, uiContainerNameLen, uiUsrType))                                               \
  X(163, SAF_Ext_ReadLabel,                                                                                      \
    (SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,                        \
     const uint8_t* pucName, SAF_ULONG ulNameLen, SAF_ULONG ulType, uint8_t* pucOutData,                         \
     SAF_ULONG* pulOutDataLen),                                                                                  \
    (hAppHandle, pucContainerName, uiContainerNameLen, pucName, ulNameLen, ulType, pucOutData, pulOutDataLen))   \
  X(164, SAF_Ext_ReadUsrDataFile,                                                                                \
    (SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,                        \
     SAF_ULONG ulFileType, SAF_ULONG ulFileIndex, SAF_ULONG ulOffset, SAF_ULONG ulReadLen,                       \
     uint8_t* pucReadData),                                                                                      \
    (hAppHandle, pucContainerName, uiContainerNameLen, ulFileType, ulFileIndex, ulOffset, ulReadLen,             \
     pucReadData))                                                                                               \
  X(165, SAF_Ext_WriteUsrDataFile,                                                                               \
    (SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,                        \
     const uint8_t* pucPin, SAF_ULONG ulPinLen, SAF_ULONG ulFileType, SAF_ULONG ulFileIndex,                     \
     SAF_ULONG ulOffset, SAF_ULONG ulWriteLen, const uint8_t* pucWriteData),                                     \
    (hAppHandle, pucContainerName, uiContainerNameLen, pucPin, ulPinLen, ulFileType, ulFileIndex, ulOffset,      \
     ulWriteLen, pucWriteData))                                                                                  \
  X(166, SAF_Ext_HashFile,                                                                                       \
    (SAF_UINT uiAlgorithmType, const uint8_t* pucPublicKey, SAF_ULONG ulPublicKeyLen, const uint8_t* pucID,      \
     SAF_ULONG ulIDLen, const uint8_t* pucInFile, SAF_ULONG ulInFileLen, uint8_t* pucOutData,                    \
     SAF_ULONG* pulOutDataLen),                                                                                  \
    (uiAlgorithmType, pucPublicKey, ulPublicKeyLen, pucID, ulIDLen, pucInFile, ulInFileLen, pucOutData,          \
     pulOutDataLen))                                                                                             \
  X(167, SAF_Ext_TspGetTime, (uint8_t* pucTime, SAF_ULONG* pulTimeLen), (pucTime, pulTimeLen))                 \
  X(168, SAF_Ext_TspGetStamp,                                                                                    \
    (SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,                        \
     const uint8_t* pucInData, SAF_ULONG ulInDataLen, uint8_t* pucStampResp, SAF_ULONG* pulStampRespLen),        \
    (hAppHandle, pucContainerName, uiContainerNameLen, pucInData, ulInDataLen, pucStampResp, pulStampRespLen))   \
  X(169, SAF_Ext_TspVerifyStamp,                                                                                 \
    (const uint8_t* pucInData, SAF_ULONG ulInDataLen, const uint8_t* pucStamp, SAF_ULONG ulStampLen,             \
     const uint8_t* pucTsaCert, SAF_ULONG ulTsaCertLen, uint8_t* pucTimeInfo, SAF_ULONG* pulTimeInfoLen),        \
    (pucInData, ulInDataLen, pucStamp, ulStampLen, pucTsaCert, ulTsaCertLen, pucTimeInfo, pulTimeInfoLen))       \
  X(170, SAF_Ext_TspGetFileStamp,                                                                                \
    (SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,                        \
     const uint8_t* pucInFile, SAF_ULONG ulInFileLen, uint8_t* pucStampResp, SAF_ULONG* pulStampRespLen),        \
    (hAppHandle, pucContainerName, uiContainerNameLen, pucInFile, ulInFileLen, pucStampResp, pulStampRespLen))   \
  X(171, SAF_Ext_TspVerifyFileStamp,                                                                             \
    (const uint8_t* pucInFile, SAF_ULONG ulInFileLen, const uint8_t* pucStamp, SAF_ULONG ulStampLen,             \
     const uint8_t* pucTsaCert, SAF_ULONG ulTsaCertLen, uint8_t* pucTimeInfo, SAF_ULONG* pulTimeInfoLen),        \
    (pucInFile, ulInFileLen, pucStamp, ulStampLen, pucTsaCert, ulTsaCertLen, pucTimeInfo, pulTimeInfoLen))       \
  X(172, SAF_Ext_Pkcs7_EncodeSignedData,                                                                         \
    (SAF_HANDLE hAppHandle, const uint8_t* pucSignContainerName, SAF_UINT uiSignContainerNameLen,                \
     SAF_UINT uiSignKeyUsage, const uint8_t* pucSignerCertificate, SAF_UINT uiSignerCertificateLen,              \
     SAF_UINT uiDigestAlgorithms, BLOB_LIST* pBlobList, SAF_UINT uiSignType, const uint8_t* pucData,             \
     SAF_UINT uiDataLen, uint8_t* pucDerP7SignedData, SAF_UINT* puiDerP7SignedDataLen),                          \
    (hAppHandle, pucSignContainerName, uiSignContainerNameLen, uiSignKeyUsage, pucSignerCertificate,             \
     uiSignerCertificateLen, uiDigestAlgorithms, pBlobList, uiSignType, pucData, uiDataLen, pucDerP7SignedData,  \
     puiDerP7SignedDataLen))                                                                                     \
  X(173, SAF_Ext_SM2_EncodeSignedData,                                                                           \
    (SAF_HANDLE hAppHandle, const uint8_t* pucSignContainerName, SAF_UINT uiSignContainerNameLen,                \
     SAF_UINT uiSignKeyUsage, const uint8_t* pucSignerCertificate, SAF_UINT uiSignerCertificateLen,              \
     SAF_UINT uiDigestAlgorithms, BLOB_LIST* pBlobList, SAF_UINT uiSignType, const uint8_t* pucData,             \
     SAF_UINT uiDataLen, uint8_t* pucDerSignedData, SAF_UINT* puiDerSignedDataLen),                              \
    (hAppHandle, pucSignContainerName, uiSignContainerNameLen, uiSignKeyUsage, pucSignerCertificate,             \
     uiSignerCertificateLen, uiDigestAlgorithms, pBlobList, uiSignType, pucData, uiDataLen, pucDerSignedData,    \
     puiDerSignedDataLen))                                                                                       \
  X(174, SAF_Ext_SignFile,                                                                                       \
    (SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,                        \
     SAF_UINT uiHashAlgorithmID, const uint8_t* pucID, SAF_ULONG ulIDLen, const uint8_t* pucInFile,              \
     SAF_ULONG ulInFileLen, uint8_t* pucSignData, SAF_UINT* puiSignDataLen),                                     \
    (hAppHandle, pucContainerName, uiContainerNameLen, uiHashAlgorithmID, pucID, ulIDLen, pucInFile,             \
     ulInFileLen, pucSignData, puiSignDataLen))                                                                  \
  X(175, SAF_Ext_VerifySignFile,                                                                                 \
    (SAF_UINT uiHashAlgorithmID, const uint8_t* pucPublicKey, SAF_UINT uiPublicKeyLen, const uint8_t* pucID,     \
     SAF_ULONG ulIDLen, const uint8_t* pucInFile, SAF_ULONG ulInFileLen, const uint8_t* pucSignData,             \
     SAF_UINT uiSignDataLen),                                                                                    \
    (uiHashAlgorithmID, pucPublicKey, uiPublicKeyLen, pucID, ulIDLen, pucInFile, ulInFileLen, pucSignData,       \
     uiSignDataLen))                                                                                             \
  X(176, SAF_Ext_VerifySignFileByCert,                                                                           \
    (SAF_UINT uiHashAlgorithmID, const uint8_t* pucCertificate, SAF_UINT uiCertificateLen, const uint8_t* pucID, \
     SAF_ULONG ulIDLen, const uint8_t* pucInFile, SAF_ULONG ulInFileLen, const uint8_t* pucSignData,             \
     SAF_UINT uiSignDataLen),                                                                                    \
    (uiHashAlgorithmID, pucCertificate, uiCertificateLen, pucID, ulIDLen, pucInFile, ulInFileLen, pucSignData,   \
     uiSignDataLen))                                                                                             \
  X(177, SAF_Ext_EncodeEnvelopedFile,                                                                            \
    (SAF_HANDLE hAppHandle, const uint8_t* pucInFile, SAF_ULONG ulInFileLen, const uint8_t* pucEncCertificate,   \
     SAF_UINT uiEncCertificateLen, SAF_UINT uiSymmAlgorithm, SAF_UINT uiDoSoftSymmAlgo, uint8_t* pucOutFile,     \
     SAF_ULONG ulOutFileLen),                                                                                    \
    (hAppHandle, pucInFile, ulInFileLen, pucEncCertificate, uiEncCertificateLen, uiSymmAlgorithm,                \
     uiDoSoftSymmAlgo, pucOutFile, ulOutFileLen))                                                                \
  X(178, SAF_Ext_DecodeEnvelopedFile,                                                                            \
    (SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen, SAF_UINT uiDecKeyUsage, \
     SAF_UINT uiDoSoftSymmAlgo, const uint8_t* pucInFile, SAF_ULONG ulInFileLen, uint8_t* pucOutFile,            \
     SAF_ULONG ulOutFileLen),                                                                                    \
    (hAppHandle, pucContainerName, uiContainerNameLen, uiDecKeyUsage, uiDoSoftSymmAlgo, pucInFile, ulInFileLen,  \
     pucOutFile, ulOutFileLen))                                                                                  \
  X(179, SAF_Ext_SymmEncryptFile,                                                                                \
    (SAF_ULONG ulOption, const uint8_t* pucSymmKey, SAF_ULONG ulSymmKeyLen, const uint8_t* pucOption,            \
     SAF_ULONG ulOptionLen, const uint8_t* pucInFile, SAF_ULONG ulInFileLen, uint8_t* pucOutFile,                \
     SAF_ULONG ulOutFileLen),                                                                                    \
    (ulOption, pucSymmKey, ulSymmKeyLen, pucOption, ulOptionLen, pucInFile, ulInFileLen, pucOutFile,             \
     ulOutFileLen))                                                                                              \
  X(180, SAF_Ext_SymmDecryptFile,                                                                                \
    (SAF_ULONG ulOption, const uint8_t* pucSymmKey, SAF_ULONG ulSymmKeyLen, const uint8_t* pucOption,            \
     SAF_ULONG ulOptionLen, const uint8_t* pucInFile, SAF_ULONG ulInFileLen, uint8_t* pucOutFile,                \
     SAF_ULONG ulOutFileLen),                                                                                    \
    (ulOption, pucSymmKey, ulSymmKeyLen, pucOption, ulOptionLen, pucInFile, ulInFileLen, pucOutFile,             \
     ulOutFileLen))                                                                                              \
  X(181, SAF_Ext_Pkcs7_ReadContentData,                                                                          \
    (SAF_HANDLE hAppHandle, const uint8_t* pucDerP7SignedData, SAF_UINT uiDerP7SignedDataLen,                    \
     SAF_UINT* puiOptionalExist, SAF_UINT* puiDigestAlgorithms, uint8_t* pucData, SAF_UINT* puiDataLen,          \
     uint8_t* pucHash, SAF_UINT* puiHashLen),                                                                    \
    (hAppHandle, pucDerP7SignedData, uiDerP7SignedDataLen, puiOptionalExist, puiDigestAlgorithms, pucData,       \
     puiDataLen, pucHash, puiHashLen))                                                                           \
  X(182, SAF_Ext_XMLSign,                                                                                        \
    (SAF_HANDLE hAppHandle, SAF_UINT uiOption, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,     \
     SAF_UINT uiSignKeyUsage, const uint8_t* pucSignerCertificate, SAF_UINT uiSignerCertificateLen,              \
     SAF_UINT uiDigestAlgorithms, const uint8_t* pucXMLData, SAF_UINT uiXMLDataLen, uint8_t* pucXMLSignedData,   \
     SAF_UINT* puiXMLSignedDataLen),                                                                             \
    (hAppHandle, uiOption, pucContainerName, uiContainerNameLen, uiSignKeyUsage, pucSignerCertificate,           \
     uiSignerCertificateLen, uiDigestAlgorithms, pucXMLData, uiXMLDataLen, pucXMLSignedData,                     \
     puiXMLSignedDataLen))                                                                                       \
  X(183, SAF_Ext_XMLVerify,                                                                                      \
    (SAF_HANDLE hAppHandle, SAF_UINT uiOption, const uint8_t* pucXMLSignedData, SAF_UINT uiXMLSignedDataLen),    \
    (hAppHandle, uiOption, pucXMLSignedData, uiXMLSignedDataLen))                                                \
  X(184, SAF_Ext_XMLParse,                                                                                       \
    (SAF_HANDLE hAppHandle, SAF_UINT uiOption, const uint8_t* pucXMLSignedData, SAF_UINT uiXMLSignedDataLen,     \
     uint8_t* pucXMLData, SAF_UINT* puiXMLDataLen, uint8_t* pucDigest, SAF_UINT* puiDigestLen, uint8_t* pucSign,  \
     SAF_UINT* puiSignLen, uint8_t* pucSignerCertificate, SAF_UINT* puiSignerCertificateLen,                     \
     uint8_t* pucDigestAlgorithms, SAF_UINT* puiDigestAlgorithmsLen, uint8_t* pucSignAlgorithms,                 \
     SAF_UINT* puiSignAlgorithmsLen),                                                                            \
    (hAppHandle, uiOption, pucXMLSignedData, uiXMLSignedDataLen, pucXMLData, puiXMLDataLen, pucDigest,           \
     puiDigestLen, pucSign, puiSignLen, pucSignerCertificate, puiSignerCertificateLen, pucDigestAlgorithms,      \
     puiDigestAlgorithmsLen, pucSignAlgorithms, puiSignAlgorithmsLen))                                           \
  X(185, SAF_Ext_HashSign,                                                                                       \
    (SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen, SAF_UINT uiAsymAlgId,  \
     SAF_UINT uiHashAlgorithmID, const uint8_t* pucInData, SAF_UINT uiInDataLen, uint8_t* pucSignData,           \
     SAF_UINT* puiSignDataLen),                                                                                  \
    (hAppHandle, pucContainerName, uiContainerNameLen, uiAsymAlgId, uiHashAlgorithmID, pucInData, uiInDataLen,   \
     pucSignData, puiSignDataLen))                                                                               \
  X(186, SAF_Ext_GM_Tsp_GetTime, (SAF_HANDLE hAppHandle, uint8_t* pucTime, SAF_ULONG* pulTimeLen),             \
    (hAppHandle, pucTime, pulTimeLen))                                                                           \
  X(187, SAF_Ext_GM_Tsp_SealTimeStamp,                                                                           \
    (SAF_HANDLE hAppHandle, SAF_UINT uiAlgType, const uint8_t* pucInData, SAF_ULONG ulInDataLen,                 \
     uint8_t* pucStampResp, SAF_ULONG* pulStampRespLen),                                                         \
    (hAppHandle, uiAlgType, pucInData, ulInDataLen, pucStampResp, pulStampRespLen))                              \
  X(188, SAF_Ext_GM_Tsp_VerifyTimeStamp,                                                                         \
    (SAF_HANDLE hAppHandle, const uint8_t* pucInData, SAF_ULONG ulInDataLen, const uint8_t* pucStamp,            \
     SAF_ULONG ulStampLen, const uint8_t* pucTsaCert, SAF_ULONG ulTsaCertLen, uint8_t* pucTimeInfo,              \
     SAF_ULONG* pulTimeInfoLen),                                                                                 \
    (hAppHandle, pucInData, ulInDataLen, pucStamp, ulStampLen, pucTsaCert, ulTsaCertLen, pucTimeInfo,            \
     pulTimeInfoLen))                                                                                            \
  X(189, SAF_Ext_Control,                                                                                        \
    (SAF_HANDLE hAppHandle, const uint8_t* pucName, SAF_UINT uiNameLen, const uint8_t* pucControlName,           \
     SAF_UINT uiControlNameLen, const uint8_t* pucControlCommand, SAF_UINT uiControlCommandLen),                 \
    (hAppHandle, pucName, uiNameLen, pucControlName, uiControlNameLen, pucControlCommand, uiControlCommandLen))  \
  X(190, SAF_Ext_EnumDevice, (SAF_HANDLE hAppHandle, uint8_t* pucDeviceInfo, SAF_UINT* puiDeviceInfoLen),      \
    (hAppHandle, pucDeviceInfo, puiDeviceInfoLen))                                                               \
  X(194, SAF_Ext_CMS_EncodeEnvelopedData,                                                                        \
    (SAF_HANDLE hAppHandle, const uint8_t* pucData, SAF_UINT uiDataLen, const uint8_t* pucEncCertificate,        \
     SAF_UINT uiEncCertificateLen, SAF_UINT uiParam, SAF_UINT uiSymmAlgorithm, uint8_t* pucDerEnvelopedData,     \
     SAF_UINT* puiDerEnvelopedDataLen),                                                                          \
    (hAppHandle, pucData, uiDataLen, pucEncCertificate, uiEncCertificateLen, uiParam, uiSymmAlgorithm,           \
     pucDerEnvelopedData, puiDerEnvelopedDataLen))                                                               \
  X(195, SAF_Ext_CMS_DecodeEnvelopedData,                                                                        \
    (SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,                        \
     const uint8_t* pucDerEnvelopedData, SAF_UINT uiDerEnvelopedDataLen, uint8_t* pucData, SAF_UINT* puiDataLen), \
    (hAppHandle, pucContainerName, uiContainerNameLen, pucDerEnvelopedData, uiDerEnvelopedDataLen, pucData,      \
     puiDataLen))                                                                                                \
  X(196, SAF_Config, (SAF_UINT uiSetType, const uint8_t* pucVal, SAF_UINT uiValLen), (uiSetType, pucVal, uiValLen)) \
  X(0, SAF_Ext_RsaSignHash,                                                                                      \
    (SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,                        \
     SAF_UINT uiHashAlgorithmID, const uint8_t* pucHashData, SAF_UINT uiHashDataLen, uint8_t* pucSignData,       \
     SAF_UINT* puiSignDataLen),                                                                                  \
    (hAppHandle, pucContainerName, uiContainerNameLen, uiHashAlgorithmID, pucHashData, uiHashDataLen,            \
     pucSignData, puiSignDataLen))                                                                               \
  X(0, SAF_Ext_VerifySignHashByCert,                                                                             \
    (SAF_UINT uiHashAlgorithmID, const uint8_t* pucCertificate, SAF_UINT uiCertificateLen,                       \
     const uint8_t* pucHashData, SAF_UINT uiHashDataLen, const uint8_t* pucSignData, SAF_UINT uiSignDataLen),    \
    (uiHashAlgorithmID, pucCertificate, uiCertificateLen, pucHashData, uiHashDataLen, pucSignData,               \
     uiSignDataLen))                                                                                             \
  X(0, SAF_Ext_ReplaceSM2Pkcs7SignedOID,                                                                         \
    (SAF_UINT uiValue, const uint8_t* pucInData, SAF_UINT uiInDataLen, uint8_t* pucOutData,                      \
     SAF_UINT* puiOutDataLen),                                                                                   \
    (uiValue, pucInData, uiInDataLen, pucOutData, puiOutDataLen))

// Uses only name and params. For X(126, SAF_GenRandom, (SAF_UINT uiRandLen, uint8_t* pucRand),
// ...) it yields SAF_API SAF_UINT SAF_GenRandom(SAF_UINT uiRandLen, uint8_t* pucRand); because
// params carries its own parentheses, pasting it after the name forms the parameter list. args is
// parenthesised the same way, so an expansion can paste it as a call's argument list. api_type
// runs 100 to 190, skips 191 to 193, then 194 to 196, plus three entries at 0: 91 + 3 + 3 = 97
// exports.
#define SAF_DECLARE_EXPORT(api_type, name, params, args) SAF_API SAF_UINT name params;
// Expanding the list declares all 97 functions in list order, so adding an export takes one new X
// entry, which any expansion of SAF_EXPORTS picks up. The helper name is undefined right
// afterwards so including files can define their own. Not every export follows the size-query
// convention: SAF_Ext_EncodeEnvelopedFile, SAF_Ext_DecodeEnvelopedFile, SAF_Ext_SymmEncryptFile
// and SAF_Ext_SymmDecryptFile take ulOutFileLen by value, so no length comes back through it.
SAF_EXPORTS(SAF_DECLARE_EXPORT)
#undef SAF_DECLARE_EXPORT

#endif  // TAVI_SAF_API_H
