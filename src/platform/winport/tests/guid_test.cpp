/*
 * Checks that CoCreateGuid makes distinct version 4 GUIDs and that UuidFromString parses only the
 * bare 36-character form, in either letter case.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "winport/guid.h"

TEST(Guid, CreateGivesDistinctVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    GUID g;
    ASSERT_EQ(S_OK, CoCreateGuid(&g));
    // The version nibble 4 sits at the top of Data3, and the variant bits 10 sit at the top of
    // Data4[0].
    EXPECT_EQ(0x4000, g.Data3 & 0xF000);
    EXPECT_EQ(0x80, g.Data4[0] & 0xC0);
    // The 16 raw bytes serve as the key, so 32 distinct entries means no GUID repeated.
    seen.insert(std::string(reinterpret_cast<const char*>(&g), sizeof(g)));
  }
  EXPECT_EQ(32u, seen.size());
}

TEST(Guid, ParsesTextWithoutBracesOnly) {
  UUID u;
  ASSERT_EQ(RPC_S_OK, UuidFromStringW((RPC_WSTR)L"A5DCBF10-6530-11D2-901F-00C04FB951ED", &u));
  EXPECT_EQ(0xA5DCBF10u, u.Data1);
  EXPECT_EQ(0x6530, u.Data2);
  EXPECT_EQ(0x11D2, u.Data3);
  const uint8_t d4[] = {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED};
  EXPECT_EQ(0, memcmp(d4, u.Data4, 8));
  UUID v;
  ASSERT_EQ(RPC_S_OK, UuidFromStringA((RPC_CSTR) "a5dcbf10-6530-11d2-901f-00c04fb951ed", &v));
  EXPECT_EQ(0, memcmp(&u, &v, sizeof(u)));
  for (const char* bad : {"{A5DCBF10-6530-11D2-901F-00C04FB951ED}", "A5DCBF10-6530-11D2-901F-00C04FB951E",
                          "A5DCBF10-6530-11D2-901F-00C04FB951EDX", "A5DCBF10+6530-11D2-901F-00C04FB951ED",
                          "G5DCBF10-6530-11D2-901F-00C04FB951ED", ""})
    EXPECT_EQ(RPC_S_INVALID_STRING_UUID, UuidFromStringA((RPC_CSTR)bad, &v)) << bad;
  // A null string is accepted and gives a UUID whose Data1 is zero.
  ASSERT_EQ(RPC_S_OK, UuidFromStringA(nullptr, &v));
  EXPECT_EQ(0u, v.Data1);
}
