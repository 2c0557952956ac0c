/*
 * Tests the emulated Win32 global memory blocks, clipboard and message boxes. The clipboard tests
 * install a `desktop` whose get and store callbacks stand in for a GUI program's clipboard.
 * OpenClipboard reads the desktop's formats through the get callback, and CloseClipboard passes
 * what was set to the store callback. CF_TEXT can be served by converting the desktop's Unicode
 * text. MessageBox either goes to a hook or, with none set, prints to stderr and answers with the
 * type's default button.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "winport/text.h"
#include "winport/ui.h"

namespace {

TEST(GlobalMemory, LockCountsAndUnlockResults) {
  // A fixed block is its own memory and never counts locks: unlocking gives 0 with NO_ERROR.
  HGLOBAL fixed = GlobalAlloc(GMEM_DDESHARE, 4);
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(GlobalLock(fixed), fixed);
  // A stale error is planted first, so the next check proves GlobalUnlock cleared it to NO_ERROR
  // rather than leaving it untouched.
  SetLastError(5);
  EXPECT_FALSE(GlobalUnlock(fixed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(GlobalSize(fixed), 4u);
  EXPECT_EQ(GlobalFree(fixed), nullptr);

  HGLOBAL moveable = GlobalAlloc(GHND, 8);
  ASSERT_NE(moveable, nullptr);
  auto* p = static_cast<unsigned char*>(GlobalLock(moveable));
  ASSERT_NE(p, nullptr);
  // A moveable block's handle is not its memory, unlike the fixed block above, whose lock returned
  // the handle itself.
  EXPECT_NE(static_cast<void*>(p), moveable);
  EXPECT_EQ(p[7], 0);  // zero-filled
  EXPECT_EQ(GlobalLock(moveable), p);
  EXPECT_TRUE(GlobalUnlock(moveable));  // still locked once
  SetLastError(5);
  EXPECT_FALSE(GlobalUnlock(moveable));  // count reached 0
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
  // An unlock past zero is told apart from the one that reached zero only by the last error.
  EXPECT_FALSE(GlobalUnlock(moveable));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
  EXPECT_EQ(GlobalFree(moveable), nullptr);

  // A freed or foreign handle is refused and handed back.
  EXPECT_EQ(GlobalFree(moveable), moveable);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GlobalLock(moveable), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

// A desktop clipboard as a GUI program's hook would keep it.
struct desktop {
  // The formats the desktop keeps: the get callback copies them out on open, and the store
  // callback replaces them on close.
  winport::clipboard_formats held;
  // Counts calls to the store callback, so a test can tell whether a close pushed anything to the
  // desktop.
  int stores = 0;
  // Makes the get callback fail, which the refused-open test expects to surface as
  // ERROR_ACCESS_DENIED.
  bool refuse = false;
  void install() {
    winport::set_clipboard_hook({[this](winport::clipboard_formats& f) {
                                   if (refuse) return false;
                                   f = held;
                                   return true;
                                 },
                                 [this](const winport::clipboard_formats& f) {
                                   held = f;
                                   ++stores;
                                   return true;
                                 }});
  }
  // Clears the hook so that a later test starts with no desktop clipboard.
  ~desktop() { winport::set_clipboard_hook({}); }
};

// Copies s, with its terminating NUL, into a new moveable block and returns it unlocked.
HGLOBAL text_block(const std::string& s) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, s.size() + 1);
  std::memcpy(GlobalLock(h), s.c_str(), s.size() + 1);
  GlobalUnlock(h);
  return h;
}

TEST(Clipboard, RefusedWithoutAHook) {
  EXPECT_FALSE(OpenClipboard(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(EmptyClipboard());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLIPBOARD_NOT_OPEN));
  EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
  EXPECT_FALSE(CloseClipboard());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLIPBOARD_NOT_OPEN));
}

TEST(Clipboard, TextGoesToTheDesktopAndComesBackInBothForms) {
  desktop d;
  d.install();
  ASSERT_TRUE(OpenClipboard(nullptr));
  ASSERT_TRUE(EmptyClipboard());
  HGLOBAL block = text_block("\xd6\xd0\xce\xc4 abc");  // "中文 abc" in code page 936
  EXPECT_EQ(SetClipboardData(CF_TEXT, block), block);
  EXPECT_EQ(GetClipboardData(CF_TEXT), block);  // the clipboard's block now
  ASSERT_TRUE(CloseClipboard());
  EXPECT_EQ(d.stores, 1);
  ASSERT_EQ(d.held.count(CF_TEXT), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(d.held[CF_TEXT].data()), "\xd6\xd0\xce\xc4 abc");

  // The desktop now holds Unicode text only; CF_TEXT is made from it.
  std::wstring w = L"\x4e2d\x6587 xyz";
  // Only CF_UNICODETEXT is left on the desktop, so the next CF_TEXT request must be converted from
  // it.
  d.held.clear();
  // The size includes the terminator: (6 + 1) wide characters times sizeof(wchar_t).
  d.held[CF_UNICODETEXT].resize((w.size() + 1) * sizeof(wchar_t));
  std::memcpy(d.held[CF_UNICODETEXT].data(), w.c_str(), d.held[CF_UNICODETEXT].size());
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
  HANDLE t = GetClipboardData(CF_TEXT);
  ASSERT_NE(t, nullptr);
  // The two CJK characters come back as the same code page 936 bytes used at the top of this test,
  // followed by the ASCII tail.
  EXPECT_STREQ(static_cast<const char*>(GlobalLock(t)), "\xd6\xd0\xce\xc4 xyz");
  GlobalUnlock(t);
  EXPECT_EQ(GetClipboardData(2), nullptr);  // a format nobody put there
  ASSERT_TRUE(CloseClipboard());
  EXPECT_EQ(d.stores, 1);  // nothing changed, nothing stored
}

TEST(Clipboard, OneThreadAtATimeAndTheHookMayRefuse) {
  desktop d;
  d.install();
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_TRUE(OpenClipboard(nullptr));  // the owner may open again
  DWORD other_error = 0;
  BOOL other = TRUE;
  // A second thread is refused while this thread holds the clipboard open, and its
  // SetClipboardData fails too.
  std::thread([&] {
    other = OpenClipboard(nullptr);
    other_error = GetLastError();
    EXPECT_EQ(SetClipboardData(CF_TEXT, text_block("x")), nullptr);  // not the owner
  }).join();
  EXPECT_FALSE(other);
  EXPECT_EQ(other_error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(SetClipboardData(CF_TEXT, nullptr), nullptr);  // no delayed rendering
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ASSERT_TRUE(CloseClipboard());

  d.refuse = true;
  EXPECT_FALSE(OpenClipboard(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(CloseClipboard());  // the refused open left it closed
}

TEST(MessageBox, HookAnswersElseTheDefaultButton) {
  std::wstring seen_text, seen_caption;
  UINT seen_type = 0;
  winport::set_message_box_hook([&](HWND, const std::wstring& text, const std::wstring& caption, UINT type) {
    seen_text = text;
    seen_caption = caption;
    seen_type = type;
    return IDNO;
  });
  EXPECT_EQ(MessageBoxA(nullptr, "\xd6\xd0\xce\xc4", "Notice", MB_YESNO | MB_ICONQUESTION), IDNO);
  EXPECT_EQ(seen_text, L"\x4e2d\x6587");
  EXPECT_EQ(seen_caption, L"Notice");
  EXPECT_EQ(seen_type, static_cast<UINT>(MB_YESNO | MB_ICONQUESTION));
  winport::set_message_box_hook(nullptr);

  // With the hook removed, the box prints "caption: text" to stderr and returns the default
  // button.
  testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBoxW(nullptr, L"Service stopped", L"Notice", MB_OK | MB_ICONERROR), IDOK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Notice: Service stopped\n");

  const struct {
    UINT type;
    int answer;
  } defaults[] = {
      {MB_OK, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {MB_YESNO, IDYES},
      {MB_YESNO | MB_DEFBUTTON2, IDNO},
      {MB_YESNO | MB_DEFBUTTON3, IDYES},  // no third button: the first
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
      {MB_RETRYCANCEL, IDRETRY},
      {MB_CANCELTRYCONTINUE | MB_DEFBUTTON3, IDCONTINUE},
  };
  // The MB_DEFBUTTONn bits select the nth button of the type's set, and the first button when the
  // set has fewer buttons, as the MB_YESNO | MB_DEFBUTTON3 row shows.
  for (const auto& c : defaults) EXPECT_EQ(winport::message_box_default_button(c.type), c.answer) << c.type;
}

}  // namespace
