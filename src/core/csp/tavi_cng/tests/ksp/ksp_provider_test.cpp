// The key storage provider's handles and properties through winport's NCrypt calls.
#include "ksp_fixture.h"

namespace {

using namespace ksp_test;

// Even with a key present, opening and freeing each provider name must reach neither
// SAF_Initialize nor SAF_Finalize; the two log lines show that the open and free entries
// themselves did run.
TEST_F(KspTest, OpeningAndFreeingTheProviderTouchesNoKey) {
  key("dual");
  NCRYPT_PROV_HANDLE p = 0;
  // One handle variable serves both names, and each handle is freed before the next name is
  // opened.
  for (const wchar_t* name : {kMainName, kMobileName}) {
    ASSERT_EQ(ERROR_SUCCESS, NCryptOpenStorageProvider(&p, name, 0));
    EXPECT_EQ(ERROR_SUCCESS, NCryptFreeObject(p));
  }
  EXPECT_EQ(0, saf_calls("SAF_Initialize"));
  EXPECT_EQ(0, saf_calls("SAF_Finalize"));
  const std::string log = cng_test::read_log();
  EXPECT_NE(std::string::npos,
            log.find("TAVI_KSP_OpenProvider pszProviderName[TAVI USB Key RSA Full Cryptographic Provider v1.0] "
                     "dwFlags:00000000\n"));
  EXPECT_NE(std::string::npos, log.find("TAVI_KSP_FreeProvider\n"));
}

TEST_F(KspTest, ProviderProperties) {
  NCRYPT_PROV_HANDLE p = provider();
  BYTE out[16] = {};
  DWORD n = 0;
  // "Version": five characters without a terminator; the length alone without a buffer.
  EXPECT_EQ(ERROR_SUCCESS, NCryptGetProperty(p, NCRYPT_VERSION_PROPERTY, nullptr, 0, &n, 0));
  EXPECT_EQ(5u, n);
  // A 4-byte buffer is one byte short of the five characters, so the call fails instead of cutting
  // the text.
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, NCryptGetProperty(p, NCRYPT_VERSION_PROPERTY, out, 4, &n, 0));
  EXPECT_EQ(ERROR_SUCCESS, NCryptGetProperty(p, NCRYPT_VERSION_PROPERTY, out, sizeof out, &n, 0));
  // The text has no terminator, so it is built from exactly the n bytes that were written.
  EXPECT_EQ("1.0.0", std::string(reinterpret_cast<char*>(out), n));
  // A provider has no algorithm name ("AlgorithmName"); other properties, the key property's
  // "Algorithm Name" among them, are not served.
  EXPECT_EQ(NTE_NOT_SUPPORTED, NCryptGetProperty(p, L"AlgorithmName", out, sizeof out, &n, 0));
  // The expected codes differ on purpose: "AlgorithmName" returns NTE_NOT_SUPPORTED, while every
  // other unknown name returns STATUS_NOT_SUPPORTED and is logged by name.
  EXPECT_EQ(STATUS_NOT_SUPPORTED, NCryptGetProperty(p, L"Algorithm Name", out, sizeof out, &n, 0));
  EXPECT_EQ(STATUS_NOT_SUPPORTED, NCryptGetProperty(p, NCRYPT_NAME_PROPERTY, out, sizeof out, &n, 0));
  EXPECT_NE(std::string::npos, cng_test::read_log().find("TAVI_KSP_GetProviderProperty:Unsupport property [Name]\n"));

  // Each row gives a property name, the bytes to set, the flags, and the status the provider must
  // return.
  struct {
    const wchar_t* property;
    std::string input;
    DWORD flags;
    SECURITY_STATUS status;
  } sets[] = {
      {NCRYPT_USE_CONTEXT_PROPERTY, "context", 0, ERROR_SUCCESS},
      {NCRYPT_USE_CONTEXT_PROPERTY, "context", NCRYPT_SILENT_FLAG, ERROR_SUCCESS},
      {NCRYPT_USE_CONTEXT_PROPERTY, "context", 0x1, NTE_BAD_FLAGS},
      {L"Unknown", "x", 0, NTE_NOT_SUPPORTED},
      {L"A property name of more than sixty-four characters, which is refused", "x", 0, NTE_INVALID_PARAMETER},
  };
  // The input string's own bytes and length are passed; the property name is printed when a row
  // fails. NCRYPT_SILENT_FLAG is accepted but 0x1 is not, and a name over sixty-four characters
  // fails before the unknown-name check can apply.
  for (auto& c : sets)
    EXPECT_EQ(c.status, NCryptSetProperty(p, c.property, reinterpret_cast<PBYTE>(&c.input[0]), DWORD(c.input.size()),
                                          c.flags))
        << winport::wide_to_utf8(c.property);
  // A null input with a length of zero is refused even for the one property that can be set.
  EXPECT_EQ(NTE_INVALID_PARAMETER, NCryptSetProperty(p, NCRYPT_USE_CONTEXT_PROPERTY, nullptr, 0, 0));
}

TEST_F(KspTest, KeysAndTheirProperties) {
  NCRYPT_PROV_HANDLE p = provider();
  NCRYPT_KEY_HANDLE k = open_key(p);
  // "Algorithm Group" is "RSA" for every key: the wide text with its terminator.
  BYTE out[32] = {};
  DWORD n = 0;
  // Three characters plus the terminator, in wide characters.
  const DWORD rsa_size = DWORD(4 * sizeof(WCHAR));
  // Six bytes is less than rsa_size, so the call fails but still reports the full size needed in
  // n.
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, NCryptGetProperty(k, NCRYPT_ALGORITHM_GROUP_PROPERTY, out, 6, &n, 0));
  EXPECT_EQ(rsa_size, n);
  EXPECT_EQ(ERROR_SUCCESS, NCryptGetProperty(k, NCRYPT_ALGORITHM_GROUP_PROPERTY, out, sizeof out, &n, 0));
  EXPECT_EQ(std::wstring(L"RSA"), reinterpret_cast<const wchar_t*>(out));
  // The key length is not served, even though the group is.
  EXPECT_EQ(STATUS_NOT_SUPPORTED, NCryptGetProperty(k, NCRYPT_LENGTH_PROPERTY, out, sizeof out, &n, 0));

  // "HWND Handle" takes exactly one window handle.
  HWND window = reinterpret_cast<HWND>(0x1234);
  // The value must be exactly one HWND in size; the next call, one byte shorter, is refused.
  EXPECT_EQ(ERROR_SUCCESS, NCryptSetProperty(k, NCRYPT_WINDOW_HANDLE_PROPERTY, reinterpret_cast<PBYTE>(&window),
                                             sizeof window, 0));
  EXPECT_EQ(NTE_INVALID_PARAMETER, NCryptSetProperty(k, NCRYPT_WINDOW_HANDLE_PROPERTY,
                                                     reinterpret_cast<PBYTE>(&window), sizeof window - 1, 0));
  // "HWND Handle" is the only key property that can be set.
  EXPECT_EQ(NTE_NOT_SUPPORTED, NCryptSetProperty(k, L"Other", reinterpret_cast<PBYTE>(&window), sizeof window, 0));

  // Flags of OpenKey, and a key that is made but never stored.
  NCRYPT_KEY_HANDLE other = 0;
  // NCRYPT_OVERWRITE_KEY_FLAG is refused, while the machine and silent flags together are
  // accepted.
  EXPECT_EQ(NTE_BAD_FLAGS, NCryptOpenKey(p, &other, L"k", AT_SIGNATURE, NCRYPT_OVERWRITE_KEY_FLAG));
  EXPECT_EQ(ERROR_SUCCESS, NCryptOpenKey(p, &other, L"k", AT_SIGNATURE, NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG));
  // Deleting the opened key succeeds, and the handle variable is then reused for a created key.
  EXPECT_EQ(ERROR_SUCCESS, NCryptDeleteKey(other, 0));
  EXPECT_EQ(ERROR_SUCCESS, NCryptCreatePersistedKey(p, &other, L"RSA", L"new", AT_SIGNATURE, 0));
  // Creating the key succeeds but finalizing it is not supported, so the key is never stored; its
  // handle still has to be freed.
  EXPECT_EQ(NTE_NOT_SUPPORTED, NCryptFinalizeKey(other, 0));
  EXPECT_EQ(ERROR_SUCCESS, NCryptFreeObject(other));
}

TEST_F(KspTest, AlgorithmsAndUnservedEntries) {
  NCRYPT_PROV_HANDLE p = provider();
  struct {
    const wchar_t* alg;
    DWORD flags;
    SECURITY_STATUS status;
  } cases[] = {
      {L"RSA", 0, ERROR_SUCCESS},
      {L"RSA", NCRYPT_SILENT_FLAG, ERROR_SUCCESS},
      {L"rsa", 0, NTE_NOT_SUPPORTED},
      {L"ECDSA_P256", 0, NTE_NOT_SUPPORTED},
      {L"RSA", 0x1, NTE_BAD_FLAGS},
  };
  // Names are compared case by case, so "rsa" fails; only "RSA" is accepted, and with no flag
  // other than silent.
  for (const auto& c : cases) EXPECT_EQ(c.status, NCryptIsAlgSupported(p, c.alg, c.flags)) << winport::wide_to_utf8(c.alg);

  // Entries without a call of their own in the router, straight through the table.
  NCRYPT_KEY_STORAGE_FUNCTION_TABLE* t = table();
  ASSERT_NE(nullptr, t);
  // Null and zero arguments are enough, because each entry refuses before it uses any of them.
  EXPECT_EQ(NTE_NOT_SUPPORTED, t->EnumKeys(0, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(NTE_NOT_SUPPORTED, t->EnumAlgorithms(0, 0, nullptr, nullptr, 0));
  EXPECT_EQ(NTE_NOT_SUPPORTED, t->FreeBuffer(nullptr));
  NCRYPT_KEY_HANDLE k = open_key(p);
  BYTE in[16] = {}, out[16];
  DWORD n = 0;
  // Encryption with an opened key is not supported either.
  EXPECT_EQ(NTE_NOT_SUPPORTED, NCryptEncrypt(k, in, sizeof in, nullptr, out, sizeof out, &n, 0));
  const std::string log = cng_test::read_log();
  // The log shows that each entry ran its own body; EnumAlgorithms logs the operations mask it
  // received, 0 here.
  for (const char* line : {"TAVI_KSP_EnumKeys\n", "TAVI_KSP_Encrypt\n", "TAVI_KSP_EnumAlgorithms dwAlgOperations:[0]"})
    EXPECT_NE(std::string::npos, log.find(line)) << line;
}

}  // namespace
