// Tests for the shared-memory record functions. The creator runs in a child process that maps a
// name, writes a string and drops a "ready" file under the machine root. The parent then creates
// and opens the same name and writes a byte at offset 100, which lets the child exit 0. Failure
// cases check the numeric codes and the log lines that end up in this library's log.
#define NUBIT_LOG_TEMPLATE "{commonappdata}/TAVI/log/nubit_share.log"
#include "nubit/basic.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "winport/testing.h"

namespace {

// Fills the fields the create call reads; everything else stays zero from the
// value-initialisation.
xshare_memory record(uint32_t size, int global) {
  xshare_memory m{};
  m.size = size;
  m.protect = PAGE_READWRITE;
  m.access = FILE_MAP_ALL_ACCESS;
  m.global = global;
  return m;
}

void close(xshare_memory& m) {
  if (m.view) UnmapViewOfFile(m.view);
  if (m.handle) CloseHandle(m.handle);
  // Both pointers are nulled, so closing a record twice does nothing the second time.
  m.view = m.handle = nullptr;
}

std::string read_log() {
  std::ifstream f(winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/log/nubit_share.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Creates the mapping, writes into it and waits until the test has looked.
WINPORT_TEST_CHILD(share_creator) {
  // argv[1] is the mapping name and argv[2] the global flag.
  xshare_memory m = record(4096, std::atoi(argv[2]));
  if (xshare_memory_create(argv[1], &m) != 0 || m.state != XSHARE_STATE_CREATED) return 10;
  std::strcpy(static_cast<char*>(m.view), "written by the creator");
  std::ofstream(winport::root() + "/ready") << "1";
  // Polls about 10 seconds (5000 × 2 ms) for the parent's 'x' at offset 100. Exit code 11 means
  // the parent never wrote it.
  for (int i = 0; i < 5000 && static_cast<char*>(m.view)[100] != 'x'; ++i) Sleep(2);
  return static_cast<char*>(m.view)[100] == 'x' ? 0 : 11;
}

bool await_ready() {
  for (int i = 0; i < 5000; ++i) {
    if (std::ifstream(winport::root() + "/ready").good()) return true;
    Sleep(2);
  }
  return false;
}

TEST(XshareMemory, CreateOfAnExistingNameMapsItsContents) {
  struct row {
    const char* name;
    int global;
    const char* open_name;
  } rows[] = {{"nubit_local", 0, "nubit_local"}, {"nubit_global", 1, "Global\\nubit_global"}};
  for (const auto& r : rows) {
    // A stale ready file from the previous row would let the parent go on before this row's child
    // has written.
    std::remove((winport::root() + "/ready").c_str());
    pid_t child = winport_test::spawn_child("share_creator", {r.name, std::to_string(r.global)});
    ASSERT_TRUE(await_ready());
    xshare_memory m = record(4096, r.global);
    ASSERT_EQ(0, xshare_memory_create(r.name, &m));
    // Creating a name that already exists succeeds with state EXISTED and maps the creator's
    // contents instead of fresh zeroes.
    EXPECT_EQ(XSHARE_STATE_EXISTED, m.state);
    EXPECT_STREQ(r.name, m.name);
    EXPECT_STREQ("written by the creator", static_cast<char*>(m.view));
    xshare_memory o{};
    ASSERT_EQ(0, xshare_memory_open(r.open_name, &o));
    // Open reports global 0 even for the "Global\\" name, and it fills in the access itself.
    EXPECT_EQ(0, o.global);
    EXPECT_EQ(static_cast<uint32_t>(FILE_MAP_ALL_ACCESS), o.access);
    EXPECT_STREQ("written by the creator", static_cast<char*>(o.view));
    // Must come before wait_child; otherwise the child polls until it times out and returns 11.
    static_cast<char*>(o.view)[100] = 'x';
    EXPECT_EQ(0, winport_test::wait_child(child));
    close(m);
    close(o);
  }
}

TEST(XshareMemory, OpenFailures) {
  // The log folder must exist, or the failure lines asserted below would be dropped.
  ASSERT_TRUE(winport::make_dirs(winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/log"));
  xshare_memory m{};
  EXPECT_EQ(26, xshare_memory_open("nubit_missing", &m));
  EXPECT_EQ(nullptr, m.handle);
  EXPECT_EQ(29, xshare_memory_open("nubit_missing", nullptr));
  EXPECT_EQ(29, xshare_memory_create("nubit_missing", nullptr));
  // A name that does not fit the record is refused without creating anything.
  xshare_memory big = record(64, 0);
  const std::string long_name(128, 'n');
  // A 128-character name does not fit the record's name field, so both calls return 1 and no
  // handle is made.
  EXPECT_EQ(1, xshare_memory_create(long_name.c_str(), &big));
  EXPECT_EQ(nullptr, big.handle);
  EXPECT_EQ(1, xshare_memory_open(long_name.c_str(), &big));
  const std::string log = read_log();
  EXPECT_NE(std::string::npos, log.find("[nubit/basic]["));
  // The open of the missing name logs its failure with the numeric code that follows the call
  // name.
  EXPECT_NE(std::string::npos, log.find("xshare_memory_open->OpenFileMappingA 2\n")) << log;
}

// A freshly created global mapping of 1120 bytes reports CREATED, and every byte reads zero.
TEST(XshareMemory, FreshMappingIsZeroFilledAndCreated) {
  xshare_memory m = record(1120, 1);
  ASSERT_EQ(0, xshare_memory_create("nubit_fresh", &m));
  EXPECT_EQ(XSHARE_STATE_CREATED, m.state);
  const unsigned char* p = static_cast<const unsigned char*>(m.view);
  for (int i = 0; i < 1120; ++i) ASSERT_EQ(0, p[i]) << i;
  close(m);
}

}  // namespace
