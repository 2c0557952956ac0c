// The SAF application context and the pointer-free wire images that carry it and the SAF lists
// across the adapter protocol. Natural alignment everywhere; the wire images are little-endian u32
// arrays copied as they are, so the host must be little-endian.
#ifndef TAVI_SAF_CONTEXT_H
#define TAVI_SAF_CONTEXT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "saf_api.h"

SAF_STATIC_ASSERT(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire images are copied as host words");

typedef struct SafSnapEntry {
  uint32_t first, second, third;
} SafSnapEntry;

// The application context as the service sends it after SAF_Initialize (4,280 bytes, no pointers).
typedef struct SafAppContextSnapshot {
  uint8_t header[32];
  SafSnapEntry entries[256];
  uint32_t A;
  uint32_t N1;  // texts of list 1
  uint32_t N2;  // texts of list 2
  uint8_t field[128];
  uint32_t B, C;
  uint32_t certCount;
  uint32_t certificateLen[64];
  uint32_t containerNameLen[64];
  uint32_t keyUsage[64];
  uint32_t auxValue[64];
} SafAppContextSnapshot;

typedef struct SafCtxEntry {
  uint64_t first, second;
  uint32_t third;
} SafCtxEntry;

// The application context block (12,480 bytes). Its address is the application handle; SOF reads
// `users` in place between SAF_Initialize and SAF_Finalize.
typedef struct SafAppContext {
  uint8_t header[32];
  SafCtxEntry entries[256];
  uint32_t A;
  uint32_t N1;
  char* list1[256];  // zero-terminated texts
  uint32_t N2;
  char* list2[256];
  uint8_t field[128];
  uint32_t B, C;
  UserCertList users;
  uint32_t auxValue[64];
} SafAppContext;

// Wire image of a UserCertList (rows 114, 116) or a ContainerInfoList (rows 115, 117): 772 bytes.
// Certificate list: a = certificateLen, b = containerNameLen, c = keyUsage.
// Container list:   a = containerNameLen, b = keyUsage, c = auxValue.
typedef struct SafListSummary {
  uint32_t count;
  uint32_t a[64];
  uint32_t b[64];
  uint32_t c[64];
} SafListSummary;

// Wire image of a BLOB_LIST (rows 172, 173): 260 bytes; len is 0 beyond count and for a null entry.
typedef struct SafListBlock {
  uint32_t count;
  uint32_t len[64];
} SafListBlock;

SAF_STATIC_ASSERT(sizeof(SafSnapEntry) == 12, "SafSnapEntry");
SAF_STATIC_ASSERT(sizeof(SafAppContextSnapshot) == 4280, "SafAppContextSnapshot");
SAF_STATIC_ASSERT(offsetof(SafAppContextSnapshot, entries) == 32, "snapshot.entries");
SAF_STATIC_ASSERT(offsetof(SafAppContextSnapshot, A) == 3104, "snapshot.A");
SAF_STATIC_ASSERT(offsetof(SafAppContextSnapshot, N1) == 3108, "snapshot.N1");
SAF_STATIC_ASSERT(offsetof(SafAppContextSnapshot, N2) == 3112, "snapshot.N2");
SAF_STATIC_ASSERT(offsetof(SafAppContextSnapshot, field) == 3116, "snapshot.field");
SAF_STATIC_ASSERT(offsetof(SafAppContextSnapshot, B) == 3244, "snapshot.B");
SAF_STATIC_ASSERT(offsetof(SafAppContextSnapshot, C) == 3248, "snapshot.C");
SAF_STATIC_ASSERT(offsetof(SafAppContextSnapshot, certCount) == 3252, "snapshot.certCount");
SAF_STATIC_ASSERT(offsetof(SafAppContextSnapshot, certificateLen) == 3256, "snapshot.certificateLen");
SAF_STATIC_ASSERT(offsetof(SafAppContextSnapshot, containerNameLen) == 3512, "snapshot.containerNameLen");
SAF_STATIC_ASSERT(offsetof(SafAppContextSnapshot, keyUsage) == 3768, "snapshot.keyUsage");
SAF_STATIC_ASSERT(offsetof(SafAppContextSnapshot, auxValue) == 4024, "snapshot.auxValue");
SAF_STATIC_ASSERT(sizeof(SafCtxEntry) == 24, "SafCtxEntry");
SAF_STATIC_ASSERT(sizeof(SafAppContext) == 12480, "SafAppContext");
SAF_STATIC_ASSERT(offsetof(SafAppContext, entries) == 32, "context.entries");
SAF_STATIC_ASSERT(offsetof(SafAppContext, A) == 6176, "context.A");
SAF_STATIC_ASSERT(offsetof(SafAppContext, N1) == 6180, "context.N1");
SAF_STATIC_ASSERT(offsetof(SafAppContext, list1) == 6184, "context.list1");
SAF_STATIC_ASSERT(offsetof(SafAppContext, N2) == 8232, "context.N2");
SAF_STATIC_ASSERT(offsetof(SafAppContext, list2) == 8240, "context.list2");
SAF_STATIC_ASSERT(offsetof(SafAppContext, field) == 10288, "context.field");
SAF_STATIC_ASSERT(offsetof(SafAppContext, B) == 10416, "context.B");
SAF_STATIC_ASSERT(offsetof(SafAppContext, C) == 10420, "context.C");
SAF_STATIC_ASSERT(offsetof(SafAppContext, users) == 10424, "context.users");
SAF_STATIC_ASSERT(offsetof(SafAppContext, users.certificate) == 10432, "context.users.certificate");
SAF_STATIC_ASSERT(offsetof(SafAppContext, users.certificateLen) == 10944, "context.users.certificateLen");
SAF_STATIC_ASSERT(offsetof(SafAppContext, users.containerName) == 11200, "context.users.containerName");
SAF_STATIC_ASSERT(offsetof(SafAppContext, users.containerNameLen) == 11712, "context.users.containerNameLen");
SAF_STATIC_ASSERT(offsetof(SafAppContext, users.keyUsage) == 11968, "context.users.keyUsage");
SAF_STATIC_ASSERT(offsetof(SafAppContext, auxValue) == 12224, "context.auxValue");
SAF_STATIC_ASSERT(sizeof(SafListSummary) == 772, "SafListSummary");
SAF_STATIC_ASSERT(offsetof(SafListSummary, a) == 4, "summary.a");
SAF_STATIC_ASSERT(offsetof(SafListSummary, b) == 260, "summary.b");
SAF_STATIC_ASSERT(offsetof(SafListSummary, c) == 516, "summary.c");
SAF_STATIC_ASSERT(sizeof(SafListBlock) == 260, "SafListBlock");
SAF_STATIC_ASSERT(offsetof(SafListBlock, len) == 4, "block.len");

#ifdef __cplusplus
namespace saf {

constexpr uint32_t clamp_count(uint32_t n, uint32_t most) { return n < most ? n : most; }

// The snapshot of a context: every non-pointer field; `first` and `second` keep their low 32 bits.
// Counts larger than the arrays are sent as they are; the reader clamps them.
inline SafAppContextSnapshot pack_snapshot(const SafAppContext& ctx) {
  SafAppContextSnapshot s;
  memset(&s, 0, sizeof s);
  memcpy(s.header, ctx.header, sizeof s.header);
  for (int i = 0; i < 256; ++i) {
    s.entries[i].first = (uint32_t)ctx.entries[i].first;
    s.entries[i].second = (uint32_t)ctx.entries[i].second;
    s.entries[i].third = ctx.entries[i].third;
  }
  s.A = ctx.A;
  s.N1 = ctx.N1;
  s.N2 = ctx.N2;
  memcpy(s.field, ctx.field, sizeof s.field);
  s.B = ctx.B;
  s.C = ctx.C;
  s.certCount = ctx.users.certCount;
  memcpy(s.certificateLen, ctx.users.certificateLen, sizeof s.certificateLen);
  memcpy(s.containerNameLen, ctx.users.containerNameLen, sizeof s.containerNameLen);
  memcpy(s.keyUsage, ctx.users.keyUsage, sizeof s.keyUsage);
  memcpy(s.auxValue, ctx.auxValue, sizeof s.auxValue);
  return s;
}

// Copies every non-pointer field of a snapshot into a context (`first` and `second` zero-extended).
// N1 and N2 are clamped to 256 and the certificate count to 64, so readers of the context never
// index past its arrays. Pointers are left as they are.
inline void apply_snapshot(const SafAppContextSnapshot& s, SafAppContext& ctx) {
  memcpy(ctx.header, s.header, sizeof ctx.header);
  for (int i = 0; i < 256; ++i) {
    ctx.entries[i].first = s.entries[i].first;
    ctx.entries[i].second = s.entries[i].second;
    ctx.entries[i].third = s.entries[i].third;
  }
  ctx.A = s.A;
  ctx.N1 = clamp_count(s.N1, SAF_MAX_CONTEXT_TEXTS);
  ctx.N2 = clamp_count(s.N2, SAF_MAX_CONTEXT_TEXTS);
  memcpy(ctx.field, s.field, sizeof ctx.field);
  ctx.B = s.B;
  ctx.C = s.C;
  ctx.users.certCount = clamp_count(s.certCount, SAF_MAX_LIST_ENTRIES);
  memcpy(ctx.users.certificateLen, s.certificateLen, sizeof s.certificateLen);
  memcpy(ctx.users.containerNameLen, s.containerNameLen, sizeof s.containerNameLen);
  memcpy(ctx.users.keyUsage, s.keyUsage, sizeof s.keyUsage);
  memcpy(ctx.auxValue, s.auxValue, sizeof s.auxValue);
}

}  // namespace saf
#endif

#endif  // TAVI_SAF_CONTEXT_H
