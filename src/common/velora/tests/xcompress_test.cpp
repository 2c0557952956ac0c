#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "log_capture.h"
#include "velora/xcompress.h"
#include "winport/fs.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

using winport_test::read_file;
using winport_test::write_file;

std::string sample(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 1000) + " of the sample\n";
  s.resize(n);
  return s;
}

std::string tmp(const char* name) { return winport_test::test_root() + "/Temp/" + name; }

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Names in `dir` that start with ".<name>." (a new output left beside the old one).
int new_files_beside(const std::string& dir, const std::string& name) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().rfind("." + name + ".", 0) == 0) ++n;
  return n;
}

// Compresses argv[1] into argv[2] while no more than 64 bytes may be written to a file: 0 when it
// failed.
WINPORT_TEST_CHILD(compress_cut_short) {
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim {64, 64};
  if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 20;
  return xcompress_create()->compress_file(argv[1], argv[2], 3) ? 1 : 0;
}

// As nobody: plants in the shared folder argv[1] "planted.xz", a link to root's file argv[2], and
// "nobodys.xz", a file of its own that anyone may write.
WINPORT_TEST_CHILD(nobody_plants_outputs) {
  if (!winport_test::become_nobody()) return 20;
  const std::string dir = argv[1];
  if (::symlink(argv[2], (dir + "/planted.xz").c_str()) != 0) return 1;
  write_file(dir + "/nobodys.xz", "nobody's");
  return ::chmod((dir + "/nobodys.xz").c_str(), 0666) == 0 ? 0 : 2;
}

// With 48 MiB of address space to spare, decompresses the xz file argv[1] (128 MiB of zeros) into
// the file argv[2] and into memory, logging to argv[3]: 0 when the file form wrote it all and the
// memory form gave up with false.
WINPORT_TEST_CHILD(decompress_beyond_memory) {
  long vm_kib = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stol(line.substr(7));
  if (vm_kib <= 0) return 20;
  const rlim_t limit = rlim_t(vm_kib) * 1024 + (48u << 20);
  struct rlimit lim {limit, limit};
  if (::setrlimit(RLIMIT_AS, &lim) != 0) return 21;
  xlog_set_file(0, argv[3]);
  xlog_set_level(XLOG_LEVEL_ERROR);
  auto z = xcompress_create();
  if (!z->decompress_file(argv[1], argv[2])) return 1;
  struct stat st {};
  if (::stat(argv[2], &st) != 0 || st.st_size != (128 << 20)) return 2;
  std::string packed = read_file(argv[1]);
  xbuffer in, out;
  in.assign(packed.data(), uint32_t(packed.size()));
  if (z->decompress(in, out)) return 3;
  xlog_close();
  return 0;
}

}  // namespace

TEST(XCompress, MemoryRoundTrips) {
  auto z = xcompress_create();
  for (size_t n : {size_t(0), size_t(1), size_t(4096), size_t(100000)}) {
    std::string in = sample(n);
    xbuffer packed(200000);
    ASSERT_TRUE(z->compress(in, packed, 3)) << n;
    EXPECT_EQ(200000u, packed.capacity());
    EXPECT_GT(packed.length(), 0u);
    EXPECT_EQ(0, memcmp(packed.data(), "\xFD" "7zXZ", 6));
    xbuffer out;
    ASSERT_TRUE(z->decompress(packed, out)) << n;
    EXPECT_EQ(in, std::string((char*)out.data(), out.length())) << n;
  }
}

TEST(XCompress, OutputTooSmall) {
  velora_test::log_capture log;
  auto z = xcompress_create();
  std::string in = sample(50000);
  xbuffer packed(64);
  EXPECT_FALSE(z->compress(in, packed, 3));
  EXPECT_TRUE(log.contains("xz_compress::compress->lzma_code buffer size not enough\n"));
  EXPECT_EQ(64u, packed.capacity());
}

TEST(XCompress, DecompressAppendsAndRejectsDamage) {
  velora_test::log_capture log;
  auto z = xcompress_create();
  xbuffer packed(4096);
  ASSERT_TRUE(z->compress(reinterpret_cast<const uint8_t*>("abcdef"), 6, packed, 3));
  xbuffer out;
  out.assign("xy", 2);
  ASSERT_TRUE(z->decompress(packed, out));
  EXPECT_EQ("xyabcdef", std::string((char*)out.data(), out.length()));

  xbuffer damaged(packed);
  damaged.data()[damaged.length() / 2] ^= 0x55;
  xbuffer o2;
  EXPECT_FALSE(z->decompress(damaged, o2));
  xbuffer cut;
  cut.assign(packed.data(), packed.length() - 5);
  EXPECT_FALSE(z->decompress(cut, o2));
  EXPECT_FALSE(z->decompress(xbuffer(), o2));
  EXPECT_TRUE(log.contains("xz_compress::decompress->lzma_code "));
}

TEST(XCompress, FilesRoundTripAndConcatenatedStreams) {
  auto z = xcompress_create();
  std::string a = sample(30000), b = sample(9000) + "tail";
  write_file(tmp("a.bin"), a);
  write_file(tmp("b.bin"), b);
  ASSERT_TRUE(z->compress_file(tmp("a.bin").c_str(), tmp("a.xz").c_str(), 3));
  ASSERT_TRUE(z->compress_file(tmp("b.bin").c_str(), tmp("b.xz").c_str(), 3));
  ASSERT_TRUE(z->decompress_file(tmp("a.xz").c_str(), tmp("a.out").c_str()));
  EXPECT_EQ(a, read_file(tmp("a.out")));
  write_file(tmp("ab.xz"), read_file(tmp("a.xz")) + read_file(tmp("b.xz")));
  ASSERT_TRUE(z->decompress_file(tmp("ab.xz").c_str(), tmp("ab.out").c_str()));
  EXPECT_EQ(a + b, read_file(tmp("ab.out")));

  // A file packed on disk reads back through the memory form too.
  std::string packed = read_file(tmp("b.xz"));
  xbuffer in;
  in.assign(packed.data(), (uint32_t)packed.size());
  xbuffer out;
  ASSERT_TRUE(z->decompress(in, out));
  EXPECT_EQ(b, std::string((char*)out.data(), out.length()));
}

TEST(XCompress, MissingOrDamagedFiles) {
  velora_test::log_capture log;
  auto z = xcompress_create();
  EXPECT_FALSE(z->compress_file(tmp("none.bin").c_str(), tmp("none.xz").c_str(), 3));
  EXPECT_EQ("", read_file(tmp("none.xz")));
  EXPECT_FALSE(z->decompress_file(tmp("none.xz").c_str(), tmp("none.out").c_str()));
  write_file(tmp("junk.xz"), "this is not xz data at all");
  EXPECT_FALSE(z->decompress_file(tmp("junk.xz").c_str(), tmp("junk.out").c_str()));
  EXPECT_TRUE(log.contains("xz_compress::decompress->lzma_code 7\n")) << log.text();
}

// A call that fails, before or in the middle of writing, leaves an existing output as it was and
// no file of its own beside it.
TEST(XCompress, FailedCallsKeepTheOldOutput) {
  velora_test::log_capture log;
  auto z = xcompress_create();
  const std::string old(1000, 'o');
  std::string packed;
  {
    write_file(tmp("keep.bin"), sample(200000));
    ASSERT_TRUE(z->compress_file(tmp("keep.bin").c_str(), tmp("keep.xz").c_str(), 3));
    packed = read_file(tmp("keep.xz"));
  }
  // A stream cut short fails after much of its output was written.
  write_file(tmp("cut.xz"), packed.substr(0, packed.size() / 2));
  ASSERT_TRUE(winport::make_dirs(tmp("adir"), 0755));
  struct failing_call {
    const char* what;
    std::function<bool(const char* out)> call;
  } cases[] = {
      {"missing input", [&](const char* out) { return z->compress_file(tmp("no_dump").c_str(), out, 3); }},
      {"missing packed input", [&](const char* out) { return z->decompress_file(tmp("no_dump.xz").c_str(), out); }},
      {"input fails to read", [&](const char* out) { return z->compress_file(tmp("adir").c_str(), out, 3); }},
      {"stream cut short", [&](const char* out) { return z->decompress_file(tmp("cut.xz").c_str(), out); }},
  };
  for (const auto& c : cases) {
    write_file(tmp("old_dump.xz"), old);
    EXPECT_FALSE(c.call(tmp("old_dump.xz").c_str())) << c.what;
    EXPECT_EQ(old, read_file(tmp("old_dump.xz"))) << c.what;
    for (const auto& entry : std::filesystem::directory_iterator(winport_test::test_root() + "/Temp"))
      EXPECT_EQ(entry.path().filename().string().find("old_dump.xz."), std::string::npos) << c.what;
  }
  // A call that succeeds replaces it.
  ASSERT_TRUE(z->decompress_file(tmp("keep.xz").c_str(), tmp("old_dump.xz").c_str()));
  EXPECT_EQ(sample(200000), read_file(tmp("old_dump.xz")));
}

TEST(XCompress, FilePathsAreInTheAnsiCodePage) {
  auto z = xcompress_create();
  std::string native = tmp("\xE4\xB8\xAD.bin");  // U+4E2D on disk
  std::string acp = winport::wide_to_acp(winport::utf8_to_wide(native));
  ASSERT_NE(native, acp);
  write_file(native, sample(5000));
  ASSERT_TRUE(z->compress_file(acp.c_str(), (acp + ".xz").c_str(), 3));
  ASSERT_TRUE(z->decompress_file((acp + ".xz").c_str(), (acp + ".out").c_str()));
  EXPECT_EQ(sample(5000), read_file(native + ".out"));
}

// The caller's own output in its own folder is replaced whatever its mode and names (its group may
// write the folder and the file, as with umask 002); the file keeps its mode, another name of it
// keeps the old bytes, and the old output stays when the new one cannot be written.
TEST(XCompress, ReplacesTheCallersOwnOutputInItsOwnFolder) {
  auto z = xcompress_create();
  const std::string dir = winport_test::test_root() + "/own_output", out = dir + "/dump.xz";
  ASSERT_TRUE(winport::make_dirs(dir, 0775));
  ASSERT_EQ(0, ::chmod(dir.c_str(), 0775));
  write_file(dir + "/dump", sample(20000));
  struct row {
    const char* what;
    mode_t mode;
    bool second_name;
  } rows[] = {{"group may write", 0664, false}, {"second name", 0644, true}, {"both", 0660, true}};
  for (const row& r : rows) {
    ::unlink(out.c_str());
    ::unlink((dir + "/other").c_str());
    write_file(out, "old");
    ASSERT_EQ(0, ::chmod(out.c_str(), r.mode));
    if (r.second_name) {
      ASSERT_EQ(0, ::link(out.c_str(), (dir + "/other").c_str()));
    }
    EXPECT_TRUE(z->compress_file((dir + "/dump").c_str(), out.c_str(), 3)) << r.what;
    EXPECT_EQ(r.mode, mode_of(out) & 07777) << r.what;
    ASSERT_TRUE(z->decompress_file(out.c_str(), (dir + "/back").c_str())) << r.what;
    EXPECT_EQ(sample(20000), read_file(dir + "/back")) << r.what;
    if (r.second_name) {
      EXPECT_EQ("old", read_file(dir + "/other")) << r.what;
    }
  }
  write_file(out, "old");
  EXPECT_EQ(0, winport_test::run_child("compress_cut_short", {dir + "/dump", out}));
  EXPECT_EQ("old", read_file(out));
  EXPECT_EQ(0, new_files_beside(dir, "dump.xz"));
}

// In a folder every user may write, what another user put there is not replaced, nor followed.
TEST(XCompress, OutputsAnotherUserPlantedAreLeftAlone) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and nobody";
  // A folder every user may enter (the test's root is root's alone), holding a sticky one all may write.
  struct place {
    std::string base, shared;
    place() {
      char tmpl[] = "/tmp/vcompress-XXXXXX";
      base = ::mkdtemp(tmpl) ? tmpl : "";
      shared = base + "/shared";
      ::chmod(base.c_str(), 0755);
      ::mkdir(shared.c_str(), 0777);
      ::chmod(shared.c_str(), 01777);
    }
    ~place() {
      std::error_code ec;
      std::filesystem::remove_all(base, ec);
    }
  } p;
  ASSERT_FALSE(p.base.empty());
  velora_test::log_capture log;
  auto z = xcompress_create();
  const std::string target = p.base + "/target", input = p.base + "/input";
  write_file(target, "target");
  write_file(input, sample(5000));
  ASSERT_EQ(0, winport_test::run_child("nobody_plants_outputs", {p.shared, target}));
  for (const char* name : {"planted.xz", "nobodys.xz"}) {
    EXPECT_FALSE(z->compress_file(input.c_str(), (p.shared + "/" + name).c_str(), 3)) << name;
    EXPECT_EQ(0, new_files_beside(p.shared, name)) << name;
  }
  EXPECT_EQ("target", read_file(target));
  EXPECT_TRUE(S_ISLNK(mode_of(p.shared + "/planted.xz")));
  EXPECT_EQ("nobody's", read_file(p.shared + "/nobodys.xz"));
  EXPECT_TRUE(log.contains("xz_compress::compress->write ")) << log.text();
}

// A stream whose output does not fit in memory: the file form writes it in constant memory, the
// memory form returns false; neither throws.
TEST(XCompress, StreamLargerThanMemory) {
  auto z = xcompress_create();
  xbuffer one(4096);
  ASSERT_TRUE(z->compress(std::string(1 << 20, '\0'), one, 0));
  std::string bomb;
  for (int i = 0; i < 128; ++i) bomb.append(reinterpret_cast<const char*>(one.data()), one.length());
  write_file(tmp("bomb.xz"), bomb);
  const std::string log = tmp("bomb.log");
  // Gigabytes to decompress: on a loaded machine that takes minutes.
  EXPECT_EQ(0, winport_test::run_child("decompress_beyond_memory", {tmp("bomb.xz"), tmp("bomb.out"), log}, {}, 240000));
  EXPECT_NE(std::string::npos, read_file(log).find("xz_compress::decompress->output too large for memory"))
      << read_file(log);
  ::unlink(tmp("bomb.out").c_str());
}
