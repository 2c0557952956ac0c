// Signatures made with the simulated key's containers, checked by OpenSSL against the fixture
// certificates, and the verification exports.
#include <openssl/rsa.h>

#include "saf_fixture.h"

namespace {

using namespace saf_test;

// Adds to SafTest the helpers for the signing routes. The two sign helpers either report the
// call's result through rv or expect SAR_OK, and they return the signature trimmed to its written
// length, or an empty one when the call fails.
class SafSign : public SafTest {
 protected:
  // Asks SAF_GetCertificateInfo for item 8 of a DER certificate and keeps only the bytes written.
  // For the SM2 certificate the tests use this as the 65-byte public key that SAF_Hash and the
  // file checks take.
  bytes info8(const bytes& cert) {
    bytes out(1024);
    // n carries the buffer's capacity in and the written length out, so the resize below depends
    // on it.
    SAF_UINT n = SAF_UINT(out.size());
    EXPECT_EQ(SAF_GetCertificateInfo(app_, cert.data(), SAF_UINT(cert.size()), 8, out.data(), &n), SAR_OK);
    out.resize(n);
    return out;
  }
  // SOF's SM2 road: type 8 of the signature certificate, SAF_Hash with Z, SAF_EccSign.
  bytes sm2_sign(const std::string& cont, const bytes& data, SAF_UINT* rv = nullptr) {
    // e receives the 32-byte digest, and sig gets 72 bytes, the longest SM2 signature the first
    // test accepts.
    bytes pub = info8(vkey_fixture::read("sm2_sig.der")), e(32), sig(72);
    SAF_UINT n = 32;
    // Algorithm 1 with the public key and the 16-byte ID kId has SAF_Hash produce the digest with
    // Z. A signature over this digest is one that OpenSSL's check of the raw data accepts.
    EXPECT_EQ(SAF_Hash(1, data.data(), SAF_UINT(data.size()), pub.data(), SAF_UINT(pub.size()), u8(kId), 16, e.data(),
                       &n),
              SAR_OK);
    // n is reset to the signature buffer's capacity because SAF_Hash left it at the digest's
    // length.
    n = SAF_UINT(sig.size());
    // Only the digest e, not the data, reaches SAF_EccSign, and the container name goes by its
    // byte length without a terminator.
    SAF_UINT r = SAF_EccSign(app_, u8(cont.c_str()), SAF_UINT(cont.size()), 0x20200, e.data(), 32, sig.data(), &n);
    if (rv) *rv = r;
    else EXPECT_EQ(r, SAR_OK);
    // A failed call leaves sig empty, so callers passing rv can ignore the output.
    sig.resize(r == SAR_OK ? n : 0);
    return sig;
  }
  // RSA signing takes the data itself, and alg chooses the digest. 512 bytes leaves room for a
  // signature from a key of up to 4096 bits.
  bytes rsa_sign(const std::string& cont, SAF_UINT alg, const bytes& data, SAF_UINT* rv = nullptr) {
    bytes sig(512);
    SAF_UINT n = SAF_UINT(sig.size());
    SAF_UINT r = SAF_RsaSign(app_, u8(cont.c_str()), SAF_UINT(cont.size()), alg, data.data(), SAF_UINT(data.size()),
                             sig.data(), &n);
    if (rv) *rv = r;
    else EXPECT_EQ(r, SAR_OK);
    sig.resize(r == SAR_OK ? n : 0);
    return sig;
  }
  // Writes the content under the test root's Temp folder and returns the UTF-8 path, which callers
  // convert with acp before handing it to SAF.
  std::string temp_file(const std::string& name, const std::string& content) {
    std::string path = winport_test::test_root() + "/Temp/" + name;
    winport_test::write_file(path, content);
    return path;
  }
};

TEST_F(SafSign, Sm2SignatureVerifiesWithOpenSslAndFailsAfterOneChangedByte) {
  key("sm2", "SG1");
  open();
  const bytes data = of("pay 100 yuan to the account 6222");
  SAF_UINT rv = 0;
  // Signing before login() is refused. Because rv is given, the helper records the result instead
  // of expecting success.
  sm2_sign("SM2_CONTAINER", data, &rv);
  EXPECT_EQ(rv, SAR_NotLoginErr);
  ASSERT_EQ(login(), SAR_OK);
  bytes sig = sm2_sign("SM2_CONTAINER", data);
  // A DER SEQUENCE of r and s: at most 72 bytes, fewer when r or s happens to start with zero bytes.
  ASSERT_GE(sig.size(), 8u);
  EXPECT_LE(sig.size(), 72u);
  EXPECT_EQ(sig[0], 0x30);
  // With a one-byte DER length, the second byte counts what follows the two-byte header. For
  // example, 70 content bytes make a 72-byte signature.
  EXPECT_EQ(size_t(sig[1]) + 2, sig.size());
  const bytes cert = vkey_fixture::read("sm2_sig.der");
  EXPECT_TRUE(openssl_verifies(cert, nullptr, data, sig));
  bytes changed = data;
  // A single bit of one byte changes, which is enough for both OpenSSL and SAF to reject the old
  // signature.
  changed[7] ^= 0x01;
  EXPECT_FALSE(openssl_verifies(cert, nullptr, changed, sig));
  // The stand-in's own checks agree.
  EXPECT_EQ(SAF_VerifySignByCert(1, cert.data(), SAF_UINT(cert.size()), data.data(), SAF_UINT(data.size()), sig.data(),
                                 SAF_UINT(sig.size())),
            SAR_OK);
  // Algorithm 1 has SAF_VerifySignByCert derive the digest with Z itself, so the changed message
  // fails as SAR_VerifyErr rather than as bad input.
  EXPECT_EQ(SAF_VerifySignByCert(1, cert.data(), SAF_UINT(cert.size()), changed.data(), SAF_UINT(changed.size()),
                                 sig.data(), SAF_UINT(sig.size())),
            SAR_VerifyErr);
  bytes pub = info8(cert), e(32);
  SAF_UINT n = 32;
  // The digest is rebuilt so that SAF_EccVerifySignByCert, which takes a ready digest, can be
  // checked. 65 is the public-key length that item 8 gave.
  ASSERT_EQ(SAF_Hash(1, data.data(), SAF_UINT(data.size()), pub.data(), 65, u8(kId), 16, e.data(), &n), SAR_OK);
  EXPECT_EQ(SAF_EccVerifySignByCert(0x20200, cert.data(), SAF_UINT(cert.size()), e.data(), 32, sig.data(),
                                    SAF_UINT(sig.size())),
            SAR_OK);
  // With one digest bit flipped and the code 0x20100, the result is SAR_VerifyErr, not an
  // unsupported-code error, so that code is accepted and only the digest fails.
  e[0] ^= 1;
  EXPECT_EQ(SAF_EccVerifySignByCert(0x20100, cert.data(), SAF_UINT(cert.size()), e.data(), 32, sig.data(),
                                    SAF_UINT(sig.size())),
            SAR_VerifyErr);
  // 0x10000 is refused as unsupported whatever the digest.
  EXPECT_EQ(SAF_EccVerifySignByCert(0x10000, cert.data(), SAF_UINT(cert.size()), e.data(), 32, sig.data(),
                                    SAF_UINT(sig.size())),
            SAR_NotSupportYetErr);
}

TEST_F(SafSign, RsaSignaturesVerifyWithOpenSsl) {
  key("rsa1024", "SG2");
  key("rsa2048", "SG3");
  open();
  ASSERT_EQ(login(), SAR_OK);  // the first present key
  const bytes data = of("a contract of RSA signatures");
  // Algorithm 2 signs with SHA-1, as the OpenSSL check shows, and a 1024-bit key yields 128 bytes.
  bytes sig = rsa_sign("RSA_1024_CONTAINER", 2, data);
  EXPECT_EQ(sig.size(), 128u);
  const bytes cert1024 = vkey_fixture::read("rsa1024_sig.der");
  EXPECT_TRUE(openssl_verifies(cert1024, EVP_sha1(), data, sig));
  bytes changed = data;
  changed[0] ^= 0x80;
  EXPECT_FALSE(openssl_verifies(cert1024, EVP_sha1(), changed, sig));
  EXPECT_EQ(SAF_VerifySignByCert(2, cert1024.data(), SAF_UINT(cert1024.size()), data.data(), SAF_UINT(data.size()),
                                 sig.data(), SAF_UINT(sig.size())),
            SAR_OK);
  // The same signature checked under algorithm 4 fails, so the algorithm code passed to the check
  // must be the one used to sign.
  EXPECT_EQ(SAF_VerifySignByCert(4, cert1024.data(), SAF_UINT(cert1024.size()), data.data(), SAF_UINT(data.size()),
                                 sig.data(), SAF_UINT(sig.size())),
            SAR_VerifyErr);

  // RSA-2048 on the second key, once it is the only one.
  ASSERT_TRUE(vkey_fixture::remove("SG2"));
  SAF_UINT rv = 0;
  rsa_sign("RSA_2048_CONTAINER", 4, data, &rv);
  EXPECT_EQ(rv, SAR_NotLoginErr);  // the login belonged to the other key
  ASSERT_EQ(login(), SAR_OK);
  sig = rsa_sign("RSA_2048_CONTAINER", 4, data);
  // Algorithm 4 is checked with SHA-256, and a 2048-bit key yields 256 bytes.
  EXPECT_EQ(sig.size(), 256u);
  const bytes cert2048 = vkey_fixture::read("rsa2048_sig.der");
  EXPECT_TRUE(openssl_verifies(cert2048, EVP_sha256(), data, sig));
  // changed still holds the data with the top bit of its first byte flipped.
  EXPECT_FALSE(openssl_verifies(cert2048, EVP_sha256(), changed, sig));
  // SM3 in an RSA DigestInfo: checked by the stand-in.
  sig = rsa_sign("RSA_2048_CONTAINER", 1, data);
  EXPECT_EQ(SAF_VerifySignByCert(1, cert2048.data(), SAF_UINT(cert2048.size()), data.data(), SAF_UINT(data.size()),
                                 sig.data(), SAF_UINT(sig.size())),
            SAR_OK);
}

TEST_F(SafSign, ContainerAndAlgorithmChecks) {
  // The dual profile holds both SM2_CONTAINER and RSA_2048_CONTAINER, and the test uses both.
  key("dual", "SG4");
  open();
  ASSERT_EQ(login(), SAR_OK);
  const bytes data = of("x");
  SAF_UINT rv = 0;
  // The entry's name is a prefix of the given name.
  rsa_sign("RSA_2048_CONTAINER/extra", 4, data, &rv);
  EXPECT_EQ(rv, SAR_OK);
  // A name shorter than the entry's name does not match, because the match only goes one way.
  rsa_sign("RSA_2048", 4, data, &rv);
  EXPECT_EQ(rv, SAR_NotFoundErr);
  rsa_sign("SM2_CONTAINER", 4, data, &rv);
  // The SM2 container exists but holds no RSA key, so the lookup succeeds and the call fails on
  // the algorithm type.
  EXPECT_EQ(rv, SAR_AlgoTypeErr);
  sm2_sign("RSA_2048_CONTAINER", data, &rv);
  EXPECT_EQ(rv, SAR_AlgoTypeErr);
  // Algorithm 3 is not a supported RSA digest code.
  rsa_sign("RSA_2048_CONTAINER", 3, data, &rv);
  EXPECT_EQ(rv, SAR_NotSupportYetErr);
  // e has 33 bytes with the first one set. A 33-byte digest is rejected as input, while 32 bytes
  // passes that check and then fails on the code 0x10000.
  uint8_t e[33] = {1}, sig[72];
  SAF_UINT n = sizeof sig;
  EXPECT_EQ(SAF_EccSign(app_, u8("SM2_CONTAINER"), 13, 0x20200, e, 33, sig, &n), SAR_IndataErr);
  EXPECT_EQ(SAF_EccSign(app_, u8("SM2_CONTAINER"), 13, 0x10000, e, 32, sig, &n), SAR_NotSupportYetErr);
  ASSERT_TRUE(vkey_fixture::remove("SG4"));
  sm2_sign("SM2_CONTAINER", data, &rv);
  // With the only key removed, the error is SAR_NoKeyErr rather than a login error.
  EXPECT_EQ(rv, SAR_NoKeyErr);
}

// Hash-taking signatures: the KSP's MD5 and SHA-1 lengths, SM2 digests shorter than 32 bytes.
TEST_F(SafSign, SignaturesOverReadyHashes) {
  key("dual", "SG5");
  open();
  ASSERT_EQ(login(), SAR_OK);
  const bytes cert = vkey_fixture::read("rsa2048_sig.der");
  // The codes 64, 2 and 4 pair with MD5, SHA-1 and SHA-256 as mapped on the next line. Each hash
  // is that digest's size of 0x3C bytes (16, 20 and 32 bytes).
  for (SAF_UINT alg : {64u, 2u, 4u}) {
    const EVP_MD* md = alg == 64 ? EVP_md5() : alg == 2 ? EVP_sha1() : EVP_sha256();
    bytes hash(EVP_MD_get_size(md), 0x3C), sig(256);
    SAF_UINT n = 256;
    // 18 is the byte length of the container name. The argument after it has to suit the
    // container: 40 fails here with the RSA container and succeeds below with the SM2 one.
    ASSERT_EQ(SAF_Ext_HashSign(app_, u8("RSA_2048_CONTAINER"), 18, 10, alg, hash.data(), SAF_UINT(hash.size()),
                               sig.data(), &n),
              SAR_OK)
        << alg;
    EXPECT_EQ(SAF_Ext_VerifySignHashByCert(alg, cert.data(), SAF_UINT(cert.size()), hash.data(), SAF_UINT(hash.size()),
                                           sig.data(), n),
              SAR_OK)
        << alg;
    // OpenSSL's check of a ready hash agrees.
    EVP_PKEY* k = cert_key(cert);
    // PKCS#1 verification of a ready hash with the signature digest set checks the DigestInfo too.
    // It therefore agrees only if SAF wrapped the hash under the matching algorithm.
    EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(k, nullptr);
    EXPECT_EQ(EVP_PKEY_verify_init(v), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(v, RSA_PKCS1_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(v, md), 1);
    EXPECT_EQ(EVP_PKEY_verify(v, sig.data(), n, hash.data(), hash.size()), 1) << alg;
    EVP_PKEY_CTX_free(v);
    EVP_PKEY_free(k);
    // n is reset to 256 because the previous signature call left it at the written length.
    n = 256;
    ASSERT_EQ(SAF_Ext_RsaSignHash(app_, u8("RSA_2048_CONTAINER"), 18, alg, hash.data(), SAF_UINT(hash.size()),
                                  sig.data(), &n),
              SAR_OK);
    EXPECT_EQ(SAF_Ext_VerifySignHashByCert(alg, cert.data(), SAF_UINT(cert.size()), hash.data(), SAF_UINT(hash.size()),
                                           sig.data(), n),
              SAR_OK);
  }
  bytes sha1(20, 0x11), sig(256);
  SAF_UINT n = 256;
  // A 20-byte hash under algorithm 4, whose hash is 32 bytes in the loop, is rejected as input.
  EXPECT_EQ(SAF_Ext_RsaSignHash(app_, u8("RSA_2048_CONTAINER"), 18, 4, sha1.data(), 20, sig.data(), &n), SAR_IndataErr);
  EXPECT_EQ(SAF_Ext_HashSign(app_, u8("RSA_2048_CONTAINER"), 18, 40, 2, sha1.data(), 20, sig.data(), &n),
            SAR_AlgoTypeErr);
  // SM2 with a 20-byte digest: the same integer as the digest left-padded to 32 bytes.
  n = 72;
  // For SM2 a 20-byte digest is accepted, and n is set to 72, the signature's room.
  ASSERT_EQ(SAF_Ext_HashSign(app_, u8("SM2_CONTAINER"), 13, 40, 1, sha1.data(), 20, sig.data(), &n), SAR_OK);
  bytes padded(32, 0);
  // Offset 12 puts the 20 bytes at the end of 32, which gives the big-endian left padding.
  std::copy(sha1.begin(), sha1.end(), padded.begin() + 12);
  EVP_PKEY* k = cert_key(vkey_fixture::read("sm2_sig.der"));
  EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(k, nullptr);
  EXPECT_EQ(EVP_PKEY_verify_init(v), 1);
  // EVP_PKEY_verify treats the 32 bytes as the ready digest, so a match shows that SAF signed the
  // padded integer.
  EXPECT_EQ(EVP_PKEY_verify(v, sig.data(), n, padded.data(), 32), 1);
  EVP_PKEY_CTX_free(v);
  EVP_PKEY_free(k);
}

TEST_F(SafSign, FileSignaturesAndTheirChecks) {
  key("dual", "SG6");
  open();
  ASSERT_EQ(login(), SAR_OK);
  const std::string content(70000, 'f');
  // The file name has non-ASCII characters and a space. SAF takes names in code page 936, so the
  // UTF-8 path is converted first.
  const std::string path = temp_file("签名 file.txt", content);
  const std::string name = acp(path);
  const bytes sm2_cert = vkey_fixture::read("sm2_sig.der"), rsa_cert = vkey_fixture::read("rsa2048_sig.der");
  // SM2 with the ID: SM3 with Z over the file, as OpenSSL checks it.
  bytes sig(72);
  SAF_UINT n = 72;
  // The name goes with its byte length rather than as a terminated string, unlike SAF_RsaSignFile
  // below.
  ASSERT_EQ(SAF_Ext_SignFile(app_, u8("SM2_CONTAINER"), 13, 1, u8(kId), 16, u8(name.c_str()), SAF_ULONG(name.size()),
                             sig.data(), &n),
            SAR_OK);
  sig.resize(n);
  EXPECT_TRUE(openssl_verifies(sm2_cert, nullptr, of(content), sig));
  EXPECT_EQ(SAF_Ext_VerifySignFileByCert(1, sm2_cert.data(), SAF_UINT(sm2_cert.size()), u8(kId), 16, u8(name.c_str()),
                                         SAF_ULONG(name.size()), sig.data(), SAF_UINT(sig.size())),
            SAR_OK);
  // Item 8 of the SM2 certificate gives the 65-byte public key, so SAF_Ext_VerifySignFile can
  // check the signature without the certificate.
  bytes pub(65);
  SAF_UINT pn = 65;
  ASSERT_EQ(SAF_GetCertificateInfo(app_, sm2_cert.data(), SAF_UINT(sm2_cert.size()), 8, pub.data(), &pn), SAR_OK);
  EXPECT_EQ(SAF_Ext_VerifySignFile(1, pub.data(), 65, u8(kId), 16, u8(name.c_str()), SAF_ULONG(name.size()), sig.data(),
                                   SAF_UINT(sig.size())),
            SAR_OK);
  // RSA: the file's SHA-256.
  bytes rsig(256);
  n = 256;
  // RSA needs no ID, so the ID is null with length 0. Algorithm 4 hashes the file with SHA-256.
  ASSERT_EQ(SAF_Ext_SignFile(app_, u8("RSA_2048_CONTAINER"), 18, 4, nullptr, 0, u8(name.c_str()), SAF_ULONG(name.size()),
                             rsig.data(), &n),
            SAR_OK);
  // rsig is not trimmed because a 2048-bit signature fills all 256 bytes.
  EXPECT_TRUE(openssl_verifies(rsa_cert, EVP_sha256(), of(content), rsig));
  n = 256;
  // The C-string variant with algorithm 2 signs over SHA-1 and overwrites rsig.
  ASSERT_EQ(SAF_RsaSignFile(app_, u8("RSA_2048_CONTAINER"), 18, 2, name.c_str(), rsig.data(), &n), SAR_OK);
  EXPECT_TRUE(openssl_verifies(rsa_cert, EVP_sha1(), of(content), rsig));
  bytes rpub(1024);
  pn = 1024;
  // The RSA key from item 8 is longer than 65 bytes, hence the 1024-byte buffer and pn as its
  // length.
  ASSERT_EQ(SAF_GetCertificateInfo(app_, rsa_cert.data(), SAF_UINT(rsa_cert.size()), 8, rpub.data(), &pn), SAR_OK);
  EXPECT_EQ(SAF_RsaVerifySignFile(2, rpub.data(), pn, name.c_str(), rsig.data(), 256), SAR_OK);
  // A changed file no longer verifies; a missing one cannot be read.
  temp_file("签名 file.txt", content + "!");
  EXPECT_EQ(SAF_RsaVerifySignFile(2, rpub.data(), pn, name.c_str(), rsig.data(), 256), SAR_VerifyErr);
  EXPECT_EQ(SAF_Ext_VerifySignFileByCert(1, sm2_cert.data(), SAF_UINT(sm2_cert.size()), u8(kId), 16, u8(name.c_str()),
                                         SAF_ULONG(name.size()), sig.data(), SAF_UINT(sig.size())),
            SAR_VerifyErr);
  // The 65-byte SM2 public key given to the RSA file check is refused as the wrong algorithm type.
  EXPECT_EQ(SAF_RsaVerifySignFile(2, pub.data(), 65, name.c_str(), rsig.data(), 256), SAR_AlgoTypeErr);
  n = 256;
  // A path that does not exist gives SAR_FileErr.
  EXPECT_EQ(SAF_RsaSignFile(app_, u8("RSA_2048_CONTAINER"), 18, 2, "/no/such/file", rsig.data(), &n), SAR_FileErr);
}

// A scan container signs without the login (its name's marker is enough).
TEST_F(SafSign, ScanContainerNeedsNoLogin) {
  const std::string dir = vkey_fixture::dir();
  // The profile points at the fixture key and certificate files by absolute path, so it is built
  // from vkey_fixture::dir().
  std::string profile = R"({"identity": {"vid": "096E", "pid": "0702", "device_type": 16},
    "pins": {"user": "12345678", "so": "88888888", "max_retries": 10},
    "containers": [{"name": "MOBILE_SCAN_CONTAINER", "alg": "rsa2048",
      "sig_label": "MOBILE_SCAN_CONTAINER", "enc_label": "MOBILE_SCAN_CONTAINER",
      "sig": {"key": ")" + dir + R"(/rsa2048_sig.key.pem", "cert": ")" + dir + R"(/rsa2048_sig.der"},
      "enc": {"key": ")" + dir + R"(/rsa2048_enc.key.pem", "cert": ")" + dir + R"(/rsa2048_enc.der"}}]})";
  std::string file = winport_test::test_root() + "/Temp/scan.json";
  winport_test::write_file(file, profile);
  // The key comes from the fixture tool's create command with this profile instead of key(), and
  // is then inserted by hand.
  ASSERT_EQ(vkey_fixture::run({"create", file, "--id", "SC1"}), 0);
  ASSERT_TRUE(vkey_fixture::insert("SC1"));
  open();
  const bytes data = of("scanned");
  // No login() precedes this call, yet rsa_sign expects SAR_OK, and the signature verifies under
  // SHA-256.
  bytes sig = rsa_sign("MOBILE_SCAN_CONTAINER", 4, data);
  EXPECT_TRUE(openssl_verifies(vkey_fixture::read("rsa2048_sig.der"), EVP_sha256(), data, sig));
}

}  // namespace
