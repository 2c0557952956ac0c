/*
 * Exercises winport's COM layer from the client side: BSTR and _bstr_t text, VARIANT conversion
 * and copying, GUID text forms, apartment counting, and the in-process test server's registration,
 * aggregation, unloading, type information and IDispatch calls. Helpers near the top build
 * VARIANTs, print them as "<vt>:<value>", read registry values and load a server file to call one
 * of its exports as regsvr32 would. Every ComServer test runs inside an apartment and registers
 * what it needs itself, because TearDown removes both the machine-wide and the per-user
 * registration. Checks that need a fresh process or another user run a WINPORT_TEST_CHILD through
 * run_child, whose exit code names the step that failed, with 0 meaning every check passed.
 */
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_server.h"
#include "winport/com.h"
#include "winport/com_server.h"
#include "winport/module.h"
#include "winport/registry.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace fs = std::filesystem;

// The helpers write the 8-byte llVal and read lVal, bstrVal and the other members back from that
// same slot, so the tests depend on this layout.
static_assert(sizeof(VARIANT) == 24, "the 64-bit VARIANT");
static_assert(offsetof(VARIANT, lVal) == 8 && offsetof(VARIANT, bstrVal) == 8, "the value follows 8 bytes");

namespace {

// The text of CLSID_TestCalc as StringFromGUID2 writes it, upper case and braced; used as an
// expected result and to build registry key paths.
const wchar_t kCalcClsid[] = L"{8DAD537E-74C2-47BD-811F-B83B74B4396B}";

// ---- small helpers ----

struct bstr {
  // Owns b from construction to destruction; a null text leaves b null, which SysFreeString
  // accepts.
  BSTR b;
  explicit bstr(const wchar_t* s) : b(SysAllocString(s)) {}
  ~bstr() { SysFreeString(b); }
};

// A VARIANT of an integer type (bool: VARIANT_TRUE or VARIANT_FALSE), or of no value.
VARIANT var(VARTYPE vt, int64_t value = 0) {
  // VariantInit first, so the VARIANT is in a state VariantClear accepts.
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  // Writing the widest integer fills the whole value slot, so narrower members read back the same
  // number for the values used here: var(VT_UI4, 3000000000u) reads 3000000000 through ulVal,
  // var(VT_BOOL, VARIANT_TRUE) reads -1 through boolVal.
  v.llVal = value;
  return v;
}
VARIANT v_r8(double d) {
  VARIANT v = var(VT_R8);
  v.dblVal = d;
  return v;
}
VARIANT v_str(const wchar_t* s) {
  VARIANT v = var(VT_BSTR);
  // A null text gives VT_BSTR with a null bstrVal, the tests' null-string case; otherwise the
  // VARIANT owns a new BSTR that VariantClear frees.
  v.bstrVal = s ? SysAllocString(s) : nullptr;
  return v;
}

// A readable form of a VARIANT: "<vt>:<value>".
std::wstring show(const VARIANT& v) {
  // vt is printed as its number: VT_I4 42 gives "3:42", the text "42" gives 8:"42", and VT_R8 1000
  // gives "5:1000.000000" through to_wstring's six decimals.
  std::wstring t = std::to_wstring(v.vt) + L":";
  switch (v.vt) {
    case VT_I2:
      return t + std::to_wstring(v.iVal);
    case VT_I4:
      return t + std::to_wstring(v.lVal);
    case VT_UI4:
      return t + std::to_wstring(v.ulVal);
    case VT_R8:
      return t + std::to_wstring(v.dblVal);
    case VT_BOOL:
      return t + std::to_wstring(v.boolVal);
    case VT_BSTR:
      // A null BSTR prints as null, so it stays distinct from an empty one, which prints as two
      // quotes.
      return t + (v.bstrVal ? L"\"" + winport::bstr_to_wide(v.bstrVal) + L"\"" : L"null");
    default:
      // Other types, VT_BYREF ones included, print only the type number, e.g. "0:" for VT_EMPTY.
      return t;
  }
}

// Returns "<no key>" or "<no value>" instead of failing, so a mismatch in EXPECT_EQ shows which
// step was missing; a null name reads the key's default value.
std::wstring read_sz(HKEY root, const std::wstring& key, const wchar_t* name = nullptr) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return L"<no key>";
  wchar_t buf[1024] = {};
  // size goes in as the buffer's capacity in bytes, as RegQueryValueExW expects.
  DWORD size = sizeof buf, type = 0;
  LONG rc = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? std::wstring(buf) : L"<no value>";
}

// Any failure to open, not only absence, counts as no key.
bool key_exists(HKEY root, const std::wstring& key) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// The canonical path of the server file named at build time, the form registration writes for
// %MODULE% and /proc/self/maps shows, so comparisons with both hold; fs::canonical throws if the
// file is missing.
std::string server_path() { return fs::canonical(WINPORT_TEST_COM_SERVER).string(); }

// Loads a server file and calls one of its exports, as regsvr32 would.
HRESULT call_export(const std::string& file, const char* name, const wchar_t* command = nullptr, BOOL install = TRUE) {
  // A file that does not load and a missing export both give E_FAIL, so the caller cannot tell
  // them apart.
  HMODULE m = LoadLibraryA(file.c_str());
  if (!m) return E_FAIL;
  HRESULT hr = E_FAIL;
  // DllInstall takes (install, command line), where install FALSE undoes the registration; the
  // other exports take no arguments.
  if (!std::strcmp(name, "DllInstall")) {
    auto f = reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(reinterpret_cast<void*>(GetProcAddress(m, name)));
    if (f) hr = f(install, command);
  } else {
    auto f = reinterpret_cast<HRESULT (*)()>(reinterpret_cast<void*>(GetProcAddress(m, name)));
    if (f) hr = f();
  }
  // The library is released after each call, so the tests start with the server unloaded, as
  // UnloadsTheServerOnlyWhenUnused asserts.
  FreeLibrary(m);
  return hr;
}

bool loaded(const std::string& file) {
  // RTLD_NOLOAD only returns a handle for a file already loaded and never loads it; the dlclose
  // drops the reference this probe took, so checking does not keep the file loaded.
  void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

template <class T>
struct ptr {
  // Owns one reference, released at scope end; a test that releases early must also set p to
  // nullptr, or the destructor releases again.
  T* p = nullptr;
  ~ptr() {
    if (p) p->Release();
  }
  // For creation and query calls that write an interface pointer through void**.
  void** out() { return reinterpret_cast<void**>(&p); }
  T* operator->() const { return p; }
};

// Calls a member by name as a script host does: the arguments in reading order, sent last first.
struct script_call {
  // Starts as a failure, so a call that never reached Invoke does not pass as success.
  HRESULT hr = E_FAIL;
  VARIANT result;
  // 0xFFFF marks an argument index Invoke did not set; the tests expect it where no argument is
  // blamed.
  UINT arg_error = 0xFFFF;
  EXCEPINFO exception{};
  // result starts empty so the destructor's VariantClear is valid even when Invoke never wrote it.
  script_call() { VariantInit(&result); }
  ~script_call() { VariantClear(&result); }
};

// Takes the arguments by value and clears them after the call, so it owns their contents: a BSTR
// built for a call is freed here and must not be used again, while VT_BYREF arguments free nothing
// and may be reused.
void call(IDispatch* d, const wchar_t* name, std::vector<VARIANT> args, script_call& c,
          WORD flags = DISPATCH_METHOD) {
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  c.hr = d->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  if (SUCCEEDED(c.hr)) {
    // DISPPARAMS lists arguments last first, so Add(2, 40) is sent as {40, 2}, and a blamed
    // argument index counts in that reversed order: for Add("x", 1) the bad "x" is index 1.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    // No named arguments are sent; the server refuses them with DISP_E_NONAMEDARGS.
    DISPPARAMS p{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    c.hr = d->Invoke(id, IID_NULL, 0, flags, &p, &c.result, &c.exception, &c.arg_error);
  }
  // Cleared also when the name was not found, so the arguments are always used up.
  for (auto& a : args) VariantClear(&a);
}

// An outer object that aggregates an inner one.
struct outer_object final : IUnknown {
  // The inner object's nondelegating IUnknown; QueryInterface forwards every IID but IUnknown to
  // it.
  IUnknown* inner = nullptr;
  // Starts at 1 for the test's own reference; Release never frees, since the object lives on the
  // stack, so refs only shows the count.
  ULONG refs = 1;
  // Counts QueryInterface calls, showing whether the inner object delegates to its outer one.
  int queries = 0;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    ++queries;
    if (IsEqualIID(iid, IID_IUnknown)) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    // Interfaces handed out by the inner object count their AddRef on this object, as
    // AggregationFollowsTheRules checks.
    return inner ? inner->QueryInterface(iid, out) : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

// A counted IUnknown for VARIANT copies.
struct counted final : IUnknown {
  // Starts at 1 for the owner; VariantCopy and VariantClear move it, and nothing is freed at 0.
  ULONG refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

// Each server test starts inside an apartment and leaves nothing registered.
class ComServer : public ::testing::Test {
 protected:
  // S_OK rather than S_FALSE: the thread must not already be in an apartment, so a test that left
  // one open fails the next SetUp.
  void SetUp() override { ASSERT_EQ(S_OK, CoInitialize(nullptr)); }
  // Both removals run whatever the test registered and their results are ignored, so no
  // registration leaks into the next test.
  void TearDown() override {
    call_export(server_path(), "DllUnregisterServer");
    call_export(server_path(), "DllInstall", L"user", FALSE);
    // Before CoUninitialize, so a server no object uses any more is unloaded while the apartment
    // still exists.
    CoFreeUnusedLibraries();
    CoUninitialize();
  }
};

}  // namespace

// ---- BSTR ----

TEST(ComBstr, KeepsWideTextAsUtf16AndGivesItBack) {
  // Each row pairs wide text with its UTF-16 units: a character beyond U+FFFF takes a surrogate
  // pair, so "a\U00020000中\U0001F600z" is 7 units (1+2+1+2+1) and 14 bytes.
  struct row {
    const wchar_t* wide;
    std::u16string units;
  } rows[] = {
      {L"", u""},
      {L"abc", u"abc"},
      {L"中文证书", u"中文证书"},
      {L"\U0001F600", u"\U0001F600"},
      {L"a\U00020000中\U0001F600z", u"a\U00020000中\U0001F600z"},
  };
  for (const auto& r : rows) {
    BSTR b = SysAllocString(r.wide);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(r.units.size(), SysStringLen(b)) << winport::bstr_to_wide(b).size();
    EXPECT_EQ(r.units.size() * 2, SysStringByteLen(b));
    uint32_t prefix = 0;
    // The four bytes before the BSTR pointer hold its length in bytes without the terminator: 14
    // for the 7-unit row.
    std::memcpy(&prefix, reinterpret_cast<const char*>(b) - 4, 4);
    EXPECT_EQ(r.units.size() * 2, prefix);
    // BSTR units are 16-bit, so they build a u16string directly and compare unit by unit.
    EXPECT_EQ(r.units, std::u16string(b, SysStringLen(b)));
    EXPECT_EQ(0, b[SysStringLen(b)]);  // NUL-terminated
    // bstr_to_wide joins surrogate pairs back into the original wide text.
    EXPECT_EQ(std::wstring(r.wide), winport::bstr_to_wide(b));
    SysFreeString(b);
  }
}

TEST(ComBstr, LengthFormsAndNull) {
  // An explicit length keeps embedded NULs: 3 units, not the 1 a NUL-terminated read would give.
  BSTR b = SysAllocStringLen(L"a\0b", 3);
  EXPECT_EQ(3u, SysStringLen(b));
  EXPECT_EQ(std::wstring(L"a\0b", 3), winport::bstr_to_wide(b));
  SysFreeString(b);

  // A null source with a length allocates that many units, which come back as NULs.
  b = SysAllocStringLen(nullptr, 5);
  EXPECT_EQ(5u, SysStringLen(b));
  EXPECT_EQ(std::wstring(5, L'\0'), winport::bstr_to_wide(b));
  SysFreeString(b);

  // A byte length of 3 is 1 whole unit (3/2 rounded down) but 3 bytes, and the bytes are followed
  // by two zero bytes, as the 5-byte memcmp shows.
  b = SysAllocStringByteLen("abc", 3);
  EXPECT_EQ(3u, SysStringByteLen(b));
  EXPECT_EQ(1u, SysStringLen(b));
  EXPECT_EQ(0, std::memcmp(b, "abc\0\0", 5));
  SysFreeString(b);

  // Null acts as the empty BSTR: lengths 0, empty text, and freeing it does nothing.
  EXPECT_EQ(nullptr, SysAllocString(nullptr));
  EXPECT_EQ(0u, SysStringLen(nullptr));
  EXPECT_EQ(0u, SysStringByteLen(nullptr));
  EXPECT_EQ(L"", winport::bstr_to_wide(nullptr));
  SysFreeString(nullptr);
}

TEST(ComBstr, BstrTConvertsThrough936) {
  // _bstr_t converts narrow text through code page 936: these four bytes make two characters, so
  // length() is 2.
  const char gbk[] = "\xD6\xD0\xCE\xC4";  // 中文
  _bstr_t t(gbk);
  EXPECT_EQ(2u, t.length());
  EXPECT_STREQ(L"中文", static_cast<const wchar_t*>(t));
  // The narrow view converts back to the same bytes.
  EXPECT_STREQ(gbk, static_cast<const char*>(t));
  EXPECT_TRUE(t == L"中文");

  // length() counts UTF-16 units: two characters plus one surrogate pair give 4.
  _bstr_t wide(L"证书\U0001F600");
  EXPECT_EQ(4u, wide.length());
  // The 936 view converts as WideCharToMultiByte with flags 0: the default character for a
  // character 936 does not have.
  EXPECT_STREQ("\xD6\xA4\xCA\xE9?", static_cast<const char*>(wide));
  // Narrow input that does not convert throws _com_error instead of producing replacement text.
  EXPECT_THROW(_bstr_t("\xFF\xFF"), _com_error);

  // Copies are deep, ownership moves with Attach/Detach and GetAddress.
  _bstr_t copy(t);
  // The copy constructor allocates its own BSTR.
  EXPECT_NE(copy.GetBSTR(), t.GetBSTR());
  EXPECT_TRUE(copy == t);
  copy += _bstr_t(L"!");
  EXPECT_TRUE(copy == L"中文!");
  EXPECT_TRUE(t + wide == L"中文证书\U0001F600");
  // Detach hands the BSTR to the caller and leaves copy null, so !copy is true; Attach takes it
  // back without copying, keeping the same pointer.
  BSTR raw = copy.Detach();
  EXPECT_TRUE(!copy);
  EXPECT_EQ(L"中文!", winport::bstr_to_wide(raw));
  copy.Attach(raw);
  EXPECT_EQ(raw, copy.GetBSTR());
  *copy.GetAddress() = SysAllocString(L"filled");
  EXPECT_STREQ("filled", static_cast<const char*>(copy));
  // copy() returns a new BSTR that the caller must free.
  BSTR dup = copy.copy();
  EXPECT_NE(dup, copy.GetBSTR());
  SysFreeString(dup);
  // Empty narrow text still makes a BSTR, so !empty is false; a default _bstr_t holds none and its
  // narrow view is null.
  _bstr_t empty("");
  EXPECT_FALSE(!empty);
  EXPECT_EQ(0u, empty.length());
  EXPECT_EQ(nullptr, static_cast<const char*>(_bstr_t()));

  // The result is allocated with new[], so the caller frees it with delete[].
  char* narrow = _com_util::ConvertBSTRToString(t.GetBSTR());
  EXPECT_STREQ(gbk, narrow);
  delete[] narrow;
  BSTR back = _com_util::ConvertStringToBSTR(gbk);
  EXPECT_EQ(L"中文", winport::bstr_to_wide(back));
  SysFreeString(back);
  // A null BSTR gives a null narrow pointer.
  EXPECT_EQ(nullptr, _com_util::ConvertBSTRToString(nullptr));
}

// ---- VARIANT ----

TEST(ComVariant, ChangesTypes) {
  // Each row is source, flags, target, expected HRESULT and expected show() of the result. Worked
  // cases: "2.5" and "3.5" become 2 and 4, halves rounding to even; VARIANT_TRUE becomes -1, or
  // 4294967295 as VT_UI4; "4294967295" fits VT_UI4 but overflows VT_I4; VT_EMPTY gives 0 or empty
  // text while VT_NULL does not convert; a VT_BYREF target is a bad type rather than a mismatch.
  struct row {
    VARIANT in;
    USHORT flags;
    VARTYPE to;
    HRESULT hr;
    std::wstring out;
  } rows[] = {
      {var(VT_I4, 42), 0, VT_BSTR, S_OK, L"8:\"42\""},
      {v_str(L" -17 "), 0, VT_I4, S_OK, L"3:-17"},
      {v_str(L"2.5"), 0, VT_I4, S_OK, L"3:2"},
      {v_str(L"3.5"), 0, VT_I4, S_OK, L"3:4"},
      {v_str(L"abc"), 0, VT_I4, DISP_E_TYPEMISMATCH, L""},
      {v_str(L""), 0, VT_I4, DISP_E_TYPEMISMATCH, L""},
      {v_str(nullptr), 0, VT_I4, DISP_E_TYPEMISMATCH, L""},
      {v_str(L"4294967295"), 0, VT_UI4, S_OK, L"19:4294967295"},
      {v_str(L"4294967295"), 0, VT_I4, DISP_E_OVERFLOW, L""},
      {v_str(L"99999999999999999999999"), 0, VT_I4, DISP_E_OVERFLOW, L""},
      {var(VT_I4, -1), 0, VT_UI4, DISP_E_OVERFLOW, L""},
      {var(VT_I4, 70000), 0, VT_I2, DISP_E_OVERFLOW, L""},
      {var(VT_I2, 7), 0, VT_I4, S_OK, L"3:7"},
      {var(VT_UI4, 3000000000u), 0, VT_I4, DISP_E_OVERFLOW, L""},
      {var(VT_UI4, 3000000000u), 0, VT_BSTR, S_OK, L"8:\"3000000000\""},
      {var(VT_BOOL, VARIANT_TRUE), 0, VT_I4, S_OK, L"3:-1"},
      {var(VT_BOOL, VARIANT_TRUE), 0, VT_UI4, S_OK, L"19:4294967295"},
      {var(VT_BOOL, VARIANT_TRUE), 0, VT_BSTR, S_OK, L"8:\"-1\""},
      {var(VT_BOOL, VARIANT_FALSE), VARIANT_ALPHABOOL, VT_BSTR, S_OK, L"8:\"False\""},
      {v_str(L"true"), 0, VT_BOOL, S_OK, L"11:-1"},
      {v_str(L" False"), 0, VT_BOOL, S_OK, L"11:0"},
      {v_str(L"0"), 0, VT_BOOL, S_OK, L"11:0"},
      {v_str(L"yes"), 0, VT_BOOL, DISP_E_TYPEMISMATCH, L""},
      {var(VT_I4, 5), 0, VT_BOOL, S_OK, L"11:-1"},
      {var(VT_EMPTY), 0, VT_I4, S_OK, L"3:0"},
      {var(VT_EMPTY), 0, VT_BSTR, S_OK, L"8:\"\""},
      {var(VT_NULL), 0, VT_I4, DISP_E_TYPEMISMATCH, L""},
      {v_r8(2.5), 0, VT_I4, S_OK, L"3:2"},
      {v_r8(-2.5), 0, VT_I4, S_OK, L"3:-2"},
      {v_r8(1e10), 0, VT_I4, DISP_E_OVERFLOW, L""},
      {v_r8(0.1), 0, VT_BSTR, S_OK, L"8:\"0.1\""},
      {v_str(L"1e3"), 0, VT_R8, S_OK, L"5:1000.000000"},
      {var(VT_I4, 1), 0, VT_I4 | VT_BYREF, DISP_E_BADVARTYPE, L""},
      {var(VT_I4, 1), 0, VT_DISPATCH, DISP_E_TYPEMISMATCH, L""},
  };
  for (auto& r : rows) {
    // Printed before the call, since both VARIANTs are cleared afterwards.
    std::wstring from = show(r.in);
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(r.hr, VariantChangeType(&out, &r.in, r.flags, r.to)) << from << " -> " << r.to;
    // The result is compared only when success is expected; on failure out need only stay
    // clearable.
    if (SUCCEEDED(r.hr)) {
      EXPECT_EQ(r.out, show(out)) << from << " -> " << r.to;
    }
    // Both clears must succeed, also after a failed conversion, and they free the BSTRs the rows
    // made.
    EXPECT_EQ(S_OK, VariantClear(&out));
    EXPECT_EQ(S_OK, VariantClear(&r.in));
  }
}

TEST(ComVariant, CopiesClearsAndReadsThroughReferences) {
  // VariantCopy copies a BSTR deeply: a distinct pointer with the same text.
  VARIANT a = v_str(L"中文\U0001F600"), b;
  VariantInit(&b);
  ASSERT_EQ(S_OK, VariantCopy(&b, &a));
  EXPECT_NE(a.bstrVal, b.bstrVal);
  EXPECT_EQ(show(a), show(b));
  // In place: the source is the destination.
  ASSERT_EQ(S_OK, VariantChangeType(&b, &b, 0, VT_BSTR));
  VARIANT n = var(VT_I4, 12);
  ASSERT_EQ(S_OK, VariantChangeType(&n, &n, 0, VT_BSTR));
  EXPECT_EQ(L"8:\"12\"", show(n));
  // Clearing leaves VT_EMPTY.
  VariantClear(&n);
  EXPECT_EQ(VT_EMPTY, n.vt);

  LONG nine = 9;
  VARIANT ref = var(VT_BYREF | VT_I4);
  ref.plVal = &nine;
  VARIANT text;
  VariantInit(&text);
  // The conversion reads through the reference to the LONG it points to.
  ASSERT_EQ(S_OK, VariantChangeType(&text, &ref, 0, VT_BSTR));
  EXPECT_EQ(L"8:\"9\"", show(text));
  VARIANT vref = var(VT_BYREF | VT_VARIANT);
  vref.pvarVal = &a;
  // VariantCopyInd follows the VT_VARIANT reference and copies the VARIANT it points to, BSTR
  // included.
  ASSERT_EQ(S_OK, VariantCopyInd(&text, &vref));
  EXPECT_EQ(show(a), show(text));
  EXPECT_NE(a.bstrVal, text.bstrVal);
  EXPECT_EQ(S_OK, VariantClear(&ref));  // a reference frees nothing
  EXPECT_EQ(9, nine);

  // VariantCopy of VT_UNKNOWN takes a reference (1 to 2) and clearing the copy gives it back; u
  // itself is never cleared, since unk lives on the stack.
  counted unk;
  VARIANT u = var(VT_UNKNOWN), u2;
  u.punkVal = &unk;
  VariantInit(&u2);
  ASSERT_EQ(S_OK, VariantCopy(&u2, &u));
  EXPECT_EQ(2u, unk.refs);
  VariantClear(&u2);
  EXPECT_EQ(1u, unk.refs);

  // A vt outside the known types is refused by both clear and copy with DISP_E_BADVARTYPE.
  VARIANT bad = var(0x7F);
  EXPECT_EQ(DISP_E_BADVARTYPE, VariantClear(&bad));
  EXPECT_EQ(DISP_E_BADVARTYPE, VariantCopy(&u2, &bad));
  VariantClear(&a);
  VariantClear(&b);
  VariantClear(&text);
}

// ---- GUID texts ----

TEST(ComGuid, TextForms) {
  wchar_t text[39];
  // A braced GUID is 38 characters; the returned count includes the terminator, 39, and a
  // 38-character buffer is too small, giving 0.
  EXPECT_EQ(39, StringFromGUID2(CLSID_TestCalc, text, 39));
  EXPECT_STREQ(kCalcClsid, text);
  EXPECT_EQ(0, StringFromGUID2(CLSID_TestCalc, text, 38));
  StringFromGUID2(IID_IDispatch, text, 39);
  EXPECT_STREQ(L"{00020400-0000-0000-C000-000000000046}", text);
  StringFromGUID2(IID_IObjectSafety, text, 39);
  EXPECT_STREQ(L"{CB5BDC81-93C1-11CF-8F20-00805F2CD064}", text);
  StringFromGUID2(IID_IClassFactory, text, 39);
  EXPECT_STREQ(L"{00000001-0000-0000-C000-000000000046}", text);

  CLSID c;
  // Lower-case hex is accepted; the GUID is compared by value.
  ASSERT_EQ(S_OK, CLSIDFromString(L"{8dad537e-74c2-47bd-811f-b83b74b4396b}", &c));
  EXPECT_TRUE(c == CLSID_TestCalc);
  // A missing brace, no braces, a non-hex digit, an unregistered ProgID and the empty text all
  // fail with CO_E_CLASSSTRING.
  for (const wchar_t* bad : {L"{8DAD537E-74C2-47BD-811F-B83B74B4396B", L"8DAD537E-74C2-47BD-811F-B83B74B4396B",
                             L"{8DAD537E-74C2-47BD-811F-B83B74B4396G}", L"No.Such.ProgId", L""})
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromString(bad, &c)) << bad;
  // A null text, unlike the empty one, succeeds with CLSID_NULL.
  ASSERT_EQ(S_OK, CLSIDFromString(nullptr, &c));
  EXPECT_TRUE(c == CLSID_NULL);
  // StringFromCLSID allocates with the task allocator, hence CoTaskMemFree.
  LPOLESTR s = nullptr;
  ASSERT_EQ(S_OK, StringFromCLSID(CLSID_TestPlain, &s));
  EXPECT_STREQ(L"{FC3F6E7C-8357-4D8A-B63A-7350DB4C55A5}", s);
  CoTaskMemFree(s);
}

// ---- apartments ----

TEST(ComApartment, CountsPerThreadAndKeepsItsModel) {
  // A new thread starts outside any apartment, so per-thread state is checked from nothing.
  std::thread([] {
    LPVOID out = nullptr;
    EXPECT_EQ(CO_E_NOTINITIALIZED, CoGetClassObject(CLSID_TestCalc, CLSCTX_ALL, nullptr, IID_IClassFactory, &out));
    // The first entry gives S_OK; a repeat with the same model gives S_FALSE and adds to the
    // count; a different model fails without counting; an unknown flag is rejected.
    EXPECT_EQ(S_OK, CoInitialize(nullptr));
    EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    EXPECT_EQ(E_INVALIDARG, CoInitializeEx(nullptr, 0x100));
    // Inside an apartment the lookup proceeds and fails only because this test registers nothing.
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoGetClassObject(CLSID_TestCalc, CLSCTX_ALL, nullptr, IID_IClassFactory, &out));
    // Two successful entries (S_OK and S_FALSE) need two CoUninitialize calls: after the first the
    // thread is still initialized, after the second it is not.
    CoUninitialize();
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoGetClassObject(CLSID_TestCalc, CLSCTX_ALL, nullptr, IID_IClassFactory, &out));
    CoUninitialize();
    EXPECT_EQ(CO_E_NOTINITIALIZED, CoGetClassObject(CLSID_TestCalc, CLSCTX_ALL, nullptr, IID_IClassFactory, &out));
  }).join();

  // A thread outside any apartment uses the multithreaded one while another thread holds it.
  ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  // This thread never calls CoInitialize, yet gets REGDB_E_CLASSNOTREG rather than
  // CO_E_NOTINITIALIZED.
  std::thread([] {
    LPVOID out = nullptr;
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoGetClassObject(CLSID_TestCalc, CLSCTX_ALL, nullptr, IID_IClassFactory, &out));
  }).join();
  CoUninitialize();
}

// ---- the server ----

TEST_F(ComServer, MachineRegistrationWritesItsKeysAndCreatesByProgIdAndClsid) {
  // Machine-wide keys go under HKLM SOFTWARE\Classes and are also read through the
  // HKEY_CLASSES_ROOT view.
  ASSERT_EQ(S_OK, call_export(server_path(), "DllRegisterServer"));
  const std::wstring clsid_key = std::wstring(L"SOFTWARE\\Classes\\CLSID\\") + kCalcClsid;
  // %MODULE% was replaced with the server's canonical path.
  EXPECT_EQ(winport::utf8_to_wide(server_path()), read_sz(HKEY_LOCAL_MACHINE, clsid_key + L"\\InprocServer32"));
  EXPECT_EQ(L"Apartment", read_sz(HKEY_LOCAL_MACHINE, clsid_key + L"\\InprocServer32", L"ThreadingModel"));
  EXPECT_EQ(L"WinportTest.Calc.1", read_sz(HKEY_CLASSES_ROOT, L"WinportTest.Calc\\CurVer"));
  // From kLibrary: the description under TypeLib\{LIBID}\1.0, the server path under its win64 key,
  // and the interface's key pointing back at the library.
  EXPECT_EQ(L"winport test 1.0",
            read_sz(HKEY_CLASSES_ROOT, L"TypeLib\\{24017D39-2888-4181-8D60-C5A88E1A8524}\\1.0"));
  EXPECT_EQ(winport::utf8_to_wide(server_path()),
            read_sz(HKEY_CLASSES_ROOT, L"TypeLib\\{24017D39-2888-4181-8D60-C5A88E1A8524}\\1.0\\0\\win64"));
  EXPECT_EQ(L"{24017D39-2888-4181-8D60-C5A88E1A8524}",
            read_sz(HKEY_CLASSES_ROOT, L"Interface\\{3D91B027-78F2-4C2C-9851-C02D37FB3E8E}\\TypeLib"));
  // A machine-wide registration writes nothing under the user's classes.
  EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, L"Software\\Classes\\WinportTest.Calc"));

  CLSID c;
  // ProgID lookup ignores case and resolves both the version-independent and the versioned ProgID.
  for (const wchar_t* progid : {L"WinportTest.Calc", L"winporttest.calc.1"}) {
    ASSERT_EQ(S_OK, CLSIDFromProgID(progid, &c)) << progid;
    EXPECT_TRUE(c == CLSID_TestCalc) << progid;
  }
  // CLSIDFromString also accepts a ProgID.
  ASSERT_EQ(S_OK, CLSIDFromString(L"WinportTest.Plain", &c));
  EXPECT_TRUE(c == CLSID_TestPlain);
  LPOLESTR progid = nullptr;
  // The versioned ProgID from the class's ProgID key comes back, owned by the caller.
  ASSERT_EQ(S_OK, ProgIDFromCLSID(CLSID_TestCalc, &progid));
  EXPECT_STREQ(L"WinportTest.Calc.1", progid);
  CoTaskMemFree(progid);

  ptr<ITestCalc> calc;
  ASSERT_EQ(S_OK, CLSIDFromProgID(L"WinportTest.Calc", &c));
  ASSERT_EQ(S_OK, CoCreateInstance(c, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCalc, calc.out()));
  LONG sum = 0;
  ASSERT_EQ(S_OK, calc->Add(2, 3, &sum));
  EXPECT_EQ(5, sum);
  ptr<ITestCalc> plain;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TestPlain, nullptr, CLSCTX_ALL, IID_ITestCalc, plain.out()));
  ptr<ITestCalc> refused;
  // The class has only InprocServer32, so asking for a local server alone finds nothing, and the
  // out pointer is set to null.
  EXPECT_EQ(REGDB_E_CLASSNOTREG,
            CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestCalc, refused.out()));
  EXPECT_EQ(nullptr, refused.p);

  // Registering again replaces the class key whole.
  HKEY stray = nullptr;
  // A subkey the script never writes, to show that registering again replaces the class key before
  // writing it.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, (std::wstring(L"CLSID\\") + kCalcClsid + L"\\Stray").c_str(),
                                           0, nullptr, 0, KEY_WRITE, nullptr, &stray, nullptr));
  RegCloseKey(stray);
  ASSERT_EQ(S_OK, call_export(server_path(), "DllRegisterServer"));
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + kCalcClsid + L"\\Stray"));
  EXPECT_TRUE(key_exists(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + kCalcClsid + L"\\ProgID"));

  // Unregistering removes what was written and keeps the parent keys.
  ASSERT_EQ(S_OK, call_export(server_path(), "DllUnregisterServer"));
  // Every key the registration wrote is gone, TypeLib and Interface ones included, while the
  // shared CLSID parent stays.
  for (const std::wstring& gone :
       {std::wstring(L"WinportTest.Calc"), std::wstring(L"WinportTest.Calc.1"), std::wstring(L"WinportTest.Plain"),
        std::wstring(L"CLSID\\") + kCalcClsid, std::wstring(L"TypeLib\\{24017D39-2888-4181-8D60-C5A88E1A8524}"),
        std::wstring(L"Interface\\{3D91B027-78F2-4C2C-9851-C02D37FB3E8E}")})
    EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, gone)) << gone;
  EXPECT_TRUE(key_exists(HKEY_CLASSES_ROOT, L"CLSID"));
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_ALL, IID_ITestCalc, refused.out()));
  // With the ProgID gone, CLSIDFromProgID fails as for any unreadable text, and ProgIDFromCLSID as
  // for an unregistered class.
  EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromProgID(L"WinportTest.Calc", &c));
  EXPECT_EQ(REGDB_E_CLASSNOTREG, ProgIDFromCLSID(CLSID_TestCalc, &progid));
}

TEST_F(ComServer, PerUserRegistrationLivesInTheUsersClassesAndWins) {
  // Any command line but "user" registers machine-wide.
  ASSERT_EQ(S_OK, call_export(server_path(), "DllInstall", L"users"));
  // Only "user", in any case, selects per-user registration; "users" fell through to machine-wide.
  const std::wstring user_key = std::wstring(L"Software\\Classes\\CLSID\\") + kCalcClsid;
  EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\Classes\\CLSID\\") + kCalcClsid));
  EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, user_key));

  // A copy of the server registered for the user ("user" in any case) is the one created, until the
  // user's registration is removed.
  fs::path copy_dir = fs::path(winport_test::test_root()) / "Temp" / "user_server";
  // A copy of the server in its own directory, so the two registrations name different files.
  fs::create_directories(copy_dir);
  std::string copy = (copy_dir / fs::path(server_path()).filename()).string();
  fs::copy_file(server_path(), copy, fs::copy_options::overwrite_existing);
  // The copy registers itself for the user: the user's InprocServer32 holds the copy's canonical
  // path while the machine key still names the original.
  ASSERT_EQ(S_OK, call_export(copy, "DllInstall", L"USER"));
  EXPECT_EQ(winport::utf8_to_wide(fs::canonical(copy).string()), read_sz(HKEY_CURRENT_USER, user_key + L"\\InprocServer32"));
  EXPECT_EQ(winport::utf8_to_wide(server_path()),
            read_sz(HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\Classes\\CLSID\\") + kCalcClsid + L"\\InprocServer32"));
  CLSID c;
  ASSERT_EQ(S_OK, CLSIDFromProgID(L"WinportTest.Calc", &c));
  ptr<ITestCalc> first;
  ASSERT_EQ(S_OK, CoCreateInstance(c, nullptr, CLSCTX_ALL, IID_ITestCalc, first.out()));
  BSTR where = nullptr;
  // The object reports the file it runs from, the copy, so the user's registration won over the
  // machine's.
  ASSERT_EQ(S_OK, first->Module(&where));
  EXPECT_EQ(winport::utf8_to_wide(fs::canonical(copy).string()), winport::bstr_to_wide(where));
  SysFreeString(where);

  // Uninstalling through the copy removes only the user's class key; creation then falls back to
  // the machine registration and the original file.
  ASSERT_EQ(S_OK, call_export(copy, "DllInstall", L"user", FALSE));
  EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, user_key));
  EXPECT_TRUE(key_exists(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID"));  // the parent stays
  ptr<ITestCalc> second;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_ALL, IID_ITestCalc, second.out()));
  ASSERT_EQ(S_OK, second->Module(&where));
  EXPECT_EQ(winport::utf8_to_wide(server_path()), winport::bstr_to_wide(where));
  SysFreeString(where);
}

TEST_F(ComServer, AggregationFollowsTheRules) {
  ASSERT_EQ(S_OK, call_export(server_path(), "DllRegisterServer"));
  // A stack object with one reference held by the test; it never frees itself.
  outer_object outer;
  IUnknown* inner = nullptr;
  // Asking for anything but IUnknown with an outer object, or aggregating a class that refuses it.
  EXPECT_EQ(CLASS_E_NOAGGREGATION, CoCreateInstance(CLSID_TestCalc, &outer, CLSCTX_ALL, IID_ITestCalc,
                                                    reinterpret_cast<void**>(&inner)));
  // A failed creation leaves the out pointer null.
  EXPECT_EQ(nullptr, inner);
  // Plain refuses aggregation even when IUnknown is asked for.
  EXPECT_EQ(CLASS_E_NOAGGREGATION, CoCreateInstance(CLSID_TestPlain, &outer, CLSCTX_ALL, IID_IUnknown,
                                                    reinterpret_cast<void**>(&inner)));
  EXPECT_EQ(nullptr, inner);

  // With an outer object and IID_IUnknown, Calc hands back its nondelegating unknown, the only
  // pointer that controls the inner object's life.
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TestCalc, &outer, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&inner)));
  outer.inner = inner;
  EXPECT_EQ(1u, outer.refs);  // the inner unknown holds no reference on the outer object
  ITestCalc* calc = nullptr;
  // The outer object forwards this query to the inner one.
  ASSERT_EQ(S_OK, outer.QueryInterface(IID_ITestCalc, reinterpret_cast<void**>(&calc)));
  EXPECT_EQ(2u, outer.refs);  // the interface's AddRef went to the outer object
  IUnknown* identity = nullptr;
  int before = outer.queries;
  // The inner interface delegates QueryInterface to the outer object: the identity is the outer
  // object and its query count rises by one.
  ASSERT_EQ(S_OK, calc->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)));
  EXPECT_EQ(static_cast<IUnknown*>(&outer), identity);
  EXPECT_EQ(before + 1, outer.queries);
  identity->Release();
  LONG sum = 0;
  ASSERT_EQ(S_OK, calc->Add(20, 22, &sum));
  EXPECT_EQ(42, sum);
  calc->Release();
  EXPECT_EQ(1u, outer.refs);
  // The inner object held one reference, from CoCreateInstance, so this release frees it;
  // outer.inner is then cleared so no query reaches the freed object.
  EXPECT_EQ(0u, inner->Release());  // the outer object frees the inner one
  outer.inner = nullptr;

  // Alone, the object is its own identity and answers only its interfaces.
  ptr<ITestCalc> alone;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TestPlain, nullptr, CLSCTX_ALL, IID_ITestCalc, alone.out()));
  ptr<IUnknown> u1, u2;
  ptr<IDispatch> d;
  // Two queries for IUnknown give the same pointer, the COM identity rule.
  ASSERT_EQ(S_OK, alone->QueryInterface(IID_IUnknown, u1.out()));
  ASSERT_EQ(S_OK, alone->QueryInterface(IID_IUnknown, u2.out()));
  EXPECT_EQ(u1.p, u2.p);
  ASSERT_EQ(S_OK, u1->QueryInterface(IID_IDispatch, d.out()));
  // IDispatch and ITestCalc are one pointer, since find_interface returns the same address for
  // both.
  EXPECT_EQ(static_cast<IDispatch*>(alone.p), d.p);
  // Preset to a non-null value, to check that a failed query writes null.
  void* none = &outer;
  EXPECT_EQ(E_NOINTERFACE, alone->QueryInterface(IID_IClassFactory, &none));
  EXPECT_EQ(nullptr, none);
}

TEST_F(ComServer, UnloadsTheServerOnlyWhenUnused) {
  ASSERT_EQ(S_OK, call_export(server_path(), "DllRegisterServer"));
  // call_export freed the library, so the server starts unloaded.
  ASSERT_FALSE(loaded(server_path()));
  ptr<ITestCalc> calc;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_ALL, IID_ITestCalc, calc.out()));
  // A live object keeps the server loaded.
  CoFreeUnusedLibraries();
  EXPECT_TRUE(loaded(server_path()));
  ptr<IClassFactory> factory;
  ASSERT_EQ(S_OK, CoGetClassObject(CLSID_TestCalc, CLSCTX_ALL, nullptr, IID_IClassFactory, factory.out()));
  // A lock keeps the server loaded after the factory and the object are gone; each early release
  // is followed by p = nullptr so ptr does not release again.
  ASSERT_EQ(S_OK, factory->LockServer(TRUE));
  factory->Release();
  factory.p = nullptr;
  calc->Release();
  calc.p = nullptr;
  CoFreeUnusedLibraries();
  EXPECT_TRUE(loaded(server_path()));  // still locked
  ASSERT_EQ(S_OK, CoGetClassObject(CLSID_TestCalc, CLSCTX_ALL, nullptr, IID_IClassFactory, factory.out()));
  // Unlocking lets CoFreeUnusedLibraries unload it.
  ASSERT_EQ(S_OK, factory->LockServer(FALSE));
  factory->Release();
  factory.p = nullptr;
  CoFreeUnusedLibraries();
  EXPECT_FALSE(loaded(server_path()));
  // And loads it again on demand.
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_ALL, IID_ITestCalc, calc.out()));
}

// The address ranges the file `path` is mapped at in this process.
std::vector<std::pair<uintptr_t, uintptr_t>> mappings_of(const std::string& path) {
  // Each /proc/self/maps line starts with the range as hex start-end and ends with the mapped
  // file's path; lines match by that ending, so path must be the canonical form the kernel shows.
  // Example: "7f10000-7f12000 r-xp ..." gives (0x7f10000, 0x7f12000).
  std::vector<std::pair<uintptr_t, uintptr_t>> out;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path) != 0) continue;
    std::istringstream range(line.substr(0, line.find(' ')));
    uintptr_t from = 0, to = 0;
    char dash = 0;
    // dash only consumes the '-' between the two numbers.
    range >> std::hex >> from >> dash >> to;
    out.emplace_back(from, to);
  }
  return out;
}

// Adds 2 and 3 through `info` on `calc`: the result, or -1 with the call's error in *hr.
LONG add_through(ITypeInfo* info, ITestCalc* calc, HRESULT* hr) {
  // The name is resolved through the type information, not through IDispatch on the object.
  LPOLESTR name[] = {const_cast<LPOLESTR>(L"Add")};
  MEMBERID id = MEMBERID_NIL;
  *hr = info->GetIDsOfNames(name, 1, &id);
  if (FAILED(*hr)) return -1;
  // Add(2, 3) in reading order; the expected sum is 5.
  VARIANT args[2] = {var(VT_I4, 3), var(VT_I4, 2)};  // sent last first
  DISPPARAMS params{args, nullptr, 2, 0};
  VARIANT result;
  VariantInit(&result);
  *hr = info->Invoke(calc, id, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
  // Any failure, or a result that is not VT_I4, gives -1; a VT_I4 result needs no clearing.
  return SUCCEEDED(*hr) && result.vt == VT_I4 ? result.lVal : -1;
}

// The server's type information through one load of its module, then through another at other
// addresses (the old ones held by this process meanwhile): argv[1] is the module's file.
WINPORT_TEST_CHILD(com_type_info_across_reload) {
  // Must match the path form in /proc/self/maps; the parent passes server_path(), which is
  // canonical.
  const std::string path = argv[1];
  // Exit codes: 20 and 1 to 8 each mark a failed step; 0 means every check passed.
  if (CoInitialize(nullptr) != S_OK) return 20;
  ITestCalc* calc = nullptr;
  ITypeInfo* first = nullptr;
  // Plain, because only it was given the type library; Calc has no type information to ask for.
  HRESULT hr = CoCreateInstance(CLSID_TestPlain, nullptr, CLSCTX_ALL, IID_ITestCalc, reinterpret_cast<void**>(&calc));
  if (FAILED(hr) || FAILED(calc->GetTypeInfo(0, 0, &first)) || !first) return 1;
  if (add_through(first, calc, &hr) != 5) return 2;
  // Recorded while loaded, so the same ranges can be reserved after unloading.
  const auto old_ranges = mappings_of(path);
  calc->Release();
  CoFreeUnusedLibraries();
  // The held ITypeInfo must not keep the module loaded: releasing the only object and freeing
  // unused libraries unloads it.
  if (loaded(path) || old_ranges.empty()) return 3;
  // The module's old place is taken, so that it comes back elsewhere.
  std::vector<std::pair<void*, size_t>> blocks;
  // Each old range is reserved with an inaccessible anonymous mapping; MAP_FIXED_NOREPLACE fails
  // rather than replacing whatever is already there, and only reservations that succeeded are
  // recorded for unmapping.
  for (const auto& r : old_ranges) {
    void* at = ::mmap(reinterpret_cast<void*>(r.first), r.second - r.first, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != MAP_FAILED) blocks.emplace_back(at, r.second - r.first);
  }
  int code = 0;
  ITypeInfo* second = nullptr;
  hr = CoCreateInstance(CLSID_TestPlain, nullptr, CLSCTX_ALL, IID_ITestCalc, reinterpret_cast<void**>(&calc));
  // Code 4 also if the new load starts at its old address, where the reload would prove nothing.
  if (FAILED(hr) || mappings_of(path).empty() || mappings_of(path).front() == old_ranges.front()) {
    code = 4;
  } else if (FAILED(calc->GetTypeInfo(0, 0, &second)) || !second) {
    code = 5;
  } else if (add_through(second, calc, &hr) != 5) {
    code = 6;
  } else {
    // What the first load handed out still tells its names, and calls nothing.
    BSTR name = nullptr;
    // The old type information still gives the interface's name from data it kept.
    if (FAILED(first->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr)) ||
        winport::bstr_to_wide(name) != L"ITestCalc")
      code = 7;
    SysFreeString(name);
    // Invoke through it must fail with E_UNEXPECTED, so add_through returns -1 rather than
    // reaching the unloaded code.
    if (!code && (add_through(first, calc, &hr) != -1 || hr != E_UNEXPECTED)) code = 8;
  }
  // Released before CoFreeUnusedLibraries so the module can unload, then the reservations are
  // removed.
  if (second) second->Release();
  first->Release();
  if (calc) calc->Release();
  CoFreeUnusedLibraries();
  for (const auto& b : blocks) ::munmap(b.first, b.second);
  CoUninitialize();
  return code;
}

// Unloaded and loaded again at other addresses, the server is described and called through its new
// load, never through what the old one left.
TEST_F(ComServer, TypeInformationFollowsTheServerModuleAcrossAReload) {
  // The child runs in its own process, so it starts with the server unloaded and a fresh address
  // space.
  ASSERT_EQ(S_OK, call_export(server_path(), "DllRegisterServer"));
  EXPECT_EQ(0, winport_test::run_child("com_type_info_across_reload", {server_path()}));
}

TEST_F(ComServer, ModuleErrors) {
  // The class key is written by hand; this test registers nothing first.
  const std::wstring key = std::wstring(L"CLSID\\") + kCalcClsid + L"\\InprocServer32";
  // Writes image as the default value of InprocServer32; the size is in bytes and includes the
  // terminator.
  auto set_image = [&](const std::wstring& image) {
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                                             nullptr));
    RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                   static_cast<DWORD>((image.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
  };
  ptr<IUnknown> u;
  set_image(L"/nonexistent/libnothing.so");
  // A missing file fails with the Win32 not-found error turned into an HRESULT.
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_ALL, IID_IUnknown, u.out()));
  // A library without DllGetClassObject: winport itself.
  set_image(winport::utf8_to_wide(winport::find_library("libwinport.so", reinterpret_cast<const void*>(&CoInitialize))));
  // find_library locates the loaded libwinport.so from an address inside it; it loads but has no
  // class-object export, so creation fails with CO_E_ERRORINDLL.
  EXPECT_EQ(CO_E_ERRORINDLL, CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_ALL, IID_IUnknown, u.out()));
  // "X.dll" follows the module-name rule.
  fs::path dir = fs::path(server_path()).parent_path();
  // stem drops ".so" and substr(3) drops "lib": libX.so gives X.dll.
  std::string dll = fs::path(server_path()).stem().string().substr(3) + ".dll";  // libX.so -> X.dll
  set_image(winport::utf8_to_wide((dir / dll).string()));
  // The .dll name resolves to the server file in the same directory and creation succeeds.
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_ALL, IID_IUnknown, u.out()));
  u->Release();
  u.p = nullptr;
  // A registered class the module does not have.
  const std::wstring other = L"CLSID\\{00000000-0000-0000-0000-0000000000AB}\\InprocServer32";
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, other.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                                           nullptr));
  std::wstring image = winport::utf8_to_wide(server_path());
  RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                 static_cast<DWORD>((image.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
  CLSID unknown = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0xAB}};
  // The server loads but has no factory for this CLSID, so CLASS_E_CLASSNOTAVAILABLE comes from
  // the module.
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, CoCreateInstance(unknown, nullptr, CLSCTX_ALL, IID_IUnknown, u.out()));
  // The hand-written keys are removed here; the AB class is not in the server's script, so
  // unregistering would not touch it.
  RegDeleteTreeW(HKEY_CLASSES_ROOT, L"CLSID\\{00000000-0000-0000-0000-0000000000AB}");
  RegDeleteTreeW(HKEY_CLASSES_ROOT, (std::wstring(L"CLSID\\") + kCalcClsid).c_str());
}

// ---- IDispatch ----

TEST_F(ComServer, DispatchFindsNamesWithoutRegardToCase) {
  // Calc, which has no type library, so names resolve through the member table alone.
  ASSERT_EQ(S_OK, call_export(server_path(), "DllRegisterServer"));
  ptr<IDispatch> d;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_ALL, IID_IDispatch, d.out()));
  // Case is ignored: all three give DISPID 1.
  for (const wchar_t* name : {L"Add", L"add", L"ADD"}) {
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    EXPECT_EQ(S_OK, d->GetIDsOfNames(IID_NULL, names, 1, 0, &id)) << name;
    EXPECT_EQ(1, id) << name;
  }
  DISPID ids[2] = {0, 0};
  LPOLESTR unknown[] = {const_cast<LPOLESTR>(L"Subtract")};
  // An unknown name fails and its slot is set to DISPID_UNKNOWN.
  EXPECT_EQ(DISP_E_UNKNOWNNAME, d->GetIDsOfNames(IID_NULL, unknown, 1, 0, ids));
  EXPECT_EQ(DISPID_UNKNOWN, ids[0]);
  // Names after the first are parameter names: "calls" still resolves to 9, but the parameter "a"
  // is unknown, so the call fails with the member's DISPID filled and the parameter's set to
  // DISPID_UNKNOWN.
  LPOLESTR with_param[] = {const_cast<LPOLESTR>(L"calls"), const_cast<LPOLESTR>(L"a")};
  EXPECT_EQ(DISP_E_UNKNOWNNAME, d->GetIDsOfNames(IID_NULL, with_param, 2, 0, ids));
  EXPECT_EQ(9, ids[0]);
  EXPECT_EQ(DISPID_UNKNOWN, ids[1]);
  // riid must be IID_NULL.
  EXPECT_EQ(DISP_E_UNKNOWNINTERFACE, d->GetIDsOfNames(IID_IDispatch, with_param, 1, 0, ids));
  // Preset to 7 to show the call writes 0, as Calc carries no type library.
  UINT infos = 7;
  EXPECT_EQ(S_OK, d->GetTypeInfoCount(&infos));
  EXPECT_EQ(0u, infos);
}

TEST_F(ComServer, DispatchCallsMethodsByNameLikeAScriptHost) {
  ASSERT_EQ(S_OK, call_export(server_path(), "DllRegisterServer"));
  CLSID c;
  ASSERT_EQ(S_OK, CLSIDFromProgID(L"WinportTest.Calc", &c));
  ptr<IDispatch> d;
  ASSERT_EQ(S_OK, CoCreateInstance(c, nullptr, CLSCTX_ALL, IID_IDispatch, d.out()));

  // by_ref and variant_ref point at locals; call clears its arguments, but clearing a reference
  // frees nothing, so they serve several rows and six is cleared at the end.
  LONG nine = 9;
  VARIANT six = var(VT_I4, 6);
  VARIANT by_ref = var(VT_BYREF | VT_I4);
  by_ref.plVal = &nine;
  VARIANT variant_ref = var(VT_BYREF | VT_VARIANT);
  variant_ref.pvarVal = &six;

  // Each row: name, arguments in reading order, expected HRESULT, show() of the result and the
  // blamed argument index.
  struct row {
    const wchar_t* name;
    std::vector<VARIANT> args;
    HRESULT hr;
    std::wstring result;
    UINT arg_error;
  } rows[] = {
      {L"Add", {var(VT_I4, 2), var(VT_I4, 40)}, S_OK, L"3:42", 0xFFFF},
      {L"Join", {v_str(L"ab"), v_str(L"cd")}, S_OK, L"8:\"abcd\"", 0xFFFF},  // reading order kept
      {L"Join", {v_str(L"中文"), v_str(L"\U0001F600\U00020000")}, S_OK, L"8:\"中文\U0001F600\U00020000\"", 0xFFFF},
      {L"Join", {v_str(nullptr), v_str(L"x")}, S_OK, L"8:\"x\"", 0xFFFF},
      {L"Add", {v_str(L"40"), var(VT_I2, 2)}, S_OK, L"3:42", 0xFFFF},
      {L"Add", {by_ref, variant_ref}, S_OK, L"3:15", 0xFFFF},
      {L"Twice", {v_str(L"2000000000")}, S_OK, L"19:4000000000", 0xFFFF},
      {L"Negate", {var(VT_BOOL, VARIANT_TRUE)}, S_OK, L"11:0", 0xFFFF},
      {L"Negate", {var(VT_I4, 0)}, S_OK, L"11:-1", 0xFFFF},
      {L"TypeOf", {by_ref}, S_OK, L"3:16387", 0xFFFF},  // a VARIANT parameter gets the reference as it came
      {L"TypeOf", {var(VT_I2, 1)}, S_OK, L"3:2", 0xFFFF},
      {L"Narrow", {v_str(L"中文a")}, S_OK, L"3:5", 0xFFFF},
      {L"Narrow", {v_str(L"\U0001F600")}, S_OK, L"3:1", 0xFFFF},  // '?', as with flags 0
      {L"Add", {v_str(L"x"), var(VT_I4, 1)}, DISP_E_TYPEMISMATCH, L"", 1},
      {L"Add", {var(VT_I4, 1), var(VT_NULL)}, DISP_E_TYPEMISMATCH, L"", 0},
      {L"Twice", {var(VT_I4, -1)}, DISP_E_OVERFLOW, L"", 0},
      {L"Add", {var(VT_I4, 1)}, DISP_E_BADPARAMCOUNT, L"", 0xFFFF},
      {L"Add", {var(VT_I4, 1), var(VT_I4, 2), var(VT_I4, 3)}, DISP_E_BADPARAMCOUNT, L"", 0xFFFF},
  };
  // Worked cases: Add("40", VT_I2 2) converts both to LONG, 42; through two references it is 9 + 6
  // = 15; Twice("2000000000") returns VT_UI4 4000000000; Negate of VT_I4 0 coerces to false and
  // gives -1; TypeOf of a reference gives VT_BYREF | VT_I4 = 16387. The blamed index counts last
  // first: Add("x", 1) blames 1, Add(1, NULL) blames 0, a wrong count blames none.
  for (auto& r : rows) {
    script_call c;
    // Each row gets a fresh script_call, so hr, result and arg_error start reset.
    call(d.p, r.name, r.args, c);
    EXPECT_EQ(r.hr, c.hr) << r.name << " " << r.result;
    if (SUCCEEDED(r.hr)) {
      EXPECT_EQ(r.result, show(c.result)) << r.name;
    }
    EXPECT_EQ(r.arg_error, c.arg_error) << r.name << " " << r.result;
  }

  // A failing method and a thrown COM error come back as exceptions with their HRESULT.
  script_call fail;
  // E_ACCESSDENIED is negative, so Fail returns it; Invoke reports DISP_E_EXCEPTION with the code
  // in scode.
  call(d.p, L"Fail", {var(VT_I4, static_cast<LONG>(E_ACCESSDENIED))}, fail);
  EXPECT_EQ(DISP_E_EXCEPTION, fail.hr);
  EXPECT_EQ(E_ACCESSDENIED, fail.exception.scode);
  script_call thrown;
  // A positive code makes Fail throw _com_error; Invoke catches it and reports its HRESULT the
  // same way.
  call(d.p, L"Fail", {var(VT_I4, static_cast<LONG>(ERROR_NO_UNICODE_TRANSLATION))}, thrown);
  EXPECT_EQ(DISP_E_EXCEPTION, thrown.hr);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION), thrown.exception.scode);

  // Methods answer DISPATCH_METHOD, the property DISPATCH_PROPERTYGET.
  script_call get_on_method, both, prop, method_on_prop;
  // A method alone refuses DISPATCH_PROPERTYGET but accepts it combined with DISPATCH_METHOD.
  call(d.p, L"Add", {var(VT_I4, 1), var(VT_I4, 1)}, get_on_method, DISPATCH_PROPERTYGET);
  EXPECT_EQ(DISP_E_MEMBERNOTFOUND, get_on_method.hr);
  call(d.p, L"Add", {var(VT_I4, 1), var(VT_I4, 1)}, both, DISPATCH_METHOD | DISPATCH_PROPERTYGET);
  EXPECT_EQ(L"3:2", show(both.result));
  call(d.p, L"Calls", {}, prop, DISPATCH_PROPERTYGET);
  EXPECT_EQ(S_OK, prop.hr);
  EXPECT_EQ(VT_I4, prop.result.vt);
  // calls_ counts every call this object answered so far, more than ten by now.
  EXPECT_GT(prop.result.lVal, 10);
  // The property refuses DISPATCH_METHOD, whatever case its name is written in.
  call(d.p, L"calls", {}, method_on_prop, DISPATCH_METHOD);
  EXPECT_EQ(DISP_E_MEMBERNOTFOUND, method_on_prop.hr);

  // Raw Invoke: unknown members, named arguments, another riid, no result slot.
  VARIANT args[2] = {var(VT_I4, 1), var(VT_I4, 2)};
  DISPPARAMS p{args, nullptr, 2, 0};
  // DISPID 99 is not in the member table.
  EXPECT_EQ(DISP_E_MEMBERNOTFOUND, d->Invoke(99, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr));
  EXPECT_EQ(DISP_E_UNKNOWNINTERFACE, d->Invoke(1, IID_IDispatch, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr));
  DISPID named = 0;
  // One named argument is refused as a whole: the server takes positional arguments only.
  DISPPARAMS with_names{args, &named, 2, 1};
  EXPECT_EQ(DISP_E_NONAMEDARGS, d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &with_names, nullptr, nullptr, nullptr));
  // A null result pointer is allowed; Add(2, 1) runs and its result is dropped.
  EXPECT_EQ(S_OK, d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr));
  // A null DISPPARAMS is refused even for the property that takes no arguments.
  EXPECT_EQ(E_INVALIDARG, d->Invoke(9, IID_NULL, 0, DISPATCH_PROPERTYGET, nullptr, nullptr, nullptr, nullptr));

  // The same object through its vtable.
  ptr<ITestCalc> calc;
  ASSERT_EQ(S_OK, d->QueryInterface(IID_ITestCalc, calc.out()));
  bstr a(L"中"), b(L"\U0001F600");
  BSTR joined = nullptr;
  // Join returns 3 units: one for 中 and a surrogate pair for the emoji.
  ASSERT_EQ(S_OK, calc->Join(a.b, b.b, &joined));
  EXPECT_EQ(3u, SysStringLen(joined));
  EXPECT_EQ(L"中\U0001F600", winport::bstr_to_wide(joined));
  SysFreeString(joined);
  LONG bytes = 0;
  // The emoji has no 936 form and becomes a single default character, 1 byte.
  EXPECT_EQ(S_OK, calc->Narrow(b.b, &bytes));
  EXPECT_EQ(1, bytes);
  // Through the vtable no Invoke catches the throw, so _com_error reaches the caller.
  EXPECT_THROW(calc->Fail(static_cast<LONG>(ERROR_NO_UNICODE_TRANSLATION)), _com_error);
  VariantClear(&six);
}

// ---- across processes and users ----

WINPORT_TEST_CHILD(com_create_by_progid) {
  // With "nobody", the child drops privileges first: groups, then group id, then user id, since
  // after setuid the other two would no longer be allowed.
  if (argc > 1 && std::strcmp(argv[1], "nobody") == 0) {
    struct passwd* pw = ::getpwnam("nobody");
    if (!pw || ::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) return 10;
  }
  // Exit codes: 10 privilege drop, 11 CoInitialize, 2 ProgID not visible to this user, 12 other
  // lookup failure, 13 creation, 14 wrong result, 0 success.
  if (CoInitialize(nullptr) != S_OK) return 11;
  CLSID c;
  HRESULT hr = CLSIDFromProgID(L"WinportTest.Calc", &c);
  if (hr == CO_E_CLASSSTRING) return 2;  // not registered for this user
  if (FAILED(hr)) return 12;
  IDispatch* d = nullptr;
  if (FAILED(CoCreateInstance(c, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&d))))
    return 13;
  script_call r;
  // The name in lower case, as a script host may send it: Add(40, 2) must give 42.
  call(d, L"add", {var(VT_I4, 40), var(VT_I4, 2)}, r);
  d->Release();
  CoUninitialize();
  return r.hr == S_OK && r.result.vt == VT_I4 && r.result.lVal == 42 ? 0 : 14;
}

TEST_F(ComServer, OtherProcessesAndUsersSeeTheirRegistrations) {
  // Only root can switch to nobody, so the second user is checked only then.
  bool as_nobody = ::geteuid() == 0;
  if (as_nobody) {
    std::string root = winport_test::test_root();
    // Lets other users read and enter the test root, so nobody can reach what the test placed
    // there.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  // A machine-wide registration is everybody's...
  ASSERT_EQ(S_OK, call_export(server_path(), "DllRegisterServer"));
  // Machine-wide: visible to this user's child and to nobody's.
  EXPECT_EQ(0, winport_test::run_child("com_create_by_progid"));
  if (as_nobody) {
    EXPECT_EQ(0, winport_test::run_child("com_create_by_progid", {"nobody"}));
  }
  // ...a user's own is not the other user's.
  ASSERT_EQ(S_OK, call_export(server_path(), "DllUnregisterServer"));
  ASSERT_EQ(S_OK, call_export(server_path(), "DllInstall", L"user"));
  // Per-user only now: the same user's child finds it, while nobody's lookup ends with code 2.
  EXPECT_EQ(0, winport_test::run_child("com_create_by_progid"));
  if (as_nobody) {
    EXPECT_EQ(2, winport_test::run_child("com_create_by_progid", {"nobody"}));
  }
}
