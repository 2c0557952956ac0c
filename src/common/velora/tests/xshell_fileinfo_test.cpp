/*
 * Tests two shell helpers: text on the clipboard and the version of a file. The clipboard fixture
 * hooks the winport desktop clipboard so that whatever clipboard_set_text stores lands in held_,
 * and clipboard_get_text reads it back. After each call, closed() checks that the clipboard was
 * released. The version tests build a minimal ELF executable carrying a version note and read its
 * version in both character widths. They also compare the running program's version with what the
 * system version calls report.
 */
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <winport/module.h>
#include <winport/text.h>
#include <winport/ui.h>
#include <winport/version.h>

#include "log_capture.h"
#include "velora/xshell.h"

namespace {

class ShellClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reader lambda copies held_ out and the writer copies into it, both reporting success, so
    // a set followed by a get sees the same formats.
    winport::set_clipboard_hook({[this](winport::clipboard_formats& f) {
                                   f = held_;
                                   return true;
                                 },
                                 [this](const winport::clipboard_formats& f) {
                                   held_ = f;
                                   return true;
                                 }});
  }
  // An empty hook leaves the process without a desktop clipboard, which the last case in
  // FailuresAreLogged relies on.
  void TearDown() override { winport::set_clipboard_hook({}); }
  // True when another thread can open the clipboard, that is, it was closed.
  static bool closed() {
    BOOL opened = FALSE;
    // join() makes the other thread's result visible before it is returned.
    std::thread([&] {
      opened = OpenClipboard(nullptr);
      if (opened) CloseClipboard();
    }).join();
    return opened;
  }
  winport::clipboard_formats held_;
};

TEST_F(ShellClipboard, TextRoundTripsThroughTheDesktop) {
  velora_test::log_capture log;
  ASSERT_TRUE(clipboard_set_text("serial \xd6\xd0\xce\xc4 0042"));
  EXPECT_TRUE(closed());
  // The text is kept as one entry under CF_TEXT.
  ASSERT_EQ(held_.count(CF_TEXT), 1u);
  char buf[64] = {};
  uint32_t size = sizeof buf;
  ASSERT_TRUE(clipboard_get_text(&size, buf));
  EXPECT_STREQ(buf, "serial \xd6\xd0\xce\xc4 0042");
  // On success, size keeps the caller's buffer size; it is not reduced to the text length.
  EXPECT_EQ(size, sizeof buf);
  EXPECT_TRUE(closed());
  EXPECT_EQ(log.text(), "");  // a zero GlobalUnlock without an error is not a failure
}

TEST_F(ShellClipboard, SmallBufferGetsTheNeededSizeAndTheClipboardIsClosed) {
  velora_test::log_capture log;
  ASSERT_TRUE(clipboard_set_text("0123456789"));
  char buf[8] = "keep";
  uint32_t size = sizeof buf;
  EXPECT_FALSE(clipboard_get_text(&size, buf));
  // 11 is the 10 digits plus the NUL, and the buffer keeps its old contents.
  EXPECT_EQ(size, 11u);
  EXPECT_STREQ(buf, "keep");
  EXPECT_TRUE(log.contains("clipboard_get_text:given buffer size [8] too small, need [11]\r\n"));
  EXPECT_TRUE(closed());
}

TEST_F(ShellClipboard, FailuresAreLogged) {
  velora_test::log_capture log;
  EXPECT_FALSE(clipboard_set_text(nullptr));
  char buf[4];
  uint32_t size = sizeof buf;
  EXPECT_FALSE(clipboard_get_text(nullptr, buf));
  EXPECT_FALSE(clipboard_get_text(&size, nullptr));
  EXPECT_TRUE(log.contains("clipboard_set_text:\n"));
  EXPECT_TRUE(log.contains("clipboard_get_text:\n"));

  // An empty desktop clipboard has no text.
  EXPECT_FALSE(clipboard_get_text(&size, buf));
  EXPECT_TRUE(log.contains("dd: GetClipboardData [1168]\r\n"));
  EXPECT_TRUE(closed());

  // A process without a desktop clipboard.
  winport::set_clipboard_hook({});
  EXPECT_FALSE(clipboard_set_text("x"));
  EXPECT_TRUE(log.contains("dd: OpenClipboard [5]\r\n"));
}

// A small ELF file whose note carries the version 2.1.0.3.
std::string versioned_file(const std::string& name) {
  // Layout is the 64-bit little-endian header, then one program header right after it, then the
  // note segment at sizeof eh + sizeof ph, which p_offset must match.
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_phoff = sizeof eh;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = 1;
  const uint32_t note[] = {5, 16, 1, 0x49564154 /* "TAVI" */, 0, 2, 1, 0, 3};
  Elf64_Phdr ph{};
  ph.p_type = PT_NOTE;
  ph.p_offset = sizeof eh + sizeof ph;
  ph.p_filesz = sizeof note;
  ph.p_align = 4;
  std::string path = winport_test::test_root() + "/Temp/" + name;
  // The stream flushes and closes when f goes out of scope at return, so the caller reads the
  // whole file.
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(&eh), sizeof eh);
  f.write(reinterpret_cast<const char*>(&ph), sizeof ph);
  f.write(reinterpret_cast<const char*>(note), sizeof note);
  return path;
}

TEST(ShellFileVersion, VersionTextOfAFileAndOfTheRunningProgram) {
  std::string path = versioned_file("client.exe");
  wchar_t wide[32] = {};
  ASSERT_TRUE(pefile_get_version_w(winport::utf8_to_wide(path).c_str(), wide));
  EXPECT_STREQ(wide, L"2.1.0.3");
  char narrow[32] = {};
  ASSERT_TRUE(pefile_get_version(path.c_str(), narrow));
  EXPECT_STREQ(narrow, "2.1.0.3");

  // The running program: the version it was built with.
  ASSERT_TRUE(pefile_get_version_w(nullptr, wide));
  wchar_t self[4096];
  DWORD n = GetModuleFileNameW(nullptr, self, 4096);
  DWORD size = GetFileVersionInfoSizeW(std::wstring(self, n).c_str(), nullptr);
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(self, 0, size, block.data()));
  void* v = nullptr;
  UINT len = 0;
  // The root block "\\" holds VS_FIXEDFILEINFO, and each version part is a 16-bit half of the MS
  // or LS word. For example, MS 0x00020001 and LS 0x00000003 give 2.1.0.3.
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &v, &len));
  const auto* fi = static_cast<const VS_FIXEDFILEINFO*>(v);
  wchar_t expect[32];
  std::swprintf(expect, 32, L"%u.%u.%u.%u", HIWORD(fi->dwFileVersionMS), LOWORD(fi->dwFileVersionMS),
                HIWORD(fi->dwFileVersionLS), LOWORD(fi->dwFileVersionLS));
  EXPECT_STREQ(wide, expect);
}

TEST(ShellFileVersion, FileWithoutAVersionLeavesTheBufferUntouched) {
  velora_test::log_capture log;
  std::string path = winport_test::test_root() + "/Temp/readme.txt";
  std::ofstream(path) << "text";
  wchar_t wide[32] = L"untouched";
  EXPECT_FALSE(pefile_get_version_w(winport::utf8_to_wide(path).c_str(), wide));
  EXPECT_STREQ(wide, L"untouched");
  // The log line carries the path and the system status from GetFileVersionInfoSizeW.
  EXPECT_TRUE(log.contains("pefile_get_version_w->GetFileVersionInfoSizeW[" + path + "] [1813]\r\n"));
}

}  // namespace
