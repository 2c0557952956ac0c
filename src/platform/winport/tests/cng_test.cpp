// CNG: registration in the registry, routing of BCrypt and NCrypt calls to registered provider
// images (the test image libwinport_test_cng.so), and the OpenSSL primitive provider checked
// against OpenSSL itself.
#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "evp_oracle.h"
#include "test_bytes.h"
#include "winport/cng.h"
#include "winport/registry.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

using bytes = std::vector<unsigned char>;

// The registered provider name; the router matches provider names without regard to case, as the
// open with "winport test cng provider" shows.
const wchar_t* const kTestProvider = L"Winport Test CNG Provider";
const wchar_t* const kTestImage = L"winport_test_cng.dll";

// Registers the test image for the cipher "TESTXOR", the hash "TESTHASH" and key storage, each
// added to the default context at `position`.
NTSTATUS register_test_provider(const wchar_t* name, const wchar_t* image = kTestImage,
                                ULONG position = CRYPT_PRIORITY_BOTTOM) {
  // Static and writable because the registration structs take non-const PWSTR; the arrays below
  // point into these buffers.
  static wchar_t xor_name[] = L"TESTXOR", hash_name[] = L"TESTHASH", ks_name[] = L"KEY_STORAGE";
  PWSTR cipher_fns[] = {xor_name}, hash_fns[] = {hash_name}, ks_fns[] = {ks_name};
  CRYPT_INTERFACE_REG cipher{BCRYPT_CIPHER_INTERFACE, CRYPT_LOCAL, 1, cipher_fns};
  CRYPT_INTERFACE_REG hash{BCRYPT_HASH_INTERFACE, CRYPT_LOCAL, 1, hash_fns};
  CRYPT_INTERFACE_REG ks{NCRYPT_KEY_STORAGE_INTERFACE, CRYPT_LOCAL, 1, ks_fns};
  PCRYPT_INTERFACE_REG itfs[] = {&cipher, &hash, &ks};
  // Copied so CRYPT_IMAGE_REG gets a writable buffer without casting away const from the argument.
  std::wstring img = image;
  CRYPT_IMAGE_REG um{&img[0], 3, itfs};
  // Only a user-mode image is given; a registration that also names a kernel-mode image is refused
  // with STATUS_NOT_SUPPORTED.
  CRYPT_PROVIDER_REG reg{0, nullptr, &um, nullptr};
  // CRYPT_OVERWRITE lets a test register a name an earlier test already registered; without it the
  // second registration collides.
  if (NTSTATUS st = BCryptRegisterProvider(name, CRYPT_OVERWRITE, &reg)) return st;
  const struct {
    ULONG itf;
    const wchar_t* fn;
  } fns[] = {{BCRYPT_CIPHER_INTERFACE, L"TESTXOR"},
             {BCRYPT_HASH_INTERFACE, L"TESTHASH"},
             {NCRYPT_KEY_STORAGE_INTERFACE, L"KEY_STORAGE"}};
  // Each function is added to the default context before the provider under it, because adding a
  // provider to a function the context lacks fails with STATUS_NOT_FOUND; the first failing status
  // is returned and the rest skipped.
  for (const auto& f : fns) {
    if (NTSTATUS st = BCryptAddContextFunction(CRYPT_LOCAL, nullptr, f.itf, f.fn, position)) return st;
    if (NTSTATUS st = BCryptAddContextFunctionProvider(CRYPT_LOCAL, nullptr, f.itf, f.fn, name, position)) return st;
  }
  return STATUS_SUCCESS;
}

// Returns the strings of a REG_MULTI_SZ value under HKEY_LOCAL_MACHINE, or an empty list when the
// key is missing, the query fails or the value has another type.
std::vector<std::wstring> read_multi(const std::string& key, const wchar_t* value) {
  HKEY h;
  std::vector<std::wstring> out;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, winport::utf8_to_wide(key).c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
    return out;
  wchar_t buf[1024] = {};
  // One WCHAR of the zeroed buffer is held back, so the data always ends in zeros and the walk
  // below stops even if the stored list lacks its final terminator.
  DWORD size = sizeof buf - sizeof(WCHAR), type = 0;
  if (RegQueryValueExW(h, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS &&
      type == REG_MULTI_SZ)
    for (const wchar_t* p = buf; *p; p += std::wcslen(p) + 1) out.emplace_back(p);
  RegCloseKey(h);
  return out;
}

// Names the default context's key for one function, the interface written as eight hex digits: the
// hash interface gives ...\00000002\TESTHASH.
std::string function_key(ULONG itf, const char* fn) {
  char buf[200];
  std::snprintf(buf, sizeof buf, "%s\\%08X\\%s", winport::kCngDefaultContextKey, itf, fn);
  return buf;
}

// Opening for read is the only check, so a key that exists but cannot be read counts as missing.
bool key_exists(const std::string& key) {
  HKEY h;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, winport::utf8_to_wide(key).c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
    return false;
  RegCloseKey(h);
  return true;
}

// What the test image counted (it is loaded once per process, so this is the router's copy).
int test_count(const char* what) {
  // RTLD_NOLOAD returns a handle only if the image is already loaded, so this reads the copy the
  // router loaded and never loads a fresh one with zero counts; if the router has not loaded it,
  // the result is -1.
  void* dl = ::dlopen((winport_test::build_lib_dir() + "/libwinport_test_cng.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!dl) return -1;
  auto fn = reinterpret_cast<int (*)(const char*)>(::dlsym(dl, "test_cng_count"));
  int n = fn ? fn(what) : -1;
  ::dlclose(dl);
  return n;
}

TEST(CngRegistration, WritesTheProviderAndTheContextFunctionsInPriorityOrder) {
  // Prov A and then Prov B go to the bottom, Prov Top to the top, so the list reads Top, A, B.
  ASSERT_EQ(STATUS_SUCCESS, register_test_provider(L"Prov A"));
  ASSERT_EQ(STATUS_SUCCESS, register_test_provider(L"Prov B"));
  ASSERT_EQ(STATUS_SUCCESS, register_test_provider(L"Prov Top", kTestImage, CRYPT_PRIORITY_TOP));
  const std::string xor_key = function_key(BCRYPT_CIPHER_INTERFACE, "TESTXOR");
  EXPECT_EQ((std::vector<std::wstring>{L"Prov Top", L"Prov A", L"Prov B"}), read_multi(xor_key, L"Providers"));
  // Adding again keeps the place; the provider's own keys name the image and the functions.
  EXPECT_EQ(STATUS_SUCCESS, BCryptAddContextFunctionProvider(CRYPT_LOCAL, L"Default", BCRYPT_CIPHER_INTERFACE,
                                                             L"TESTXOR", L"prov b", CRYPT_PRIORITY_TOP));
  // The lower-case "prov b" matched the existing entry, so the list is unchanged rather than
  // gaining a duplicate at the top.
  EXPECT_EQ((std::vector<std::wstring>{L"Prov Top", L"Prov A", L"Prov B"}), read_multi(xor_key, L"Providers"));
  // 00010001 is the key storage interface and 00000002 the hash interface, each holding a key for
  // its registered function.
  EXPECT_TRUE(key_exists(std::string(winport::kCngProvidersKey) + "\\Prov A\\UM\\00010001\\KEY_STORAGE"));
  EXPECT_TRUE(key_exists(std::string(winport::kCngProvidersKey) + "\\Prov A\\UM\\00000002\\TESTHASH"));

  // A registration is replaced only when asked to.
  wchar_t image[] = L"other.dll";
  CRYPT_IMAGE_REG um{image, 0, nullptr};
  CRYPT_PROVIDER_REG reg{0, nullptr, &um, nullptr};
  // Without CRYPT_OVERWRITE an existing name collides; with it the registration is replaced whole.
  EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, BCryptRegisterProvider(L"Prov A", 0, &reg));
  EXPECT_EQ(STATUS_SUCCESS, BCryptRegisterProvider(L"Prov A", CRYPT_OVERWRITE, &reg));
  // The replacement lists no interfaces, so the old key storage key is gone.
  EXPECT_FALSE(key_exists(std::string(winport::kCngProvidersKey) + "\\Prov A\\UM\\00010001"));

  // Removal: from the context list, then the provider itself; a second time finds nothing.
  EXPECT_EQ(STATUS_SUCCESS,
            BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr, BCRYPT_CIPHER_INTERFACE, L"TESTXOR", L"Prov A"));
  // The provider is already off the list, so the second removal finds nothing.
  EXPECT_EQ(STATUS_NOT_FOUND,
            BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr, BCRYPT_CIPHER_INTERFACE, L"TESTXOR", L"Prov A"));
  EXPECT_EQ((std::vector<std::wstring>{L"Prov Top", L"Prov B"}), read_multi(xor_key, L"Providers"));
  EXPECT_EQ(STATUS_SUCCESS, BCryptUnregisterProvider(L"Prov A"));
  EXPECT_EQ(STATUS_NOT_FOUND, BCryptUnregisterProvider(L"Prov A"));
  EXPECT_FALSE(key_exists(std::string(winport::kCngProvidersKey) + "\\Prov A"));
}

TEST(CngRegistration, RefusesBadArguments) {
  wchar_t image[] = L"x.dll";
  CRYPT_IMAGE_REG um{image, 0, nullptr};
  CRYPT_PROVIDER_REG reg{0, nullptr, &um, nullptr};
  // Names a kernel-mode image as well, which registration refuses with STATUS_NOT_SUPPORTED.
  CRYPT_PROVIDER_REG kernel{0, nullptr, &um, &um};
  // A name containing a backslash and an empty name are both invalid.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, BCryptRegisterProvider(L"a\\b", 0, &reg));
  EXPECT_EQ(STATUS_INVALID_PARAMETER, BCryptRegisterProvider(L"", 0, &reg));
  EXPECT_EQ(STATUS_INVALID_PARAMETER, BCryptRegisterProvider(L"P", 0, nullptr));
  // An unknown flag bit, here 0x10, is invalid.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, BCryptRegisterProvider(L"P", 0x10, &reg));
  EXPECT_EQ(STATUS_NOT_SUPPORTED, BCryptRegisterProvider(L"P", 0, &kernel));
  // Only the local table is served: CRYPT_DOMAIN is not supported, an unknown table value such as
  // 7 is invalid, and a context other than the default is not found.
  EXPECT_EQ(STATUS_NOT_SUPPORTED, BCryptAddContextFunction(CRYPT_DOMAIN, nullptr, 1, L"F", CRYPT_PRIORITY_BOTTOM));
  EXPECT_EQ(STATUS_INVALID_PARAMETER, BCryptAddContextFunction(7, nullptr, 1, L"F", CRYPT_PRIORITY_BOTTOM));
  EXPECT_EQ(STATUS_NOT_FOUND, BCryptAddContextFunction(CRYPT_LOCAL, L"Other", 1, L"F", CRYPT_PRIORITY_BOTTOM));
  // A function name that climbs out of its key with ".." is invalid.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, BCryptAddContextFunction(CRYPT_LOCAL, nullptr, 1, L"..\\F", 0));
  // A provider goes only to a function the context has.
  EXPECT_EQ(STATUS_NOT_FOUND, BCryptAddContextFunctionProvider(CRYPT_LOCAL, nullptr, 1, L"NOFUNC", L"P", 0));
}

// Registration is machine configuration: a user who may not write the machine hive cannot.
WINPORT_TEST_CHILD(cng_register_as_nobody) {
  // Supplementary groups, then the group, then the user are dropped in that order, because after
  // the user id changes the process can no longer change its groups; exit code 20 marks a failed
  // drop, apart from 1 for a wrong status.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
    return 20;
  return register_test_provider(L"Nobody's Provider") == STATUS_ACCESS_DENIED ? 0 : 1;
}

TEST(CngRegistration, OnlyAdministratorsRegister) {
  // Becoming another user takes root, so other users skip.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  // The parent, as root, registers; the child exits 0 only if its own registration is
  // STATUS_ACCESS_DENIED.
  ASSERT_EQ(STATUS_SUCCESS, register_test_provider(kTestProvider));
  EXPECT_EQ(0, winport_test::run_child("cng_register_as_nobody"));
}

TEST(CngRouter, OpensTheRegisteredProviderAndForwardsItsCalls) {
  ASSERT_EQ(STATUS_SUCCESS, register_test_provider(kTestProvider));
  BCRYPT_ALG_HANDLE alg = nullptr;
  // No provider name, so the router picks by the context's priority order.
  ASSERT_EQ(STATUS_SUCCESS, BCryptOpenAlgorithmProvider(&alg, L"TESTXOR", nullptr, 0));
  wchar_t name[16] = {};
  ULONG got = 0;
  ASSERT_EQ(STATUS_SUCCESS, BCryptGetProperty(alg, BCRYPT_ALGORITHM_NAME, reinterpret_cast<PUCHAR>(name), sizeof name,
                                              &got, 0));
  EXPECT_EQ(std::wstring(L"TESTXOR"), name);
  // Seven characters plus the terminator.
  EXPECT_EQ(8 * sizeof(WCHAR), got);

  unsigned char secret[] = {0x0F, 0xF0};
  BCRYPT_KEY_HANDLE key = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, BCryptGenerateSymmetricKey(alg, &key, nullptr, 0, secret, sizeof secret, 0));
  unsigned char in[] = {1, 2, 3}, out[3];
  ASSERT_EQ(STATUS_SUCCESS, BCryptEncrypt(key, in, 3, nullptr, nullptr, 0, out, sizeof out, &got, 0));
  // Secret {0x0F, 0xF0} repeats over {1, 2, 3}: 1^0x0F, 2^0xF0 and 3^0x0F give {0x0E, 0xF2, 0x0C}.
  EXPECT_EQ(bytes({0x0E, 0xF2, 0x0C}), bytes(out, out + 3));
  // Room for 2 bytes against 3 of input; the provider's STATUS_BUFFER_TOO_SMALL comes back
  // unchanged.
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, BCryptDecrypt(key, in, 3, nullptr, nullptr, 0, out, 2, &got, 0));
  // The test cipher refuses export, and the router returns that refusal as is.
  EXPECT_EQ(STATUS_NOT_SUPPORTED, BCryptExportKey(key, nullptr, BCRYPT_KEY_DATA_BLOB, out, 3, &got, 0));

  // Handles are the router's: a key is not an algorithm, and gone is gone.
  EXPECT_EQ(STATUS_INVALID_HANDLE, BCryptGenerateSymmetricKey(key, &key, nullptr, 0, secret, 2, 0));
  EXPECT_EQ(STATUS_INVALID_HANDLE, BCryptEncrypt(alg, in, 3, nullptr, nullptr, 0, out, 3, &got, 0));
  EXPECT_EQ(STATUS_INVALID_HANDLE, BCryptCreateHash(alg, nullptr, nullptr, 0, nullptr, 0, 0));

  // Closing the algorithm while a key lives defers the provider's close to the key's end.
  const int closed = test_count("alg_closed");
  EXPECT_EQ(STATUS_SUCCESS, BCryptCloseAlgorithmProvider(alg, 0));
  // The handle is invalid at once, even though the provider's close has not happened yet.
  EXPECT_EQ(STATUS_INVALID_HANDLE, BCryptCloseAlgorithmProvider(alg, 0));
  EXPECT_EQ(closed, test_count("alg_closed"));
  // Decrypting the ciphertext in place gives the input back, so the key still works after its
  // algorithm handle closed.
  EXPECT_EQ(STATUS_SUCCESS, BCryptDecrypt(key, out, 3, nullptr, nullptr, 0, out, 3, &got, 0));
  EXPECT_EQ(bytes(in, in + 3), bytes(out, out + 3));
  EXPECT_EQ(STATUS_SUCCESS, BCryptDestroyKey(key));
  // Destroying the key brings exactly one more close.
  EXPECT_EQ(closed + 1, test_count("alg_closed"));
  EXPECT_EQ(STATUS_INVALID_HANDLE, BCryptDestroyKey(key));
}

TEST(CngRouter, FindsProvidersByPriorityAndNameAndReportsTheirRefusals) {
  // The top entry points at an image that does not exist; the test provider sits at the bottom.
  ASSERT_EQ(STATUS_SUCCESS, register_test_provider(L"Missing Image", L"winport_no_such_cng.dll", CRYPT_PRIORITY_TOP));
  ASSERT_EQ(STATUS_SUCCESS, register_test_provider(kTestProvider));
  BCRYPT_ALG_HANDLE alg = nullptr;
  // The first provider cannot load; the next one serves.
  ASSERT_EQ(STATUS_SUCCESS, BCryptOpenAlgorithmProvider(&alg, L"TESTXOR", nullptr, 0));
  EXPECT_EQ(STATUS_SUCCESS, BCryptCloseAlgorithmProvider(alg, 0));
  // Naming the broken provider allows no fallback, so its load failure comes back as
  // STATUS_DLL_NOT_FOUND.
  EXPECT_EQ(STATUS_DLL_NOT_FOUND, BCryptOpenAlgorithmProvider(&alg, L"TESTXOR", L"Missing Image", 0));
  // The lower-case provider name still finds the registration.
  EXPECT_EQ(STATUS_SUCCESS, BCryptOpenAlgorithmProvider(&alg, L"TESTXOR", L"winport test cng provider", 0));
  EXPECT_EQ(STATUS_SUCCESS, BCryptCloseAlgorithmProvider(alg, 0));
  // The registry finds "testxor", the provider refuses the spelling; its hash interface refuses
  // everything; an algorithm nobody registered is not found.
  EXPECT_EQ(STATUS_NOT_SUPPORTED, BCryptOpenAlgorithmProvider(&alg, L"testxor", kTestProvider, 0));
  EXPECT_EQ(STATUS_NOT_SUPPORTED, BCryptOpenAlgorithmProvider(&alg, L"TESTHASH", kTestProvider, 0));
  EXPECT_EQ(STATUS_NOT_FOUND, BCryptOpenAlgorithmProvider(&alg, L"NOSUCHALG", nullptr, 0));
  // A failed open writes null to the output, although alg held a closed handle before these calls.
  EXPECT_EQ(nullptr, alg);
  // The primitive provider does not claim the national algorithms.
  EXPECT_EQ(STATUS_NOT_FOUND, BCryptOpenAlgorithmProvider(&alg, L"SM4", nullptr, 0));
  EXPECT_EQ(STATUS_NOT_FOUND, BCryptOpenAlgorithmProvider(&alg, L"SM3", nullptr, 0));
  // A null output pointer is STATUS_INVALID_PARAMETER even for an algorithm the primitive provider
  // has.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, BCryptOpenAlgorithmProvider(nullptr, L"AES", nullptr, 0));
}

TEST(CngRouter, KeyStorageProvidersByName) {
  ASSERT_EQ(STATUS_SUCCESS, register_test_provider(kTestProvider));
  NCRYPT_PROV_HANDLE prov = 0;
  // An unregistered name and a null name are both NTE_BAD_PROVIDER; unlike BCrypt, a null name
  // picks no provider by priority.
  EXPECT_EQ(NTE_BAD_PROVIDER, NCryptOpenStorageProvider(&prov, L"Nobody Registered This", 0));
  EXPECT_EQ(NTE_BAD_PROVIDER, NCryptOpenStorageProvider(&prov, nullptr, 0));
  ASSERT_EQ(ERROR_SUCCESS, NCryptOpenStorageProvider(&prov, kTestProvider, 0));

  DWORD got = 0;
  // A null buffer is a size query: the name with its terminator, in bytes.
  EXPECT_EQ(ERROR_SUCCESS, NCryptGetProperty(prov, NCRYPT_NAME_PROPERTY, nullptr, 0, &got, 0));
  EXPECT_EQ((std::wcslen(kTestProvider) + 1) * sizeof(WCHAR), got);
  // The name needs more than 4 bytes, so the short buffer is refused with NTE_BUFFER_TOO_SMALL.
  EXPECT_EQ(NTE_BUFFER_TOO_SMALL,
            NCryptGetProperty(prov, NCRYPT_NAME_PROPERTY, reinterpret_cast<PBYTE>(&got), 4, &got, 0));
  EXPECT_EQ(ERROR_SUCCESS, NCryptIsAlgSupported(prov, L"RSA", 0));
  EXPECT_EQ(NTE_NOT_SUPPORTED, NCryptIsAlgSupported(prov, L"ECDSA_P256", 0));

  NCRYPT_KEY_HANDLE key = 0, gone = 0;
  EXPECT_EQ(NTE_BAD_KEYSET, NCryptOpenKey(prov, &key, L"missing", 0, 0));
  ASSERT_EQ(ERROR_SUCCESS, NCryptOpenKey(prov, &key, L"LAB_USERCERT_SIG", AT_SIGNATURE, 0));
  unsigned char tag[] = {7, 8};
  // "Tag" is a property only the test provider knows; the router passes it through.
  EXPECT_EQ(ERROR_SUCCESS, NCryptSetProperty(key, L"Tag", tag, 2, 0));
  unsigned char back[4];
  EXPECT_EQ(ERROR_SUCCESS, NCryptGetProperty(key, L"Tag", back, sizeof back, &got, 0));
  // got is the stored length, 2, not the buffer size 4.
  EXPECT_EQ(bytes({7, 8}), bytes(back, back + got));
  unsigned char hash[] = {1, 2, 3, 4}, sig[4];
  EXPECT_EQ(ERROR_SUCCESS, NCryptSignHash(key, nullptr, hash, 4, sig, 4, &got, 0));
  EXPECT_EQ(bytes({4, 3, 2, 1}), bytes(sig, sig + 4));
  // The hash bytes serve as ciphertext: each is XORed with 0x5A, 1 giving 0x5B and 4 giving 0x5E;
  // the padding flag does not change the test provider's result.
  EXPECT_EQ(ERROR_SUCCESS, NCryptDecrypt(key, hash, 4, nullptr, sig, 4, &got, NCRYPT_PAD_PKCS1_FLAG));
  EXPECT_EQ(bytes({0x5B, 0x58, 0x59, 0x5E}), bytes(sig, sig + 4));
  // Slots the provider leaves empty.
  EXPECT_EQ(NTE_NOT_SUPPORTED, NCryptEncrypt(key, hash, 4, nullptr, sig, 4, &got, 0));
  EXPECT_EQ(NTE_NOT_SUPPORTED, NCryptVerifySignature(key, nullptr, hash, 4, sig, 4, 0));
  EXPECT_EQ(NTE_NOT_SUPPORTED, NCryptExportKey(key, 0, BCRYPT_PUBLIC_KEY_BLOB, nullptr, sig, 4, &got, 0));
  EXPECT_EQ(NTE_NOT_SUPPORTED, NCryptImportKey(prov, 0, BCRYPT_PUBLIC_KEY_BLOB, nullptr, &gone, hash, 4, 0));
  EXPECT_EQ(NTE_NOT_SUPPORTED, NCryptCreatePersistedKey(prov, &gone, L"RSA", L"new", 0, 0));
  EXPECT_EQ(NTE_NOT_SUPPORTED, NCryptFinalizeKey(key, 0));
  // A provider handle is not a key, nor the other way round.
  EXPECT_EQ(NTE_INVALID_HANDLE, NCryptSignHash(prov, nullptr, hash, 4, sig, 4, &got, 0));
  EXPECT_EQ(NTE_INVALID_HANDLE, NCryptOpenKey(key, &gone, L"x", 0, 0));

  // Deleting frees the key's handle; freeing the provider waits for its last key.
  NCRYPT_KEY_HANDLE other = 0;
  // A second key on the same provider, opened only to delete it.
  ASSERT_EQ(ERROR_SUCCESS, NCryptOpenKey(prov, &other, L"LAB_USERCERT_ENC", AT_KEYEXCHANGE, 0));
  EXPECT_EQ(ERROR_SUCCESS, NCryptDeleteKey(other, 0));
  // The deletion counts as a delete, not a free, and leaves no handle to free afterwards.
  EXPECT_EQ(1, test_count("key_deleted"));
  EXPECT_EQ(NTE_INVALID_HANDLE, NCryptFreeObject(other));
  // The router accepts the free at once, yet the provider's count stays 0 and the open key still
  // signs through it.
  EXPECT_EQ(ERROR_SUCCESS, NCryptFreeObject(prov));
  EXPECT_EQ(0, test_count("provider_freed"));
  EXPECT_EQ(ERROR_SUCCESS, NCryptSignHash(key, nullptr, hash, 4, sig, 4, &got, 0));
  EXPECT_EQ(ERROR_SUCCESS, NCryptFreeObject(key));
  EXPECT_EQ(1, test_count("key_freed"));
  // Freeing the last key releases the provider as well.
  EXPECT_EQ(1, test_count("provider_freed"));
  EXPECT_EQ(NTE_INVALID_HANDLE, NCryptFreeObject(prov));
}

TEST(CngRouter, KeyStorageImageThatDoesNotLoad) {
  ASSERT_EQ(STATUS_SUCCESS, register_test_provider(L"Broken KSP", L"winport_no_such_cng.dll"));
  NCRYPT_PROV_HANDLE prov = 0;
  EXPECT_EQ(NTE_PROVIDER_DLL_FAIL, NCryptOpenStorageProvider(&prov, L"Broken KSP", 0));
  // On failure the output handle stays 0.
  EXPECT_EQ(0u, prov);
}

// --- the primitive provider against OpenSSL ---

using test_bytes::filler;

TEST(CngPrimitive, CiphersMatchOpenSsl) {
  struct row {
    const wchar_t* alg;
    const wchar_t* mode;  // null: the algorithm's default
    const char* evp;
    // Key and block lengths in bytes.
    size_t key, block;
  } rows[] = {
      {L"AES", nullptr, "AES-128-CBC", 16, 16},
      {L"AES", BCRYPT_CHAIN_MODE_ECB, "AES-256-ECB", 32, 16},
      {L"AES", BCRYPT_CHAIN_MODE_CBC, "AES-192-CBC", 24, 16},
      {L"DES", nullptr, "DES-CBC", 8, 8},
      {L"3DES", BCRYPT_CHAIN_MODE_ECB, "DES-EDE3-ECB", 24, 8},
      {L"3DES_112", nullptr, "DES-EDE-CBC", 16, 8},
      {L"RC2", nullptr, "RC2-CBC", 16, 8},
  };
  for (const auto& r : rows) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, BCryptOpenAlgorithmProvider(&alg, r.alg, nullptr, 0));
    // Only rows naming a mode set one; the others use the default, which the oracle rows show as
    // CBC.
    if (r.mode) {
      ASSERT_EQ(STATUS_SUCCESS, BCryptSetProperty(alg, BCRYPT_CHAINING_MODE, (PUCHAR)r.mode,
                                                  static_cast<ULONG>((std::wcslen(r.mode) + 1) * sizeof(WCHAR)), 0));
    }
    bytes secret = filler(r.key, 5), iv = filler(r.block, 9);
    // The oracle's mode decides whether an IV is passed at all; ECB calls get none.
    const bool cbc = std::string(r.evp).find("CBC") != std::string::npos;
    BCRYPT_KEY_HANDLE key = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, BCryptGenerateSymmetricKey(alg, &key, nullptr, 0, secret.data(),
                                                         static_cast<ULONG>(secret.size()), 0));
    for (bool pad : {true, false}) {
      // Padded runs use 37 bytes, not a whole number of blocks; unpadded runs use exactly four
      // blocks, as unpadded input must.
      const bytes plain = filler(pad ? 37 : 4 * r.block, 3);
      // out has one spare block for padding; chain is a copy, because the call updates the IV
      // buffer and iv must stay as it was.
      bytes chain = iv, out(plain.size() + r.block);
      ULONG got = 0;
      ASSERT_EQ(STATUS_SUCCESS,
                BCryptEncrypt(key, const_cast<PUCHAR>(plain.data()), static_cast<ULONG>(plain.size()), nullptr,
                              cbc ? chain.data() : nullptr, cbc ? static_cast<ULONG>(r.block) : 0, out.data(),
                              static_cast<ULONG>(out.size()), &got, pad ? BCRYPT_BLOCK_PADDING : 0));
      // got is the written length: with padding, 37 bytes round up to 40 for 8-byte blocks or 48
      // for 16-byte blocks.
      out.resize(got);
      EXPECT_EQ(evp_oracle::crypt(r.evp, true, secret, cbc ? iv : bytes(), plain, pad), out) << r.evp << " pad " << pad;
      // After CBC encryption the IV buffer holds the last ciphertext block, so a following call
      // would continue the chain.
      if (cbc) {
        EXPECT_EQ(bytes(out.end() - static_cast<long>(r.block), out.end()), chain);  // the IV carries on
      }
      bytes back(out.size());
      // Reset to the original IV before decrypting, since encryption changed it.
      chain = iv;
      ASSERT_EQ(STATUS_SUCCESS, BCryptDecrypt(key, out.data(), got, nullptr, cbc ? chain.data() : nullptr,
                                              cbc ? static_cast<ULONG>(r.block) : 0, back.data(),
                                              static_cast<ULONG>(back.size()), &got, pad ? BCRYPT_BLOCK_PADDING : 0));
      back.resize(got);
      EXPECT_EQ(plain, back) << r.evp;
    }
    // Results are not checked here; this only releases the row's handles before the next row.
    BCryptDestroyKey(key);
    BCryptCloseAlgorithmProvider(alg, 0);
  }
}

TEST(CngPrimitive, LengthsPropertiesAndChaining) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  // The primitive provider is named explicitly this time.
  ASSERT_EQ(STATUS_SUCCESS, BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0));
  ULONG v = 0, got = 0;
  EXPECT_EQ(STATUS_SUCCESS, BCryptGetProperty(alg, BCRYPT_BLOCK_LENGTH, (PUCHAR)&v, sizeof v, &got, 0));
  EXPECT_EQ(16u, v);
  BCRYPT_KEY_LENGTHS_STRUCT lengths{};
  EXPECT_EQ(STATUS_SUCCESS, BCryptGetProperty(alg, BCRYPT_KEY_LENGTHS, (PUCHAR)&lengths, sizeof lengths, &got, 0));
  // Key lengths in bits: 128 to 256 in steps of 64, so 128, 192 and 256.
  EXPECT_EQ(128u, lengths.dwMinLength);
  EXPECT_EQ(256u, lengths.dwMaxLength);
  EXPECT_EQ(64u, lengths.dwIncrement);
  wchar_t mode[32] = {};
  EXPECT_EQ(STATUS_SUCCESS, BCryptGetProperty(alg, BCRYPT_CHAINING_MODE, (PUCHAR)mode, sizeof mode, &got, 0));
  EXPECT_EQ(std::wstring(BCRYPT_CHAIN_MODE_CBC), mode);
  // 8 bytes cannot hold the CBC mode name with its terminator, and got still reports the full
  // size.
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, BCryptGetProperty(alg, BCRYPT_CHAINING_MODE, (PUCHAR)mode, 8, &got, 0));
  EXPECT_EQ((std::wcslen(BCRYPT_CHAIN_MODE_CBC) + 1) * sizeof(WCHAR), got);
  // GCM is refused as a chaining mode here.
  EXPECT_EQ(STATUS_NOT_SUPPORTED, BCryptSetProperty(alg, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_GCM,
                                                    sizeof(BCRYPT_CHAIN_MODE_GCM), 0));

  unsigned char secret[16] = {1}, small_object[8];
  BCRYPT_KEY_HANDLE key = nullptr;
  // An 8-byte caller-supplied key object buffer is too small for the AES key object.
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL,
            BCryptGenerateSymmetricKey(alg, &key, small_object, sizeof small_object, secret, 16, 0));
  // 15 bytes is not an AES key length.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, BCryptGenerateSymmetricKey(alg, &key, nullptr, 0, secret, 15, 0));
  ASSERT_EQ(STATUS_SUCCESS, BCryptGenerateSymmetricKey(alg, &key, nullptr, 0, secret, 16, 0));
  EXPECT_EQ(STATUS_SUCCESS, BCryptGetProperty(key, BCRYPT_KEY_LENGTH, (PUCHAR)&v, sizeof v, &got, 0));
  // The key length is reported in bits: 16 bytes give 128.
  EXPECT_EQ(128u, v);

  // Lengths: the query, a short buffer, whole blocks without padding.
  bytes plain = filler(48, 1), iv(16, 0), out(64);
  // A null output is a size query: 40 bytes padded to the next 16-byte boundary give 48.
  EXPECT_EQ(STATUS_SUCCESS,
            BCryptEncrypt(key, plain.data(), 40, nullptr, iv.data(), 16, nullptr, 0, &got, BCRYPT_BLOCK_PADDING));
  EXPECT_EQ(48u, got);
  // 47 bytes of room is one short of that.
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL,
            BCryptEncrypt(key, plain.data(), 40, nullptr, iv.data(), 16, out.data(), 47, &got, BCRYPT_BLOCK_PADDING));
  // Without padding, 40 bytes is not whole blocks (2 * 16 + 8) and is refused as
  // STATUS_INVALID_BUFFER_SIZE.
  EXPECT_EQ(STATUS_INVALID_BUFFER_SIZE,
            BCryptEncrypt(key, plain.data(), 40, nullptr, iv.data(), 16, out.data(), 64, &got, 0));
  // An 8-byte IV does not match the 16-byte block.
  EXPECT_EQ(STATUS_INVALID_PARAMETER,
            BCryptEncrypt(key, plain.data(), 48, nullptr, iv.data(), 8, out.data(), 64, &got, 0));

  // CBC over two calls with the IV buffer carried equals one call.
  bytes one(48), two(48), chain(16, 0);
  ASSERT_EQ(STATUS_SUCCESS, BCryptEncrypt(key, plain.data(), 48, nullptr, iv.data(), 16, one.data(), 48, &got, 0));
  // Two calls share chain: the first block, then the remaining 32 bytes with chain now holding the
  // first ciphertext block.
  ASSERT_EQ(STATUS_SUCCESS, BCryptEncrypt(key, plain.data(), 16, nullptr, chain.data(), 16, two.data(), 48, &got, 0));
  ASSERT_EQ(STATUS_SUCCESS,
            BCryptEncrypt(key, plain.data() + 16, 32, nullptr, chain.data(), 16, two.data() + 16, 32, &got, 0));
  EXPECT_EQ(one, two);
  // A padded decryption into too little room reports the length it needs.
  bytes padded(48);
  chain.assign(16, 0);
  // 33 bytes pad to three blocks, 48 bytes.
  ASSERT_EQ(STATUS_SUCCESS, BCryptEncrypt(key, plain.data(), 33, nullptr, chain.data(), 16, padded.data(), 48, &got,
                                          BCRYPT_BLOCK_PADDING));
  chain.assign(16, 0);
  // 32 bytes of room is less than the 33 bytes of plaintext, so the decryption fails and reports
  // 33, the length after the padding is stripped.
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, BCryptDecrypt(key, padded.data(), 48, nullptr, chain.data(), 16, out.data(), 32,
                                                   &got, BCRYPT_BLOCK_PADDING));
  EXPECT_EQ(33u, got);
  BCryptDestroyKey(key);
  BCryptCloseAlgorithmProvider(alg, 0);
}

TEST(CngPrimitive, Rc4KeepsItsKeyStreamAcrossCalls) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, BCryptOpenAlgorithmProvider(&alg, BCRYPT_RC4_ALGORITHM, nullptr, 0));
  bytes secret = filler(16, 2), plain = filler(50, 4), out(50);
  BCRYPT_KEY_HANDLE key = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, BCryptGenerateSymmetricKey(alg, &key, nullptr, 0, secret.data(), 16, 0));
  ULONG got = 0;
  // The first 20 bytes, then the next 30, with the same key and no IV, since RC4 takes none.
  ASSERT_EQ(STATUS_SUCCESS, BCryptEncrypt(key, plain.data(), 20, nullptr, nullptr, 0, out.data(), 20, &got, 0));
  ASSERT_EQ(STATUS_SUCCESS,
            BCryptEncrypt(key, plain.data() + 20, 30, nullptr, nullptr, 0, out.data() + 20, 30, &got, 0));
  // Equal to one 50-byte RC4 run, so the key stream continued rather than restarting at the second
  // call.
  EXPECT_EQ(evp_oracle::crypt("RC4", true, secret, {}, plain, false), out);
  BCryptDestroyKey(key);
  BCryptCloseAlgorithmProvider(alg, 0);
}

TEST(CngPrimitive, HashesMatchOpenSsl) {
  const struct {
    const wchar_t* alg;
    const char* evp;
  } rows[] = {{L"MD5", "MD5"}, {L"SHA1", "SHA1"}, {L"SHA256", "SHA256"}, {L"SHA384", "SHA384"}, {L"SHA512", "SHA512"}};
  const bytes data = filler(1000, 7);
  for (const auto& r : rows) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, BCryptOpenAlgorithmProvider(&alg, r.alg, nullptr, 0));
    ULONG len = 0, got = 0;
    // The hash length comes from the algorithm before any hash object exists.
    ASSERT_EQ(STATUS_SUCCESS, BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, (PUCHAR)&len, sizeof len, &got, 0));
    unsigned char want[64];
    unsigned int n = 0;
    // OpenSSL's digest of all 1000 bytes is the expected value; want holds up to 64 bytes, the
    // size of a SHA-512 digest.
    EVP_Digest(data.data(), data.size(), want, &n, EVP_get_digestbyname(r.evp), nullptr);
    ASSERT_EQ(n, len);
    BCRYPT_HASH_HANDLE h = nullptr, copy = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, BCryptHashData(h, const_cast<PUCHAR>(data.data()), 400, 0));
    // The copy is taken after 400 bytes; both then get the same remaining 600, so they must finish
    // equal.
    ASSERT_EQ(STATUS_SUCCESS, BCryptDuplicateHash(h, &copy, nullptr, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, BCryptHashData(h, const_cast<PUCHAR>(data.data()) + 400, 600, 0));
    ASSERT_EQ(STATUS_SUCCESS, BCryptHashData(copy, const_cast<PUCHAR>(data.data()) + 400, 600, 0));
    bytes a(len), b(len);
    // A short output buffer is STATUS_INVALID_PARAMETER, not STATUS_BUFFER_TOO_SMALL, and the hash
    // stays usable, as the next call shows.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, BCryptFinishHash(h, a.data(), len - 1, 0));
    ASSERT_EQ(STATUS_SUCCESS, BCryptFinishHash(h, a.data(), len, 0));
    ASSERT_EQ(STATUS_SUCCESS, BCryptFinishHash(copy, b.data(), len, 0));
    EXPECT_EQ(bytes(want, want + n), a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(STATUS_SUCCESS, BCryptDestroyHash(h));
    EXPECT_EQ(STATUS_SUCCESS, BCryptDestroyHash(copy));
    // The copy is already destroyed, so a second destroy finds no handle.
    EXPECT_EQ(STATUS_INVALID_HANDLE, BCryptDestroyHash(copy));
    BCryptCloseAlgorithmProvider(alg, 0);
  }
}

}  // namespace
