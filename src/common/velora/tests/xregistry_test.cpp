/*
 * Exercises the registry wrapper in three layers against a real key under HKEY_CURRENT_USER. The
 * xregistry object returns bool and logs failures. The velora::registry free functions take root
 * and path on each call and throw velora::exception or exceptionw. The xreg_ reader functions
 * return status codes. The fixture creates the test key, opens the shared object on it and deletes
 * the whole tree afterwards, while log_ collects logged lines for the checks. The tests pin down
 * stored types and byte counts, what a failed call leaves in its output, and the text of each
 * error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "log_capture.h"
#include "velora/exception.h"
#include "velora/xregistry.h"
#include "winport/registry.h"

namespace {

// Path relative to HKEY_CURRENT_USER for the object and free-function tests. The narrow and wide
// forms must name the same key, because tests mix A and W calls on it.
const char kSub[] = "SOFTWARE\\TAVI\\trustPLX\\Test";
const wchar_t kSubW[] = L"SOFTWARE\\TAVI\\trustPLX\\Test";

class XRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    HKEY k = nullptr;
    // RegCreateKeyExW opens the key if it already exists, so SetUp also works when a key is left
    // over. The raw handle is closed at once, since only reg_ is used afterwards.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kSubW, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_ALL_ACCESS, nullptr, &k, nullptr));
    RegCloseKey(k);
    reg_ = xregistry_create();
    ASSERT_TRUE(reg_->open(kSubW, KEY_ALL_ACCESS, HKEY_CURRENT_USER));
  }
  void TearDown() override {
    // The object's handle is released before the tree is deleted, and each test then starts from a
    // freshly created, empty key.
    reg_.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, kSubW);
  }

  // Type and byte count of a value as the A or W query reports them.
  static void info(const char* name, DWORD* type, DWORD* size) {
    // Passing no data buffer makes the query report only the type and the stored byte count. An
    // ASSERT failure here returns from this helper, not from the calling test.
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, kSub, 0, KEY_READ, &k));
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(k, name, nullptr, type, nullptr, size));
    RegCloseKey(k);
  }
  static void info_w(const wchar_t* name, DWORD* type, DWORD* size) {
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, kSubW, 0, KEY_READ, &k));
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, name, nullptr, type, nullptr, size));
    RegCloseKey(k);
  }

  // Runs f and hands back the velora::exception it throws, so a test can check its code, category,
  // function and message. If f returns normally, a failure is recorded and an exception with
  // message "none" comes back, so the test still has a value to compare.
  template <class F>
  static velora::exception narrow_error(F&& f) {
    try {
      f();
    } catch (const velora::exception& e) {
      return e;
    }
    ADD_FAILURE() << "no exception";
    return velora::exception("", "", 0, 0, 0, "none");
  }
  // Same as narrow_error, for the wide exceptionw thrown by the W-form free functions.
  template <class F>
  static velora::exceptionw wide_error(F&& f) {
    try {
      f();
    } catch (const velora::exceptionw& e) {
      return e;
    }
    ADD_FAILURE() << "no exception";
    return velora::exceptionw(L"", 0, L"", 0, 0, L"none");
  }

  // Opened on the test key in SetUp and used by every test that writes through the object.
  std::shared_ptr<xregistry> reg_;
  // Collects log output for the test's lifetime; tests search it with contains.
  velora_test::log_capture log_;
};

}  // namespace

TEST_F(XRegistry, ObjectValuesRoundTrip) {
  EXPECT_TRUE(reg_->is_open());
  EXPECT_TRUE(reg_->write("dword", static_cast<DWORD>(0x12345678)));
  EXPECT_TRUE(reg_->write("text", "abc"));
  EXPECT_TRUE(reg_->write(L"wtext", L"\u4e2d\u6587"));
  // The explicit length keeps the embedded zero byte, and the value is stored as binary.
  EXPECT_TRUE(reg_->write("bin", "\x01\x00\x02", 3));
  xbuffer data("\xff\xfe");
  EXPECT_TRUE(reg_->write("xbuf", data));

  DWORD d = 0;
  EXPECT_TRUE(reg_->query("dword", d));
  EXPECT_EQ(0x12345678u, d);
  std::string s;
  EXPECT_TRUE(reg_->query("text", s));
  EXPECT_EQ("abc", s);
  std::wstring w;
  EXPECT_TRUE(reg_->query(L"wtext", w));
  EXPECT_EQ(L"\u4e2d\u6587", w);
  // The narrow query of wide-written text converts to code page 936.
  EXPECT_TRUE(reg_->query("wtext", s));
  EXPECT_EQ("\xd6\xd0\xce\xc4", s);

  // Byte values of any type; a small buffer is replaced by one of exactly the value's size.
  xbuffer b(1);
  EXPECT_TRUE(reg_->query("bin", b));
  EXPECT_EQ(3u, b.capacity());
  ASSERT_EQ(3u, b.length());
  EXPECT_EQ(0, std::memcmp(b.data(), "\x01\x00\x02", 3));
  // A buffer that is large enough keeps its memory: the data pointer stays the same and only the
  // length is set.
  xbuffer big(64);
  uint8_t* area = big.data();
  EXPECT_TRUE(reg_->query("xbuf", big));
  EXPECT_EQ(area, big.data());
  EXPECT_EQ(2u, big.length());
  // The narrow text "abc" was stored without a NUL, so reading it as bytes gives 3.
  EXPECT_TRUE(reg_->query("text", big));
  EXPECT_EQ(3u, big.length());

  EXPECT_TRUE(reg_->delete_val("text"));
  EXPECT_TRUE(reg_->delete_val(L"wtext"));
  s = "keep";
  // A failed query leaves the output untouched and logs the value name with the system status in
  // brackets.
  EXPECT_FALSE(reg_->query("text", s));
  EXPECT_EQ("keep", s);
  EXPECT_TRUE(log_.contains("win_registry::query[std::string]->RegQueryValueExA [text] [2]\n"));
  // Deleting a value that is already gone fails and logs which of the A or W calls was used.
  EXPECT_FALSE(reg_->delete_val("text"));
  EXPECT_TRUE(log_.contains("win_registry::delete_val->RegDeleteValueA [text]\n"));
  EXPECT_FALSE(reg_->delete_val(L"wtext"));
  EXPECT_TRUE(log_.contains("win_registry::delete_val->RegDeleteValueW [wtext]\n"));
}

TEST_F(XRegistry, ObjectTextByteCounts) {
  // Narrow: the characters only. Wide: with the NUL, reported as characters * sizeof(WCHAR).
  ASSERT_TRUE(reg_->write("narrow", "abc"));
  ASSERT_TRUE(reg_->write(L"wide", L"abc"));
  DWORD type = 0, size = 0;
  info("narrow", &type, &size);
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
  EXPECT_EQ(3u, size);
  info_w(L"wide", &type, &size);
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
  EXPECT_EQ(4 * sizeof(WCHAR), size);
  info("wide", &type, &size);
  EXPECT_EQ(4u, size);  // the ANSI image keeps the NUL
  ASSERT_TRUE(reg_->write("dword", static_cast<DWORD>(7)));
  info("dword", &type, &size);
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
  EXPECT_EQ(4u, size);
  // The literal begins with a zero byte, so only the explicit 5 sets the stored length.
  ASSERT_TRUE(reg_->write("bin", "\0\1\2\3\4", 5));
  info("bin", &type, &size);
  EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
  EXPECT_EQ(5u, size);
  // A text read back ends at its first NUL.
  std::wstring w;
  EXPECT_TRUE(reg_->query(L"wide", w));
  EXPECT_EQ(L"abc", w);
  std::string s;
  // The narrow query of the wide value also stops at the stored NUL, giving 3 characters rather
  // than 4.
  EXPECT_TRUE(reg_->query("wide", s));
  EXPECT_EQ("abc", s);
}

TEST_F(XRegistry, ObjectWrongTypesAndMissingValues) {
  ASSERT_TRUE(reg_->write("v", static_cast<DWORD>(1)));
  ASSERT_TRUE(reg_->write("s", "x"));
  DWORD d = 0;
  EXPECT_TRUE(reg_->query("v", d));
  EXPECT_EQ(1u, d);
  // The same name holding a text.
  ASSERT_TRUE(reg_->write("v", "text"));
  d = 99;
  // A type mismatch fails without touching d. The log gives the stored type number, which is 1 for
  // this text.
  EXPECT_FALSE(reg_->query("v", d));
  EXPECT_EQ(99u, d);
  EXPECT_TRUE(log_.contains("win_registry::query[DWORD]->RegQueryValueExA[v] Wrong type:1\n"));
  ASSERT_TRUE(reg_->write("n", static_cast<DWORD>(5)));
  std::string s = "keep";
  EXPECT_FALSE(reg_->query("n", s));
  // Here the logged stored type is 4, from the DWORD written to n.
  EXPECT_TRUE(log_.contains("win_registry::query[std::string]->RegQueryValueExA[n] Wrong type:4\n"));
  std::wstring w = L"keep";
  // The wide query checks the type the same way and leaves w as it was.
  EXPECT_FALSE(reg_->query(L"n", w));
  EXPECT_EQ(L"keep", w);
  EXPECT_TRUE(log_.contains("win_registry::query[std::string]->RegQueryValueExW[n] Wrong type:4\n"));
  // A missing value is a query failure, not a type error: the log shows the name and the system
  // status instead of a type.
  EXPECT_FALSE(reg_->query("missing", d));
  EXPECT_TRUE(log_.contains("win_registry::query[DWORD]->RegQueryValueExA [missing] [2]\n"));
  EXPECT_FALSE(reg_->query(L"missing", w));
  EXPECT_TRUE(log_.contains("win_registry::query[std::string]->RegQueryValueExW [missing] [2]\n"));
  xbuffer b;
  EXPECT_FALSE(reg_->query("missing", b));
  EXPECT_TRUE(log_.contains("win_registry::query[xbuffer]->RegQueryValueExA [missing] [2]\n"));
}

TEST_F(XRegistry, OpenCreateAttachAndClose) {
  auto r = xregistry_create();
  EXPECT_FALSE(r->is_open());
  EXPECT_EQ(nullptr, r->handle());
  // A failed open leaves the object closed. Both the A and W forms log the path with the system
  // status.
  EXPECT_FALSE(r->open("SOFTWARE\\TAVI\\trustPLX\\Missing", KEY_READ, HKEY_CURRENT_USER));
  EXPECT_TRUE(log_.contains("win_registry::open->RegOpenKeyExA [SOFTWARE\\TAVI\\trustPLX\\Missing] [2]\n"));
  EXPECT_FALSE(r->open(L"SOFTWARE\\TAVI\\trustPLX\\Missing", KEY_READ, HKEY_CURRENT_USER));
  EXPECT_TRUE(log_.contains("win_registry::open->RegOpenKeyExW [SOFTWARE\\TAVI\\trustPLX\\Missing] [2]\n"));
  EXPECT_FALSE(r->is_open());

  // CreateKey works relative to the key the object holds, which here is the test key.
  EXPECT_TRUE(reg_->CreateKey("Child"));
  // Child now exists, so this path adds Grandchild beneath it. r then opens the full path to show
  // that both levels are there.
  EXPECT_TRUE(reg_->CreateKey(L"Child\\Grandchild"));
  EXPECT_TRUE(r->open("SOFTWARE\\TAVI\\trustPLX\\Test\\Child\\Grandchild", KEY_READ, HKEY_CURRENT_USER));
  EXPECT_TRUE(r->is_open());
  r->close();
  EXPECT_FALSE(r->is_open());
  // Creating under a closed object fails.
  EXPECT_FALSE(r->CreateKey("x"));
  // Only the prefix is matched, leaving out the status number that follows it.
  EXPECT_TRUE(log_.contains("win_registry::CreateKey->RegCreateKeyExA [x] ["));

  // An attached handle belongs to the object: its destruction closes it.
  HKEY h = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, kSubW, 0, KEY_READ, &h));
  {
    auto a = xregistry_create();
    a->attach(h);
    EXPECT_EQ(h, a->handle());
    DWORD d = 0;
    EXPECT_FALSE(a->query("none", d));
  }
  // RegCloseKey on a handle the object has already closed returns ERROR_INVALID_HANDLE. Success
  // here would mean the object left the handle open.
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(h));
}

TEST_F(XRegistry, FreeFunctionsRoundTripAndByteCounts) {
  using namespace velora;
  // The free functions take the root and key path on every call instead of an open object, and
  // they throw on failure rather than returning false.
  registry::write(HKEY_CURRENT_USER, kSub, "n", "abc");
  registry::write(HKEY_CURRENT_USER, kSub, "ns", std::string("str"));
  registry::write(HKEY_CURRENT_USER, kSubW, L"w", L"abc");
  registry::write(HKEY_CURRENT_USER, kSubW, L"ws", std::wstring(L"\u4e2d"));
  registry::write(HKEY_CURRENT_USER, kSubW, L"d", static_cast<DWORD>(0xFFFFFFFF));
  registry::write(HKEY_CURRENT_USER, kSubW, L"b", xbuffer("\x10\x20\x30"));
  registry::write(HKEY_CURRENT_USER, kSubW, L"p", "\0\1", 2);

  // Texts without the NUL: narrow 3 bytes, wide 3 characters * sizeof(WCHAR).
  DWORD type = 0, size = 0;
  // Unlike the object's wide write, which keeps the NUL, the free wide write stores 3 characters
  // for "abc".
  info("n", &type, &size);
  EXPECT_EQ(3u, size);
  info_w(L"w", &type, &size);
  EXPECT_EQ(3 * sizeof(WCHAR), size);
  info_w(L"d", &type, &size);
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
  EXPECT_EQ(4u, size);
  info_w(L"b", &type, &size);
  EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
  EXPECT_EQ(3u, size);

  std::string s;
  registry::query(HKEY_CURRENT_USER, kSub, "n", s);
  EXPECT_EQ("abc", s);
  registry::query(HKEY_CURRENT_USER, kSub, "ns", s);
  EXPECT_EQ("str", s);
  std::wstring w;
  registry::query(HKEY_CURRENT_USER, kSubW, L"w", w);
  EXPECT_EQ(L"abc", w);
  registry::query(HKEY_CURRENT_USER, kSubW, L"ws", w);
  EXPECT_EQ(L"\u4e2d", w);
  DWORD d = 0;
  registry::query(HKEY_CURRENT_USER, kSubW, L"d", d);
  EXPECT_EQ(0xFFFFFFFFu, d);
  // Even an oversized buffer is replaced by one of the value's exact size here. The object query,
  // by contrast, keeps a buffer that is large enough.
  xbuffer b(100);
  registry::query(HKEY_CURRENT_USER, kSubW, L"b", b);
  EXPECT_EQ(3u, b.capacity());
  ASSERT_EQ(3u, b.length());
  EXPECT_EQ(0, std::memcmp(b.data(), "\x10\x20\x30", 3));
  // Reusing b resizes it to the new value's 2 bytes, embedded zero included.
  registry::query(HKEY_CURRENT_USER, kSubW, L"p", b);
  ASSERT_EQ(2u, b.length());
  EXPECT_EQ(0, std::memcmp(b.data(), "\0\1", 2));

  // create adds the named subkey under the given path; the two opens on r confirm that both the A
  // and W forms made it.
  registry::create(HKEY_CURRENT_USER, kSub, "Made");
  registry::create(HKEY_CURRENT_USER, kSubW, L"MadeW");
  auto r = xregistry_create();
  EXPECT_TRUE(r->open("SOFTWARE\\TAVI\\trustPLX\\Test\\Made", KEY_READ, HKEY_CURRENT_USER));
  EXPECT_TRUE(r->open(L"SOFTWARE\\TAVI\\trustPLX\\Test\\MadeW", KEY_READ, HKEY_CURRENT_USER));

  registry::delete_val(HKEY_CURRENT_USER, kSub, "n");
  registry::delete_val(HKEY_CURRENT_USER, kSubW, L"w");
  // After deletion the query throws, and code() carries the system status.
  auto e = narrow_error([&] { registry::query(HKEY_CURRENT_USER, kSub, "n", s); });
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, e.code());
}

TEST_F(XRegistry, FreeFunctionFailures) {
  using namespace velora;
  registry::write(HKEY_CURRENT_USER, kSubW, L"d", static_cast<DWORD>(1));
  registry::write(HKEY_CURRENT_USER, kSub, "s", "text");

  // A missing value: the system status as code.
  std::string s;
  auto e = narrow_error([&] { registry::query(HKEY_CURRENT_USER, kSub, "missing", s); });
  // The exception records a category, the status as code, the namespace-qualified function name,
  // and a message naming the failing system call with key path and value name.
  EXPECT_EQ(velora::xcat_windows, e.category);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, e.code());
  EXPECT_EQ("velora::registry::query", e.function);
  EXPECT_STREQ("registry::query->RegQueryValueExA[SOFTWARE\\TAVI\\trustPLX\\Test][missing]", e.message);
  std::wstring w;
  auto ew = wide_error([&] { registry::query(HKEY_CURRENT_USER, kSubW, L"missing", w); });
  EXPECT_EQ(velora::xcat_windows, ew.category);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, ew.code());
  EXPECT_EQ(L"velora::registry::query", ew.function);
  EXPECT_STREQ(L"registry::query->RegQueryValueExW[SOFTWARE\\TAVI\\trustPLX\\Test][missing]", ew.message);

  // A missing key.
  e = narrow_error([&] { registry::query(HKEY_CURRENT_USER, "SOFTWARE\\None", "x", s); });
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, e.code());
  // When the key cannot be opened, the message names only the path, because no value was reached.
  EXPECT_STREQ("registry::query->RegOpenKeyExA[SOFTWARE\\None]", e.message);
  ew = wide_error([&] { registry::query(HKEY_CURRENT_USER, L"SOFTWARE\\None", L"x", w); });
  EXPECT_STREQ(L"registry::query->RegOpenKeyExW[SOFTWARE\\None]", ew.message);
  // write opens the key with KEY_WRITE first, so a missing key fails at the open, and the message
  // records that access right.
  e = narrow_error([&] { registry::write(HKEY_CURRENT_USER, "SOFTWARE\\None", "x", "y"); });
  EXPECT_EQ("velora::registry::write", e.function);
  EXPECT_STREQ("registry::query->RegOpenKeyExA[KEY_WRITE][SOFTWARE\\None]", e.message);
  ew = wide_error([&] { registry::write(HKEY_CURRENT_USER, L"SOFTWARE\\None", L"x", static_cast<DWORD>(1)); });
  EXPECT_STREQ(L"registry::query->RegOpenKeyExW[KEY_WRITE][SOFTWARE\\None]", ew.message);
  // create and delete_val also fail on the missing key; only the function name is checked.
  e = narrow_error([&] { registry::create(HKEY_CURRENT_USER, "SOFTWARE\\None", "x"); });
  EXPECT_EQ("velora::registry::create", e.function);
  ew = wide_error([&] { registry::delete_val(HKEY_CURRENT_USER, L"SOFTWARE\\None", L"x"); });
  EXPECT_EQ(L"velora::registry::delete_val", ew.function);

  // Wrong types: code 0.
  DWORD d = 0;
  ew = wide_error([&] { registry::query(HKEY_CURRENT_USER, kSubW, L"s", d); });
  EXPECT_EQ(0, ew.code());
  // The message names the type the query expected and, in brackets, the stored type number: 1 for
  // the text s, 4 for the DWORD d.
  EXPECT_STREQ(L"registry::query->RegQueryValueExW[REG_DWORD] wrong value type[1]", ew.message);
  ew = wide_error([&] { registry::query(HKEY_CURRENT_USER, kSubW, L"d", w); });
  EXPECT_STREQ(L"registry::query->RegQueryValueExW[REG_SZ] wrong value type[4]", ew.message);
  xbuffer b("keep");
  // A wrong type leaves the buffer as it was, still holding the 4 bytes of "keep".
  ew = wide_error([&] { registry::query(HKEY_CURRENT_USER, kSubW, L"d", b); });
  EXPECT_STREQ(L"registry::query->RegQueryValueExW[REG_BINARY] wrong value type[4]", ew.message);
  EXPECT_EQ(4u, b.length());
  e = narrow_error([&] { registry::query(HKEY_CURRENT_USER, kSub, "d", s); });
  EXPECT_EQ(0, e.code());
  EXPECT_STREQ("registry::query->RegQueryValueExA[REG_SZ] wrong value type[4]", e.message);

  // Deleting a missing value.
  e = narrow_error([&] { registry::delete_val(HKEY_CURRENT_USER, kSub, "missing"); });
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, e.code());
  // code holds the system status, just as for a missing value on query.
  EXPECT_STREQ("registry::write->RegDeleteValueA[SOFTWARE\\TAVI\\trustPLX\\Test][missing]", e.message);
}

TEST_F(XRegistry, CodeReaders) {
  ASSERT_TRUE(reg_->write("s", "value"));
  ASSERT_TRUE(reg_->write("d", static_cast<DWORD>(3)));
  ASSERT_TRUE(reg_->write("bin", "\1\2\3\4\5", 5));
  // Lengths 300, 256 and 255 sit around the narrow reader's limit.
  ASSERT_TRUE(reg_->write("long", std::string(300, 'x').c_str()));
  ASSERT_TRUE(reg_->write("edge", std::string(256, 'y').c_str()));
  ASSERT_TRUE(reg_->write("fits", std::string(255, 'z').c_str()));

  // The narrow reader takes no buffer size. The checks show that 255 characters plus the NUL fit
  // and 256 do not, so 256 chars hold any text it returns.
  char text[256];
  EXPECT_EQ(xreg_ok, xreg_query_string(HKEY_CURRENT_USER, kSub, "s", text));
  EXPECT_STREQ("value", text);
  EXPECT_EQ(xreg_ok, xreg_query_string(HKEY_CURRENT_USER, kSub, "fits", text));
  EXPECT_EQ(255u, std::strlen(text));
  // Each failure has its own code: a key that cannot be opened, a missing or over-long value, and
  // a non-text type.
  EXPECT_EQ(xreg_key_not_open, xreg_query_string(HKEY_CURRENT_USER, "SOFTWARE\\None", "s", text));
  EXPECT_EQ(xreg_query_failed, xreg_query_string(HKEY_CURRENT_USER, kSub, "missing", text));
  EXPECT_EQ(xreg_query_failed, xreg_query_string(HKEY_CURRENT_USER, kSub, "long", text));
  EXPECT_EQ(xreg_query_failed, xreg_query_string(HKEY_CURRENT_USER, kSub, "edge", text));  // no room for the NUL
  EXPECT_EQ(xreg_wrong_type, xreg_query_string(HKEY_CURRENT_USER, kSub, "d", text));

  // The wide reader looks under HKEY_LOCAL_MACHINE.
  velora::registry::create(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"TAVI");
  velora::registry::create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TAVI", L"trustPLX");
  velora::registry::write(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TAVI\\trustPLX", L"MainSoftName", L"\u8bc1\u4e66");
  wchar_t wtext[128];
  EXPECT_EQ(xreg_ok, xreg_query_string_w(L"SOFTWARE\\TAVI\\trustPLX", L"MainSoftName", wtext));
  EXPECT_STREQ(L"\u8bc1\u4e66", wtext);
  EXPECT_EQ(xreg_query_failed, xreg_query_string_w(L"SOFTWARE\\TAVI\\trustPLX", L"missing", wtext));
  // kSubW exists only under HKEY_CURRENT_USER, so the wide reader cannot open it.
  EXPECT_EQ(xreg_key_not_open, xreg_query_string_w(kSubW, L"s", wtext));

  DWORD size = 0;
  // A null buffer asks only for the size: the result is xreg_size_only, with size set to the
  // stored 5.
  EXPECT_EQ(xreg_size_only, xreg_query_binary_w(HKEY_CURRENT_USER, kSubW, L"bin", &size, nullptr));
  EXPECT_EQ(5u, size);
  uint8_t buf[8] = {};
  size = 4;
  // A given size below the stored 5 fails, and the log shows both the given and the expected size.
  EXPECT_EQ(xreg_failed, xreg_query_binary_w(HKEY_CURRENT_USER, kSubW, L"bin", &size, buf));
  EXPECT_TRUE(log_.contains("xreg_query_binary_w->given buffer size [4] is too small, expect[5]\n"));
  size = sizeof buf;
  // On success, size is rewritten from the buffer's 8 to the 5 bytes read.
  EXPECT_EQ(xreg_ok, xreg_query_binary_w(HKEY_CURRENT_USER, kSubW, L"bin", &size, buf));
  EXPECT_EQ(5u, size);
  EXPECT_EQ(0, std::memcmp(buf, "\1\2\3\4\5", 5));
  // The binary reader accepts REG_BINARY only; the log gives the stored type, which is 1 for text.
  EXPECT_EQ(xreg_wrong_type, xreg_query_binary_w(HKEY_CURRENT_USER, kSubW, L"s", &size, buf));
  EXPECT_TRUE(log_.contains("xreg_query_binary_w->RegQueryValueEx:value type is not REG_BINARY,is 1\n"));
  EXPECT_EQ(xreg_failed, xreg_query_binary_w(HKEY_CURRENT_USER, kSubW, L"missing", &size, buf));
  EXPECT_TRUE(log_.contains("xreg_query_binary_w->RegQueryValueEx[missing][2]\n"));
  EXPECT_EQ(xreg_key_not_open, xreg_query_binary_w(HKEY_CURRENT_USER, L"SOFTWARE\\None", L"bin", &size, buf));
  // A null size pointer fails with a log line that carries only the function name.
  EXPECT_EQ(xreg_failed, xreg_query_binary_w(HKEY_CURRENT_USER, kSubW, L"bin", nullptr, buf));
  EXPECT_TRUE(log_.contains("xreg_query_binary_w:\n"));
}
