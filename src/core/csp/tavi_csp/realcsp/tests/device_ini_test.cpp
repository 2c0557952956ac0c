// tavi_device.ini as the provider reads it: a table of texts and the device table each gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "realcsp/device_ini.h"

namespace {

// One text fed to parse_device_table, whether the parse should report success, and the (type,
// library) pairs expected in got, in listing order.
struct ini_case {
  const char* what;
  std::string text;
  bool ok;
  std::vector<std::pair<int32_t, std::string>> table;
};

// Each name listed under [Support Device] yields one entry, in listing order, whether or not its
// section exists; the failing cases expect got left empty as well.
std::vector<ini_case> cases() {
  return {
      {"plain file with CR LF",
       "[Support Device]\r\nKey A=1\r\n\r\n[Key A]\r\nDevice Type=16\r\nDevice Library=/x/libA.so\r\n",
       true,
       {{16, "/x/libA.so"}}},
      {"blanks around the equals sign and a comment after a semicolon",
       "[Support Device]\nKey A\n[Key A]\n  Device Type   =   16   ; the USB key\n\tDevice Library = libA.so ;; c\n",
       true,
       {{16, "libA.so"}}},
      {"a key of one letter more is still the type; the last one wins",
       "[Support Device]\nK\n[K]\nDevice Types=20\nDevice Type=21x\nDevice Library=a\nDevice Library=b\n",
       true,
       {{21, "b"}}},
      {"a listed section that does not exist gives type 0",
       "[Support Device]\nMissing=1\nThere=1\n[There]\nDevice Type=5\nDevice Library=t\n",
       true,
       {{0, ""}, {5, "t"}}},
      {"sections are found by the beginning of their names, the first in the file",
       "[Support Device]\nKey1\n[Key10]\nDevice Type=10\n[Key1]\nDevice Type=1\n",
       true,
       {{10, ""}}},
      {"comment lines and keys before the first section carry nothing",
       "Device Type=99\n; [Support Device]\n[Support Device]\n;Key A\n=nokey\nKey A\n[Key A]\nDevice Type= -7\n",
       true,
       {{-7, ""}}},
      {"leading blanks and tabs before a section; further brackets skipped",
       " \t[Support Device]]]\nA\n[A] ; note\nDevice Type=3\n",
       true,
       {{3, ""}}},
      {"an empty Support Device section", "[Support Device]\n[Other]\nDevice Type=1\n", true, {}},
      {"no Support Device section", "[Devices]\nA=1\n", false, {}},
      {"nothing at all", "", false, {}},
  };
}

}  // namespace

TEST(DeviceIni, Table) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    std::vector<realcsp::device_entry> got;
    ASSERT_EQ(realcsp::parse_device_table(c.text, got), c.ok);
    // The size is asserted before the loop so a short result stops the case instead of indexing
    // past got.
    ASSERT_EQ(got.size(), c.table.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, c.table[i].first) << i;
      EXPECT_EQ(got[i].library, c.table[i].second) << i;
    }
  }
}

TEST(DeviceIni, Limits) {
  // 300 devices listed: the first 255 are taken.
  std::string text = "[Support Device]\n";
  // Each listed name "D0" to "D299" has no section of its own, so only the count is checked.
  for (int i = 0; i < 300; ++i) text += "D" + std::to_string(i) + "=1\n";
  std::vector<realcsp::device_entry> got;
  ASSERT_TRUE(realcsp::parse_device_table(text, got));
  EXPECT_EQ(got.size(), realcsp::kMaxDevices);
  // A library name above 511 characters is not taken; one of 511 is.
  std::string long_name(512, 'l');
  // got still holds the 255 entries of the previous call; got[1] holding B's name shows each parse
  // starts got afresh rather than appending.
  ASSERT_TRUE(realcsp::parse_device_table("[Support Device]\nA\nB\n[A]\nDevice Library=" + long_name + "\n[B]\n" +
                                              "Device Library=" + long_name.substr(1) + "\n",
                                          got));
  EXPECT_EQ(got[0].library, "");
  EXPECT_EQ(got[1].library, long_name.substr(1));
  // A line above 1,023 characters goes on as a new line: its rest is a key of its own.
  std::string padded = "[Support Device]\nA\n[A]\n" + std::string(1023, ' ') + "Device Type=9\n";
  ASSERT_TRUE(realcsp::parse_device_table(padded, got));
  EXPECT_EQ(got[0].type, 9);
}
