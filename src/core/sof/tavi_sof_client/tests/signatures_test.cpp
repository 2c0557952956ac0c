// Signatures over data, hashes and files on each road, checked by OpenSSL as well as by SOF.
#include <openssl/evp.h>

#include "sof_fixture.h"
#include "winport/registry.h"
#include "winport/text.h"

namespace {

using namespace sof_test;

struct Signer {
  const char* container;
  const char* cert;
  const EVP_MD* (*md)();
};
const Signer kSigners[] = {
    {kRsa1024, "rsa1024_sig", EVP_sha1},
    {kRsa2048, "rsa2048_sig", EVP_sha256},
    {kSm2, "sm2_sig", EVP_sm3},
};

std::string key_file(const char* cert) { return vkey_fixture::dir() + "/" + cert + ".key.pem"; }

class SofSignatures : public SofRoadTest {
 protected:
  uint32_t verify(Runner& sof, const bytes& cert, const bytes& data, const bytes& sig) {
    return sof.call("SOF_VerifySignedData", {X(cert), U(cert.size()), X(data), U(data.size()), X(sig), U(sig.size())}).rv;
  }
};

TEST_P(SofSignatures, SignAndVerifyData) {
  Runner sof(road());
  open(sof);
  login(sof);
  const bytes data = of("SOF signs these bytes on every road");
  for (const Signer& s : kSigners) {
    uint32_t rv = 1;
    bytes sig = sign(sof, s.container, data, &rv);
    ASSERT_EQ(rv, 0u) << s.container;
    bytes cert = fixture(s.cert);
    EXPECT_TRUE(sig_oracle::verifies(cert, s.md(), data, sig)) << s.container;
    bytes changed = data;
    changed[3] ^= 0x01;
    EXPECT_FALSE(sig_oracle::verifies(cert, s.md(), changed, sig)) << s.container;
    EXPECT_EQ(verify(sof, cert, data, sig), 0u) << s.container;
    EXPECT_EQ(verify(sof, cert, changed, sig), 0x0B000308u) << s.container;
    // The wrong signer's certificate does not verify it either.
    EXPECT_NE(verify(sof, fixture(s.cert == std::string("sm2_sig") ? "rsa2048_sig" : "sm2_sig"), data, sig), 0u);
  }
}

TEST_P(SofSignatures, SignatureLengthQueryAndShortBuffer) {
  Runner sof(road());
  open(sof);
  login(sof);
  const bytes data = of("length");
  Reply q = sof.call("SOF_SignData", {S(kRsa2048), X(data), U(data.size()), Null(), Len(0)});
  EXPECT_EQ(q.rv, 0u);
  EXPECT_EQ(q.value(0), 256u);
  Reply r = sof.call("SOF_SignData", {S(kRsa2048), X(data), U(data.size()), Out(255), Len(255)});
  EXPECT_EQ(r.rv, 0x0B000200u);
  EXPECT_EQ(r.value(1), 256u);
}

TEST_P(SofSignatures, NeedsLoginAndAKnownContainer) {
  Runner sof(road());
  open(sof);
  uint32_t rv = 0;
  sign(sof, kRsa2048, of("x"), &rv);
  EXPECT_EQ(rv, kNotLoggedIn);
  sign(sof, kSm2, of("x"), &rv);
  EXPECT_EQ(rv, kNotLoggedIn);
  login(sof);
  sign(sof, "PLAIN_NAME", of("x"), &rv);
  EXPECT_EQ(rv, 0x0B000001u);
  // A scan container signs with RSA and SHA-256 and needs no login.
  insert_fresh_key();
  Runner fresh(road());
  open(fresh);
  bytes sig = sign(fresh, kScan, of("scan"), &rv);
  EXPECT_EQ(rv, 0u);
  EXPECT_TRUE(sig_oracle::verifies(fixture("rsa_by_sm2ca_sig"), EVP_sha256(), of("scan"), sig));
}

// "PFX_" containers sign with SHA-1 on Windows XP with service pack 2 only.
TEST_P(SofSignatures, PfxContainersOnXpServicePack2) {
  const char* key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  auto set_version = [&](DWORD major, DWORD minor, const std::string& csd) {
    RegSetValueExA(k, "CurrentMajorVersionNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&major), sizeof major);
    RegSetValueExA(k, "CurrentMinorVersionNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&minor), sizeof minor);
    RegSetValueExA(k, "CSDVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(csd.c_str()), DWORD(csd.size() + 1));
  };
  const bytes data = of("pfx"), cert = fixture("rsa2048_sig");
  const std::string pfx = std::string(kRsa2048) + "_PFX_";
  const struct {
    const char* csd;
    const EVP_MD* md;
  } cases[] = {{"Service Pack 2", EVP_sha1()}, {"Service Pack 3", EVP_sha256()}};
  for (const auto& c : cases) {
    set_version(5, 1, c.csd);
    Runner sof(road());
    open(sof);
    login(sof);
    bytes sig = sign(sof, pfx.c_str(), data);
    EXPECT_TRUE(sig_oracle::verifies(cert, c.md, data, sig)) << c.csd;
    // Without the marker the key size decides.
    EXPECT_TRUE(sig_oracle::verifies(cert, EVP_sha256(), data, sign(sof, kRsa2048, data))) << c.csd;
  }
  for (const char* v : {"CurrentMajorVersionNumber", "CurrentMinorVersionNumber", "CSDVersion"}) RegDeleteValueA(k, v);
  RegCloseKey(k);
}

TEST_P(SofSignatures, SignedHashes) {
  Runner sof(road());
  open(sof);
  login(sof);
  const bytes data = of("hashed by the caller");
  // SM2: the caller's hash is SM3 with Z; the data signature verifies as a hash signature.
  bytes sm2_sig = sign(sof, kSm2, data);
  bytes sm2_cert = fixture("sm2_sig");
  Reply key = sof.call("SOF_GetCertInfo", {X(sm2_cert), U(sm2_cert.size()), U(8), Out(256), Len(256)});
  ASSERT_EQ(key.rv, 0u);
  auto verify_hash = [&](const bytes& cert, const bytes& hash, const bytes& sig) {
    return sof.call("SOF_Ext_VerifySignedHash", {X(cert), U(cert.size()), X(hash), U(hash.size()), X(sig), U(sig.size())}).rv;
  };
  const bytes e = sig_oracle::sm2_digest(key.out(0), data);
  EXPECT_EQ(verify_hash(sm2_cert, e, sm2_sig), 0u);
  EXPECT_EQ(verify_hash(sm2_cert, sig_oracle::sm2_digest(key.out(0), of("other")), sm2_sig), 0x0B000308u);
  // RSA: the hash length chooses the algorithm; 48 bytes is not supported.
  bytes rsa_cert = fixture("rsa2048_sig");
  bytes rsa_sig = sign(sof, kRsa2048, data);
  EXPECT_EQ(verify_hash(rsa_cert, bytes(48, 1), rsa_sig), 0x0B000002u);
  Reply signed_hash = sof.call("SOF_Ext_SignHash", {S(kRsa2048), U(4), X(digest(EVP_sha256(), data)), U(32), Out(512), Len(512)});
  if (road() == Road::direct) {
    EXPECT_EQ(verify_hash(rsa_cert, digest(EVP_sha256(), data), rsa_sig), 0u);
    EXPECT_EQ(verify_hash(rsa_cert, digest(EVP_sha256(), of("other")), rsa_sig), 0x0B000308u);
    ASSERT_EQ(signed_hash.rv, 0u);
    EXPECT_EQ(signed_hash.out(0), rsa_sig);  // the same PKCS#1 v1.5 signature
  } else {
    // The proxy carries neither hash export: both fail instead of answering without a check.
    EXPECT_EQ(verify_hash(rsa_cert, digest(EVP_sha256(), data), rsa_sig), 0x0B000001u);
    EXPECT_EQ(signed_hash.rv, 0x0B000001u);
  }
}

TEST_P(SofSignatures, Files) {
  Runner sof(road());
  open(sof);
  login(sof);
  // A file name in code page 936 reaches the SAF side as given.
  const std::string path = winport_test::test_root() + "/Temp/签名文件.txt";
  const bytes content = of(std::string(70000, 'f') + "end");
  winport_test::write_file(path, std::string(content.begin(), content.end()));
  const std::string acp_path = winport::utf8_to_acp(path);
  auto sign_file = [&](const char* container, uint32_t* rv) {
    Reply r = sof.call("SOF_SignFile", {S(container), S(acp_path), Out(512), Len(512)});
    *rv = r.rv;
    return r.out(0);
  };
  auto verify_file = [&](const bytes& cert, const bytes& sig) {
    return sof.call("SOF_VerifySignedFile", {X(cert), U(cert.size()), S(acp_path), X(sig), U(sig.size())}).rv;
  };
  uint32_t rv = 1;
  bytes rsa1024 = sign_file(kRsa1024, &rv);
  ASSERT_EQ(rv, 0u);
  EXPECT_TRUE(sig_oracle::verifies(fixture("rsa1024_sig"), EVP_sha1(), content, rsa1024));
  bytes rsa2048 = sign_file(kRsa2048, &rv);
  EXPECT_TRUE(sig_oracle::verifies(fixture("rsa2048_sig"), EVP_sha256(), content, rsa2048));
  bytes sm2 = sign_file(kSm2, &rv);
  EXPECT_TRUE(sig_oracle::verifies(fixture("sm2_sig"), EVP_sm3(), content, sm2));
  sign_file("NO_MARKER", &rv);
  EXPECT_EQ(rv, 0x0B000001u);
  // Verification takes its algorithm from the signer's certificate: every signer's file verifies,
  // and a changed signature, a changed file or another signer's certificate does not.
  const std::pair<const char*, bytes> made[] = {{"rsa1024_sig", rsa1024}, {"rsa2048_sig", rsa2048}, {"sm2_sig", sm2}};
  for (const auto& m : made) {
    EXPECT_EQ(verify_file(fixture(m.first), m.second), 0u) << m.first;
    bytes changed = m.second;
    changed[10] ^= 1;
    EXPECT_EQ(verify_file(fixture(m.first), changed), 0x0B000308u) << m.first;
  }
  EXPECT_NE(verify_file(fixture("rsa1024_sig"), rsa2048), 0u);
  EXPECT_NE(verify_file(fixture("sm2_sig"), rsa2048), 0u);
  // An RSA signature over SHA-256 by a 1,024-bit key (a scan container's) verifies by its own digest.
  const bytes scan = sig_oracle::sign(key_file("rsa1024_sig"), EVP_sha256(), content);
  ASSERT_FALSE(scan.empty());
  EXPECT_EQ(verify_file(fixture("rsa1024_sig"), scan), 0u);
  winport_test::write_file(path, "another file");
  EXPECT_EQ(verify_file(fixture("rsa2048_sig"), rsa2048), 0x0B000308u);
  EXPECT_EQ(verify_file(fixture("sm2_sig"), sm2), 0x0B000308u);
}

// No application and no key: a file signature still verifies by the signer's certificate alone.
TEST_P(SofSignatures, VerifyFileWithoutKey) {
  const std::string path = winport_test::test_root() + "/Temp/unkeyed.txt";
  const bytes content = of("signed elsewhere");
  winport_test::write_file(path, std::string(content.begin(), content.end()));
  Runner sof(road());
  for (const auto& s : kSigners) {
    const bytes cert = fixture(s.cert);
    const bytes sig = sig_oracle::sign(key_file(s.cert), s.md(), content);
    ASSERT_FALSE(sig.empty()) << s.cert;
    EXPECT_EQ(sof.call("SOF_VerifySignedFile", {X(cert), U(cert.size()), S(path), X(sig), U(sig.size())}).rv, 0u)
        << s.cert;
  }
  const bytes cert = fixture("rsa1024_sig");
  EXPECT_EQ(sof.call("SOF_VerifySignedFile", {X(cert), U(cert.size()), S(path), X({1}), U(1)}).rv, 0x0B000308u);
}

INSTANTIATE_TEST_SUITE_P(Roads, SofSignatures, ::testing::Values(Road::direct), road_label);

}  // namespace
