// The module's exports and the object header checks its providers share.
#include <gtest/gtest.h>

#include <cstring>

#include "cng_fixture.h"
#include "provider/ph_object.h"

namespace {

using namespace cng_test;

using get_cipher_fn = GetCipherInterfaceFn;
using get_hash_fn = GetHashInterfaceFn;

// Each test first makes the data folder and loads the module, and shows dlerror if the load fails.
class Module : public ::testing::Test {
 protected:
  void SetUp() override {
    make_data_folder();
    ASSERT_NE(nullptr, module()) << ::dlerror();
  }
};

TEST_F(Module, CipherInterfaceOnlyForSm4InExactCase) {
  auto get_cipher = export_of<get_cipher_fn>("GetCipherInterface");
  ASSERT_NE(nullptr, get_cipher);
  // Any provider name is accepted, including an arbitrary one; only the algorithm name decides.
  for (const wchar_t* provider : {kMainName, kMobileName, L"any name at all"}) {
    BCRYPT_CIPHER_FUNCTION_TABLE* table = nullptr;
    EXPECT_EQ(STATUS_SUCCESS, get_cipher(provider, L"SM4", &table, 0));
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(1, table->Version.MajorVersion);
    EXPECT_EQ(0, table->Version.MinorVersion);
  }
  // A sentinel pointer that is never dereferenced; it shows that a refusal leaves the out
  // parameter unwritten.
  auto* untouched = reinterpret_cast<BCRYPT_CIPHER_FUNCTION_TABLE*>(0x1234);
  // "sm4" fails because the comparison is case-sensitive; a null name is refused too.
  for (const wchar_t* alg : {L"sm4", L"AES", static_cast<const wchar_t*>(nullptr)}) {
    BCRYPT_CIPHER_FUNCTION_TABLE* table = untouched;
    EXPECT_EQ(STATUS_NOT_SUPPORTED, get_cipher(kMainName, alg, &table, 0));
    EXPECT_EQ(untouched, table);
  }
  const std::string log = read_log();
  EXPECT_NE(std::string::npos, log.find("GetCipherInterface: unsupport algid [sm4]\n"));
  EXPECT_NE(std::string::npos, log.find("GetCipherInterface: unsupport algid [AES]\n"));
  // Refusals are logged at the error level.
  EXPECT_NE(std::string::npos, log.find("[ERR]"));
}

TEST_F(Module, HashInterfaceRefusesEveryAlgorithm) {
  auto get_hash = export_of<get_hash_fn>("GetHashInterface");
  ASSERT_NE(nullptr, get_hash);
  for (const wchar_t* alg : {L"SM3", L"SHA256"}) {
    auto* table = reinterpret_cast<BCRYPT_HASH_FUNCTION_TABLE*>(0x1234);
    // Every hash algorithm is refused, and the table pointer keeps its sentinel.
    EXPECT_EQ(STATUS_NOT_SUPPORTED, get_hash(kMainName, alg, &table, 0));
    EXPECT_EQ(reinterpret_cast<BCRYPT_HASH_FUNCTION_TABLE*>(0x1234), table);
  }
}

// The search resumes one character after each hit, so overlapping matches are counted too.
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Module, HandleChecksCompareTheTypeBeforeTheMagic) {
  BCRYPT_CIPHER_FUNCTION_TABLE* t = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, export_of<get_cipher_fn>("GetCipherInterface")(kMainName, L"SM4", &t, 0));
  // A fake header with type first, then magic; the padding lets the provider read past the header.
  struct fake {
    uint32_t type, magic;
    unsigned char rest[64];
  };
  // key_like has a good magic and the wrong type, bad_magic has the right type and a bad magic,
  // and both_wrong has both faults.
  fake key_like{tavi_cng::PH_SYMM_KEY, tavi_cng::PH_MAGIC, {}};
  fake bad_magic{tavi_cng::PH_SYMM_ALG, 0x12345678, {}};
  fake both_wrong{tavi_cng::PH_SYMM_KEY, 0x12345678, {}};

  EXPECT_EQ(STATUS_INVALID_HANDLE, t->CloseAlgorithmProvider(&key_like, 0));
  EXPECT_EQ(STATUS_INVALID_HANDLE, t->CloseAlgorithmProvider(&bad_magic, 0));
  // both_wrong is logged only as a wrong type, which shows the type is checked first and the magic
  // check is skipped.
  EXPECT_EQ(STATUS_INVALID_HANDLE, t->CloseAlgorithmProvider(&both_wrong, 0));
  // A null handle fails without a check line of its own.
  const std::string before_null = read_log();
  EXPECT_EQ(STATUS_INVALID_HANDLE, t->CloseAlgorithmProvider(nullptr, 0));
  const std::string after_null = read_log().substr(before_null.size());
  EXPECT_NE(std::string::npos, after_null.find("SymmCloseCipherProvider->PH_ValidateHandle\n"));
  EXPECT_EQ(std::string::npos, after_null.find("PH_ValidateHandle:wrong"));
  // The entries that take several types check the magic only.
  ULONG got = 0;
  // GetProperty checks only the magic: bad_magic fails here, while key_like gets past the check
  // and fails later with its own objtype line.
  EXPECT_EQ(STATUS_INVALID_HANDLE, t->GetProperty(&bad_magic, BCRYPT_BLOCK_LENGTH, nullptr, 0, &got, 0));
  EXPECT_EQ(STATUS_INTERNAL_ERROR, t->GetProperty(&key_like, BCRYPT_BLOCK_LENGTH, nullptr, 0, &got, 0));

  const std::string log = read_log();
  // The type line comes from the close calls at 483 and 485; the magic line comes from 484 and
  // 494.
  EXPECT_EQ(2u, count(log, "PH_ValidateHandle:wrong obj type 5 expect 4\n"));  // key_like and both_wrong
  EXPECT_EQ(2u, count(log, "PH_ValidateHandle:wrong magic number 0x12345678\n"));
  EXPECT_NE(std::string::npos, log.find("SymmCloseCipherProvider->PH_ValidateHandle\n"));
  EXPECT_NE(std::string::npos, log.find("SymmGetCipherProperty->wrong objtype 5 expect 4\n"));
}

}  // namespace
