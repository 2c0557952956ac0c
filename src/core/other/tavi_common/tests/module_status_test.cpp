// Tests a per-process status block in named shared memory that holds name:value entries joined by
// ';' after an 8-byte header of a magic word and a used-byte count. Each test creates the block
// with tvc_module_status_init(1) and inspects it through raw_block, a second mapping opened by the
// name built from the process id; the fixture releases the block after every test. The
// cross-process test hands off through marker files: the child raises owner_ready carrying its
// pid, the test edits the text in place, then raises owner_check so the child checks the edits
// through its own calls. The log template is defined before including nubit/basic.h so that the
// header sees it.
#define NUBIT_LOG_TEMPLATE "{commonappdata}/TAVI/log/tavi_common_test.log"
#include "nubit/basic.h"

#include <gtest/gtest.h>

#include <string>

#include "handshake.h"
#include "tavi_common.h"
#include "winport/testing.h"

namespace {

// Value the first header word holds once init has created a block.
constexpr uint32_t kMagic = 0x54615669;
// Size of the text area, NUL included; the fill test drives used up to exactly this value, so the
// header and text span 8 + 10232 = 10240 bytes.
constexpr uint32_t kTextSize = 10232;

// A second view of a module status block, opened by name as another process would.
struct raw_block {
  xshare_memory m{};
  // Result of xshare_memory_open: 0 when the block was found; the tests see 26 when no block of
  // that name exists.
  int rv;
  explicit raw_block(unsigned pid) {
    std::string name = "tvsm_mi_" + std::to_string(pid);
    rv = xshare_memory_open(name.c_str(), &m);
  }
  ~raw_block() {
    if (m.view) UnmapViewOfFile(m.view);
    if (m.handle) CloseHandle(m.handle);
  }
  // Header layout: word 0 is the magic, word 1 is the byte count of the text including its NUL,
  // and the text starts at offset 8.
  uint32_t magic() const { return static_cast<const uint32_t*>(m.view)[0]; }
  uint32_t used() const { return static_cast<const uint32_t*>(m.view)[1]; }
  std::string text() const { return std::string(static_cast<const char*>(m.view) + 8); }
  char* text_area() const { return static_cast<char*>(m.view) + 8; }
  // Writable reference to the used count, so a test can rewrite the block the way its owner would.
  uint32_t& used_ref() const { return static_cast<uint32_t*>(m.view)[1]; }
};

class ModuleStatus : public ::testing::Test {
 protected:
  // Releasing here keeps a block made by one test from leaking into the next; it also runs when a
  // test never created one.
  void TearDown() override { tvc_module_status_release(); }
};

TEST_F(ModuleStatus, CallsWithoutABlockAndOpeningAMissingOne) {
  int v = 9;
  EXPECT_EQ(-1, tvc_module_status_set("a", 1));
  EXPECT_EQ(-1, tvc_module_status_get("a", &v));
  EXPECT_EQ(0, v);
  // With 0, init only opens an existing block; with none there it returns 26 and leaves the calls
  // failing.
  EXPECT_EQ(26, tvc_module_status_init(0));
  EXPECT_EQ(-1, tvc_module_status_set("a", 1));
}

TEST_F(ModuleStatus, EntriesAreWrittenAsNameColonValue) {
  ASSERT_EQ(0, tvc_module_status_init(1));
  raw_block raw(GetCurrentProcessId());
  ASSERT_EQ(0, raw.rv);
  EXPECT_EQ(kMagic, raw.magic());
  EXPECT_EQ(0u, raw.used());
  int v = 7;
  EXPECT_EQ(26, tvc_module_status_get("a", &v));
  EXPECT_EQ(0, v);

  struct step {
    const char* name;
    int value;
    const char* text;
  } steps[] = {
      {"a", 5, "a:5"},
      {"b", 7, "a:5;b:7"},
      {"a", 100, "a:100;b:7"},
      {"a", 5, "a:5;b:7"},
      {"neg", -42, "a:5;b:7;neg:-42"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(0, tvc_module_status_set(s.name, s.value));
    EXPECT_EQ(s.text, raw.text());
    // used is the text length plus its NUL: for "a:5;b:7" that is 7 + 1 = 8. Setting "a" to 100
    // rewrites it where it stands, so the later "b:7" moves along and the order of entries is
    // kept.
    EXPECT_EQ(std::string(s.text).size() + 1, raw.used());
  }
  EXPECT_EQ(0, tvc_module_status_get("neg", &v));
  EXPECT_EQ(-42, v);
  EXPECT_EQ(0, tvc_module_status_get("missing", &v));
  EXPECT_EQ(0, v);
}

TEST_F(ModuleStatus, NamesMatchWholeAtTheStartOfAnEntry) {
  ASSERT_EQ(0, tvc_module_status_init(1));
  raw_block raw(GetCurrentProcessId());
  ASSERT_EQ(0, tvc_module_status_set("status", 1));
  ASSERT_EQ(0, tvc_module_status_set("stat", 2));      // a prefix of the first name
  ASSERT_EQ(0, tvc_module_status_set("tatus", 3));     // a suffix of it
  EXPECT_EQ("status:1;stat:2;tatus:3", raw.text());
  ASSERT_EQ(0, tvc_module_status_set("stat", 20));
  ASSERT_EQ(0, tvc_module_status_set("tatus", 30));
  EXPECT_EQ("status:1;stat:20;tatus:30", raw.text());
  int v = 0;
  EXPECT_EQ(0, tvc_module_status_get("status", &v));
  EXPECT_EQ(1, v);
  EXPECT_EQ(0, tvc_module_status_get("stat", &v));
  EXPECT_EQ(20, v);
  EXPECT_EQ(0, tvc_module_status_get("sta", &v));
  EXPECT_EQ(0, v);
  // Names that hold the separators are refused.
  EXPECT_EQ(-1, tvc_module_status_set("x;stat", 5));
  EXPECT_EQ(-1, tvc_module_status_set("stat:1", 5));
  // The empty name is refused like the names that contain ';' or ':'; none of these refusals
  // changes the text.
  EXPECT_EQ(-1, tvc_module_status_set("", 5));
  EXPECT_EQ("status:1;stat:20;tatus:30", raw.text());
}

TEST_F(ModuleStatus, OverlongEntryIsRefusedAndTheBlockFillsToItsEnd) {
  ASSERT_EQ(0, tvc_module_status_init(1));
  raw_block raw(GetCurrentProcessId());
  // 125 + ":1" = 127 characters fit the entry buffer; 128 do not.
  EXPECT_EQ(-1, tvc_module_status_set(std::string(126, 'L').c_str(), 1));
  EXPECT_EQ(0u, raw.used());
  ASSERT_EQ(0, tvc_module_status_set(std::string(125, 'L').c_str(), 1));
  ASSERT_EQ(0, tvc_module_status_set(std::string(125, 'L').c_str(), 2));
  // The second set with the same name replaces the first entry, so used stays at 127 characters
  // plus the NUL, which is 128.
  EXPECT_EQ(128u, raw.used());

  // 100-character entries take 101 bytes each.
  auto name = [](int i) {
    std::string n = "k" + std::to_string(i);
    // Each name is padded to 98 characters, so "name:0" is 100 characters and the ';' before it
    // makes 101 bytes.
    return n + std::string(98 - n.size(), '_');
  };
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, tvc_module_status_set(name(i).c_str(), 0)) << i;
  ASSERT_EQ(128u + 100 * 101, raw.used());  // 10,228
  // Four bytes remain: ";z:0" ends exactly at the end of the block.
  ASSERT_EQ(0, tvc_module_status_set("z", 0));
  // 10228 + 4 = 10232: the text and its NUL now fill the area exactly.
  EXPECT_EQ(kTextSize, raw.used());
  const std::string full = raw.text();
  EXPECT_EQ(kTextSize - 1, full.size());
  EXPECT_EQ(-1, tvc_module_status_set("y", 0));
  EXPECT_EQ(-1, tvc_module_status_set("z", 10));  // one byte over
  EXPECT_EQ(full, raw.text());
  EXPECT_EQ(kTextSize, raw.used());
  // Replacements that keep the length, here and for name(5), still fit in the full block.
  EXPECT_EQ(0, tvc_module_status_set("z", 5));  // same length
  EXPECT_EQ(0, tvc_module_status_set(name(5).c_str(), 1));
  EXPECT_EQ(kTextSize, raw.used());
  int v = 0;
  EXPECT_EQ(0, tvc_module_status_get("z", &v));
  EXPECT_EQ(5, v);
  EXPECT_EQ(0, tvc_module_status_get(name(5).c_str(), &v));
  EXPECT_EQ(1, v);
  EXPECT_EQ(0, tvc_module_status_get(name(99).c_str(), &v));
  EXPECT_EQ(0, v);
}

TEST_F(ModuleStatus, SecondCreateResetsAndReleaseThenKeepsTheBlock) {
  ASSERT_EQ(0, tvc_module_status_init(1));
  ASSERT_EQ(0, tvc_module_status_set("a", 1));
  // A second create empties the block, so the old "a" entry is gone and get returns 26.
  ASSERT_EQ(0, tvc_module_status_init(1));
  int v = 5;
  EXPECT_EQ(26, tvc_module_status_get("a", &v));
  // After release this process's calls keep working on the block; the fixture's TearDown then
  // releases it again.
  EXPECT_EQ(0, tvc_module_status_release());
  EXPECT_EQ(0, tvc_module_status_set("a", 2));
  EXPECT_EQ(0, tvc_module_status_get("a", &v));
  EXPECT_EQ(2, v);
}

// Publishes entries, then waits while the test reads and writes its block.
WINPORT_TEST_CHILD(module_status_owner) {
  // Each failing step returns its own exit code, so the code the parent receives names the step
  // that failed.
  if (tvc_module_status_init(1) != 0) return 10;
  if (tvc_module_status_set("ready", 1) != 0 || tvc_module_status_set("count", 42) != 0 ||
      tvc_module_status_set("count_max", 99) != 0)
    return 11;
  // The pid is the marker's text, so the parent can open the block by the name derived from it.
  tc_test::raise("owner_ready", std::to_string(GetCurrentProcessId()));
  if (!tc_test::await("owner_check")) return 12;
  // The other process has overwritten "count" in place.
  int v = 0;
  // "count" keeps its place but is now 7; the appended "reader" is found only because used was
  // updated together with the text.
  if (tvc_module_status_get("count", &v) != 0 || v != 7) return 13;
  if (tvc_module_status_get("count_max", &v) != 0 || v != 99) return 14;
  if (tvc_module_status_get("reader", &v) != 0 || v != 5) return 15;
  tvc_module_status_release();
  return 0;
}

TEST_F(ModuleStatus, AnotherProcessReadsAndWritesTheBlock) {
  pid_t pid = winport_test::spawn_child("module_status_owner");
  ASSERT_TRUE(tc_test::await("owner_ready"));
  ASSERT_EQ(std::to_string(pid), tc_test::content("owner_ready"));
  {
    // Scoped so the view is unmapped before the owner is told to check.
    raw_block raw(static_cast<unsigned>(pid));
    ASSERT_EQ(0, raw.rv);
    EXPECT_EQ(kMagic, raw.magic());
    EXPECT_EQ("ready:1;count:42;count_max:99", raw.text());
    // Rewrite the text as the owner would after set("count", 7) and set("reader", 5).
    const std::string text = "ready:1;count:7;count_max:99;reader:5";
    std::memcpy(raw.text_area(), text.c_str(), text.size() + 1);
    raw.used_ref() = static_cast<uint32_t>(text.size() + 1);
  }
  tc_test::raise("owner_check");
  // Exit code 0 means every check in the child passed.
  EXPECT_EQ(0, winport_test::wait_child(pid));
  // The owner has released its block: it is gone.
  raw_block gone(static_cast<unsigned>(pid));
  EXPECT_EQ(26, gone.rv);
}

}  // namespace
