// The files on the key through the device library: the global information file's counters and
// flags, container records, certificates and labels, and the card devices' certificate rebuild.
#include "realcsp/keyfiles.h"

#include <cstring>
#include <memory>
#include <new>

#include "keylib_internal.h"
#include "realcsp/certparse.h"
#include "realcsp/keylib.h"

namespace {

using realcsp::call_entry;
using realcsp::call_rule;

// Label files hold this header, then N bytes of label text at offset 6, then V value bytes at 6 +
// N; e.g. N = 5 and V = 300 put the value at 11 in a 311-byte file.
constexpr uint32_t kHeader = 6;  // label record: state, N, kind, access, V (2 bytes)

// Big-endian 16-bit words: bytes 0x01 0x2C read as 300. Counters, record lengths and label value
// lengths all use this form.
uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
void put_be16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// Each wrapper gives the device function's own result, or -9 from call_entry when the loaded
// library has no such entry.
int32_t read_global(uint32_t offset, uint32_t length, uint8_t* buffer) {
  return call_entry<TAVI_DAL_ReadGlobalInfoFile_t>(TAVI_DAL_IDX_ReadGlobalInfoFile, offset, length, buffer);
}
int32_t write_global(uint32_t offset, uint32_t length, const uint8_t* buffer) {
  return call_entry<TAVI_DAL_WriteGlobalInfoFile_t>(TAVI_DAL_IDX_WriteGlobalInfoFile, offset, length, buffer);
}
int32_t create_file(uint32_t cls, uint32_t id, uint32_t size) {
  return call_entry<TAVI_DAL_CreateUsrDataFile_t>(TAVI_DAL_IDX_CreateUsrDataFile, cls, id, size, 0u, 1u);
}
int32_t read_file(uint32_t cls, uint32_t id, uint32_t offset, uint32_t length, uint8_t* buffer) {
  return call_entry<TAVI_DAL_ReadUsrDataFile_t>(TAVI_DAL_IDX_ReadUsrDataFile, cls, id, offset, length, buffer);
}
int32_t write_file(uint32_t cls, uint32_t id, uint32_t offset, uint32_t length, const uint8_t* buffer) {
  return call_entry<TAVI_DAL_WriteUsrDataFile_t>(TAVI_DAL_IDX_WriteUsrDataFile, cls, id, offset, length, buffer);
}

// Default rules: only 0 ends the operation at once; any other first result is logged, the library
// reloaded and the call made once more.
const call_rule kReadGlobal{"TAVI_DAL_ReadGlobalInfoFile"};
const call_rule kWriteGlobal{"TAVI_DAL_WriteGlobalInfoFile"};
const call_rule kCreate{"TAVI_DAL_CreateUsrDataFile"};
const call_rule kRead{"TAVI_DAL_ReadUsrDataFile"};
const call_rule kWrite{"TAVI_DAL_WriteUsrDataFile"};

// A counter of the global file handed out and raised by one.
int32_t next_counter(uint32_t offset, uint32_t* id) {
  // Only the read goes through the calling rule; a failed write gives -4 with no retry. *id is set
  // only after the raised value is stored, and a stored 0xFFFF wraps to 0 because put_be16 keeps
  // the low 16 bits.
  uint8_t b[2];
  int32_t r = realcsp::first_call(kReadGlobal, [&] { return read_global(offset, 2, b); });
  if (r) return r;
  uint32_t v = be16(b);
  put_be16(b, v + 1);
  if (write_global(offset, 2, b)) return -4;
  if (id) *id = v;
  return 0;
}

// A length-prefixed record of class 1 or 2: created with its length word, then its bytes.
int32_t new_record(uint32_t cls, uint32_t id, const uint8_t* data, uint32_t length, bool begun) {
  // The length word holds at most 0xFFFF, and the file gets two more bytes for it; e.g. 300 data
  // bytes make a 302-byte file with 0x01 0x2C at offset 0.
  if (length > 0xFFFF || (length && !data)) return -4;
  auto create = [&] { return create_file(cls, id, length + 2); };
  // With begun set, the caller has already run begin_operation, so only the retry step is needed;
  // otherwise first_call initializes first.
  int32_t r = begun ? realcsp::call_with_retry(kCreate, create) : realcsp::first_call(kCreate, create);
  if (r) return r;
  uint8_t word[2];
  put_be16(word, length);
  // A failed length write gives -4 and a failed data write -5, so the caller can tell them apart;
  // neither is retried and nothing is removed here.
  if (write_file(cls, id, 0, 2, word)) return -4;
  if (write_file(cls, id, 2, length, data)) return -5;
  return 0;
}

// Reads a record's length word and, within the room of `length`, its bytes.
int32_t read_record(uint32_t cls, uint32_t id, uint8_t* buffer, uint32_t* length) {
  // length is in and out: in, the buffer's room; out, the stored byte count.
  if (!length) return -4;
  uint8_t word[2];
  int32_t r = realcsp::first_call(kRead, [&] { return read_file(cls, id, 0, 2, word); });
  if (r) return r;
  uint32_t stored = be16(word);
  // TAVIIC_DelContainerInfo writes this zero word, so such a record reads as empty with success.
  if (stored == 0) {
    *length = 0;  // a deleted record
    return 0;
  }
  // A record larger than the room, a null buffer or a failed data read gives -4 and leaves *length
  // unchanged.
  if (stored > *length || !buffer || read_file(cls, id, 2, stored, buffer)) return -4;
  *length = stored;
  return 0;
}

// Label kinds that TAVIIC_GetNextLabel hands out; any other kind gives -4 there.
bool read_kind(uint32_t kind) {
  switch (kind) {
    case 4: case 5: case 7: case 8: case 14: case 15: case 17: case 18: return true;
    default: return false;
  }
}

// Types above 1000 count as card devices; -1, meaning nothing is loaded, does not.
bool card_device() { return TAVIIC_GetCurrentDeviceType() > 1000; }

using buffer = std::unique_ptr<uint8_t[]>;

// One label's value for the card rebuild: the header under the calling rule (a failed reload
// gives -1), the state and access checks, then the value into a buffer of V + 4,096 bytes.
int32_t card_label(uint32_t id, buffer& value, uint32_t& length) {
  uint8_t h[kHeader];
  // A copy of the read rule whose failed reload gives -1 rather than -1000; call_with_retry is
  // used instead of first_call because Do_Card_ReBuildCert has already run begin_operation.
  call_rule rule = kRead;
  rule.reinit_fail = -1;
  int32_t r = realcsp::call_with_retry(rule, [&] { return read_file(CSP_FILE_LABEL, id, 0, kHeader, h); });
  if (r) return r;
  // State byte 1 marks a live label; any other state gives -204.
  if (h[0] != 1) {
    realcsp::keylib_log(__LINE__, "******>lable may already be deleted");
    return -204;
  }
  // Access value 2 gives -205 with no value read.
  if (h[3] == 2) {
    realcsp::keylib_log(__LINE__, "******>label only wr");
    return -205;
  }
  length = be16(h + 4);
  // The buffer gets 4,096 bytes beyond V, so V = 1,200 allocates 5,296. With nothrow, a failed
  // allocation gives -100 instead of an exception.
  value.reset(new (std::nothrow) uint8_t[length + 4096]);
  if (!value) {
    realcsp::keylib_log(__LINE__, "******>not enough memory");
    return -100;
  }
  // The value starts after the header and the N label bytes.
  r = read_file(CSP_FILE_LABEL, id, kHeader + h[1], length, value.get());
  if (r) realcsp::keylib_log(__LINE__, "******>TAVI_DAL_ReadUsrDataFile");
  return r;
}

}  // namespace

// The container count is the word at offset 0, the same word TAVIIC_GetNextContainerId raises; *n
// is left alone on failure.
int32_t TAVIIC_GetContainerNum(uint32_t* n) {
  uint8_t b[2];
  int32_t r = realcsp::first_call(kReadGlobal, [&] { return read_global(0, 2, b); });
  if (r == 0 && n) *n = be16(b);
  return r;
}

// Offset 0 is shared with TAVIIC_GetContainerNum, so the id handed out equals the count before the
// call.
int32_t TAVIIC_GetNextContainerId(uint32_t* id) { return next_counter(0, id); }

int32_t TAVIIC_GetNextFileId(uint32_t* id) { return next_counter(2, id); }

int32_t TAVIIC_NewContainerInfo(uint32_t id, const uint8_t* data, uint32_t length) {
  // begun is false because this path has not run begin_operation; first_call does it.
  return new_record(CSP_FILE_CONTAINER, id, data, length, false);
}

int32_t TAVIIC_ModifyContainerInfo(uint32_t id, const uint8_t* data, uint32_t length) {
  // Writes from offset 2, past the length word, which stays as it was.
  return realcsp::first_call(kWrite, [&] { return write_file(CSP_FILE_CONTAINER, id, 2, length, data); });
}

int32_t TAVIIC_ReadContainerInfo(uint32_t id, uint8_t* buffer, uint32_t* length) {
  return read_record(CSP_FILE_CONTAINER, id, buffer, length);
}

int32_t TAVIIC_DelContainerInfo(uint32_t id) {
  // Deleting only zeroes the length word, and read_record then reports length 0.
  static const uint8_t zero[2] = {0, 0};
  return realcsp::first_call({"TAVI_DAL_DeleteUsrDataFile"},
                             [&] { return write_file(CSP_FILE_CONTAINER, id, 0, 2, zero); });
}

namespace {

int32_t import_pair(uint32_t replace, uint32_t* pub, uint32_t* priv, const uint8_t* n, const uint8_t* e,
                    const uint8_t* d, const uint8_t* p, const uint8_t* q, const uint8_t* dp, const uint8_t* dq,
                    const uint8_t* qinv) {
  // Both id pointers and every key part are required; any null gives -1 before the library is
  // touched.
  if (!pub || !priv || !n || !e || !d || !p || !q || !dp || !dq || !qinv) return -1;
  // log_result is set, so the first failure is logged together with its result value.
  return realcsp::first_call({"TAVI_DAL_ImportRsaKeyPair", nullptr, true}, [&] {
    return call_entry<TAVI_DAL_ImportRsaKeyPair_t>(TAVI_DAL_IDX_ImportRsaKeyPair, replace, pub, priv, n, e, d, p, q,
                                                    dp, dq, qinv);
  });
}

}  // namespace

int32_t TAVIIC_ImportAndNewKeyPair(uint32_t* pub, uint32_t* priv, const uint8_t* n, const uint8_t* e, const uint8_t* d,
                                   const uint8_t* p, const uint8_t* q, const uint8_t* dp, const uint8_t* dq,
                                   const uint8_t* qinv) {
  // replace 0: the library writes the new ids through pub and priv.
  return import_pair(0, pub, priv, n, e, d, p, q, dp, dq, qinv);
}

int32_t TAVIIC_ImportAndModifyKeyPair(uint32_t pub, uint32_t priv, const uint8_t* n, const uint8_t* e,
                                      const uint8_t* d, const uint8_t* p, const uint8_t* q, const uint8_t* dp,
                                      const uint8_t* dq, const uint8_t* qinv) {
  // replace 1: the existing ids are handed by address to the same entry.
  return import_pair(1, &pub, &priv, n, e, d, p, q, dp, dq, qinv);
}

int32_t TAVIIC_NewCertificate(uint32_t id, const uint8_t* der, uint32_t length) {
  // begin_operation runs before the device check, so the type tested is that of the device just
  // probed.
  int32_t r = realcsp::begin_operation();
  if (r) return r;
  // Card devices keep their certificates in labels only.
  if (card_device()) return 0;
  // begun is true because begin_operation already ran above.
  return new_record(CSP_FILE_CERTIFICATE, id, der, length, true);
}

int32_t TAVIIC_ReadCertificate(uint32_t id, uint8_t* buffer, uint32_t* length) {
  return read_record(CSP_FILE_CERTIFICATE, id, buffer, length);
}

int32_t TAVIIC_WriteLabel(const char* label, uint32_t labelLength, uint32_t kind, uint32_t access,
                          const uint8_t* value, uint32_t valueLength) {
  // The record holds the text's length in one byte and the value's in two.
  if (labelLength > 255 || valueLength > 0xFFFF || (labelLength && !label) || (valueLength && !value)) return -5;
  // The word at offset 4 is both the label count and the next label's file id; e.g. count 7
  // creates label file 7 and then stores 8.
  uint8_t b[2];
  int32_t r = realcsp::first_call(kReadGlobal, [&] { return read_global(4, 2, b); });
  if (r) return r;
  const uint32_t count = be16(b);
  // The file size is header + text + value; a failed create gives -3 with no retry.
  if (create_file(CSP_FILE_LABEL, count, kHeader + labelLength + valueLength)) return -3;
  // Header and text go out in one write; 255 bytes follow the header because the text length is
  // limited to 255 above.
  uint8_t head[kHeader + 255];
  head[0] = 1, head[1] = uint8_t(labelLength), head[2] = uint8_t(kind), head[3] = uint8_t(access);
  put_be16(head + 4, valueLength);
  if (labelLength) std::memcpy(head + kHeader, label, labelLength);
  if (write_file(CSP_FILE_LABEL, count, 0, kHeader + labelLength, head)) return -5;
  if (write_file(CSP_FILE_LABEL, count, kHeader + labelLength, valueLength, value)) return -5;
  // The count is raised only after both writes succeed, so after a failure the next call uses the
  // same id again.
  put_be16(b, count + 1);
  return write_global(4, 2, b) ? -4 : 0;
}

int32_t TAVIIC_IsThereNewTaviKey(uint32_t* flag, uint32_t* count) {
  uint8_t b[4];
  int32_t r = realcsp::first_call(kReadGlobal, [&] { return read_global(4, 4, b); });
  if (r) return r;
  // Bytes 4 and 5 are the label count and bytes 6 and 7 the flag word; only the flag's first byte
  // is tested, and count is written only when it is set.
  bool set = b[2] != 0;
  if (flag) *flag = set ? 1 : 0;
  if (set && count) *count = be16(b);
  return 0;
}

int32_t TAVIIC_GetLabelCount(uint32_t* n) {
  uint8_t b[2];
  int32_t r = realcsp::first_call(kReadGlobal, [&] { return read_global(4, 2, b); });
  // *n is 0 on any failure.
  if (n) *n = r == 0 ? be16(b) : 0;
  return r;
}

int32_t TAVIIC_ClearCspProcessFlag(void) {
  static const uint8_t zero[2] = {0, 0};
  // Zeroes the flag word at offset 6 that TAVIIC_IsThereNewTaviKey tests.
  return realcsp::first_call(kWriteGlobal, [&] { return write_global(6, 2, zero); });
}

int32_t TAVIIC_GetNextLabel(uint32_t id, char* labelBuffer, uint32_t* labelLength, uint32_t* kind, uint32_t* access,
                            uint8_t* valueBuffer, uint32_t* valueLength) {
  uint8_t h[kHeader];
  int32_t r = realcsp::first_call(kRead, [&] { return read_file(CSP_FILE_LABEL, id, 0, kHeader, h); });
  if (r) return r;
  // Only live labels (state 1) whose kind passes read_kind are handed out; any other gives -4.
  if (h[0] != 1 || !read_kind(h[2])) return -4;
  const uint32_t n = h[1];
  uint32_t v = be16(h + 4);
  // N label bytes (at most 255) go into labelBuffer; labelLength is only written, never read.
  if ((n && !labelBuffer) || read_file(CSP_FILE_LABEL, id, kHeader, n, reinterpret_cast<uint8_t*>(labelBuffer)))
    return -4;
  // A card device's certificates are rebuilt or read with Do_Card_ReBuildCert.
  if (card_device() && (h[2] == 7 || h[2] == 8)) {
    // On a card device, kinds 7 and 8 report value length 0 and read no value.
    v = 0;
  } else {
    // valueLength is in and out: in, the room; out, V. A V larger than the room gives -4.
    if (!valueLength || v > *valueLength || (v && !valueBuffer)) return -4;
    if (read_file(CSP_FILE_LABEL, id, kHeader + n, v, valueBuffer)) return -4;
  }
  // The outputs are set only after every read has succeeded.
  if (labelLength) *labelLength = n;
  if (kind) *kind = h[2];
  if (access) *access = h[3];
  if (valueLength) *valueLength = v;
  return 0;
}

int32_t Do_Card_ReBuildCert(int mode, uint32_t labelId, uint32_t fieldLabelId, uint8_t* out, uint32_t* outLength) {
  // outLength is in and out; its room is kept before any call because the result replaces it.
  if (!out || !outLength) return -100;
  const uint32_t room = *outLength;
  int32_t r = realcsp::begin_operation();
  if (r) return r;
  buffer templ, fields;
  uint32_t templ_len = 0, fields_len = 0;
  if ((r = card_label(labelId, templ, templ_len))) return r;
  // Any mode other than 1 copies the template label's value out as it is.
  if (mode != 1) {
    if (templ_len > room) return -100;
    std::memcpy(out, templ.get(), templ_len);
    *outLength = templ_len;
    return 0;
  }
  // Mode 1 also reads the field label and rebuilds the certificate from both values.
  if ((r = card_label(fieldLabelId, fields, fields_len))) return r;
  // The rebuilt certificate is made in the template's buffer room, then handed out.
  buffer made(new (std::nothrow) uint8_t[uint64_t(templ_len) + 4096]);
  if (!made) return -100;
  uint32_t made_len = 0;
  // Do_ReBuildCertFromFields fills made and made_len; its failure result is logged and returned as
  // it is.
  r = Do_ReBuildCertFromFields(templ.get(), templ_len, fields.get(), fields_len, made.get(), &made_len);
  if (r) {
    realcsp::keylib_log(__LINE__, "******>Do_Card_ReBuildCert");
    return r;
  }
  // A result longer than the caller's room gives -100 and leaves out and *outLength untouched.
  if (made_len > room) return -100;
  std::memcpy(out, made.get(), made_len);
  *outLength = made_len;
  return 0;
}
