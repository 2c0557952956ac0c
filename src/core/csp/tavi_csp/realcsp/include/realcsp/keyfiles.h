// The provider core's files on the key, reached through the device library (realcsp/keylib.h and
// its calling rule): the global information file (big-endian u16 fields: container counter at 0,
// next certificate file id at 2, label count at 4; new-key flag at 6, cleared with byte 7) and
// user data files of class 1 (container record: length L, then L bytes), class 2 (certificate:
// length L, then the DER) and class 3 (label record: state, N, kind, access, V, text, value).
// Only the first device call of an operation is repeated after a reload; a later call that fails
// ends the operation with the code given. Buffers that receive bytes stored on the key state their
// room in the length argument on entry; a stored length above it ends the operation like a failed
// read.
#pragma once
#include <stdint.h>

// File classes of the user data files.
#define CSP_FILE_CONTAINER 1
#define CSP_FILE_CERTIFICATE 2
#define CSP_FILE_LABEL 3

// n = the container counter.
int32_t TAVIIC_GetContainerNum(uint32_t* n);
// id = the container counter, which is raised by one (-4 when the write fails).
int32_t TAVIIC_GetNextContainerId(uint32_t* id);
// id = the next certificate file id, which is raised by one (-4 when the write fails).
int32_t TAVIIC_GetNextFileId(uint32_t* id);
// Creates the class-1 file `id` of L + 2 bytes with the length and the record (-4 length write
// failed, -5 record write failed).
int32_t TAVIIC_NewContainerInfo(uint32_t id, const uint8_t* data, uint32_t length);
// Writes the record at offset 2; the stored length word stays as it is.
int32_t TAVIIC_ModifyContainerInfo(uint32_t id, const uint8_t* data, uint32_t length);
// *length: on entry the buffer's room; out the record's length (0 for a deleted record). -4 when
// the record's read fails or it is longer than the room.
int32_t TAVIIC_ReadContainerInfo(uint32_t id, uint8_t* buffer, uint32_t* length);
// Writes a zero length word; the file stays.
int32_t TAVIIC_DelContainerInfo(uint32_t id);
// Key-pair import through the device library (entry 20): the parts as TAVI_DAL_ImportRsaKeyPair
// takes them (realcsp/dal_abi.h). New stores the pair under ids the key hands out (as for a
// generated pair); Modify replaces the pair the key holds at the ids given. -1 for a missing part;
// else the device result.
int32_t TAVIIC_ImportAndNewKeyPair(uint32_t* pubKeyId, uint32_t* privKeyId, const uint8_t* n, const uint8_t* e,
                                   const uint8_t* d, const uint8_t* p, const uint8_t* q, const uint8_t* dp,
                                   const uint8_t* dq, const uint8_t* qinv);
int32_t TAVIIC_ImportAndModifyKeyPair(uint32_t pubKeyId, uint32_t privKeyId, const uint8_t* n, const uint8_t* e,
                                      const uint8_t* d, const uint8_t* p, const uint8_t* q, const uint8_t* dp,
                                      const uint8_t* dq, const uint8_t* qinv);
// Creates the class-2 file `id` with the certificate (-4 / -5 as for containers). On card devices
// (current device type above 1000) nothing is written and the result is 0.
int32_t TAVIIC_NewCertificate(uint32_t id, const uint8_t* der, uint32_t length);
// *length as for TAVIIC_ReadContainerInfo.
int32_t TAVIIC_ReadCertificate(uint32_t id, uint8_t* buffer, uint32_t* length);
// Appends a label record at the label count c (file id c) and raises the count: -3 create failed,
// -5 a record write failed, -4 the count's write failed. A label text holds at most 255 bytes and
// a value at most 65,535 (-5 otherwise).
int32_t TAVIIC_WriteLabel(const char* label, uint32_t labelLength, uint32_t kind, uint32_t access,
                          const uint8_t* value, uint32_t valueLength);
// flag = 1 and count = the label count when the new-key flag is set, else flag = 0.
int32_t TAVIIC_IsThereNewTaviKey(uint32_t* flag, uint32_t* count);
// n = the label count (0 on failure).
int32_t TAVIIC_GetLabelCount(uint32_t* n);
// Clears bytes 6 and 7 of the global information file.
int32_t TAVIIC_ClearCspProcessFlag(void);
// The label record `id`: -4 when it is deleted, of a kind the core does not read (other than 4, 5,
// 7, 8, 14, 15, 17, 18), or a later read fails. labelBuffer holds 255 bytes (the text is not
// NUL-terminated); *valueLength: on entry the value buffer's room. On card devices certificate
// labels (kinds 7 and 8) give valueLength 0 without reading the value.
int32_t TAVIIC_GetNextLabel(uint32_t id, char* labelBuffer, uint32_t* labelLength, uint32_t* kind, uint32_t* access,
                            uint8_t* valueBuffer, uint32_t* valueLength);
// Mode other than 1: the value of label `labelId`. Mode 1: the certificate rebuilt from the value
// of `labelId` (the template) and the field set in label `fieldLabelId`. *outLength: on entry the
// room of out (the rebuilt certificate needs the template's length and 4,096 bytes). 0, -204 (a
// deleted label), -205 (write-only), -100 (no memory, or a value above the room), the device
// result, -1000 or a code of realcsp/certparse.h.
int32_t Do_Card_ReBuildCert(int mode, uint32_t labelId, uint32_t fieldLabelId, uint8_t* out, uint32_t* outLength);
