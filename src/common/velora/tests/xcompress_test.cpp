#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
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
