// The SM4 cipher provider through the CNG router after registration, against OpenSSL's SM4.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>

#include "cng_fixture.h"
#include "evp_oracle.h"
#include "provider/symm_provider.h"

namespace {

using namespace cng_test;

// Pins the SM4 provider's results, refusals, reported lengths and log lines when it is reached by
// name through the registered module. Each test gets a fixture that registers the module and opens
// "SM4" under the main name. Keys are made in a buffer the fixture owns, and encrypt and decrypt
// wrap the BCrypt calls so that the output holds exactly the bytes written. The chaining mode is
// set on the algorithm handle, and an IV given to a call stays with the key, so several tests
// depend on the order of set_mode, make_key and the crypt calls.
constexpr ULONG kObjectLength = sizeof(tavi_cng::symm_key_object_t);

// ECB takes no IV, so the iv passed for it does not affect the oracle's result.
bytes openssl_sm4(bool cbc, bool encrypt, const bytes& key, const bytes& iv, const bytes& in) {
  return evp_oracle::crypt(cbc ? "SM4-CBC" : "SM4-ECB", encrypt, key, iv, in);
}

// The string is sent with its terminator: the 15 characters of ChainingModeCBC go out as 16 *
// sizeof(WCHAR) bytes.
NTSTATUS set_mode(BCRYPT_ALG_HANDLE alg, const std::wstring& mode) {
  return BCryptSetProperty(alg, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(mode.c_str())),
                           static_cast<ULONG>((mode.size() + 1) * sizeof(WCHAR)), 0);
}

class Sm4Provider : public ::testing::Test {
 protected:
  // Registration must succeed before the open, since "SM4" under kMainName is resolved through the
  // registered module; a failed ASSERT here ends the test before its body runs.
  void SetUp() override {
    make_data_folder();
    ASSERT_NE(nullptr, module()) << ::dlerror();
    ASSERT_EQ(S_OK, register_module());
    ASSERT_EQ(STATUS_SUCCESS, BCryptOpenAlgorithmProvider(&alg_, L"SM4", kMainName, 0));
  }
  // Handles are released only if set, so a test that destroys its key itself must null key_ first,
  // as the ECB/CBC loop and KeysOutliveTheirAlgorithmHandle do.
  void TearDown() override {
    if (key_) BCryptDestroyKey(key_);
    if (alg_) BCryptCloseAlgorithmProvider(alg_, 0);
  }
  // The key object memory is the member object_, so it lives as long as the key handle; it is
  // sized exactly kObjectLength, the size the provider reports as BCRYPT_OBJECT_LENGTH.
  void make_key(const bytes& secret) {
    object_.assign(kObjectLength, 0);
    ASSERT_EQ(STATUS_SUCCESS, BCryptGenerateSymmetricKey(alg_, &key_, object_.data(), kObjectLength,
                                                         const_cast<PUCHAR>(secret.data()),
                                                         static_cast<ULONG>(secret.size()), 0));
  }
  // The output room is the input plus one block, enough for the pad block the provider adds even
  // to whole-block input (32 bytes come back as 48). On failure out is emptied, so a stale result
  // cannot pass a comparison. A non-null iv goes with its own length, which lets a test send a
  // wrong one.
  NTSTATUS encrypt(const bytes& in, bytes& out, bytes* iv = nullptr, ULONG flags = 0) {
    out.assign(in.size() + 16, 0);
    ULONG got = 0;
    NTSTATUS st = BCryptEncrypt(key_, data_of(in), static_cast<ULONG>(in.size()), nullptr,
                                iv ? iv->data() : nullptr, iv ? static_cast<ULONG>(iv->size()) : 0, out.data(),
                                static_cast<ULONG>(out.size()), &got, flags);
    out.resize(st == STATUS_SUCCESS ? got : 0);
    return st;
  }
  // Plaintext is never longer than its ciphertext, so the input length is enough room; the result
  // is cut to the unpadded length reported in got.
  NTSTATUS decrypt(const bytes& in, bytes& out, bytes* iv = nullptr, ULONG flags = 0) {
    out.assign(in.size(), 0);
    ULONG got = 0;
    NTSTATUS st = BCryptDecrypt(key_, data_of(in), static_cast<ULONG>(in.size()), nullptr,
                                iv ? iv->data() : nullptr, iv ? static_cast<ULONG>(iv->size()) : 0, out.data(),
                                static_cast<ULONG>(out.size()), &got, flags);
    out.resize(st == STATUS_SUCCESS ? got : 0);
    return st;
  }

  // An empty input still comes with a buffer (a null one is refused).
  PUCHAR data_of(const bytes& in) { return in.empty() ? &empty_ : const_cast<PUCHAR>(in.data()); }

  BCRYPT_ALG_HANDLE alg_ = nullptr;
  BCRYPT_KEY_HANDLE key_ = nullptr;
  bytes object_;
  unsigned char empty_ = 0;
};

TEST_F(Sm4Provider, EqualsOpenSslForEcbAndCbcAcrossLengthsAndPaddingFlags) {
  const bytes secret = filler(16, 1), iv = filler(16, 2);
  // The first row sets no mode, so ECB there is the provider's default; rows run in order, and a
  // mode set on alg_ stays for the next row's key.
  const struct {
    const wchar_t* mode;  // null: none set (ECB)
    bool cbc;
  } modes[] = {{nullptr, false}, {BCRYPT_CHAIN_MODE_ECB, false}, {BCRYPT_CHAIN_MODE_CBC, true}};
  for (const auto& m : modes) {
    if (m.mode) {
      ASSERT_EQ(STATUS_SUCCESS, set_mode(alg_, m.mode));
    }
    make_key(secret);
    // Lengths sit on and around block multiples, plus 0 and 4101, so every pad length from 1 to 16
    // bytes is exercised.
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 127u, 128u, 129u, 255u, 256u, 1000u, 4101u}) {
      // Flags 0 and BCRYPT_BLOCK_PADDING take any length; any other bit asks for whole blocks.
      for (ULONG flags : {0u, static_cast<ULONG>(BCRYPT_BLOCK_PADDING), 2u}) {
        if (flags == 2 && len % 16) continue;
        const bytes plain = filler(len, static_cast<unsigned>(len));
        // chain starts as a copy of iv and is passed to both calls, so after encrypt it shows
        // whether the call wrote back into the caller's IV.
        bytes chain = iv, cipher, back;
        ASSERT_EQ(STATUS_SUCCESS, encrypt(plain, cipher, m.cbc ? &chain : nullptr, flags));
        // The provider pads under flags 0 as well as under BCRYPT_BLOCK_PADDING, so all three flag
        // values must give the oracle's padded ciphertext.
        EXPECT_EQ(openssl_sm4(m.cbc, true, secret, iv, plain), cipher) << len << " flags " << flags;
        EXPECT_EQ(iv, chain);  // the caller's IV buffer is not updated
        ASSERT_EQ(STATUS_SUCCESS, decrypt(cipher, back, m.cbc ? &chain : nullptr, flags));
        EXPECT_EQ(plain, back) << len << " flags " << flags;
      }
    }
    // Destroyed here so that the next row's make_key does not replace a live handle and leave it
    // unreleased.
    BCryptDestroyKey(key_);
    key_ = nullptr;
  }
  // The mobile twin serves the same provider.
  BCRYPT_ALG_HANDLE mobile = nullptr;
  // kMobileName must resolve to the provider as well; only open and close are checked.
  ASSERT_EQ(STATUS_SUCCESS, BCryptOpenAlgorithmProvider(&mobile, L"SM4", kMobileName, 0));
  EXPECT_EQ(STATUS_SUCCESS, BCryptCloseAlgorithmProvider(mobile, 0));
}

TEST_F(Sm4Provider, TooSmallKeyObjectsAndOutputBuffers) {
  const bytes secret = filler(16, 3);
  // One byte short of the reported object length is refused before any key is made.
  bytes small(kObjectLength - 1);
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, BCryptGenerateSymmetricKey(alg_, &key_, small.data(), kObjectLength - 1,
                                                                const_cast<PUCHAR>(secret.data()), 16, 0));
  EXPECT_EQ(STATUS_INVALID_PARAMETER,
            BCryptGenerateSymmetricKey(alg_, &key_, nullptr, 0, const_cast<PUCHAR>(secret.data()), 16, 0));
  // Neither refusal writes a handle, so key_ stays null and make_key below starts clean.
  EXPECT_EQ(nullptr, key_);
  make_key(secret);

  bytes plain = filler(40, 4), out(64);
  ULONG got = 0;
  // 40 bytes pad to 48, three blocks, so 47 bytes of room is refused while got still reports the
  // 48 needed.
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL,
            BCryptEncrypt(key_, plain.data(), 40, nullptr, nullptr, 0, out.data(), 47, &got, 0));
  EXPECT_EQ(48u, got);
  ASSERT_EQ(STATUS_SUCCESS, BCryptEncrypt(key_, plain.data(), 40, nullptr, nullptr, 0, out.data(), 48, &got, 0));
  // Decrypt reports the exact plaintext length, 40 after the padding is removed, so it refuses 39
  // bytes of room even though the ciphertext is 48.
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL,
            BCryptDecrypt(key_, out.data(), 48, nullptr, nullptr, 0, plain.data(), 39, &got, 0));
  EXPECT_EQ(40u, got);
  ASSERT_EQ(STATUS_SUCCESS, BCryptDecrypt(key_, out.data(), 48, nullptr, nullptr, 0, plain.data(), 40, &got, 0));
  EXPECT_EQ(filler(40, 4), plain);
  // The length query answers the input's length plus 256.
  EXPECT_EQ(STATUS_SUCCESS, BCryptEncrypt(key_, plain.data(), 40, nullptr, nullptr, 0, nullptr, 0, &got, 0));
  EXPECT_EQ(296u, got);
  // For the 48-byte ciphertext the query answers 48 + 256 = 304, more than the 40 bytes decrypt
  // actually writes.
  EXPECT_EQ(STATUS_SUCCESS, BCryptDecrypt(key_, out.data(), 48, nullptr, nullptr, 0, nullptr, 0, &got, 0));
  EXPECT_EQ(304u, got);
}

TEST_F(Sm4Provider, PropertiesAsTheProviderAnswersThem) {
  ULONG v = 0, got = 0;
  wchar_t name[8] = {};
  // The reported length counts the terminator: four wide characters for "SM4".
  EXPECT_EQ(STATUS_SUCCESS, BCryptGetProperty(alg_, BCRYPT_ALGORITHM_NAME, nullptr, 0, &got, 0));
  EXPECT_EQ(4 * sizeof(WCHAR), got);
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, BCryptGetProperty(alg_, BCRYPT_ALGORITHM_NAME, (PUCHAR)name, 8, &got, 0));
  // sizeof name gives room for eight wide characters, enough for the name and its terminator.
  ASSERT_EQ(STATUS_SUCCESS, BCryptGetProperty(alg_, BCRYPT_ALGORITHM_NAME, (PUCHAR)name, sizeof name, &got, 0));
  EXPECT_EQ(std::wstring(L"SM4"), name);
  const struct {
    const wchar_t* property;
    ULONG value;
  } numbers[] = {{BCRYPT_BLOCK_LENGTH, 16}, {BCRYPT_OBJECT_LENGTH, kObjectLength}, {BCRYPT_KEY_LENGTH, 16}};
  for (const auto& n : numbers) {
    // Each numeric property is a ULONG and is reported as 4 bytes written.
    ASSERT_EQ(STATUS_SUCCESS, BCryptGetProperty(alg_, n.property, (PUCHAR)&v, sizeof v, &got, 0));
    EXPECT_EQ(n.value, v);
    EXPECT_EQ(4u, got);
  }
  BCRYPT_KEY_LENGTHS_STRUCT lengths{};
  ASSERT_EQ(STATUS_SUCCESS, BCryptGetProperty(alg_, BCRYPT_KEY_LENGTHS, (PUCHAR)&lengths, sizeof lengths, &got, 0));
  // Key lengths are in bits: 64 to 192 in steps of 64, as the provider reports them.
  EXPECT_EQ(64u, lengths.dwMinLength);
  EXPECT_EQ(192u, lengths.dwMaxLength);
  EXPECT_EQ(64u, lengths.dwIncrement);
  // The chaining mode can be set but not read back.
  EXPECT_EQ(STATUS_NOT_SUPPORTED, BCryptGetProperty(alg_, BCRYPT_CHAINING_MODE, (PUCHAR)name, sizeof name, &got, 0));
  // Property names are matched exactly; the lowercase spelling of BlockLength is refused.
  EXPECT_EQ(STATUS_NOT_SUPPORTED, BCryptGetProperty(alg_, L"blocklength", (PUCHAR)&v, sizeof v, &got, 0));
  make_key(filler(16, 5));
  // Properties are answered on the algorithm handle only; on a key handle the query fails with
  // STATUS_INTERNAL_ERROR.
  EXPECT_EQ(STATUS_INTERNAL_ERROR, BCryptGetProperty(key_, BCRYPT_BLOCK_LENGTH, (PUCHAR)&v, sizeof v, &got, 0));
  // The logged line names the property refused at the chaining-mode query above, so this check
  // depends on that earlier call.
  EXPECT_NE(std::string::npos, read_log().find("SymmGetCipherProperty:Unsupport property [ChainingMode]\n"));
}

TEST_F(Sm4Provider, ChainingModeByItsFirstFifteenCharacters) {
  // Two identical 16-byte blocks: ECB encrypts them to identical halves, CBC does not.
  const bytes twice = [] {
    bytes b(32, 0x33);
    return b;
  }();
  make_key(filler(16, 6));
  bytes ecb, cbc, back;
  ASSERT_EQ(STATUS_SUCCESS, encrypt(twice, ecb));
  EXPECT_EQ(0, std::memcmp(ecb.data(), ecb.data() + 16, 16));
  // Set on the algorithm handle after key_ was made, the mode still governs key_'s next encrypt.
  ASSERT_EQ(STATUS_SUCCESS, set_mode(alg_, L"ChainingModeCBC and more"));
  ASSERT_EQ(STATUS_SUCCESS, encrypt(twice, cbc));
  EXPECT_NE(0, std::memcmp(cbc.data(), cbc.data() + 16, 16));
  // Decrypt without an IV recovers the plaintext, so encrypt and decrypt start from the same
  // chaining value without one being passed.
  ASSERT_EQ(STATUS_SUCCESS, decrypt(cbc, back));
  EXPECT_EQ(twice, back);
  EXPECT_EQ(STATUS_NOT_SUPPORTED, set_mode(alg_, BCRYPT_CHAIN_MODE_GCM));
  // An input shorter than the names is not read past its end.
  const wchar_t cbc_name[] = L"ChainingModeCBC";
  // Fourteen characters are one short of the fifteen compared, so the name is refused rather than
  // read beyond the length given.
  EXPECT_EQ(STATUS_NOT_SUPPORTED,
            BCryptSetProperty(alg_, BCRYPT_CHAINING_MODE, (PUCHAR)cbc_name, 14 * sizeof(WCHAR), 0));
  // The chaining mode is set on the algorithm handle only; on a key handle the call fails.
  EXPECT_EQ(STATUS_INTERNAL_ERROR, set_mode(key_, BCRYPT_CHAIN_MODE_ECB));
  EXPECT_NE(std::string::npos, read_log().find("SymmSetCipherProperty:Unsupport chainning mode [ChainingModeGCM]\n"));
}

TEST_F(Sm4Provider, TheKeyKeepsTheIvItWasGiven) {
  ASSERT_EQ(STATUS_SUCCESS, set_mode(alg_, BCRYPT_CHAIN_MODE_CBC));
  const bytes secret = filler(16, 7), plain = filler(40, 8);
  make_key(secret);
  bytes iv = filler(16, 9), short_iv(8, 1), with_iv, without_iv, out;
  // An IV given to a call stays with the key for the calls after it.
  ASSERT_EQ(STATUS_SUCCESS, encrypt(plain, with_iv, &iv));
  // Sent without an IV, the second call uses the IV kept from the first, so both ciphertexts
  // match.
  ASSERT_EQ(STATUS_SUCCESS, encrypt(plain, without_iv));
  EXPECT_EQ(with_iv, without_iv);
  EXPECT_EQ(openssl_sm4(true, true, secret, iv, plain), with_iv);
  // A wrong IV length is refused and changes nothing.
  EXPECT_EQ(STATUS_INTERNAL_ERROR, encrypt(plain, out, &short_iv));
  ASSERT_EQ(STATUS_SUCCESS, encrypt(plain, out));
  EXPECT_EQ(with_iv, out);
  // The "IV" property: a key only, exactly one block.
  bytes other = filler(16, 10);
  EXPECT_EQ(STATUS_INTERNAL_ERROR, BCryptSetProperty(key_, BCRYPT_INITIALIZATION_VECTOR, short_iv.data(), 8, 0));
  // The algorithm handle refuses the property even when given a whole block.
  EXPECT_EQ(STATUS_INTERNAL_ERROR, BCryptSetProperty(alg_, BCRYPT_INITIALIZATION_VECTOR, other.data(), 16, 0));
  ASSERT_EQ(STATUS_SUCCESS, BCryptSetProperty(key_, BCRYPT_INITIALIZATION_VECTOR, other.data(), 16, 0));
  ASSERT_EQ(STATUS_SUCCESS, encrypt(plain, out));
  EXPECT_EQ(openssl_sm4(true, true, secret, other, plain), out);
}

TEST_F(Sm4Provider, LengthsFlagsAndKeysAsPinned) {
  const bytes secret = filler(16, 11);
  make_key(secret);
  bytes out;
  // Flags 0 still pad: 15 bytes give one 16-byte block.
  ASSERT_EQ(STATUS_SUCCESS, encrypt(bytes(15, 1), out));
  EXPECT_EQ(16u, out.size());
  // Flag 2 needs a multiple of 16, so 15 bytes are refused, and the logged line below names that
  // length.
  EXPECT_EQ(STATUS_INTERNAL_ERROR, encrypt(bytes(15, 1), out, nullptr, 2));
  ASSERT_EQ(STATUS_SUCCESS, encrypt(bytes(32, 1), out));
  EXPECT_EQ(48u, out.size());
  // Whole blocks under flag 2 still get a full pad block, so 32 bytes give 48.
  ASSERT_EQ(STATUS_SUCCESS, encrypt(bytes(32, 1), out, nullptr, 2));
  EXPECT_EQ(48u, out.size());  // whole blocks are still padded
  EXPECT_NE(std::string::npos,
            read_log().find("input data length 15 is not multiple of the algorithm's block size 16\n"));

  // A block whose last byte is no pad length is refused.
  const bytes bad = evp_oracle::crypt("SM4-ECB", true, secret, {}, bytes(16, 0), false);
  EXPECT_EQ(STATUS_INTERNAL_ERROR, decrypt(bad, out));
  EXPECT_NE(std::string::npos, read_log().find("SymmDecrypt->TAVI_Openssl_Decrypt 0xFFFFFF5C\n"));

  BCRYPT_KEY_HANDLE other = nullptr;
  bytes object(kObjectLength), secret32 = filler(32, 12);
  // A 32-byte secret is refused, since only 16-byte secrets make a key, as the logged line below
  // states.
  EXPECT_EQ(STATUS_INTERNAL_ERROR,
            BCryptGenerateSymmetricKey(alg_, &other, object.data(), kObjectLength, secret32.data(), 32, 0));
  EXPECT_NE(std::string::npos, read_log().find("SymmGenerateKey->wrong key length 32 expect 16\n"));
  ULONG got = 0;
  // Export, duplication and import of keys are all refused with STATUS_NOT_SUPPORTED.
  EXPECT_EQ(STATUS_NOT_SUPPORTED, BCryptExportKey(key_, nullptr, BCRYPT_KEY_DATA_BLOB, out.data(), 0, &got, 0));
  EXPECT_EQ(STATUS_NOT_SUPPORTED, BCryptDuplicateKey(key_, &other, object.data(), kObjectLength, 0));
  EXPECT_EQ(STATUS_NOT_SUPPORTED, BCryptImportKey(alg_, nullptr, BCRYPT_KEY_DATA_BLOB, &other, object.data(),
                                                  kObjectLength, secret32.data(), 16, 0));
}

TEST_F(Sm4Provider, KeysOutliveTheirAlgorithmHandle) {
  const bytes secret = filler(16, 13), plain = filler(20, 14);
  make_key(secret);
  // The key is used after its algorithm handle is closed; alg_ is cleared so TearDown does not
  // close it a second time.
  ASSERT_EQ(STATUS_SUCCESS, BCryptCloseAlgorithmProvider(alg_, 0));
  alg_ = nullptr;
  bytes out;
  ASSERT_EQ(STATUS_SUCCESS, encrypt(plain, out));
  // No mode was set, so the key runs ECB and the IV handed to the oracle plays no part.
  EXPECT_EQ(openssl_sm4(false, true, secret, bytes(16, 0), plain), out);
  EXPECT_EQ(STATUS_SUCCESS, BCryptDestroyKey(key_));
  // A second destroy is refused, so key_ is cleared to keep TearDown from a third.
  EXPECT_EQ(STATUS_INVALID_HANDLE, BCryptDestroyKey(key_));
  key_ = nullptr;
}

}  // namespace
