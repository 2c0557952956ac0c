// The shared SAF header: the context snapshot round trip and the export list.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "saf_context.h"

namespace {

// A context whose every non-pointer field holds a value of its own.
SafAppContext filled_context() {
  SafAppContext ctx;
  // Zeroing first also zeroes the padding, so memcmp can compare whole structs.
  std::memset(&ctx, 0, sizeof ctx);
  // Each byte gets i + 1, so no header byte is zero and a dropped byte shows up.
  for (size_t i = 0; i < sizeof ctx.header; ++i) ctx.header[i] = uint8_t(i + 1);
  // Each entry's three fields fall in separate ranges, so a swap between fields would be caught.
  for (uint32_t i = 0; i < 256; ++i) ctx.entries[i] = {0x10000u + i, 0x20000u + i, 0x30000u + i};
  ctx.A = 0x01000001;
  ctx.N1 = 3;
  ctx.N2 = 1;
  for (size_t i = 0; i < sizeof ctx.field; ++i) ctx.field[i] = uint8_t(0x80 + i);
  ctx.B = 4;
  ctx.C = 8;
  ctx.users.certCount = 7;
  for (uint32_t i = 0; i < 64; ++i) {
    ctx.users.certificateLen[i] = 700 + i;
    ctx.users.containerNameLen[i] = 20 + i;
    ctx.users.keyUsage[i] = 1 + i % 2;
    ctx.auxValue[i] = i * 10;
  }
  return ctx;
}

TEST(SafContext, ApplyOfPackGivesBackEveryNonPointerField) {
  const SafAppContext ctx = filled_context();
  const SafAppContextSnapshot snap = saf::pack_snapshot(ctx);
  SafAppContext back;
  std::memset(&back, 0, sizeof back);
  // back starts zeroed like ctx, so pointers the snapshot leaves null still match byte for byte.
  saf::apply_snapshot(snap, back);
  // Pointers stay null; everything else equals the original byte for byte.
  EXPECT_EQ(0, std::memcmp(&back, &ctx, sizeof ctx));
}

TEST(SafContext, SnapshotCarriesTheLowHalvesOfTheWideEntries) {
  SafAppContext ctx = filled_context();
  // Only the low 32 bits survive the snapshot: 0x1234567800000009 becomes 9.
  ctx.entries[5].first = 0x1234567800000009ull;
  SafAppContextSnapshot snap = saf::pack_snapshot(ctx);
  EXPECT_EQ(9u, snap.entries[5].first);
  SafAppContext back;
  std::memset(&back, 0, sizeof back);
  saf::apply_snapshot(snap, back);
  EXPECT_EQ(9u, back.entries[5].first);  // zero-extended
}

TEST(SafContext, ApplyClampsCountsToTheArrays) {
  SafAppContextSnapshot snap = saf::pack_snapshot(filled_context());
  // Counts beyond the arrays are clamped by apply_snapshot: 300 and 0xFFFFFFFF become 256, and 65
  // becomes 64.
  snap.N1 = 300;
  snap.N2 = 0xFFFFFFFF;
  snap.certCount = 65;
  SafAppContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  saf::apply_snapshot(snap, ctx);
  EXPECT_EQ(256u, ctx.N1);
  EXPECT_EQ(256u, ctx.N2);
  EXPECT_EQ(64u, ctx.users.certCount);
}

TEST(SafApi, ExportListHas97DistinctNamesAndApiTypes) {
  std::set<std::string> names;
  std::set<int> types;
  int forwarded = 0;
// Every export adds its name. Only those with a nonzero api_type count as forwarded.
#define COUNT_EXPORT(api_type, name, params, args) \
  names.insert(#name);                             \
  if (api_type) {                                  \
    types.insert(api_type);                        \
    ++forwarded;                                   \
  }
  SAF_EXPORTS(COUNT_EXPORT)
#undef COUNT_EXPORT
  EXPECT_EQ(97u, names.size());
  EXPECT_EQ(94, forwarded);
  // 94 distinct types for 94 forwarded exports means no two exports share a type.
  EXPECT_EQ(94u, types.size());
  // 100 to 196 without 191 to 193.
  EXPECT_EQ(100, *types.begin());
  EXPECT_EQ(196, *types.rbegin());
  // 100 to 196 spans 97 values, and leaving out 191 to 193 gives 94.
  EXPECT_EQ(0u, types.count(191) + types.count(192) + types.count(193));
}

}  // namespace
