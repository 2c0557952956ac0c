// Self-registration and unregistration of both provider names in the CNG configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>

#include "cng_fixture.h"
#include "winport/registry.h"
#include "winport/text.h"

namespace {

// Read by the BCryptRegisterProvider override; a test sets it, and SetUp clears it again.
std::atomic<bool> g_refuse_mobile{false};

}  // namespace

// The program's own BCryptRegisterProvider comes before winport's for the module, so a test can
// make the registration of one name fail the way a refused registry write does.
extern "C" __attribute__((visibility("default"))) NTSTATUS BCryptRegisterProvider(LPCWSTR provider, ULONG flags,
                                                                                   PCRYPT_PROVIDER_REG reg) {
  using fn = NTSTATUS (*)(LPCWSTR, ULONG, PCRYPT_PROVIDER_REG);
  // The next definition in lookup order is resolved once, on the first call, and used for every
  // call that is not refused.
  static const fn next = reinterpret_cast<fn>(::dlsym(RTLD_NEXT, "BCryptRegisterProvider"));
  // Only the mobile name is refused; STATUS_ACCESS_DENIED is 0xC0000022, the code the log check
  // expects.
  if (g_refuse_mobile && provider && std::wcscmp(provider, cng_test::kMobileName) == 0) return STATUS_ACCESS_DENIED;
  return next(provider, flags, reg);
}

namespace {

using namespace cng_test;

// Joins a base key path and a relative path with a backslash.
std::string key_of(const char* base, const std::wstring& rest) {
  return std::string(base) + "\\" + winport::wide_to_utf8(rest);
}

// Opens the key read-only under HKEY_LOCAL_MACHINE; the key exists if the open succeeds.
bool key_exists(const std::string& key) {
  HKEY h;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, winport::utf8_to_wide(key).c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
    return false;
  RegCloseKey(h);
  return true;
}

// Returns "<no key>" or "<no value>" as markers when something is missing; otherwise returns the
// value's strings joined by '|'.
std::wstring read_string(const std::string& key, const wchar_t* value) {
  HKEY h;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, winport::utf8_to_wide(key).c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
    return L"<no key>";
  wchar_t buf[512] = {};
  // One WCHAR is held back, so the zeroed buffer always ends in a terminator even when the value
  // fills the rest.
  DWORD size = sizeof buf - sizeof(WCHAR), type = 0;
  std::wstring out = L"<no value>";
  if (RegQueryValueExW(h, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS) {
    out.clear();
    // Walks a multi-string value one zero-terminated piece at a time and stops at an empty piece
    // or the end of the data. For example, "A\0B\0\0" gives "A|B", and an empty list gives "".
    for (const wchar_t* p = buf; *p && p < buf + size / sizeof(WCHAR); p += std::wcslen(p) + 1) {
      if (!out.empty()) out += L"|";
      out += p;
    }
  }
  RegCloseKey(h);
  return out;
}

// The providers of a function in priority order, joined by '|'.
std::wstring providers_of(const char* itf, const wchar_t* function) {
  // Reads the "Providers" value under the default context's interface\function key.
  return read_string(key_of(winport::kCngDefaultContextKey, winport::utf8_to_wide(itf) + L"\\" + function),
                     L"Providers");
}

// Loads the module and starts each test with neither name registered and no "Earlier SM4" entry.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    make_data_folder();
    ASSERT_NE(nullptr, module()) << ::dlerror();
    g_refuse_mobile = false;
    // Whatever tests before this one registered goes first.
    if (key_exists(key_of(winport::kCngProvidersKey, kMainName)) ||
        key_exists(key_of(winport::kCngProvidersKey, kMobileName)))
      unregister_module();
    BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr, BCRYPT_CIPHER_INTERFACE, L"SM4", L"Earlier SM4");
  }
};

TEST_F(Registration, BothNamesWithTheImageAndThreeInterfacesAtTheBottom) {
  // A provider already there for SM4 keeps the top.
  ASSERT_EQ(STATUS_SUCCESS,
            BCryptAddContextFunction(CRYPT_LOCAL, nullptr, BCRYPT_CIPHER_INTERFACE, L"SM4", CRYPT_PRIORITY_BOTTOM));
  ASSERT_EQ(STATUS_SUCCESS, BCryptAddContextFunctionProvider(CRYPT_LOCAL, nullptr, BCRYPT_CIPHER_INTERFACE, L"SM4",
                                                             L"Earlier SM4", CRYPT_PRIORITY_BOTTOM));
  ASSERT_EQ(S_OK, register_module());
  // Registering a second time must not reorder or duplicate the entries.
  ASSERT_EQ(S_OK, register_module());  // again: nothing moves
  const std::wstring both = std::wstring(kMobileName) + L"|" + kMainName;
  // The mobile name and then the main name are appended after the earlier provider.
  EXPECT_EQ(L"Earlier SM4|" + both, providers_of("00000001", L"SM4"));
  EXPECT_EQ(both, providers_of("00000002", L"SM3"));
  EXPECT_EQ(both, providers_of("00010001", L"KEY_STORAGE"));
  for (const wchar_t* name : {kMobileName, kMainName}) {
    const std::string um = key_of(winport::kCngProvidersKey, std::wstring(name) + L"\\UM");
    // Each name gets an "Image" value and one subkey for each of the three interfaces.
    EXPECT_EQ(L"tavi_cng.dll", read_string(um, L"Image"));
    EXPECT_TRUE(key_exists(um + "\\00000002\\SM3"));
    EXPECT_TRUE(key_exists(um + "\\00000001\\SM4"));
    EXPECT_TRUE(key_exists(um + "\\00010001\\KEY_STORAGE"));
  }
  // SM3 routes to the module, which serves no hash.
  BCRYPT_ALG_HANDLE alg = nullptr;
  // SM3 is found both by default lookup and by name, but the module refuses to open it.
  EXPECT_EQ(STATUS_NOT_SUPPORTED, BCryptOpenAlgorithmProvider(&alg, L"SM3", nullptr, 0));
  EXPECT_EQ(STATUS_NOT_SUPPORTED, BCryptOpenAlgorithmProvider(&alg, L"SM3", kMainName, 0));
}

TEST_F(Registration, AFailingFirstNameStillRegistersTheSecond) {
  g_refuse_mobile = true;
  // The refused name makes the result E_FAIL, but registration goes on to the main name.
  EXPECT_EQ(E_FAIL, register_module());
  g_refuse_mobile = false;
  EXPECT_EQ(std::wstring(kMainName), providers_of("00000001", L"SM4"));
  // Nothing is written for the refused name.
  EXPECT_FALSE(key_exists(key_of(winport::kCngProvidersKey, kMobileName)));
  EXPECT_NE(std::string::npos,
            read_log().find("register_provider->BCryptRegisterProvider failed with error code 0xC0000022\n"));
  BCRYPT_ALG_HANDLE alg = nullptr;
  // The main name alone is enough to open SM4.
  ASSERT_EQ(STATUS_SUCCESS, BCryptOpenAlgorithmProvider(&alg, L"SM4", kMainName, 0));
  EXPECT_EQ(STATUS_SUCCESS, BCryptCloseAlgorithmProvider(alg, 0));
}

TEST_F(Registration, UnregistrationRemovesTheEntriesAndKeepsTheFunctions) {
  ASSERT_EQ(S_OK, register_module());
  ASSERT_EQ(S_OK, unregister_module());
  for (const wchar_t* name : {kMobileName, kMainName})
    EXPECT_FALSE(key_exists(key_of(winport::kCngProvidersKey, name)));
  // The provider lists are emptied, but the function key itself is kept.
  EXPECT_EQ(L"", providers_of("00000001", L"SM4"));
  EXPECT_EQ(L"", providers_of("00000002", L"SM3"));
  EXPECT_EQ(L"", providers_of("00010001", L"KEY_STORAGE"));
  EXPECT_TRUE(key_exists(key_of(winport::kCngDefaultContextKey, L"00000001\\SM4")));
  BCRYPT_ALG_HANDLE alg = nullptr;
  // With no provider listed, SM4 can no longer be found.
  EXPECT_EQ(STATUS_NOT_FOUND, BCryptOpenAlgorithmProvider(&alg, L"SM4", nullptr, 0));
}

TEST_F(Registration, AMissingKeyStorageEntryIsOnlyPrinted) {
  ASSERT_EQ(S_OK, register_module());
  for (const wchar_t* name : {kMobileName, kMainName})
    ASSERT_EQ(STATUS_SUCCESS, BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE,
                                                                  L"KEY_STORAGE", name));
  // Capture stdout, because these failures are printed rather than logged, and the result stays
  // S_OK.
  testing::internal::CaptureStdout();
  const HRESULT hr = unregister_module();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(S_OK, hr);
  const std::string line =
      "BCryptRemoveContextFunctionProvider [NCRYPT_KEY_STORAGE_INTERFACE] failed with error code 0xc0000225\n";
  // One line for each name; this printed code uses lowercase hex, unlike the log.
  EXPECT_EQ(line + line, printed);
  EXPECT_FALSE(key_exists(key_of(winport::kCngProvidersKey, kMainName)));
}

TEST_F(Registration, AMissingCipherEntryFailsTheUnregistration) {
  ASSERT_EQ(S_OK, register_module());
  ASSERT_EQ(STATUS_SUCCESS,
            BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr, BCRYPT_CIPHER_INTERFACE, L"SM4", kMainName));
  // A missing SM4 entry for the main name makes the whole unregistration fail.
  EXPECT_EQ(E_FAIL, unregister_module());
  // Every step still ran.
  EXPECT_FALSE(key_exists(key_of(winport::kCngProvidersKey, kMainName)));
  // The SM3 lists are cleared despite the earlier failure.
  EXPECT_EQ(L"", providers_of("00000002", L"SM3"));
  EXPECT_NE(std::string::npos, read_log().find("unregister_provider->BCryptRemoveContextFunctionProvider "
                                               "[BCRYPT_CIPHER_INTERFACE] failed with error code 0xC0000225\n"));
}

}  // namespace
