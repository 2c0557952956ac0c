/*
 * Tests the winport registry API against Windows behaviour, through both the A and W entry points.
 * Covered: value types and stored byte sizes, the query size protocol, key open and create,
 * case-insensitive sorted enumeration, delete rules, the merged classes root, the users hive and
 * the seeded machine hive. Most tests work under a TestKey, a scratch key that is wiped before and
 * after use. The process tests run WINPORT_TEST_CHILD bodies as separate processes through
 * winport_test. This shows that data written by one process is seen by another, and that parallel
 * writers neither lose updates nor tear a value.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "winport/registry.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

// A fresh key under HKCU\Software\wptest\<name>, deleted again afterwards.
struct TestKey {
  // Handle to the scratch key, filled by RegCreateKeyExW in the constructor and closed in the
  // destructor.
  HKEY h = nullptr;
  // Path relative to root_, kept so the destructor can delete the same tree.
  std::wstring path;
  // The tree is deleted before it is created, so values or subkeys left by an aborted earlier run
  // cannot leak into the test.
  explicit TestKey(const std::wstring& name, HKEY root = HKEY_CURRENT_USER) : root_(root) {
    path = L"Software\\wptest\\" + name;
    RegDeleteTreeW(root_, path.c_str());
    EXPECT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(root_, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr));
  }
  // The handle is closed first, then the whole tree is removed, so nothing remains under
  // Software\wptest after the test.
  ~TestKey() {
    RegCloseKey(h);
    RegDeleteTreeW(root_, path.c_str());
  }
  // Initialised in the constructor's init list; it is only read in the constructor body and the
  // destructor, after every member is set.
  HKEY root_;
};

// Converts to the active code page; the tests rely on it being 936, where 中文 takes 4 bytes.
std::string gbk(const wchar_t* w) { return winport::wide_to_acp(w); }

// Passing no data buffer makes the query report only the stored byte count (and the type when
// asked); a failed query adds a test failure and returns 0.
DWORD size_w(HKEY h, const wchar_t* name, DWORD* type = nullptr) {
  DWORD size = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(h, name, nullptr, type, nullptr, &size));
  return size;
}

// Same as size_w through the A call, so string sizes come back in the code-page byte count.
DWORD size_a(HKEY h, const char* name, DWORD* type = nullptr) {
  DWORD size = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(h, name, nullptr, type, nullptr, &size));
  return size;
}

}  // namespace

TEST(Registry, PredefinedKeysAreSignExtended) {
  // The 32-bit predefined handle constants must be sign-extended to pointer width, so 0x80000000
  // becomes 0xFFFFFFFF80000000 on a 64-bit build.
  EXPECT_EQ(static_cast<uintptr_t>(0xFFFFFFFF80000000ull), reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT));
  EXPECT_EQ(static_cast<uintptr_t>(0xFFFFFFFF80000002ull), reinterpret_cast<uintptr_t>(HKEY_LOCAL_MACHINE));
  // Closing a predefined key is accepted and leaves it usable.
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
  // An arbitrary value that no open call returned is rejected as an invalid handle.
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(reinterpret_cast<HKEY>(0x1234)));
}

TEST(Registry, ValuesOfEachTypeKeepTheirBytes) {
  TestKey k(L"types");
  const wchar_t wabc[] = L"abc";  // 3 chars + NUL
  const std::string cn = gbk(L"中文");  // 4 bytes in 936
  const BYTE bin[] = {0, 1, 2, 0xFF, 0};
  DWORD dw = 0x12345678;
  ULONGLONG qw = 0x1122334455667788ull;
  const wchar_t multi[] = L"a\0bc\0";  // two strings and the final NUL: 6 chars
  struct Case {
    const char* name;
    DWORD type;
    bool wide;
    const void* data;
    DWORD size;
    DWORD expect_w;  // size seen through the W call
    DWORD expect_a;  // size seen through the A call
  } cases[] = {
      {"w_sz_nul", REG_SZ, true, wabc, sizeof wabc, 4 * sizeof(WCHAR), 4},
      {"w_sz_bare", REG_SZ, true, wabc, 3 * sizeof(WCHAR), 3 * sizeof(WCHAR), 3},
      {"a_sz_bare", REG_SZ, false, "abc", 3, 3 * sizeof(WCHAR), 3},
      {"a_sz_nul", REG_SZ, false, "abc", 4, 4 * sizeof(WCHAR), 4},
      {"a_sz_gbk", REG_SZ, false, cn.data(), static_cast<DWORD>(cn.size()), 2 * sizeof(WCHAR), 4},
      {"w_expand", REG_EXPAND_SZ, true, L"%TEMP%", 7 * sizeof(WCHAR), 7 * sizeof(WCHAR), 7},
      {"w_multi", REG_MULTI_SZ, true, multi, sizeof multi, 6 * sizeof(WCHAR), 6},
      {"binary", REG_BINARY, false, bin, sizeof bin, 5, 5},
      {"dword", REG_DWORD, true, &dw, 4, 4, 4},
      {"qword", REG_QWORD, false, &qw, 8, 8, 8},
      {"none_empty", REG_NONE, true, nullptr, 0, 0, 0},
  };
  // Each case is written through the form named by wide and read back through both forms. String
  // sizes then convert between WCHAR and code-page bytes, and no terminator is added. For example,
  // a_sz_gbk stores 4 GBK bytes, which become 2 WCHARs, so the W call reports 4 bytes. w_sz_bare
  // stores 3 WCHARs without a NUL, so the A call reports 3.
  for (auto& c : cases) {
    // Labels any failure inside this iteration with the case name.
    SCOPED_TRACE(c.name);
    std::wstring wn = winport::utf8_to_wide(c.name);
    LONG rc = c.wide ? RegSetValueExW(k.h, wn.c_str(), 0, c.type, static_cast<const BYTE*>(c.data), c.size)
                     : RegSetValueExA(k.h, c.name, 0, c.type, static_cast<const BYTE*>(c.data), c.size);
    // ASSERT stops the test, so later iterations never query a value that was not written.
    ASSERT_EQ(ERROR_SUCCESS, rc);
    DWORD type = 0;
    EXPECT_EQ(c.expect_w, size_w(k.h, wn.c_str(), &type));
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.expect_a, size_a(k.h, c.name, &type));
    EXPECT_EQ(c.type, type);
  }
  // Contents read back through both forms.
  wchar_t wbuf[16] = {};
  // The size in and out is in bytes, not characters.
  DWORD size = sizeof wbuf;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(k.h, L"a_sz_gbk", nullptr, nullptr, reinterpret_cast<BYTE*>(wbuf), &size));
  // The returned size is 4 bytes, which is 2 WCHARs with no NUL, because the GBK data was stored
  // without a terminator.
  EXPECT_EQ(std::wstring(L"中文"), std::wstring(wbuf, size / sizeof(WCHAR)));
  char abuf[16] = {};
  size = sizeof abuf;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(k.h, "w_sz_nul", nullptr, nullptr, reinterpret_cast<BYTE*>(abuf), &size));
  // Four bytes are compared so that the stored NUL is checked too.
  EXPECT_EQ(0, std::memcmp(abuf, "abc", 4));
  BYTE b[8] = {};
  size = sizeof b;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(k.h, "binary", nullptr, nullptr, b, &size));
  EXPECT_EQ(0, std::memcmp(b, bin, sizeof bin));
  DWORD got = 0;
  size = sizeof got;
  // The value was written as "dword"; looking it up as "DWORD" also checks that value names are
  // case-insensitive.
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(k.h, L"DWORD", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size));
  EXPECT_EQ(dw, got);
  wchar_t m[8] = {};
  size = sizeof m;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(k.h, L"w_multi", nullptr, nullptr, reinterpret_cast<BYTE*>(m), &size));
  // Comparing all 6 WCHARs checks that the embedded and final NULs of the multi-string survive.
  EXPECT_EQ(0, std::memcmp(m, multi, sizeof multi));
}

TEST(Registry, QueryProtocol) {
  TestKey k(L"query");
  // 6 bytes include the NUL of "hello".
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k.h, "Text", 0, REG_SZ, reinterpret_cast<const BYTE*>("hello"), 6));
  // A null name writes the key's default value.
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k.h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("def"), 4));
  DWORD type = 0, size = 0;
  // No buffer: type and size.
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(k.h, "text", nullptr, &type, nullptr, &size));
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
  // The size matches the 6 bytes that were written, NUL included.
  EXPECT_EQ(6u, size);
  // Too small: 234 and the size; the buffer is not a partial copy that callers could trust.
  char small[3];
  size = sizeof small;
  // With a 3-byte buffer the call fails with ERROR_MORE_DATA and still reports the full 6 bytes,
  // so the caller can retry.
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(k.h, "TEXT", nullptr, &type, reinterpret_cast<BYTE*>(small), &size));
  EXPECT_EQ(6u, size);
  size = 3;
  wchar_t wsmall[3];
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(k.h, L"Text", nullptr, nullptr, reinterpret_cast<BYTE*>(wsmall), &size));
  // Through the W call the same 6 A bytes are reported as 6 WCHARs, that is 12 bytes.
  EXPECT_EQ(6 * sizeof(WCHAR), size);
  // Missing value, data without a size, the default value by NULL and by "".
  size = 0;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(k.h, "nope", nullptr, &type, nullptr, &size));
  char buf[8];
  // A data buffer without a size pointer is refused rather than written blind.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExA(k.h, "Text", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), nullptr));
  EXPECT_EQ(4u, size_a(k.h, ""));
  // Both "" and a null name reach the default value, which holds "def" plus its NUL, 4 bytes.
  EXPECT_EQ(4u, size_a(k.h, nullptr));
  // Overwrite changes type and size; delete makes it missing.
  DWORD one = 1;
  // Rewriting under another spelling replaces the value in place, with a new type and size.
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k.h, L"TEXT", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4));
  EXPECT_EQ(4u, size_w(k.h, L"text", &type));
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
  // The name keeps its first spelling.
  wchar_t name[16];
  DWORD chars = 16;
  // Index 1 is used because the default value (empty name) sorts first; index 0 would return it
  // instead of "Text".
  ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(k.h, 1, name, &chars, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(std::wstring(L"Text"), name);
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(k.h, "tExt"));
  // A second delete of the same value reports it missing.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(k.h, "tExt"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(k.h, L"Text", nullptr, nullptr, nullptr, &size));
  // A null data pointer with a nonzero size is refused with ERROR_NOACCESS.
  EXPECT_EQ(ERROR_NOACCESS, RegSetValueExA(k.h, "x", 0, REG_BINARY, nullptr, 4));
}

TEST(Registry, OpenAndCreate) {
  TestKey k(L"open");
  HKEY h = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(k.h, L"Missing", 0, KEY_READ, &h));
  // A failed open leaves the output handle null.
  EXPECT_EQ(nullptr, h);
  DWORD disp = 0;
  // Missing intermediate keys A and B are created along with C, and the disposition says the key
  // is new.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(k.h, L"A\\B\\C", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                                           &h, &disp));
  EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disp);
  RegCloseKey(h);
  // A differently cased path reaches the same key, so it is reported as opened, not created.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(k.h, "a\\b\\c", 0, nullptr, 0, KEY_WRITE, nullptr, &h, &disp));
  EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disp);
  RegCloseKey(h);
  // Case-insensitive paths; trailing and doubled separators; the WOW64 flags.
  std::wstring base = k.path + L"\\";
  // Lower and mixed case, a trailing separator, and doubled separators all resolve to A\B\C.
  for (const wchar_t* sub : {L"a\\B\\c", L"A\\b\\C\\", L"A\\\\B\\C", L"A\\B\\\\C\\\\"}) {
    SCOPED_TRACE(winport::wide_to_utf8(sub));
    // KEY_WOW64_32KEY is accepted here, and the path still resolves to the key created above.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, (base + sub).c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &h));
    RegCloseKey(h);
  }
  // An all-upper-case path from the root, with KEY_WOW64_64KEY, finds the same key.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\WPTEST\\OPEN\\A\\B\\C", 0,
                                         KEY_READ | KEY_WOW64_64KEY, &h));
  // A handle opened for reading cannot write.
  DWORD v = 1;
  // Writing through a handle opened with KEY_READ fails with ERROR_ACCESS_DENIED.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExA(h, "x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4));
  RegCloseKey(h);
  // Unicode upper-case folding (ü and Cyrillic are in code page 936 too).
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(k.h, L"Üpfel-Привет", 0, nullptr, 0, KEY_READ, nullptr, &h, nullptr));
  RegCloseKey(h);
  // Case folding covers non-ASCII letters: Ü and ü, and the Cyrillic upper and lower forms, match.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(k.h, L"üPFEL-пРИВЕТ", 0, KEY_READ, &h));
  RegCloseKey(h);
  // The A form converts the name through code page 936 before it is looked up, so the folded match
  // also works in bytes.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(k.h, gbk(L"üpfel-привет").c_str(), 0, KEY_READ, &h));
  RegCloseKey(h);
}

TEST(Registry, EnumerationIsSortedCaseInsensitive) {
  TestKey k(L"enum");
  // Each name becomes both a subkey and a value, so key and value enumeration can be checked
  // against one order.
  for (const char* n : {"zeta", "Alpha", "beta", "Vid_096E&Pid_0321", "_under", "BETA2"}) {
    HKEY h;
    // Every subkey is created under a handle opened with KEY_WRITE.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(k.h, n, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr));
    RegCloseKey(h);
    // One byte without a NUL, which is why each value later reports size 1.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k.h, n, 0, REG_SZ, reinterpret_cast<const BYTE*>("v"), 1));
  }
  // Upper-case folding puts '_' after the letters, as on Windows.
  std::vector<std::string> expect{"Alpha", "beta", "BETA2", "Vid_096E&Pid_0321", "zeta", "_under"};
  std::vector<std::string> keys, keys_ex, vals;
  char name[64];
  DWORD i = 0;
  LONG rc;
  while ((rc = RegEnumKeyA(k.h, i++, name, sizeof name)) == ERROR_SUCCESS) keys.push_back(name);
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, rc);
  for (i = 0;; ++i) {
    wchar_t wn[64];
    DWORD chars = 64;
    FILETIME ft{};
    rc = RegEnumKeyExW(k.h, i, wn, &chars, nullptr, nullptr, nullptr, &ft);
    if (rc != ERROR_SUCCESS) break;
    // On success the character count excludes the terminator.
    EXPECT_EQ(std::wcslen(wn), chars);
    // Each subkey reports a last-write time; a zero high word would mean none was set.
    EXPECT_NE(0u, ft.dwHighDateTime);
    keys_ex.push_back(winport::wide_to_utf8(wn));
  }
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, rc);
  for (i = 0;; ++i) {
    DWORD chars = sizeof name, type = 0, size = 0;
    // Without a data buffer the call still reports the type and the byte size.
    rc = RegEnumValueA(k.h, i, name, &chars, nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) break;
    EXPECT_EQ(1u, size);
    vals.push_back(name);
  }
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, rc);
  EXPECT_EQ(expect, keys);
  EXPECT_EQ(expect, keys_ex);
  EXPECT_EQ(expect, vals);
  // A name buffer that is too small.
  char tiny[5];
  DWORD chars = sizeof tiny;
  // Index 0 is "Alpha", which needs 6 chars with its NUL, so a 5-char buffer gets ERROR_MORE_DATA
  // from both calls.
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExA(k.h, 0, tiny, &chars, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyA(k.h, 0, tiny, 5));
  // A lower-cased device name opens the entry.
  HKEY h;
  // The same case-insensitive lookup finds the mixed-case device name.
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(k.h, "vid_096e&pid_0321", 0, KEY_READ, &h));
  RegCloseKey(h);

  DWORD subkeys = 0, max_sub = 0, values = 0, max_name = 0, max_len = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(k.h, nullptr, nullptr, nullptr, &subkeys, &max_sub, nullptr, &values,
                                            &max_name, &max_len, nullptr, nullptr));
  EXPECT_EQ(6u, subkeys);
  // The longest names are counted in characters without the NUL: "Vid_096E&Pid_0321" has 17.
  EXPECT_EQ(17u, max_sub);
  EXPECT_EQ(6u, values);
  EXPECT_EQ(17u, max_name);
  // The longest data is the 1-byte "v" written through the A call, stored as one WCHAR, so 2
  // bytes.
  EXPECT_EQ(sizeof(WCHAR), max_len);
}

TEST(Registry, DeleteRules) {
  TestKey k(L"delete");
  HKEY parent, child;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(k.h, L"P\\C\\D", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(k.h, L"P", 0, KEY_ALL_ACCESS, &parent));
  // P still has the subkey C, so RegDeleteKey refuses to delete it.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(k.h, L"P"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(k.h, L"Q"));
  // A predefined root cannot delete itself through an empty name.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""));
  // A deleted key's handle reports it.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(k.h, "p\\c\\d\\"));
  DWORD v = 1;
  // The handle outlives its key: writes through it then return ERROR_KEY_DELETED.
  EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExA(child, "x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4));
  RegCloseKey(child);
  // RegDeleteTree with NULL empties the key, with a name removes it whole.
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(parent, "x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4));
  // A null subkey clears P's values and subkeys, but P itself stays, so parent remains usable.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(parent, nullptr));
  // Both counts start at 9, so reading 0 proves the call wrote them.
  DWORD subkeys = 9, values = 9;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                            nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0u, subkeys);
  EXPECT_EQ(0u, values);
  HKEY h;
  // A nested subtree is added so that deleting P by name must also remove E and F.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(parent, L"E\\F", 0, nullptr, 0, KEY_READ, nullptr, &h, nullptr));
  RegCloseKey(h);
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(k.h, "P"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(k.h, L"P", 0, KEY_READ, &h));
  // A second tree delete of the same name reports it missing.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteTreeA(k.h, "P"));
  // The parent handle is closed only after its key is deleted, which the API allows.
  RegCloseKey(parent);
}

TEST(Registry, ClassesRootMergesMachineAndUser) {
  HKEY h;
  // Creates the key if needed and sets its default value; the size includes the NUL.
  auto set = [](HKEY root, const wchar_t* path, const wchar_t* value) {
    HKEY k;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                            static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(WCHAR))));
    RegCloseKey(k);
  };
  auto get = [](HKEY root, const wchar_t* path) {
    HKEY k;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return std::wstring(L"<missing>");
    wchar_t buf[64] = {};
    DWORD size = sizeof buf;
    LONG rc = RegQueryValueExW(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS ? std::wstring(buf) : std::wstring(L"<none>");
  };
  set(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\wpt.Both", L"machine");
  set(HKEY_CURRENT_USER, L"Software\\Classes\\wpt.Both", L"user");
  set(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\wpt.Machine", L"machine");
  set(HKEY_CURRENT_USER, L"Software\\Classes\\wpt.User", L"user");

  // A key present in both parts reads from the user part, and the lookup is case-insensitive.
  EXPECT_EQ(L"user", get(HKEY_CLASSES_ROOT, L"WPT.both"));
  EXPECT_EQ(L"machine", get(HKEY_CLASSES_ROOT, L"wpt.Machine"));
  EXPECT_EQ(L"user", get(HKEY_CLASSES_ROOT, L"wpt.User"));
  std::vector<std::wstring> names;
  wchar_t name[64];
  // rfind with position 0 is a prefix test, so only this test's keys are collected from the merged
  // list.
  for (DWORD i = 0; RegEnumKeyW(HKEY_CLASSES_ROOT, i, name, 64) == ERROR_SUCCESS; ++i)
    if (std::wstring(name).rfind(L"wpt.", 0) == 0) names.push_back(name);
  // The merged enumeration lists wpt.Both once, in sorted order, with the spelling it was written
  // with.
  EXPECT_EQ((std::vector<std::wstring>{L"wpt.Both", L"wpt.Machine", L"wpt.User"}), names);

  // Writes: a key that exists only in the machine part is written there; a new key under the
  // root goes to the machine part; a key of the user part is written in the user part.
  set(HKEY_CLASSES_ROOT, L"wpt.Machine", L"m2");
  // The existing machine-only key was changed in place under HKLM.
  EXPECT_EQ(L"m2", get(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\wpt.Machine"));
  set(HKEY_CLASSES_ROOT, L"wpt.New\\CLSID", L"n");
  // A brand-new key created through the root lands in the machine part.
  EXPECT_EQ(L"n", get(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\wpt.New\\CLSID"));
  set(HKEY_CLASSES_ROOT, L"wpt.User\\Sub", L"u2");
  EXPECT_EQ(L"u2", get(HKEY_CURRENT_USER, L"Software\\Classes\\wpt.User\\Sub"));
  // Writing below a user-part key does not create a copy in the machine part.
  EXPECT_EQ(L"<missing>", get(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\wpt.User"));
  set(HKEY_CLASSES_ROOT, L"wpt.Both", L"both2");
  // The key present in both parts reads back the new value through the merged view.
  EXPECT_EQ(L"both2", get(HKEY_CLASSES_ROOT, L"wpt.Both"));

  // Per-user registration: HKCR points at the user's classes, and back.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, KEY_ALL_ACCESS, &h));
  // From here on HKCR resolves to the user's Software\Classes only.
  ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CLASSES_ROOT, h));
  // The handle is closed right away, and the override still works below, so the override does not
  // need h kept open.
  RegCloseKey(h);
  // While the root is overridden, machine-only keys are not visible.
  EXPECT_EQ(L"<missing>", get(HKEY_CLASSES_ROOT, L"wpt.Machine"));
  set(HKEY_CLASSES_ROOT, L"wpt.PerUser", L"pu");
  EXPECT_EQ(L"pu", get(HKEY_CURRENT_USER, L"Software\\Classes\\wpt.PerUser"));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_CLASSES_ROOT, L"wpt.PerUser"));
  // A null override restores the merged view, where the machine value m2 is visible again.
  ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr));
  EXPECT_EQ(L"m2", get(HKEY_CLASSES_ROOT, L"wpt.Machine"));

  // Both parts are cleaned for every name, because each name may exist in either part.
  for (const wchar_t* n : {L"wpt.Both", L"wpt.Machine", L"wpt.User", L"wpt.New"}) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(L"SOFTWARE\\Classes\\") + n).c_str());
    RegDeleteTreeW(HKEY_CURRENT_USER, (std::wstring(L"Software\\Classes\\") + n).c_str());
  }
  // The cleanup leaves no wpt.Both in the merged view.
  EXPECT_EQ(L"<missing>", get(HKEY_CLASSES_ROOT, L"wpt.Both"));
}

TEST(Registry, UsersHiveMapsCurrentUser) {
  TestKey k(L"hku");
  DWORD v = 7;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k.h, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4));
  // HKEY_USERS lists users by numeric effective uid, and the current user's subtree there is HKCU.
  std::wstring path = std::to_wstring(::geteuid()) + L"\\" + k.path;
  HKEY h;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, KEY_READ, &h));
  DWORD got = 0, size = 4;
  // The value written as "v" is read as "V" through the other root.
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(h, L"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size));
  EXPECT_EQ(7u, got);
  RegCloseKey(h);
  wchar_t name[32];
  bool seen = false;
  // The enumeration of HKEY_USERS must include the current uid.
  for (DWORD i = 0; RegEnumKeyW(HKEY_USERS, i, name, 32) == ERROR_SUCCESS; ++i)
    seen = seen || std::to_wstring(::geteuid()) == name;
  EXPECT_TRUE(seen);
}

TEST(Registry, MachineHiveIsSeeded) {
  HKEY h;
  // The machine hive must already hold this key without any setup by the test.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                                         KEY_READ | KEY_WOW64_64KEY, &h));
  DWORD type = 0, date = 0, size = sizeof date;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(h, L"InstallDate", nullptr, &type, reinterpret_cast<BYTE*>(&date), &size));
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
  // A zero or small placeholder InstallDate fails this check.
  EXPECT_GT(date, 1600000000u);
  RegCloseKey(h);
}

// ---- across processes ----

WINPORT_TEST_CHILD(reg_write) {
  // The child writes under HKLM, and the parent reads what it wrote.
  HKEY h;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\wptest\\xproc", 0, nullptr, 0, KEY_WRITE, nullptr, &h,
                      nullptr) != ERROR_SUCCESS)
    return 1;
  // 18 characters plus the NUL, hence the 19 bytes written below.
  const char* text = "written by a child";
  // Each failing step returns its own exit code, so the parent's assertion shows where the child
  // stopped.
  if (RegSetValueExA(h, "Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 19) != ERROR_SUCCESS) return 2;
  RegCloseKey(h);
  return 0;
}

WINPORT_TEST_CHILD(reg_read) {
  HKEY h;
  // The parent wrote "Text" in another spelling, so this lookup also checks case-insensitive names
  // across processes.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\WPTEST\\xproc", 0, KEY_READ, &h) != ERROR_SUCCESS) return 1;
  wchar_t buf[32] = {};
  DWORD size = sizeof buf, type = 0;
  if (RegQueryValueExW(h, L"text", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS) return 2;
  RegCloseKey(h);
  // The value was stored as 20 WCHARs: 15 text chars and 5 NULs. The size must reflect all of
  // them, and the string compares up to the first NUL.
  return type == REG_SZ && size == 20 * sizeof(WCHAR) && std::wstring(buf) == L"from the parent" ? 0 : 3;
}

TEST(RegistryProcesses, WrittenByOneReadByAnother) {
  // The child must have finished before the parent reads its value.
  ASSERT_EQ(0, winport_test::run_child("reg_write"));
  HKEY h;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\wptest\\xproc", 0, KEY_ALL_ACCESS, &h));
  char buf[32] = {};
  DWORD size = sizeof buf;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(h, "Text", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size));
  // The parent reads back the child's 19 bytes, NUL included.
  EXPECT_EQ(19u, size);
  EXPECT_STREQ("written by a child", buf);
  const wchar_t reply[] = L"from the parent";  // 15 chars; stored with 5 trailing NULs = 20 chars
  wchar_t padded[20] = {};
  std::wmemcpy(padded, reply, 15);
  // sizeof padded is 40 bytes, so all 5 trailing NULs are stored and the child can check the full
  // size.
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(h, L"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(padded), sizeof padded));
  RegCloseKey(h);
  // The child reads the parent's reply in a separate process.
  EXPECT_EQ(0, winport_test::run_child("reg_read"));
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\wptest\\xproc");
}

namespace {
// kWriters is 4 and kRounds is 60, so fill bytes go up to 3 × 60 + 59 = 239. They fit in a BYTE
// and each writer and round gets a different value.
constexpr int kWriters = 4;
constexpr int kRounds = 60;
constexpr size_t kBlob = 32 * 1024;

// Every byte of a blob is its round number, so a torn value shows as mixed bytes.
bool blob_whole(const std::vector<BYTE>& b, DWORD size) {
  // A short read counts as not whole, as does any byte that differs from the first.
  if (size != kBlob) return false;
  for (size_t i = 1; i < size; ++i)
    if (b[i] != b[0]) return false;
  return true;
}
}  // namespace

WINPORT_TEST_CHILD(reg_hammer) {
  // argv[1] is the writer index that SeveralWritersAtOnce passes to spawn_child.
  int me = std::atoi(argv[1]);
  HKEY h;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\wptest\\hammer", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                      nullptr) != ERROR_SUCCESS)
    return 1;
  std::vector<BYTE> blob(kBlob), seen(kBlob);
  for (int r = 0; r < kRounds; ++r) {
    // Writer 2 in round 5 fills every byte with 2 × 60 + 5 = 125.
    std::fill(blob.begin(), blob.end(), static_cast<BYTE>(me * kRounds + r));
    // All writers race on the same value "Shared".
    if (RegSetValueExA(h, "Shared", 0, REG_BINARY, blob.data(), kBlob) != ERROR_SUCCESS) return 2;
    // Only this writer updates its counter, so after round r it must be r + 1, and the final value
    // shows that no write was lost.
    DWORD n = r + 1;
    std::string own = "count" + std::to_string(me);
    if (RegSetValueExA(h, own.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4) != ERROR_SUCCESS) return 3;
    // One new subkey per round, such as w1\r7, creates intermediate keys concurrently with the
    // other writers.
    std::string sub = "w" + std::to_string(me) + "\\r" + std::to_string(r);
    HKEY s;
    if (RegCreateKeyExA(h, sub.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &s, nullptr) != ERROR_SUCCESS) return 4;
    RegCloseKey(s);
    DWORD size = kBlob;
    // The blob read back may come from any writer, but it must be one writer's whole blob.
    if (RegQueryValueExA(h, "Shared", nullptr, nullptr, seen.data(), &size) != ERROR_SUCCESS) return 5;
    // Mixed bytes would mean a reader saw a value while it was being written.
    if (!blob_whole(seen, size)) return 6;
  }
  RegCloseKey(h);
  return 0;
}

TEST(RegistryProcesses, SeveralWritersAtOnce) {
  // Leftovers from an earlier run would break the counter and subkey checks below.
  RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\wptest\\hammer");
  std::vector<pid_t> kids;
  // All writers are started before any is awaited, so they run at the same time.
  for (int i = 0; i < kWriters; ++i) kids.push_back(winport_test::spawn_child("reg_hammer", {std::to_string(i)}));
  // Each child must exit 0; its nonzero codes 1 to 6 name the step that failed.
  for (pid_t p : kids) EXPECT_EQ(0, winport_test::wait_child(p, 120000));
  HKEY h;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\wptest\\hammer", 0, KEY_READ, &h));
  for (int i = 0; i < kWriters; ++i) {
    DWORD n = 0, size = 4;
    std::string own = "count" + std::to_string(i);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(h, own.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&n), &size));
    // Each writer's counter must equal 60 after its last round.
    EXPECT_EQ(static_cast<DWORD>(kRounds), n);
    HKEY w;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(h, ("w" + std::to_string(i)).c_str(), 0, KEY_READ, &w));
    DWORD subkeys = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(w, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr));
    // Each writer created exactly one subkey per round, 60 in all.
    EXPECT_EQ(static_cast<DWORD>(kRounds), subkeys);
    RegCloseKey(w);
  }
  std::vector<BYTE> seen(kBlob);
  DWORD size = kBlob;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(h, "Shared", nullptr, nullptr, seen.data(), &size));
  // The value left by the last writer must also be a single whole blob.
  EXPECT_TRUE(blob_whole(seen, size));
  RegCloseKey(h);
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\wptest\\hammer"));
}
