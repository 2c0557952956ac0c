// PFX reading against OpenSSL: the key derivation and HMAC against OpenSSL's own, the MAC check and
// both bags over files made by the fixture maker with each PBE scheme, the refusals (wrong
// password, MD2, cut or empty MACs, unknown schemes, truncated files) and the RSA parts of the key.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pfx_fixture.h"
#include "realcsp/dal_abi.h"
#include "realcsp/pfx12.h"
#include "realcsp/provider.h"
#include "test_ca.h"

namespace {

using bytes = std::vector<uint8_t>;

// Holds one RSA key and a certificate for it from a fresh test CA. The key is owned here and freed
// in the destructor, so copying is deleted to keep one owner and avoid a second free.
struct material {
  EVP_PKEY* key = nullptr;
  std::string cert;
  // Defaults to 1024 bits and exponent 65537. The RSA test also builds keys with exponent 3 and
  // with 3072 bits.
  explicit material(int bits = 1024, unsigned e = 65537) : key(pfx_fixture::rsa_key(bits, e)) {
    test_ca::authority ca("PFX CA");
    cert = ca.issue({"PFX holder", key});
  }
  ~material() { EVP_PKEY_free(key); }
  material(const material&) = delete;
  material& operator=(const material&) = delete;
  // Returns the DER PKCS#8 form of the private key. A null output pointer lets OpenSSL allocate
  // the DER buffer, which is copied out and then freed. The result is the expected output of
  // Pfx12_get_keypair and the input of DoCrypt_GetPQ.
  bytes pkcs8() const {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    unsigned char* der = nullptr;
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    bytes out(der, der + n);
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return out;
  }
};

// Built once, on first call, as a function-local static and then reused. Every file made through
// pfx() therefore carries the same key and certificate.
const material& shared() {
  static material m;
  return m;
}

// Makes a PFX of the shared key and certificate under `password`. It uses the fixture's defaults
// unless the options change the schemes, iteration counts or MAC.
bytes pfx(const std::string& password, const pfx_fixture::options& o = {}) {
  return pfx_fixture::make(shared().key, shared().cert, password, o);
}

// Passes the password as a pointer and a length, so no terminator is needed. It returns 1 when the
// MAC matches and an error code otherwise.
int verify(const std::string& password, const bytes& file) {
  return Pfx12_verify_mac(password.data(), uint32_t(password.size()), file.data(), uint32_t(file.size()));
}

}  // namespace

// Each row compares Pfx12_key_gen with OpenSSL's PKCS12_key_gen_asc for one hash, password, salt,
// purpose id, iteration count and output length.
TEST(Pfx12, KeyDerivationMatchesOpenSsl) {
  struct row {
    int hash;
    const EVP_MD* md;
    std::string password;
    bytes salt;
    int id;
    uint32_t iterations;
    uint32_t length;
  };
  const bytes salt8 = {1, 2, 3, 4, 5, 6, 7, 8};
  // The rows include an empty password, an empty salt, and a 70-character password and 65-byte
  // salt that each run past one 64-byte block. They also include lengths that need several digest
  // outputs: 45 bytes takes three SHA-1 outputs (60 bytes) cut to 45, and 5 bytes takes part of
  // one MD5 output.
  const row rows[] = {
      {PFX12_HASH_SHA1, EVP_sha1(), "secret", salt8, PFX12_ID_KEY, 1, 24},
      {PFX12_HASH_SHA1, EVP_sha1(), "secret", salt8, PFX12_ID_IV, 2048, 8},
      {PFX12_HASH_SHA1, EVP_sha1(), "", salt8, PFX12_ID_MAC, 3, 20},
      {PFX12_HASH_SHA1, EVP_sha1(), std::string(70, 'p'), bytes(65, 9), PFX12_ID_KEY, 5, 45},
      {PFX12_HASH_SHA1, EVP_sha1(), "pw", {}, PFX12_ID_KEY, 1, 16},
      {PFX12_HASH_MD5, EVP_md5(), "secret", salt8, PFX12_ID_MAC, 2048, 20},
      {PFX12_HASH_MD5, EVP_md5(), "abc", salt8, PFX12_ID_KEY, 1, 5},
  };
  for (const auto& r : rows) {
    bytes ours(r.length), theirs(r.length);
    ASSERT_EQ(1, Pfx12_key_gen(r.hash, r.password.data(), uint32_t(r.password.size()), r.salt.data(),
                               uint32_t(r.salt.size()), r.id, r.iterations, r.length, ours.data()));
    // OpenSSL's key generator takes a non-const salt pointer, hence the cast.
    ASSERT_EQ(1, PKCS12_key_gen_asc(r.password.c_str(), int(r.password.size()), const_cast<uint8_t*>(r.salt.data()),
                                    int(r.salt.size()), r.id, int(r.iterations), int(r.length), theirs.data(), r.md));
    EXPECT_EQ(theirs, ours) << "password length " << r.password.size() << " id " << r.id;
  }
  uint8_t out[8];
  // The refusal comes as -1 rather than 0, and it needs no salt.
  EXPECT_EQ(-1, Pfx12_key_gen(1, "x", 1, nullptr, 0, PFX12_ID_KEY, 1, sizeof out, out));  // MD2
}

// Both HMACs run over 300 bytes, more than one 64-byte block, with keys as long as the digest
// output. Only 16 bytes are compared for MD5 because that is its output size.
TEST(Pfx12, HmacMatchesOpenSsl) {
  const bytes data(300, 0x5A);
  const bytes key16(16, 0x11), key20(20, 0x22);
  uint8_t ours[20], theirs[20];
  unsigned n = 0;
  ASSERT_EQ(1, Pfx12_hmac_md5(data.data(), uint32_t(data.size()), key16.data(), 16, ours));
  HMAC(EVP_md5(), key16.data(), 16, data.data(), data.size(), theirs, &n);
  EXPECT_EQ(0, std::memcmp(ours, theirs, 16));
  ASSERT_EQ(1, Pfx12_hmac_sha1(data.data(), uint32_t(data.size()), key20.data(), 20, ours));
  HMAC(EVP_sha1(), key20.data(), 20, data.data(), data.size(), theirs, &n);
  EXPECT_EQ(0, std::memcmp(ours, theirs, 20));
}

// Every file is built under "1234". The rows vary the MAC digest, the stored MAC length, the MAC
// iteration count or the password checked, and expect either 1 or one specific error.
TEST(Pfx12, MacCheck) {
  using pfx_fixture::options;
  struct row {
    const char* what;
    options o;
    std::string password;
    int expected;
  };
  // Each options value changes one field from the fixture defaults: the MAC digest, the stored MAC
  // length or the MAC iteration count.
  options md5;
  md5.mac_nid = NID_md5;
  options md2;
  md2.mac_nid = NID_md2;
  options empty;
  empty.mac_length = 0;
  options cut;
  cut.mac_length = 10;
  options cut_md5 = md5;
  cut_md5.mac_length = 0;
  options sha256_oid;
  sha256_oid.mac_nid = NID_sha256;
  options once;
  once.mac_iterations = 1;
  // The error follows the digest named in the file. SHA-1 failures give PFX12_E_SHA1_MAC and MD5
  // failures give PFX12_E_MD5_MAC, whether the password is wrong or the stored MAC is empty or
  // cut. MD2 fails in key derivation (PFX12_E_KEY), and SHA-256 counts as an unknown algorithm.
  const row rows[] = {
      {"SHA-1", {}, "1234", 1},
      {"MD5", md5, "1234", 1},
      {"one iteration", once, "1234", 1},
      {"wrong password", {}, "", PFX12_E_SHA1_MAC},
      {"wrong password, MD5", md5, "4321", PFX12_E_MD5_MAC},
      {"MD2", md2, "1234", PFX12_E_KEY},
      {"empty MAC", empty, "1234", PFX12_E_SHA1_MAC},
      {"cut MAC", cut, "1234", PFX12_E_SHA1_MAC},
      {"empty MD5 MAC", cut_md5, "1234", PFX12_E_MD5_MAC},
      {"another digest", sha256_oid, "1234", PFX12_E_ALGORITHM},
  };
  for (const auto& r : rows) {
    // The file is made under "1234"; the row's password is the one checked.
    const bytes file = pfx("1234", r.o);
    // Stops the test if the fixture could not produce a file for these options.
    ASSERT_FALSE(file.empty()) << r.what;
    EXPECT_EQ(r.expected, verify(r.password, file)) << r.what;
  }
}

// For each of six PBE schemes, both the key bag and the certificate bags are encrypted with it.
// The MAC, the decrypted key and the certificate bags are then read back.
TEST(Pfx12, BagsOfEachScheme) {
  const int schemes[] = {NID_pbe_WithSHA1And128BitRC4,          NID_pbe_WithSHA1And40BitRC4,
                         NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And2_Key_TripleDES_CBC,
                         NID_pbe_WithSHA1And128BitRC2_CBC,       NID_pbe_WithSHA1And40BitRC2_CBC};
  // The certificate's DER bytes, to be searched for in the reader's output.
  const bytes cert(shared().cert.begin(), shared().cert.end());
  for (int nid : schemes) {
    pfx_fixture::options o;
    o.key_pbe = o.cert_pbe = nid;
    // A count of 3 still runs repeated rounds in every derivation.
    o.iterations = 3;
    const bytes file = pfx("pw", o);
    ASSERT_FALSE(file.empty()) << OBJ_nid2sn(nid);
    ASSERT_EQ(1, verify("pw", file));
    // Both buffers hold 8192 bytes. The length variables go in as capacity and come back as the
    // number of bytes written, so each vector is resized to its length afterwards.
    bytes key(8192), bags(8192);
    uint32_t keyLength = uint32_t(key.size()), bagsLength = uint32_t(bags.size());
    ASSERT_EQ(1, Pfx12_get_keypair("pw", 2, file.data(), uint32_t(file.size()), key.data(), &keyLength))
        << OBJ_nid2sn(nid);
    key.resize(keyLength);
    // The decrypted key must equal OpenSSL's PKCS#8 DER of the same key, byte for byte.
    EXPECT_EQ(shared().pkcs8(), key) << OBJ_nid2sn(nid);
    ASSERT_EQ(1, Pfx12_get_certificate("pw", 2, file.data(), uint32_t(file.size()), bags.data(), &bagsLength));
    bags.resize(bagsLength);
    // The certificate-bag output only has to contain the certificate's DER somewhere inside it.
    EXPECT_NE(bags.end(), std::search(bags.begin(), bags.end(), cert.begin(), cert.end())) << OBJ_nid2sn(nid);
  }
}

TEST(Pfx12, RefusesWhatItCannotRead) {
  const bytes file = pfx("pw");
  bytes out(8192);
  // A capacity of 10 bytes is far below the length of any PKCS#8 RSA key, so the key reader must
  // stop with PFX12_E_ROOM.
  uint32_t length = 10;
  // Too little room for the decrypted key.
  EXPECT_EQ(PFX12_E_ROOM, Pfx12_get_keypair("pw", 2, file.data(), uint32_t(file.size()), out.data(), &length));
  // A PBE scheme outside the table (1.2.840.113549.1.12.1.7).
  static const uint8_t kScheme3[] = {0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x03};
  bytes other = file;
  // Finds the encoded scheme identifier that the default file uses. The ASSERT fails if the
  // default scheme's identifier is not present.
  auto at = std::search(other.begin(), other.end(), std::begin(kScheme3), std::end(kScheme3));
  ASSERT_NE(other.end(), at);
  // Rewrites the last byte of the matched identifier. The file keeps its length and structure, but
  // its scheme no longer matches a known row.
  at[11] = 0x07;
  length = uint32_t(out.size());
  // The capacity is restored first, since the earlier call may have changed `length`.
  EXPECT_EQ(PFX12_E_ALGORITHM, Pfx12_get_keypair("pw", 2, other.data(), uint32_t(other.size()), out.data(), &length));
  // Every truncation is refused by all three readers without reading past the end.
  for (size_t n = 0; n < file.size(); n += 7) {
    // Prefixes of length 0, 7, 14 and so on, all shorter than the whole file. Each prefix must
    // give something other than 1 from all three readers.
    const bytes cut(file.begin(), file.begin() + long(n));
    length = uint32_t(out.size());
    EXPECT_NE(1, Pfx12_verify_mac("pw", 2, cut.data(), uint32_t(n))) << n;
    EXPECT_NE(1, Pfx12_get_keypair("pw", 2, cut.data(), uint32_t(n), out.data(), &length)) << n;
    // Reset again because the keypair call may have written a length back.
    length = uint32_t(out.size());
    EXPECT_NE(1, Pfx12_get_certificate("pw", 2, cut.data(), uint32_t(n), out.data(), &length)) << n;
  }
}

// A crafted iteration count (16,777,215, past the bound) is refused at once by each reader; a
// file is made with 65,536 rounds and its three-byte counts are then raised in place.
TEST(Pfx12, RefusesAnIterationCountPastTheBound) {
  uint8_t out[24];
  // 0xFFFFFFFF iterations is refused with -1. The next call asks for 24 bytes of SHA-1 output,
  // which takes two 20-byte blocks. With PFX12_MAX_HASHES / 2 + 1 rounds per block, that is at
  // least PFX12_MAX_HASHES + 1 rounds in all, so it is refused too, although one block alone would
  // stay within the bound.
  EXPECT_EQ(-1, Pfx12_key_gen(PFX12_HASH_SHA1, "pw", 2, nullptr, 0, PFX12_ID_KEY, 0xFFFFFFFFu, 20, out));
  // Two output blocks run the rounds twice.
  EXPECT_EQ(-1, Pfx12_key_gen(PFX12_HASH_SHA1, "pw", 2, nullptr, 0, PFX12_ID_KEY, PFX12_MAX_HASHES / 2 + 1, 24, out));
  pfx_fixture::options o;
  // 65,536 rounds for the bags and the MAC make each count a three-byte value in the file, which
  // the pattern below matches.
  o.iterations = o.mac_iterations = 0x10000;
  const bytes file = pfx("pw", o);
  ASSERT_EQ(1, verify("pw", file));
  // The encoded count the file was made with. The search must find exactly three copies of it.
  static const uint8_t kCount[] = {0x02, 0x03, 0x01, 0x00, 0x00};
  std::vector<size_t> counts;  // key bag, certificate bags, MAC
  // Collects each offset where the pattern occurs, moving one byte past each hit before searching
  // again.
  for (auto at = file.begin(); (at = std::search(at, file.end(), std::begin(kCount), std::end(kCount))) != file.end(); ++at)
    counts.push_back(size_t(at - file.begin()));
  ASSERT_EQ(3u, counts.size());
  // Each row pairs a reader with the offset of the count that reader consumes. The lambdas capture
  // nothing, so they convert to the plain function pointer.
  const struct {
    const char* what;
    size_t count;
    int (*read)(const bytes&);
  } rows[] = {
      {"key bag", counts[0],
       [](const bytes& f) {
         bytes out(8192);
         uint32_t n = uint32_t(out.size());
         return Pfx12_get_keypair("pw", 2, f.data(), uint32_t(f.size()), out.data(), &n);
       }},
      {"certificate bags", counts[1],
       [](const bytes& f) {
         bytes out(8192);
         uint32_t n = uint32_t(out.size());
         return Pfx12_get_certificate("pw", 2, f.data(), uint32_t(f.size()), out.data(), &n);
       }},
      {"MAC", counts[2], [](const bytes& f) { return verify("pw", f); }},
  };
  for (const auto& r : rows) {
    bytes crafted = file;
    // Skips the two header bytes at the offset and sets the three count bytes to 0xFF. The file's
    // length and structure stay the same.
    std::fill(crafted.begin() + long(r.count) + 2, crafted.begin() + long(r.count) + 5, 0xFF);
    // Each reader must return PFX12_E_KEY, the key-derivation refusal, for its own raised count.
    EXPECT_EQ(PFX12_E_KEY, r.read(crafted)) << r.what;
  }
}

TEST(Pfx12, RsaPartsOfTheKey) {
  // For exponents 65537 and 3, a 1024-bit key's PKCS#8 form is split into fixed-size fields. The
  // modulus and the coefficient are then compared with OpenSSL's values.
  for (unsigned e : {65537u, 3u}) {
    material m(1024, e);
    const bytes info = m.pkcs8();
    // n and d take TAVI_DAL_RSA_N_BYTES each. The five other parts take TAVI_DAL_RSA_HALF_BYTES
    // each.
    uint8_t n[TAVI_DAL_RSA_N_BYTES], d[TAVI_DAL_RSA_N_BYTES], half[5][TAVI_DAL_RSA_HALF_BYTES];
    uint32_t got = 0;
    ASSERT_EQ(1, DoCrypt_GetPQ(info.data(), uint32_t(info.size()), n, &got, d, half[0], half[1], half[2], half[3],
                               half[4]));
    // The public exponent comes back as an integer in `got`.
    EXPECT_EQ(e, got);
    BIGNUM* v = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(m.key, OSSL_PKEY_PARAM_RSA_N, &v));
    uint8_t expected[TAVI_DAL_RSA_N_BYTES];
    // BN_bn2binpad writes big-endian and pads on the left with zeros to the full width. A value
    // with leading zero bytes therefore still lines up with the reader's fixed-width field.
    BN_bn2binpad(v, expected, sizeof expected);
    BN_free(v);
    EXPECT_EQ(0, std::memcmp(expected, n, sizeof n));
    v = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(m.key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &v));
    uint8_t qinv[TAVI_DAL_RSA_HALF_BYTES];
    BN_bn2binpad(v, qinv, sizeof qinv);
    BN_free(v);
    // The fifth half-size field must hold OpenSSL's RSA coefficient.
    EXPECT_EQ(0, std::memcmp(qinv, half[4], sizeof qinv));
    // Cut short, the structure is refused.
    EXPECT_EQ(-1, DoCrypt_GetPQ(info.data(), uint32_t(info.size() / 2), n, &got, d, half[0], half[1], half[2],
                                half[3], half[4]));
  }
  // Keys above 2,048 bits do not fit the import's fields.
  material big(3072);
  // The full DER is passed here, unlike the halved input above. So the -1 comes from the 3072-bit
  // size, not from truncation.
  const bytes info = big.pkcs8();
  uint8_t n[TAVI_DAL_RSA_N_BYTES], d[TAVI_DAL_RSA_N_BYTES], half[5][TAVI_DAL_RSA_HALF_BYTES];
  uint32_t got = 0;
  EXPECT_EQ(-1, DoCrypt_GetPQ(info.data(), uint32_t(info.size()), n, &got, d, half[0], half[1], half[2], half[3],
                              half[4]));
}
