// Signing through the key storage provider: containers and key codes, the login check with the PIN
// dialog, the "SmartCardPin" property, and the mobile key name.
#include <cstdio>
#include <filesystem>

#include "ksp_fixture.h"

namespace {

using namespace ksp_test;

TEST_F(KspTest, SignsSha256WithTheRsaAndTheSm2KeyOpenSslVerifies) {
  key("dual");
  NCRYPT_PROV_HANDLE p = provider();
  NCRYPT_KEY_HANDLE k = open_key(p);
  const bytes hash = digest(EVP_sha256(), "data to sign");

  // The first container of the list: RSA_2048_CONTAINER, after one PIN dialog.
  bytes sig;
  ASSERT_EQ(ERROR_SUCCESS, sign(k, hash, sig));
  EXPECT_EQ(256u, sig.size());
  EXPECT_TRUE(openssl_verifies("rsa2048_sig.der", EVP_sha256(), hash, sig));
  EXPECT_EQ(1, pin_.calls);

  // The SM2 container, chosen by name: the hash goes as e; the provider stays logged in.
  ASSERT_EQ(ERROR_SUCCESS, select(p, "SM2_CONTAINER"));
  ASSERT_EQ(ERROR_SUCCESS, sign(k, hash, sig));
  EXPECT_TRUE(openssl_verifies("sm2_sig.der", nullptr, hash, sig));
  // A 20-byte digest is signed as the same integer left-padded to 32 bytes.
  const bytes sha1 = digest(EVP_sha1(), "data to sign");
  ASSERT_EQ(ERROR_SUCCESS, sign(k, sha1, sig));
  EXPECT_TRUE(openssl_verifies("sm2_sig.der", nullptr, sha1, sig));
  EXPECT_EQ(1, pin_.calls);
  EXPECT_EQ(1, saf_calls("SAF_Ext_isLogin"));
  EXPECT_EQ(1, saf_calls("SAF_Login"));

  // A length query: a null signature buffer answers the length alone.
  DWORD n = 0;
  EXPECT_EQ(ERROR_SUCCESS, NCryptSignHash(k, nullptr, const_cast<PBYTE>(hash.data()), 32, nullptr, 0, &n, 0));
  EXPECT_EQ(72u, n);
}

TEST_F(KspTest, HashLengthDecidesBeforeAnyHandleIsLooked) {
  NCRYPT_KEY_STORAGE_FUNCTION_TABLE* t = table();
  ASSERT_NE(nullptr, t);
  uint8_t hash[64] = {};
  DWORD n = 0;
  for (DWORD length : {0u, 48u, 64u, 31u})
    EXPECT_EQ(NTE_INTERNAL_ERROR, t->SignHash(0, 0, nullptr, hash, length, nullptr, 0, &n, 0)) << length;
  for (DWORD length : {16u, 20u, 32u})
    EXPECT_EQ(NTE_INVALID_HANDLE, t->SignHash(0, 0, nullptr, hash, length, nullptr, 0, &n, 0)) << length;
  EXPECT_NE(std::string::npos, cng_test::read_log().find("TAVI_KSP_SignHash->Wrong hash value length [48] \n"));
}

TEST_F(KspTest, SignArgumentsFlagsAndMissingKey) {
  NCRYPT_PROV_HANDLE p = provider();
  NCRYPT_KEY_HANDLE k = open_key(p);
  uint8_t hash[32] = {};
  DWORD n = 0;
  EXPECT_EQ(NTE_BAD_FLAGS, NCryptSignHash(k, nullptr, hash, 32, nullptr, 0, &n, 0x4));
  // No key: the list is empty.
  EXPECT_EQ(STATUS_SMARTCARD_NO_CARD, NCryptSignHash(k, nullptr, hash, 32, nullptr, 0, &n, NCRYPT_SILENT_FLAG));
  EXPECT_NE(std::string::npos, cng_test::read_log().find("TAVI_KSP_SignHash->No Device\n"));
  EXPECT_EQ(0, pin_.calls);
}

TEST_F(KspTest, CancelledOrWrongPinInTheDialog) {
  key("dual");
  NCRYPT_PROV_HANDLE p = provider();
  NCRYPT_KEY_HANDLE k = open_key(p);
  const bytes hash = digest(EVP_sha256(), "x");
  bytes sig;

  pin_.cancel = true;
  EXPECT_EQ(NTE_INTERNAL_ERROR, sign(k, hash, sig));
  EXPECT_EQ(0, saf_calls("SAF_Login"));
  EXPECT_TRUE(boxes_.empty());

  // A wrong PIN: the box tells the tries left; no second attempt within the call.
  pin_ = pin_script{"87654321", false, 0};
  EXPECT_EQ(STATUS_SMARTCARD_WRONG_PIN, sign(k, hash, sig));
  EXPECT_EQ(1, pin_.calls);
  ASSERT_EQ(1u, boxes_.size());
  EXPECT_EQ(L"您输入的PIN码错误，还剩下9次机会，输入错误6次UKey将会被锁定，需要到受理点去办理解锁！", boxes_[0].text);
  EXPECT_EQ(L"警告", boxes_[0].caption);
  EXPECT_EQ(UINT(MB_ICONWARNING | MB_OK), boxes_[0].type);
  EXPECT_NE(std::string::npos, cng_test::read_log().find("TAVI_KSP_SignHash->SAF_Login 0x02000401 uRemainCount 9\n"));

  // Then the right one.
  pin_ = pin_script{};
  ASSERT_EQ(ERROR_SUCCESS, sign(k, hash, sig));
  EXPECT_TRUE(openssl_verifies("rsa2048_sig.der", EVP_sha256(), hash, sig));
}

TEST_F(KspTest, LockedKeyShowsTheLockedMessage) {
  key("dual");
  // Nine wrong entries through SAF leave one try; the dialog's wrong entry uses it.
  for (int i = 0; i < 9; ++i) {
    NCRYPT_PROV_HANDLE p = provider();
    const char wrong[] = "00000000";
    EXPECT_EQ(STATUS_SMARTCARD_WRONG_PIN,
              NCryptSetProperty(p, NCRYPT_PIN_PROPERTY, reinterpret_cast<PBYTE>(const_cast<char*>(wrong)), 8, 0));
  }
  NCRYPT_KEY_HANDLE k = open_key(provider());
  pin_.pin = "00000000";
  bytes sig;
  EXPECT_EQ(STATUS_SMARTCARD_WRONG_PIN, sign(k, digest(EVP_sha256(), "x"), sig));
  ASSERT_EQ(1u, boxes_.size());
  EXPECT_EQ(L"您的UKey已被锁定，请到受理点去办理解锁！", boxes_[0].text);
}

TEST_F(KspTest, SmartCardPinLogsInAndNoLogHoldsThePin) {
  key("dual");
  NCRYPT_PROV_HANDLE p = provider();
  const std::string wrong = "98765432";
  EXPECT_EQ(STATUS_SMARTCARD_WRONG_PIN,
            NCryptSetProperty(p, NCRYPT_PIN_PROPERTY, reinterpret_cast<PBYTE>(const_cast<char*>(wrong.data())),
                              DWORD(wrong.size()), 0));
  std::string right = vkey_fixture::kUserPin;
  EXPECT_EQ(ERROR_SUCCESS, NCryptSetProperty(p, NCRYPT_PIN_PROPERTY, reinterpret_cast<PBYTE>(&right[0]),
                                             DWORD(right.size()), 0));
  // Logged in through the property: the signature needs no dialog.
  bytes sig;
  const bytes hash = digest(EVP_sha256(), "y");
  ASSERT_EQ(ERROR_SUCCESS, sign(open_key(p), hash, sig));
  EXPECT_EQ(0, pin_.calls);

  const std::string log = cng_test::read_log();
  EXPECT_NE(std::string::npos, log.find("TAVI_KSP_SetProviderProperty->SAF_Login [SmartCardPin] 0x02000401 uRemainCount 9\n"));
  // Other inputs are logged by their length.
  EXPECT_EQ(ERROR_SUCCESS, select(p, "RSA_2048_CONTAINER"));
  EXPECT_NE(std::string::npos, cng_test::read_log().find("cbInput"));
  for (const std::string& pin : {wrong, right}) {
    EXPECT_EQ(std::string::npos, log.find(pin)) << pin;
    std::string hex;
    char b[4];
    for (char c : pin) std::snprintf(b, sizeof b, "%02X ", unsigned(uint8_t(c))), hex += b;
    EXPECT_EQ(std::string::npos, log.find(hex.substr(0, 11))) << hex;
  }
  // The wrong PIN is nowhere on the machine: no log, journal or dump holds it.
  std::vector<std::string> holders;
  for (const auto& e : std::filesystem::recursive_directory_iterator(winport_test::test_root()))
    if (e.is_regular_file() && winport_test::read_file(e.path().string()).find(wrong) != std::string::npos)
      holders.push_back(e.path().string());
  EXPECT_TRUE(holders.empty()) << holders.front();
}

TEST_F(KspTest, MobileKeyNameSignsWithTheScanContainer) {
  {
    key("dual");
    bytes sig;
    NCRYPT_PROV_HANDLE p = provider(kMobileName);
    EXPECT_EQ(STATUS_SMARTCARD_NO_CARD,
              sign(open_key(p, L"LAB_USERCERT_SIG_MOBILE"), digest(EVP_sha256(), "m"), sig));
    ASSERT_TRUE(vkey_fixture::remove(key_id_));
  }
  key("mobile");
  NCRYPT_PROV_HANDLE p = provider(kMobileName);
  const bytes hash = digest(EVP_sha256(), "m");
  bytes sig;
  ASSERT_EQ(ERROR_SUCCESS, sign(open_key(p, L"LAB_USERCERT_SIG_MOBILE"), hash, sig));
  EXPECT_TRUE(openssl_verifies("rsa2048_sig.der", EVP_sha256(), hash, sig));
  // A scan container is never checked and never asks.
  EXPECT_EQ(0, pin_.calls);
  EXPECT_EQ(0, saf_calls("SAF_Ext_isLogin"));
}

TEST_F(KspTest, SelectContainer) {
  NCRYPT_PROV_HANDLE empty = provider();
  EXPECT_EQ(STATUS_SMARTCARD_NO_CARD, select(empty, "SM2_CONTAINER"));
  key("dual");
  NCRYPT_PROV_HANDLE p = provider();
  NCRYPT_KEY_HANDLE k = open_key(p);
  struct {
    const char* input;
    SECURITY_STATUS status;
  } cases[] = {
      {"NO_SUCH_CONTAINER", STATUS_NOT_FOUND},
      {"SM2_CONT", STATUS_NOT_FOUND},             // shorter than the listed name
      {"SM2_CONTAINER and more", ERROR_SUCCESS},  // begins with the listed name
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, select(p, c.input)) << c.input;
  // The SM2 container signs now: its signature is SM2's.
  const bytes hash = digest(EVP_sha256(), "s");
  bytes sig;
  ASSERT_EQ(ERROR_SUCCESS, sign(k, hash, sig));
  EXPECT_TRUE(openssl_verifies("sm2_sig.der", nullptr, hash, sig));
}

}  // namespace
