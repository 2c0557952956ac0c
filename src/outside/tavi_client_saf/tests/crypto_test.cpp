// Base64, random numbers and hashes, against OpenSSL.
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "digest.h"
#include "saf_fixture.h"
#include "sm2_check.h"

namespace {

using namespace saf_test;

// Sizes the output to the padded Base64 length of 4 characters per started group of 3 bytes (5
// bytes give 4 * ((5 + 2) / 3) = 8) and passes that room in n. The result is cut to the length the
// call writes back. A failed call shows up through EXPECT_EQ, not through the return value.
std::string encode(const bytes& in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  SAF_UINT n = SAF_UINT(out.size());
  EXPECT_EQ(SAF_Base64_Encode(in.data(), SAF_UINT(in.size()), reinterpret_cast<uint8_t*>(&out[0]), &n), SAR_OK);
  out.resize(n);
  return out;
}

// Gives the decoder one output byte per input character, which is always enough because Base64
// shrinks. On success the buffer is cut to the written length; on any error it is emptied, so a
// refused case compares equal to an empty plain text. Returns the SAF code itself.
SAF_UINT decode(const std::string& in, bytes& out) {
  out.assign(in.size(), 0);
  SAF_UINT n = SAF_UINT(out.size());
  SAF_UINT rv = SAF_Base64_Decode(u8(in.c_str()), SAF_UINT(in.size()), out.data(), &n);
  out.resize(rv == SAR_OK ? n : 0);
  return rv;
}

// Random data of every remainder modulo 3 (lengths 0 to 5) and some longer lengths must encode
// exactly as the helper does, padding included, and decode back unchanged.
TEST(SafBase64, OneShotFormsAgreeWithOpenSsl) {
  for (size_t len : {0, 1, 2, 3, 4, 5, 57, 58, 1000}) {
    bytes data(len);
    RAND_bytes(data.data(), int(len));
    std::string text = encode(data);
    EXPECT_EQ(text, base64(data)) << len;
    bytes back;
    ASSERT_EQ(decode(text, back), SAR_OK) << len;
    EXPECT_EQ(back, data) << len;
  }
  // Unpadded input is accepted and CR, LF, space and tab are skipped. A lone leftover character, a
  // character outside the alphabet, excess padding, data after padding and a data character after
  // '=' are refused. Empty text decodes to nothing with SAR_OK.
  struct {
    const char* text;
    SAF_UINT rv;
    const char* plain;
  } cases[] = {
      {"QUJD", SAR_OK, "ABC"},          {"QUI=", SAR_OK, "AB"},           {"QQ==", SAR_OK, "A"},
      {"QUI", SAR_OK, "AB"},            {"QQ", SAR_OK, "A"},              {"QU\r\nJD \t", SAR_OK, "ABC"},
      {"Q", SAR_IndataErr, ""},         {"QU*D", SAR_IndataErr, ""},      {"Q===", SAR_IndataErr, ""},
      {"QQ==QUJD", SAR_IndataErr, ""},  {"QQ=A", SAR_IndataErr, ""},      {"", SAR_OK, ""},
  };
  for (const auto& c : cases) {
    bytes out;
    EXPECT_EQ(decode(c.text, out), c.rv) << c.text;
    EXPECT_EQ(std::string(out.begin(), out.end()), c.plain) << c.text;
  }
  // n has room for the 4 characters that 3 bytes need, so only the null pointers can cause the
  // refusal.
  SAF_UINT n = 4;
  EXPECT_EQ(SAF_Base64_Encode(nullptr, 3, nullptr, &n), SAR_IndataErr);
}

// The same 1001 bytes go through an encoder object and a decoder object in chunk sizes that do and
// do not fit 3-byte and 4-character groups. The joined Update and Final outputs must equal the
// one-shot encoding, so each object has to carry leftover input from one call to the next.
TEST(SafBase64, ObjectsCarryTheirStateAcrossChunks) {
  bytes data(1001);
  RAND_bytes(data.data(), int(data.size()));
  const std::string whole = base64(data);
  for (size_t chunk : {1, 2, 3, 4, 7, 64, 1001}) {
    SAF_HANDLE enc = nullptr, dec = nullptr;
    ASSERT_EQ(SAF_Base64_CreateBase64Obj(&enc), SAR_OK);
    ASSERT_EQ(SAF_Base64_CreateBase64Obj(&dec), SAR_OK);
    // Two live objects must be distinct handles, since each holds its own leftover state.
    EXPECT_NE(enc, dec);
    std::string text;
    bytes back;
    // 2048 bytes covers the largest single Update: a 1001-byte chunk encodes to at most 4 * 334 =
    // 1336 characters.
    uint8_t buf[2048];
    for (size_t at = 0; at < data.size(); at += chunk) {
      // Reset before each call, because every call overwrites n with the count it wrote.
      SAF_UINT n = sizeof buf;
      size_t take = std::min(chunk, data.size() - at);
      ASSERT_EQ(SAF_Base64_EncodeUpdate(enc, data.data() + at, SAF_UINT(take), buf, &n), SAR_OK);
      text.append(reinterpret_cast<char*>(buf), n);
    }
    SAF_UINT n = sizeof buf;
    // 1001 = 333 * 3 + 2, so there is always a last, padded group, and only Final knows that the
    // data has ended.
    ASSERT_EQ(SAF_Base64_EncodeFinal(enc, buf, &n), SAR_OK);
    text.append(reinterpret_cast<char*>(buf), n);
    EXPECT_EQ(text, whole) << chunk;
    for (size_t at = 0; at < text.size(); at += chunk) {
      n = sizeof buf;
      size_t take = std::min(chunk, text.size() - at);
      ASSERT_EQ(SAF_Base64_DecodeUpdate(dec, u8(text.c_str()) + at, SAF_UINT(take), buf, &n), SAR_OK);
      back.insert(back.end(), buf, buf + n);
    }
    n = sizeof buf;
    ASSERT_EQ(SAF_Base64_DecodeFinal(dec, buf, &n), SAR_OK);
    back.insert(back.end(), buf, buf + n);
    EXPECT_EQ(back, data) << chunk;
    // Both objects are destroyed on each pass, so every chunk size starts from fresh objects.
    EXPECT_EQ(SAF_Base64_DestroyBase64Obj(enc), SAR_OK);
    EXPECT_EQ(SAF_Base64_DestroyBase64Obj(dec), SAR_OK);
  }
  // A refused character leaves the object as it was.
  SAF_HANDLE dec = nullptr;
  ASSERT_EQ(SAF_Base64_CreateBase64Obj(&dec), SAR_OK);
  uint8_t buf[16];
  SAF_UINT n = sizeof buf;
  // "QU" is an incomplete group and stays inside the object.
  EXPECT_EQ(SAF_Base64_DecodeUpdate(dec, u8("QU"), 2, buf, &n), SAR_OK);
  n = sizeof buf;
  // The call fails on '!', and the 'J' before it is not kept either: the next call shows the
  // object still holds only "QU".
  EXPECT_EQ(SAF_Base64_DecodeUpdate(dec, u8("J!"), 2, buf, &n), SAR_IndataErr);
  n = sizeof buf;
  EXPECT_EQ(SAF_Base64_DecodeUpdate(dec, u8("JD"), 2, buf, &n), SAR_OK);
  // "QU" + "JD" completes the group "QUJD", which decodes to the three bytes "ABC" in this one
  // Update.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "ABC");
  SAF_Base64_DestroyBase64Obj(dec);
}

// Each draw of 32 bytes lands in a zeroed 33-byte array, so the byte at index 32 stays 0 only if
// nothing past the asked length is written. Two draws must differ. A zero length with a null
// buffer is accepted; a nonzero length with a null buffer is refused.
TEST(SafRandom, FillsExactlyTheLengthAsked) {
  uint8_t a[33] = {0}, b[33] = {0};
  ASSERT_EQ(SAF_GenRandom(32, a), SAR_OK);
  ASSERT_EQ(SAF_GenRandom(32, b), SAR_OK);
  EXPECT_NE(bytes(a, a + 32), bytes(b, b + 32));
  EXPECT_EQ(a[32], 0);
  EXPECT_EQ(SAF_GenRandom(0, nullptr), SAR_OK);
  EXPECT_EQ(SAF_GenRandom(8, nullptr), SAR_IndataErr);
}

// An empty key or ID is passed as a null pointer with length 0, which is how the tests ask for a
// digest without Z. 64 bytes of room covers every digest, and the result is cut to the length
// SAF_Hash reports.
bytes saf_hash(SAF_UINT alg, const bytes& data, const bytes& pub = {}, const std::string& id = "") {
  bytes out(64);
  SAF_UINT n = SAF_UINT(out.size());
  EXPECT_EQ(SAF_Hash(alg, data.data(), SAF_UINT(data.size()), pub.empty() ? nullptr : pub.data(),
                     SAF_UINT(pub.size()), id.empty() ? nullptr : u8(id.c_str()), SAF_UINT(id.size()), out.data(), &n),
            SAR_OK);
  out.resize(n);
  return out;
}

// The reference digest from OpenSSL's one-shot EVP_Digest, cut to the length it returns.
bytes openssl_digest(const EVP_MD* md, const bytes& data) {
  bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

// The SM2 public key (04 || X || Y) of a fixture certificate: information type 8.
bytes point_of(const std::string& cert) {
  // encoded-pub-key gives the uncompressed point, 1 + 32 + 32 = 65 bytes. p is cut to the length
  // written, so it is empty if the call fails.
  EVP_PKEY* k = cert_key(vkey_fixture::read(cert));
  bytes p(65);
  size_t n = 0;
  EVP_PKEY_get_octet_string_param(k, "encoded-pub-key", p.data(), p.size(), &n);
  EVP_PKEY_free(k);
  p.resize(n);
  return p;
}

// Algorithms 1, 2 and 4 must give SM3, SHA-1 and SHA-256 as OpenSSL computes them; 3 and 64 report
// not supported.
TEST(SafHash, DigestsAgreeWithOpenSsl) {
  const bytes data = of("the data to hash");
  EXPECT_EQ(saf_hash(1, data), openssl_digest(EVP_sm3(), data));
  EXPECT_EQ(saf_hash(2, data), openssl_digest(EVP_sha1(), data));
  EXPECT_EQ(saf_hash(4, data), openssl_digest(EVP_sha256(), data));
  // The key and ID only count for SM3, and only both together.
  EXPECT_EQ(saf_hash(4, data, point_of("sm2_sig.der"), kId), openssl_digest(EVP_sha256(), data));
  // A key without an ID leaves SM3 plain as well.
  EXPECT_EQ(saf_hash(1, data, point_of("sm2_sig.der")), openssl_digest(EVP_sm3(), data));
  SAF_UINT n = 32;
  uint8_t out[32];
  EXPECT_EQ(SAF_Hash(64, data.data(), 4, nullptr, 0, nullptr, 0, out, &n), SAR_NotSupportYetErr);
  EXPECT_EQ(SAF_Hash(3, data.data(), 4, nullptr, 0, nullptr, 0, out, &n), SAR_NotSupportYetErr);
  bytes bad = point_of("sm2_sig.der");
  // With the leading 0x04 changed to 0x02, the 65-byte key is refused; a 63-byte key matches
  // neither the 65-byte nor the 64-byte form.
  bad[0] = 0x02;
  EXPECT_EQ(SAF_Hash(1, data.data(), 4, bad.data(), 65, u8(kId), 16, out, &n), SAR_IndataErr);
  EXPECT_EQ(SAF_Hash(1, data.data(), 4, bad.data() + 1, 63, u8(kId), 16, out, &n), SAR_IndataErr);
  // 8192 bytes is 65536 bits, one more than the 16-bit bit-length of the ID in SM2's Z value can
  // state, so this ID is refused.
  bytes long_id(8192, 'a');
  EXPECT_EQ(SAF_Hash(1, data.data(), 4, point_of("sm2_sig.der").data(), 65, long_id.data(), 8192, out, &n),
            SAR_IndataErr);
}

// SAF_Hash with a key and an ID is the digest OpenSSL's SM2 verification computes: a signature of
// that digest made with the private key verifies through EVP_DigestVerify with the ID.
TEST(SafHash, DigestWithZIsWhatOpenSslVerifies) {
  // The private key signs e itself, with no further hashing, and OpenSSL then verifies the message
  // with the fixture ID. That passes only if e equals the digest of Z and the message that OpenSSL
  // computes on its own.
  EVP_PKEY* priv = nullptr;
  {
    std::string pem = winport_test::read_file(vkey_fixture::dir() + "/sm2_sig.key.pem");
    BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
    priv = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
  }
  ASSERT_NE(priv, nullptr);
  const bytes msg = of("message with Z");
  bytes e = saf_hash(1, msg, point_of("sm2_sig.der"), kId);
  ASSERT_EQ(e.size(), 32u);
  EVP_PKEY_CTX* s = EVP_PKEY_CTX_new(priv, nullptr);
  // 80 bytes is room for a DER SM2 signature, which is at most 72 bytes.
  bytes sig(80);
  size_t n = sig.size();
  ASSERT_EQ(EVP_PKEY_sign_init(s), 1);
  ASSERT_EQ(EVP_PKEY_sign(s, sig.data(), &n, e.data(), e.size()), 1);
  sig.resize(n);
  EVP_PKEY_CTX_free(s);
  EXPECT_TRUE(openssl_verifies(vkey_fixture::read("sm2_sig.der"), nullptr, msg, sig));
  bytes other = msg;
  // With one bit of the message flipped, verification must fail, so the check above depends on the
  // content.
  other[0] ^= 1;
  EXPECT_FALSE(openssl_verifies(vkey_fixture::read("sm2_sig.der"), nullptr, other, sig));
  // The 64-byte form of the key (X || Y) gives the same digest.
  const bytes point = point_of("sm2_sig.der");
  bytes xy(point.begin() + 1, point.end());
  EXPECT_EQ(saf_hash(1, msg, xy, kId), e);
  EVP_PKEY_free(priv);
}

// 5004 bytes go in 999-byte pieces (five full pieces and a 9-byte tail) to a hash object made with
// the key and ID, once per algorithm, and the result must equal the one-shot digest. The object
// must be reusable after Final and refused after Destroy, and the file hash must agree.
TEST(SafHash, ObjectsAndFilesGiveTheOneShotDigest) {
  const bytes data = of(std::string(5000, 'x') + "tail");
  const bytes pub = point_of("sm2_sig.der");
  for (SAF_UINT alg : {1u, 2u, 4u}) {
    SAF_HANDLE h = nullptr;
    ASSERT_EQ(SAF_CreateHashObj(&h, alg, pub.data(), SAF_UINT(pub.size()), u8(kId), 16), SAR_OK);
    for (size_t at = 0; at < data.size(); at += 999)
      ASSERT_EQ(SAF_HashUpdate(h, data.data() + at, SAF_UINT(std::min<size_t>(999, data.size() - at))), SAR_OK);
    // 32 bytes fits the longest of these digests; SHA-1 gives 20, and out is cut to the reported
    // length.
    bytes out(32);
    SAF_UINT n = SAF_UINT(out.size());
    ASSERT_EQ(SAF_HashFinal(h, out.data(), &n), SAR_OK);
    out.resize(n);
    EXPECT_EQ(out, saf_hash(alg, data, pub, kId)) << alg;
    // After the final the object starts again.
    ASSERT_EQ(SAF_HashUpdate(h, data.data(), SAF_UINT(data.size())), SAR_OK);
    // Reset to 32, because Final set n to the last digest's length.
    n = 32;
    ASSERT_EQ(SAF_HashFinal(h, out.data(), &n), SAR_OK);
    EXPECT_EQ(bytes(out.begin(), out.begin() + n), saf_hash(alg, data, pub, kId)) << alg;
    EXPECT_EQ(SAF_DestroyHashObj(h), SAR_OK);
    // After Destroy the handle must be reported as no object.
    EXPECT_EQ(SAF_HashUpdate(h, data.data(), 1), SAR_ObjErr);
  }
  std::string path = winport_test::test_root() + "/Temp/hash me.bin";
  winport_test::write_file(path, std::string(data.begin(), data.end()));
  bytes out(32);
  SAF_ULONG n = 32;
  ASSERT_EQ(SAF_Ext_HashFile(1, pub.data(), 65, u8(kId), 16, u8(path.c_str()), SAF_ULONG(path.size()), out.data(), &n),
            SAR_OK);
  EXPECT_EQ(out, saf_hash(1, data, pub, kId));
  std::string missing = path + ".none";
  // A missing file reports a file error, even with no key or ID.
  EXPECT_EQ(SAF_Ext_HashFile(2, nullptr, 0, nullptr, 0, u8(missing.c_str()), SAF_ULONG(missing.size()), out.data(), &n),
            SAR_FileErr);
  SAF_HANDLE h = nullptr;
  // A refused algorithm must leave the handle null, so the caller holds no object.
  EXPECT_EQ(SAF_CreateHashObj(&h, 9, nullptr, 0, nullptr, 0), SAR_NotSupportYetErr);
  EXPECT_EQ(h, nullptr);
}

}  // namespace
