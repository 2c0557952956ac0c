// The key's users and certificates on each road: the user list, certificate export by container
// name, certificate information, validation and the key algorithm.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "sof_fixture.h"
#include "sof_support.h"
#include "test_ca.h"
#include "winport/text.h"

namespace {

using namespace sof_test;

// The subject common name of a fixture certificate, as the SAF side gives it (code page 936).
std::string common_name(const std::string& cert) { return winport::utf8_to_acp(common_name_utf8(cert)); }

class SofCertificates : public SofRoadTest {};

TEST_P(SofCertificates, UserList) {
  Runner sof(road());
  // The size needs no application.
  Reply q = sof.call("SOF_GetUserList", {Null(), Len(0)});
  EXPECT_EQ(q.rv, 0u);
  EXPECT_EQ(q.value(0), 8192u);
  Reply r = sof.call("SOF_GetUserList", {Out(8192), Len(8192)});
  ASSERT_EQ(r.rv, 0u) << r.line;
  // One entry per container, named after the first certificate of the container's entries.
  const std::string expected = common_name("rsa1024_enc") + "||" + kRsa1024 + "&&&" + common_name("rsa2048_enc") + "||" +
                               kRsa2048 + "&&&" + common_name("sm2_enc") + "||" + kSm2 + "&&&" +
                               common_name("rsa_by_sm2ca_enc") + "||" + kScan + "&&&";
  EXPECT_EQ(r.text(0), expected);
  EXPECT_EQ(r.value(1), expected.size());
  // The caller's length is the room for the text and its NUL.
  Reply tight = sof.call("SOF_GetUserList", {Out(8192), Len(uint32_t(expected.size()))});
  EXPECT_EQ(tight.rv, 0x0B000200u);
  EXPECT_EQ(tight.value(1), expected.size() + 1);
  EXPECT_EQ(sof.call("SOF_GetUserList", {Out(8192), Len(uint32_t(expected.size() + 1))}).rv, 0u);
}

TEST_P(SofCertificates, ExportByContainerName) {
  Runner sof(road());
  open(sof);
  const struct {
    const char* container;
    const char* sig;
    const char* enc;
  } cases[] = {{kRsa1024, "rsa1024_sig", "rsa1024_enc"},
               {kRsa2048, "rsa2048_sig", "rsa2048_enc"},
               {kSm2, "sm2_sig", "sm2_enc"}};
  for (const auto& c : cases) {
    for (bool signing : {true, false}) {
      const char* fn = signing ? "SOF_ExportUserCert" : "SOF_ExportExChangeUserCert";
      bytes want = fixture(signing ? c.sig : c.enc);
      Reply q = sof.call(fn, {S(c.container), Null(), Len(0)});
      EXPECT_EQ(q.rv, 0u) << fn << " " << c.container;
      EXPECT_EQ(q.value(0), want.size());
      Reply got = sof.call(fn, {S(c.container), Out(4096), Len(4096)});
      EXPECT_EQ(got.out(0), want) << fn << " " << c.container;
      Reply short_by_one = sof.call(fn, {S(c.container), Out(4096), Len(uint32_t(want.size() - 1))});
      EXPECT_EQ(short_by_one.rv, 0x0B000200u);
      EXPECT_EQ(short_by_one.value(1), want.size());
    }
  }
  // Entries are found by prefix: the entry's name may be followed by anything, never cut short.
  EXPECT_EQ(sof.call("SOF_ExportUserCert", {S(std::string(kSm2) + "_AND_MORE"), Out(4096), Len(4096)}).out(0),
            fixture("sm2_sig"));
  EXPECT_EQ(sof.call("SOF_ExportUserCert", {S("T_SM2"), Null(), Len(0)}).rv, 0x0B000002u);
  EXPECT_EQ(sof.call("SOF_ExportUserCert", {S("NO_SUCH_CONTAINER"), Null(), Len(0)}).rv, 0x0B000002u);
}

TEST_P(SofCertificates, ExportWithoutApplication) {
  Runner sof(road());
  EXPECT_EQ(sof.call("SOF_ExportUserCert", {S(kRsa2048), Null(), Len(0)}).rv, 0x0B000201u);
  EXPECT_EQ(sof.call("SOF_ExportExChangeUserCert", {S(kRsa2048), Null(), Len(0)}).rv, 0x0B000201u);
}

TEST_P(SofCertificates, CertificateInformation) {
  Runner sof(road());
  open(sof);
  for (const char* cert : {"rsa1024_sig", "rsa2048_enc", "sm2_sig"}) {
    bytes der = fixture(cert);
    // 8: the subjectPublicKey content, exactly what the library's own walk finds
    Reply key = sof.call("SOF_GetCertInfo", {X(der), U(der.size()), U(8), Out(2048), Len(2048)});
    ASSERT_EQ(key.rv, 0u) << cert << " " << key.line;
    const uint8_t* bits = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(sof::cert_public_key(der.data(), uint32_t(der.size()), &bits, &n), 0);
    EXPECT_EQ(key.out(0), bytes(bits, bits + n)) << cert;
    // 0x31: the subject common name
    EXPECT_EQ(sof.call("SOF_GetCertInfo", {X(der), U(der.size()), U(0x31), Out(256), Len(256)}).text(0),
              common_name(cert));
    // 17 goes to the extension reader: the authority key identifier
    Reply aki = sof.call("SOF_GetCertInfo", {X(der), U(der.size()), U(17), Out(1024), Len(1024)});
    EXPECT_EQ(aki.rv, 0u) << cert;
    EXPECT_NE(aki.text(0).find(':'), std::string::npos) << aki.text(0);
    // 28 by OID: the key usage extension's value
    Reply ku = sof.call("SOF_GetCertInfoByOid", {X(der), U(der.size()), S("2.5.29.15"), Out(256), Len(256)});
    EXPECT_EQ(ku.rv, 0u) << cert;
    EXPECT_FALSE(ku.out(0).empty());
  }
  bytes der = fixture("rsa2048_sig");
  // A length query, and an information type the SAF side does not know.
  EXPECT_EQ(sof.call("SOF_GetCertInfo", {X(der), U(der.size()), U(0x31), Null(), Len(0)}).value(0),
            common_name("rsa2048_sig").size());
  EXPECT_EQ(sof.call("SOF_GetCertInfo", {X(der), U(der.size()), U(16), Out(256), Len(256)}).rv, 0x0B000002u);
}

TEST_P(SofCertificates, Validation) {
  Runner sof(road());
  open(sof);
  test_ca::authority stranger("Stranger Root");
  test_ca::authority::leaf l;
  l.cn = "Stranger User";
  l.pub = test_ca::rsa_key(2048);
  std::string untrusted = stranger.issue(l);
  EVP_PKEY_free(l.pub);
  const struct {
    const char* what;
    bytes cert;
    uint32_t rv;
  } cases[] = {
      {"valid RSA", fixture("rsa2048_sig"), 0},
      {"valid SM2", fixture("sm2_sig"), 0},
      {"expired", fixture("rsa2048_sig_expired"), 0xFFFFFFFE},
      {"not yet valid", fixture("rsa2048_sig_notyet"), 0xFFFFFFFB},
      {"revoked", fixture("rsa2048_enc"), 0xFFFFFFFD},
      {"untrusted", bytes(untrusted.begin(), untrusted.end()), 0xFFFFFFFF},
      {"not a certificate", fixture("undecodable"), 0x0B000201},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sof.call("SOF_ValidateCert", {X(c.cert), U(c.cert.size())}).rv, c.rv) << c.what;
}

TEST_P(SofCertificates, KeyAlgorithm) {
  Runner sof(road());
  const struct {
    const char* cert;
    uint32_t rv, code;
  } cases[] = {{"rsa1024_sig", 0, 0}, {"rsa2048_enc", 0, 10}, {"sm2_enc", 0, 40}, {"undecodable", 0x0B000001, 0}};
  for (const auto& c : cases) {
    bytes der = fixture(c.cert);
    Reply r = sof.call("SOF_GetCertAlg", {X(der), U(der.size()), Len(77)});
    EXPECT_EQ(r.rv, c.rv) << c.cert;
    EXPECT_EQ(r.value(0), c.code) << c.cert;  // written as 0 first
  }
  // The length given bounds the walk.
  bytes der = fixture("rsa2048_sig");
  EXPECT_EQ(sof.call("SOF_GetCertAlg", {X(der), U(40), Len(0)}).rv, 0x0B000001u);
}

INSTANTIATE_TEST_SUITE_P(Roads, SofCertificates, ::testing::Values(Road::direct), road_label);

}  // namespace
