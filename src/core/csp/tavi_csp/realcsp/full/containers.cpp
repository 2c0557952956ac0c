// Container records on the key (class-1 files, one per container number) and the scan that takes
// over the key pairs and certificates other tools announced in labels.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "full_internal.h"
#include "realcsp/keyfiles.h"
#include "realcsp/keylib.h"

namespace {

// Stores each container as a little-endian record in a numbered file on the key, finds records by
// exact name, and takes over the key pairs and certificates announced in labels. A record packs
// the flags, the name length and the name, then seven words for the signature block and seven for
// the exchange block; an empty file marks a deleted container. New_New_ContainerInfo,
// Del_Del_ContainerInfo, Get_Get_ContainerInfo and Modify_Modify_ContainerInfo take no lock and
// expect the caller to hold it. The single-named wrappers take the context's mutex, and the
// writing ones also check the PIN. Scan_NewKeyLabels holds the lock and checks the PIN itself,
// then uses the unlocked functions for each label.
constexpr uint32_t kBlockWords = 7;
// With seven words per block the fixed part is 8 + 56 = 64 bytes, so a record with a 3-byte name
// packs to 67.
constexpr uint32_t kFixed = 8 + 2 * kBlockWords * 4;  // flags, name length, two blocks
// Room for the longest stored record the reader accepts (a name of up to 127 bytes).
constexpr uint32_t kReadRoom = kFixed + 127;
// A label's value: up to 65,535 bytes.
constexpr uint32_t kLabelValueRoom = 0xFFFF;

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Treats a key block as seven consecutive uint32_t fields starting at genFlags; packing and
// unpacking depend on that layout.
uint32_t* words(CSP_KeyBlock& b) { return &b.genFlags; }
const uint32_t* words(const CSP_KeyBlock& b) { return &b.genFlags; }

// Equal lengths and an exact byte match; the stored name needs no terminator.
bool same_name(const CSP_ContainerInfo& r, const char* name, size_t length) {
  return r.dwContainerLen == length && std::memcmp(r.szContainer, name, length) == 0;
}

// How a search treats a record it cannot read.
enum class unreadable { skip, stop };

// Result of a search by name: the record and its number, or why there is none.
enum class found { yes, no, count_failed, read_failed };

// Walks the container numbers 0 .. counter - 1 for the live record named `name`.
found find_by_name(const char* name, unreadable rule, CSP_ContainerInfo* out, bool trace = false) {
  uint32_t count = 0;
  if (TAVIIC_GetContainerNum(&count) != 0) {
    LOG("******>TAVIIC_GetContainerNum");
    return found::count_failed;
  }
  const size_t length = std::strlen(name);
  if (trace) {
    CSP_LogPrintf("%s = %lu\n", "containerNum", static_cast<unsigned long>(count));
    CSP_LogPrintf("%s = %s\n", "pszContainer", name);
  }
  // Numbers below the counter include deleted containers, whose files read as empty and are passed
  // over.
  for (uint32_t i = 0; i < count; ++i) {
    CSP_ContainerInfo r{};
    uint32_t deleted = 0;
    int rv = Read_And_Unzip_ContainerInfo(i, &r, &deleted);
    if (trace) {
      CSP_LogPrintf("%s = %d\n", "rv", rv);
      CSP_LogPrintf("%s = %lu\n", "deletedFlag", static_cast<unsigned long>(deleted));
      if (rv == 1 && !deleted) {
        CSP_LogPrintf("%s = %lu\n", "sic02DataInfo.dwContainerLen", static_cast<unsigned long>(r.dwContainerLen));
        CSP_LogPrintf("%s = %s\n", "sic02DataInfo.szContainer", r.szContainer);
      }
    }
    // With skip, an unreadable record, including one whose stored name is too long, is passed
    // over; with stop the search ends there with read_failed.
    if (rv != 1) {
      if (rule == unreadable::stop) {
        LOG("******>Read_And_Unzip_ContainerInfo");
        return found::read_failed;
      }
      continue;
    }
    if (deleted || !same_name(r, name, length)) continue;
    // The first live record with the name is the one returned.
    if (out) *out = r;
    return found::yes;
  }
  return found::no;
}

// The live record a deletion or a rewrite works on: 1; -1 the count or a record could not be
// read (such searches stop there); -2 there is none.
int record_to_change(const char* name, CSP_ContainerInfo* r) {
  switch (find_by_name(name, unreadable::stop, r)) {
    case found::yes: return 1;
    case found::no: LOG("******>container not found"); return -2;
    default: return -1;
  }
}

// Runs `body` under the context's device lock: its result, or `lock_fail` / `unlock_fail`.
template <class F>
int locked(CSP_ProvContext* ctx, int lock_fail, int unlock_fail, F body) {
  // The lock is taken before body runs and released whatever body returned.
  if (TAVIIC_LockMutex(ctx->lock) != 0) {
    LOG("******>APR_LockPLock");
    return lock_fail;
  }
  int r = body();
  if (TAVIIC_UnLockMutex(ctx->lock) != 0) {
    LOG("******>TAVIPR_UnlockPLock");
    // An unlock failure replaces only a success; an earlier failure code is kept.
    return r == 1 ? unlock_fail : r;
  }
  return r;
}

// A PIN check and a record operation under the lock: 1; -4 PIN refused; -5 the operation failed
// (logged as `what`); -6 unlock.
template <class F>
int locked_with_pin(CSP_ProvContext* ctx, const char* what, F op) {
  return locked(ctx, -1, -6, [&] {
    if (CSP_CheckUsrPin() < 0) {
      LOG("******>CSP_CheckUsrPin");
      return -4;
    }
    if (op() != 1) {
      LOG(what);
      return -5;
    }
    return 1;
  });
}

}  // namespace

uint32_t CSP_PackContainer(const CSP_ContainerInfo* record, uint8_t* out) {
  // Names longer than CSP_MAX_CONTAINER_NAME are cut and the cut length is stored, so the output
  // needs kFixed + CSP_MAX_CONTAINER_NAME bytes at most.
  uint32_t n = record->dwContainerLen > CSP_MAX_CONTAINER_NAME ? CSP_MAX_CONTAINER_NAME : record->dwContainerLen;
  put32(out, record->dwFlags);
  put32(out + 4, n);
  std::memcpy(out + 8, record->szContainer, n);
  uint8_t* p = out + 8 + n;
  for (const CSP_KeyBlock* b : {&record->sign, &record->exch})
    for (uint32_t i = 0; i < kBlockWords; ++i, p += 4) put32(p, words(*b)[i]);
  return kFixed + n;
}

int CSP_UnpackContainer(const uint8_t* data, uint32_t length, CSP_ContainerInfo* record) {
  // -1 for data too short for the header, or for the declared name plus both blocks.
  if (length < 8) return -1;
  const uint32_t n = get32(data + 4);
  // A record holds at most 63 name bytes; longer stored names are treated as unreadable.
  if (n > CSP_MAX_CONTAINER_NAME) return -2;
  if (length < kFixed + n) return -1;
  // Cleared first, so the bytes after the name and dwNumber start at zero.
  std::memset(record, 0, sizeof *record);
  record->dwFlags = get32(data);
  record->dwContainerLen = n;
  std::memcpy(record->szContainer, data + 8, n);
  const uint8_t* p = data + 8 + n;
  for (CSP_KeyBlock* b : {&record->sign, &record->exch})
    for (uint32_t i = 0; i < kBlockWords; ++i, p += 4) words(*b)[i] = get32(p);
  return 0;
}

int Zip_And_New_ContainerInfo(uint32_t number, const CSP_ContainerInfo* record) {
  uint8_t data[kFixed + CSP_MAX_CONTAINER_NAME];
  uint32_t length = CSP_PackContainer(record, data);
  LOG_INT("------>id:", number);
  LOG_INT("------>len:", length);
  if (TAVIIC_NewContainerInfo(number, data, length) != 0) {
    LOG("******>TAVIIC_NewContainerInfo");
    return -1;
  }
  return 1;
}

int Zip_And_Modify_ContainerInfo(uint32_t number, const CSP_ContainerInfo* record) {
  uint8_t data[kFixed + CSP_MAX_CONTAINER_NAME];
  uint32_t length = CSP_PackContainer(record, data);
  if (TAVIIC_ModifyContainerInfo(number, data, length) != 0) {
    LOG("******>TAVIIC_ModifyContainerInfo");
    return -1;
  }
  return 1;
}

int Read_And_Unzip_ContainerInfo(uint32_t number, CSP_ContainerInfo* record, uint32_t* deleted) {
  uint8_t data[kReadRoom];
  // length goes in as the room and comes back as the stored length.
  uint32_t length = sizeof data;
  if (TAVIIC_ReadContainerInfo(number, data, &length) != 0) {
    LOG_INT("******>The container id:", number);
    LOG("******>TAVIIC_ReadContainerInfo");
    return -1;
  }
  // An empty file is a deleted container: 1 with *deleted set and the record left untouched.
  if (length == 0) {
    *deleted = 1;
    return 1;
  }
  *deleted = 0;
  int r = CSP_UnpackContainer(data, length, record);
  if (r == -2) {
    // The name length is logged from the header, which unpacking has already found present.
    LOG_INT("======>container length is too long:", get32(data + 4));
    return -2;
  }
  if (r != 0) {
    LOG_INT("******>The container id:", number);
    LOG("******>TAVIIC_ReadContainerInfo");
    return -1;
  }
  // The record's number is its file number, set only on success.
  record->dwNumber = number;
  return 1;
}

int New_New_ContainerInfo(const char* name) {
  const size_t length = std::strlen(name);
  CSP_ContainerInfo existing{};
  // Unreadable records are skipped, so a same-named record that cannot be read does not block the
  // new one.
  switch (find_by_name(name, unreadable::skip, &existing)) {
    case found::count_failed: return -1;
    case found::yes: LOG_STR("******>container already have ", name); return -2;
    default: break;
  }
  // A name the record cannot hold would be stored unreadable: it is refused before a number is taken.
  if (length > CSP_MAX_CONTAINER_NAME) {
    LOG("******>container name len");
    return -3;
  }
  uint32_t id = 0;
  if (TAVIIC_GetNextContainerId(&id) != 0) {
    LOG("******>TAVIIC_GetNextContainerId");
    return -1;
  }
  LOG_INT("------>The next id:", id);
  // A full key is reported as -100, apart from the other failures.
  if (id > CSP_MAX_CONTAINER_NUMBER) {
    LOG("******>container full");
    return -100;
  }
  // The new record has zero flags and zeroed key blocks; only the name is set.
  CSP_ContainerInfo r{};
  r.dwContainerLen = uint32_t(length);
  std::memcpy(r.szContainer, name, length);
  if (Zip_And_New_ContainerInfo(id, &r) != 1) {
    LOG("******>Zip_And_New_ContainerInfo");
    return -3;
  }
  return 1;
}

int Del_Del_ContainerInfo(const char* name) {
  CSP_ContainerInfo r{};
  // Deletion searches with stop, so an unreadable record before the match makes it fail with -1.
  int rv = record_to_change(name, &r);
  if (rv != 1) return rv;
  // The file is deleted by the number found, not by name.
  if (TAVIIC_DelContainerInfo(r.dwNumber) != 0) {
    LOG("******>TAVIIC_DelContainerInfo");
    return -3;
  }
  return 1;
}

int Get_Get_ContainerInfo(const char* name, CSP_ContainerInfo* record) {
  // Only this search logs the count, the name and each record it reads.
  switch (find_by_name(name, unreadable::skip, record, true)) {
    case found::yes: return 1;
    case found::no: LOG("******>container not found"); return -2;
    default: return -1;
  }
}

int Get_Get_ContainerInfo_By_No(uint32_t number, CSP_ContainerInfo* record) {
  uint32_t count = 0;
  if (TAVIIC_GetContainerNum(&count) != 0) {
    LOG("******>TAVIIC_GetContainerNum");
    return -1;
  }
  // -2 for a number at or past the counter, -3 for an unreadable record, -4 for a deleted one,
  // whose record is left unfilled.
  if (number >= count) {
    LOG("******>TAVICSP_MAX_CONTAINER_NUM");
    return -2;
  }
  uint32_t deleted = 0;
  if (Read_And_Unzip_ContainerInfo(number, record, &deleted) != 1) {
    LOG("******>Read_And_Unzip_ContainerInfo");
    return -3;
  }
  return deleted ? -4 : 1;
}

int Modify_Modify_ContainerInfo(const CSP_ContainerInfo* record) {
  // The name comes from the record itself, cut to CSP_MAX_CONTAINER_NAME and terminated by the
  // zeroed array, because the search takes a C string.
  char name[CSP_MAX_CONTAINER_NAME + 1] = {0};
  std::memcpy(name, record->szContainer, record->dwContainerLen > CSP_MAX_CONTAINER_NAME ? CSP_MAX_CONTAINER_NAME
                                                                                         : record->dwContainerLen);
  CSP_ContainerInfo r{};
  int rv = record_to_change(name, &r);
  if (rv != 1) return rv;
  // The given record is written to the number found by name; its own dwNumber is not consulted.
  if (Zip_And_Modify_ContainerInfo(r.dwNumber, record) != 1) {
    LOG("******>Zip_And_Modify_ContainerInfo");
    return -3;
  }
  return 1;
}

int IsPreset_Container(const char* name, uint32_t* is_found, CSP_ContainerInfo* record) {
  // Absence is a success with *is_found 0; only a failed count is an error, and record is written
  // only when found.
  switch (find_by_name(name, unreadable::skip, record)) {
    case found::count_failed: return -1;
    case found::yes: *is_found = 1; return 1;
    default: *is_found = 0; return 1;
  }
}

int New_ContainerInfo(CSP_ProvContext* ctx, const char* name) {
  // The writing wrappers share their codes: -1 lock, -4 PIN, -5 operation, -6 unlock; once the
  // operation fails its own code is replaced by -5.
  return locked_with_pin(ctx, "******>New_New_ContainerInfo", [&] { return New_New_ContainerInfo(name); });
}

int Del_ContainerInfo(CSP_ProvContext* ctx, const char* name) {
  return locked_with_pin(ctx, "******>Del_Del_ContainerInfo", [&] { return Del_Del_ContainerInfo(name); });
}

int Modify_Container(CSP_ProvContext* ctx, const CSP_ContainerInfo* record) {
  return locked_with_pin(ctx, "******>Modify_Modify_ContainerInfo",
                         [&] { return Modify_Modify_ContainerInfo(record); });
}

int Get_ContainerInfo(CSP_ProvContext* ctx, const char* name, CSP_ContainerInfo* record) {
  // Reads need no PIN: -1 lock, -4 failed read, -5 unlock.
  return locked(ctx, -1, -5, [&] {
    if (Get_Get_ContainerInfo(name, record) != 1) {
      LOG("******>Get_Get_ContainerInfo");
      return -4;
    }
    return 1;
  });
}

int Get_ContainerInfo_By_No(CSP_ProvContext* ctx, uint32_t number, CSP_ContainerInfo* record) {
  return locked(ctx, -1, -5, [&] {
    if (Get_Get_ContainerInfo_By_No(number, record) != 1) {
      LOG("******>Get_Get_ContainerInfo_By_No");
      return -4;
    }
    return 1;
  });
}

int CSP_Get_AllContainerNoArray(CSP_ProvContext* ctx) {
  return locked(ctx, -1, -5, [&] {
    // Only the count of container numbers is stored in ctx, deleted ones included.
    if (TAVIIC_GetContainerNum(&ctx->containerCount) != 0) {
      LOG("******>TAVIIC_GetContainerNum");
      return -4;
    }
    return 1;
  });
}

namespace {

// A certificate label's value stored in a new class-2 file; the file id, or -10 / -11.
int store_certificate(const uint8_t* der, uint32_t length, uint32_t* fileId) {
  if (TAVIIC_GetNextFileId(fileId) != 0) {
    LOG("******>TAVIIC_GetNextFileId");
    return -10;
  }
  if (TAVIIC_NewCertificate(*fileId, der, length) != 0) {
    LOG("******>TAVIIC_NewCertificate");
    return -11;
  }
  return 1;
}

// One label taken over into its container's record: 1 or the scan's failure code.
int take_label(uint32_t i, const std::string& text, uint32_t kind, const uint8_t* value, uint32_t valueLength,
               uint32_t* lastSignLabel) {
  uint32_t present = 0;
  CSP_ContainerInfo r{};
  // A failed existence check and a failed reread both give -15; a failed creation gives -5.
  if (IsPreset_Container(text.c_str(), &present, &r) != 1) {
    LOG("******>IsPreset_Container");
    return -15;
  }
  if (!present) {
    LOG("No container");
    if (New_New_ContainerInfo(text.c_str()) != 1) {
      LOG("******>New_New_ContainerInfo");
      return -5;
    }
  }
  // The record is read again after a possible creation, so it comes back with its number.
  if (Get_Get_ContainerInfo(text.c_str(), &r) != 1) {
    LOG("******>Get_Get_ContainerInfo");
    return -15;
  }
  const bool card = TAVIIC_GetCurrentDeviceType() > 1000;
  bool key_kind = false;
  switch (kind) {
    case CSP_LABEL_SIGN_PAIR:
    case CSP_LABEL_EXCH_PAIR:
    case CSP_LABEL_SIGN_PAIR_2048:
    case CSP_LABEL_EXCH_PAIR_2048: {
      const bool sign = kind == CSP_LABEL_SIGN_PAIR || kind == CSP_LABEL_SIGN_PAIR_2048;
      CSP_KeyBlock& b = sign ? r.sign : r.exch;
      b.genFlags = 0;
      // Kinds at or above CSP_LABEL_SIGN_PAIR_2048 are taken as 2048-bit pairs, the others as
      // 1024-bit.
      b.bits = kind >= CSP_LABEL_SIGN_PAIR_2048 ? 2048 : 1024;
      b.exponent = 65537;
      // The value's first four bytes are two big-endian ids: 01 02 00 03 gives public key 258 and
      // private key 3.
      b.pubKeyId = uint32_t(value[0]) << 8 | value[1];
      b.privKeyId = uint32_t(value[2]) << 8 | value[3];
      r.dwFlags |= sign ? CSP_SIGN_PAIR : CSP_EXCH_PAIR;
      key_kind = true;
      break;
    }
    case CSP_LABEL_SIGN_CERT:
    case CSP_LABEL_EXCH_CERT: {
      const bool sign = kind == CSP_LABEL_SIGN_CERT;
      if (card) {
        // Card devices keep their certificates in labels: the ids are label numbers.
        if (sign) {
          r.sign.certId = i;
          *lastSignLabel = i;
        } else {
          // An exchange certificate also sets the signature certificate id to the last signature
          // certificate label seen earlier in the scan, or 0 if none came first.
          r.exch.certId = i;
          r.sign.certId = *lastSignLabel;
        }
      } else {
        int rv = store_certificate(value, valueLength, sign ? &r.sign.certId : &r.exch.certId);
        if (rv != 1) return rv;
      }
      r.dwFlags |= sign ? CSP_SIGN_CERT : CSP_EXCH_CERT;
      break;
    }
    case CSP_LABEL_SIGN_CERT_DER:
    case CSP_LABEL_EXCH_CERT_DER: {
      const bool sign = kind == CSP_LABEL_SIGN_CERT_DER;
      int rv = store_certificate(value, valueLength, sign ? &r.sign.certId : &r.exch.certId);
      if (rv != 1) return rv;
      r.dwFlags |= sign ? CSP_SIGN_CERT : CSP_EXCH_CERT;
      break;
    }
    default:
      LOG("******>type");
      return -15;
  }
  if (Modify_Modify_ContainerInfo(&r) != 1) {
    LOG("******>Modify_Modify_ContainerInfo");
    // A failed rewrite gives -5 for key labels and -12 for certificate labels.
    return key_kind ? -5 : -12;
  }
  return 1;
}

}  // namespace

int Scan_NewKeyLabels(CSP_ProvContext* ctx) {
  // The lock is held for the whole scan; every later return goes through unlock_with, which like
  // locked lets an unlock failure replace only a success.
  if (TAVIIC_LockMutex(ctx->lock) != 0) {
    LOG("******>APR_LockPLock");
    return -1;
  }
  auto unlock_with = [&](int r) {
    if (TAVIIC_UnLockMutex(ctx->lock) != 0) {
      LOG("******>TAVIPR_UnlockPLock");
      return r == 1 ? -5 : r;
    }
    return r;
  };
  uint32_t mark = 0, count = 0;
  if (TAVIIC_IsThereNewTaviKey(&mark, &count) != 0) {
    LOG("******>TAVIIC_IsThereNewTaviKey");
    return unlock_with(-3);
  }
  // With no new labels the scan succeeds without a PIN check.
  if (!mark) {
    int r = unlock_with(1);
    LOG("======>No new key");
    return r;
  }
  LOG_INT("======>Label Count", count);
  if (CSP_CheckUsrPin() < 0) {
    LOG("******>CSP_CheckUsrPin");
    return unlock_with(-4);
  }
  // One buffer of kLabelValueRoom bytes is allocated without throwing and reused for every label's
  // value; a failed allocation gives -15.
  std::unique_ptr<uint8_t[]> value(new (std::nothrow) uint8_t[kLabelValueRoom]);
  if (!value) return unlock_with(-15);
  uint32_t lastSignLabel = 0;
  for (uint32_t i = 0; i < count; ++i) {
    char text[256] = {0};
    uint32_t textLength = 0, kind = 0, access = 0, valueLength = kLabelValueRoom;
    // A label that cannot be read is skipped and does not stop the scan.
    if (TAVIIC_GetNextLabel(i, text, &textLength, &kind, &access, value.get(), &valueLength) != 0) {
      LOG("******>TAVIIC_GetNextLabel");
      continue;
    }
    // textLength is capped at 255, the text buffer's size less the zero kept at its end.
    const std::string name(text, textLength > 255 ? 255 : textLength);
    LOG_STR("======>Label:", name.c_str());
    // A text no record can hold names no container the core can open, and a key label needs its
    // two ids: such labels are passed over like unreadable ones.
    if (name.size() > CSP_MAX_CONTAINER_NAME) {
      LOG("******>container name len");
      continue;
    }
    const bool key_label = kind == CSP_LABEL_SIGN_PAIR || kind == CSP_LABEL_EXCH_PAIR ||
                           kind == CSP_LABEL_SIGN_PAIR_2048 || kind == CSP_LABEL_EXCH_PAIR_2048;
    if (key_label && valueLength < 4) {
      LOG("******>key label value");
      continue;
    }
    int r = take_label(i, name, kind, value.get(), valueLength, &lastSignLabel);
    // The first failing label ends the scan with its code, and the new-label flag is not cleared.
    if (r != 1) return unlock_with(r);
  }
  // The flag is cleared only after every label was read, skipped or taken over.
  if (TAVIIC_ClearCspProcessFlag() != 0) {
    LOG("******>TAVIIC_ClearCspProcessFlag");
    return unlock_with(-3);
  }
  return unlock_with(1);
}
