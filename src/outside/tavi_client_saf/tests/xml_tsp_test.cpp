// XML signatures, time stamps of the simulated authority, and the key's labels and user files.
#include <grp.h>
#include <openssl/ts.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/installer.h"
#include "saf_fixture.h"

namespace {

using namespace saf_test;

// Digests into a buffer of the largest possible size, then trims it to the length EVP_Digest
// reports, which is 32 bytes for SHA-256 and SM3 and 20 for SHA-1.
bytes digest(const EVP_MD* md, const bytes& d) {
  bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

// Adds XML signing, verifying and parsing helpers to the SafTest fixture; each helper calls the
// library on the fixture's app_ handle.
class SafXml : public SafTest {
 protected:
  // Reads the signer's certificate as DER from the key fixture and passes it in with the document.
  // fetch handles the output buffer, and rv, when given, receives the library's return code.
  bytes sign_xml(const char* cont, const char* cert_name, SAF_UINT alg, const bytes& xml, SAF_UINT* rv = nullptr) {
    bytes cert = vkey_fixture::read(cert_name);
    return fetch(
        [&](uint8_t* o, SAF_UINT* n) {
          return SAF_Ext_XMLSign(app_, 0, u8(cont), ulen(cont), 40, cert.data(), SAF_UINT(cert.size()), alg, xml.data(),
                                 SAF_UINT(xml.size()), o, n);
        },
        rv);
  }
  // Verifies with the second argument at 0; the test expects SAR_NotSupportYetErr when it is 1.
  SAF_UINT verify_xml(const bytes& doc) { return SAF_Ext_XMLVerify(app_, 0, doc.data(), SAF_UINT(doc.size())); }
  // The six parts of a signed document, each asked for its length first.
  std::vector<bytes> parse(const bytes& doc) {
    // The first call passes null buffers and gets back the six lengths. The second call fills
    // buffers of exactly those sizes. As the test reads them, the parts are the XML, its digest,
    // the signature, the certificate, the digest URI and the signature-method URI.
    SAF_UINT len[6] = {0};
    EXPECT_EQ(SAF_Ext_XMLParse(app_, 0, doc.data(), SAF_UINT(doc.size()), nullptr, &len[0], nullptr, &len[1], nullptr,
                               &len[2], nullptr, &len[3], nullptr, &len[4], nullptr, &len[5]),
              SAR_OK);
    std::vector<bytes> p(6);
    for (int i = 0; i < 6; ++i) p[size_t(i)].resize(len[i]);
    EXPECT_EQ(SAF_Ext_XMLParse(app_, 0, doc.data(), SAF_UINT(doc.size()), p[0].data(), &len[0], p[1].data(), &len[1],
                               p[2].data(), &len[2], p[3].data(), &len[3], p[4].data(), &len[4], p[5].data(), &len[5]),
              SAR_OK);
    return p;
  }
};

TEST_F(SafXml, XmlSignaturesVerifyAndFailAfterOneChangedByte) {
  key("dual", "XM1");
  open();
  ASSERT_EQ(login(), SAR_OK);
  const bytes xml = of("<?xml version=\"1.0\" encoding=\"UTF-8\"?><order id=\"7\"><amount>100</amount></order>");
  struct row {
    const char* cont;
    const char* cert;
    SAF_UINT alg;
    const EVP_MD* md;
    const char* digest_uri;
    const char* sig_uri;
  };
  // Each row pairs an algorithm code with the digest it implies: 4 with SHA-256, 2 with SHA-1 and
  // 1 with SM3. It also gives the URIs the signed document must name for that pair.
  const row rows[] = {
      {"RSA_2048_CONTAINER", "rsa2048_sig.der", 4, EVP_sha256(), "http://www.w3.org/2001/04/xmlenc#sha256",
       "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"},
      {"RSA_2048_CONTAINER", "rsa2048_sig.der", 2, EVP_sha1(), "http://www.w3.org/2000/09/xmldsig#sha1",
       "http://www.w3.org/2000/09/xmldsig#rsa-sha1"},
      {"SM2_CONTAINER", "sm2_sig.der", 1, EVP_sm3(), "urn:tavi:xmldsig:sm3", "urn:tavi:xmldsig:sm2-sm3"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.sig_uri);
    // Each row is checked the same way: the signature verifies, the parsed parts match what was
    // signed, and OpenSSL accepts the signature independently.
    bytes doc = sign_xml(r.cont, r.cert, r.alg, xml);
    EXPECT_EQ(verify_xml(doc), SAR_OK);
    std::vector<bytes> p = parse(doc);
    EXPECT_EQ(p[0], xml);
    EXPECT_EQ(p[1], digest(r.md, xml));
    EXPECT_EQ(p[3], vkey_fixture::read(r.cert));
    EXPECT_EQ(p[4], of(r.digest_uri));
    EXPECT_EQ(p[5], of(r.sig_uri));
    // The signature is OpenSSL's to check as well: over the XML bytes (SM2 with the standard ID).
    EXPECT_TRUE(openssl_verifies(p[3], r.md, xml, p[2]));
    // One changed byte of the signed XML (in its Base64 text), the digest or the signature.
    const std::string text(doc.begin(), doc.end());
    for (const char* part : {"<Object", "<DigestValue>", "<SignatureValue>"}) {
      bytes changed = doc;
      // Finds the element, then the first '>' after it, and steps two bytes past that '>' into its
      // text. Any byte other than 'A' becomes 'A', and an 'A' becomes 'B', so the document always
      // changes.
      size_t at = text.find('>', text.find(part)) + 2;
      changed[at] = changed[at] == 'A' ? 'B' : 'A';
      // Each single-byte change, whether in the content, the digest or the signature, must turn
      // verification into SAR_VerifyErr.
      EXPECT_EQ(verify_xml(changed), SAR_VerifyErr) << part;
    }
  }
  SAF_UINT rv = 0;
  // Algorithm 1, which the SM2 row uses, is refused on an RSA container.
  sign_xml("RSA_2048_CONTAINER", "rsa2048_sig.der", 1, xml, &rv);
  EXPECT_EQ(rv, SAR_NotSupportYetErr);  // RSA with SM3 has no signature method
  // An RSA certificate offered for the SM2 container is input the signer does not match.
  sign_xml("SM2_CONTAINER", "rsa2048_sig.der", 1, xml, &rv);
  EXPECT_EQ(rv, SAR_IndataErr);  // the certificate is not the signer's
  bytes doc = sign_xml("SM2_CONTAINER", "sm2_sig.der", 1, xml);
  EXPECT_EQ(SAF_Ext_XMLVerify(app_, 1, doc.data(), SAF_UINT(doc.size())), SAR_NotSupportYetErr);
  // Plain XML with no signature in it is rejected as bad input.
  EXPECT_EQ(verify_xml(xml), SAR_IndataErr);
  // Cutting three bytes off the end of a signed document also makes it bad input.
  bytes cut(doc.begin(), doc.end() - 3);
  EXPECT_EQ(verify_xml(cut), SAR_IndataErr);
  std::string swapped(doc.begin(), doc.end());
  // The replacement has the same length, 24 characters. An unknown signature method gives
  // SAR_NotSupportYetErr, not SAR_VerifyErr.
  swapped.replace(swapped.find("urn:tavi:xmldsig:sm2-sm3"), 24, "urn:tavi:xmldsig:sm2-sm4");
  EXPECT_EQ(verify_xml(of(swapped)), SAR_NotSupportYetErr);
}

// Runs the time-stamp tests against an authority that the installer sets up for each test.
class SafTimeStamp : public SafTest {
 protected:
  // The base setup runs first, then the authority is installed. Its PEM certificate is then held
  // as DER for every verification.
  void SetUp() override {
    SafTest::SetUp();
    tavi::installer::context ctx{tavi::installer::options()};
    ASSERT_TRUE(tavi::installer::install_saf_tsa(ctx)) << ctx.error();
    tsa_cert_ = pem_cert_der(config_dir() + "/tavi_tsa.crt");
  }
  // Converts a PEM certificate to DER. When the PEM does not parse, n stays 0 and the result is
  // empty.
  static bytes pem_cert_der(const std::string& path) {
    std::string pem = winport_test::read_file(path);
    BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    unsigned char* der = nullptr;
    int n = x ? i2d_X509(x, &der) : 0;
    bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_free(x);
    BIO_free(b);
    return out;
  }
  // The message imprint inside a response, read by OpenSSL.
  static bytes imprint_of(const bytes& resp, int* md_nid = nullptr) {
    const unsigned char* p = resp.data();
    TS_RESP* r = d2i_TS_RESP(nullptr, &p, long(resp.size()));
    if (!r) return bytes();
    TS_MSG_IMPRINT* mi = TS_TST_INFO_get_msg_imprint(TS_RESP_get_tst_info(r));
    ASN1_OCTET_STRING* m = TS_MSG_IMPRINT_get_msg(mi);
    bytes out(m->data, m->data + m->length);
    if (md_nid) *md_nid = OBJ_obj2nid(TS_MSG_IMPRINT_get_algo(mi)->algorithm);
    TS_RESP_free(r);
    return out;
  }
  // Returns the stamp's time text from a successful check, checked against tsa_cert_. rv receives
  // the library's return code.
  std::string verify(const bytes& data, const bytes& stamp, SAF_UINT* rv = nullptr) {
    bytes t = fetch(
        [&](uint8_t* o, SAF_UINT* n) {
          return SAF_Ext_TspVerifyStamp(data.data(), SAF_ULONG(data.size()), stamp.data(), SAF_ULONG(stamp.size()),
                                        tsa_cert_.data(), SAF_ULONG(tsa_cert_.size()), o, n);
        },
        rv);
    return std::string(t.begin(), t.end());
  }
  // Tests may overwrite this certificate to verify against a different authority.
  bytes tsa_cert_;
};

TEST_F(SafTimeStamp, StampsCarryTheImprintAndVerify) {
  key("rsa2048", "TS1");
  open();
  const bytes data = of("stamp this document");
  SAF_ULONG n = 0;
  // 18 is the length of the container name. The first call with a null buffer reports the stamp's
  // size, and the second call fills it.
  ASSERT_EQ(SAF_Ext_TspGetStamp(app_, u8("RSA_2048_CONTAINER"), 18, data.data(), SAF_ULONG(data.size()), nullptr, &n),
            SAR_OK);
  bytes stamp(n);
  ASSERT_EQ(SAF_Ext_TspGetStamp(app_, u8("RSA_2048_CONTAINER"), 18, data.data(), SAF_ULONG(data.size()), stamp.data(),
                                &n),
            SAR_OK);
  EXPECT_EQ(n, stamp.size());  // the queried length is the stamp's
  int md = 0;
  // For this RSA key the imprint is the SHA-256 of the data.
  EXPECT_EQ(imprint_of(stamp, &md), digest(EVP_sha256(), data));
  EXPECT_EQ(md, NID_sha256);
  // The current time is read after the verification, so the stamp's time must not sort after it.
  // Both are 15-character texts ending in 'Z'.
  std::string when = verify(data, stamp), now = [] {
    bytes t = fetch([](uint8_t* o, SAF_UINT* len) { return SAF_Ext_TspGetTime(o, len); });
    return std::string(t.begin(), t.end());
  }();
  ASSERT_EQ(when.size(), 15u);
  EXPECT_EQ(when.back(), 'Z');
  EXPECT_LE(when, now);
  SAF_UINT rv = 0;
  bytes changed = data;
  // Flipping one bit of the data makes its digest differ from the stamped imprint.
  changed[0] ^= 0x01;
  verify(changed, stamp, &rv);
  EXPECT_EQ(rv, SAR_VerifyErr);
  bytes broken = stamp;
  broken[broken.size() - 5] ^= 0x01;  // inside the authority's signature
  verify(data, broken, &rv);
  EXPECT_EQ(rv, SAR_VerifyErr);
  // Against another authority's certificate the stamp does not hold.
  tsa_cert_ = vkey_fixture::read("ca_public1.der");
  verify(data, stamp, &rv);
  EXPECT_EQ(rv, SAR_VerifyErr);
  // An SM2 container name on an RSA-only key is not found.
  EXPECT_EQ(SAF_Ext_TspGetStamp(app_, u8("SM2_CONTAINER"), 13, data.data(), 4, nullptr, &n), SAR_NotFoundErr);
}

// Stamps a file's content and covers the GM interface, which exchanges stamps and certificates as
// Base64 text.
TEST_F(SafTimeStamp, FileStampsAndTheGmVariant) {
  key("sm2", "TS2");
  open();
  // The path contains a space and holds 100,000 bytes of content.
  const std::string file = winport_test::test_root() + "/Temp/stamped file.pdf";
  const std::string content(100000, 'z');
  winport_test::write_file(file, content);
  bytes stamp = fetch([&](uint8_t* o, SAF_ULONG* n) {
    return SAF_Ext_TspGetFileStamp(app_, u8("SM2_CONTAINER"), 13, u8(file.c_str()), SAF_ULONG(file.size()), o, n);
  });
  // Even with an SM2 key, the file stamp's imprint is the SHA-256 of the file's content.
  EXPECT_EQ(imprint_of(stamp), digest(EVP_sha256(), of(content)));
  bytes t = fetch([&](uint8_t* o, SAF_ULONG* n) {
    return SAF_Ext_TspVerifyFileStamp(u8(file.c_str()), SAF_ULONG(file.size()), stamp.data(), SAF_ULONG(stamp.size()),
                                      tsa_cert_.data(), SAF_ULONG(tsa_cert_.size()), o, n);
  });
  EXPECT_EQ(t.size(), 15u);
  // One appended byte changes the content the stamp covers.
  winport_test::write_file(file, content + "!");
  // 32 bytes is room enough for the 15-character time, so the failure can only come from the
  // changed file.
  SAF_ULONG n = 32;
  uint8_t out[32];
  EXPECT_EQ(SAF_Ext_TspVerifyFileStamp(u8(file.c_str()), SAF_ULONG(file.size()), stamp.data(), SAF_ULONG(stamp.size()),
                                       tsa_cert_.data(), SAF_ULONG(tsa_cert_.size()), out, &n),
            SAR_VerifyErr);

  // GM variant: an SM3 imprint; the stamp and the certificate travel as Base64 text.
  const bytes data = of("GM time stamp");
  bytes text = fetch([&](uint8_t* o, SAF_ULONG* len) {
    // Mode 1 returns the stamp as Base64 text, which is decoded before OpenSSL reads it.
    return SAF_Ext_GM_Tsp_SealTimeStamp(app_, 1, data.data(), SAF_ULONG(data.size()), o, len);
  });
  bytes der = fetch([&](uint8_t* o, SAF_UINT* len) {
    return SAF_Base64_Decode(text.data(), SAF_UINT(text.size()), o, len);
  });
  int md = 0;
  EXPECT_EQ(imprint_of(der, &md), digest(EVP_sm3(), data));
  EXPECT_EQ(md, NID_sm3);
  const std::string cert_text = base64(tsa_cert_);
  // Verifies the Base64 stamp text against the Base64 certificate for the data given. rv receives
  // the return code.
  auto gm_verify = [&](const bytes& d, SAF_UINT* rv) {
    return fetch(
        [&](uint8_t* o, SAF_ULONG* len) {
          return SAF_Ext_GM_Tsp_VerifyTimeStamp(app_, d.data(), SAF_ULONG(d.size()), text.data(),
                                                SAF_ULONG(text.size()), u8(cert_text.c_str()),
                                                SAF_ULONG(cert_text.size()), o, len);
        },
        rv);
  };
  SAF_UINT rv = 0;
  EXPECT_EQ(gm_verify(data, &rv).size(), 15u);
  EXPECT_EQ(rv, SAR_OK);
  // Changing one letter of the data breaks the SM3 imprint.
  gm_verify(of("GM time stamq"), &rv);
  EXPECT_EQ(rv, SAR_VerifyErr);
  // Mode 2 is not supported.
  EXPECT_EQ(SAF_Ext_GM_Tsp_SealTimeStamp(app_, 2, data.data(), 4, nullptr, &n), SAR_NotSupportYetErr);
  n = 0;
  // A null buffer with the length pointer reports the 15 characters of the time.
  ASSERT_EQ(SAF_Ext_GM_Tsp_GetTime(app_, nullptr, &n), SAR_OK);
  EXPECT_EQ(n, 15u);
  // A null application handle is refused as uninitialized.
  EXPECT_EQ(SAF_Ext_GM_Tsp_GetTime(nullptr, nullptr, &n), SAR_NotInitializeErr);
  // Without the authority's settings no stamp is made.
  ::unlink((config_dir() + "/tavi_tsa.key").c_str());
  // Once the authority's key file is removed, sealing fails with a file error.
  EXPECT_EQ(SAF_Ext_GM_Tsp_SealTimeStamp(app_, 1, data.data(), 4, nullptr, &n), SAR_FileErr);
}

// A GM stamp asked for as nobody on the direct road, where the caller's own process would read the
// authority's key: 0 when it is refused because the key is root's alone.
WINPORT_TEST_CHILD(seal_as_nobody) {
  // Supplementary groups and the group are dropped before the user, because after setuid the
  // process can no longer change them. Each failing step returns its own code: 10, 11 or 12.
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
  SAF_HANDLE app = nullptr;
  if (SAF_Initialize(&app, kCfg) != SAR_OK) return 11;
  const bytes data = of("stamped for another user");
  SAF_ULONG n = 0;
  SAF_UINT rv = SAF_Ext_GM_Tsp_SealTimeStamp(app, 1, data.data(), SAF_ULONG(data.size()), nullptr, &n);
  SAF_Finalize(app);
  return rv == SAR_FileErr ? 0 : 12;
}

TEST_F(SafTimeStamp, TheAuthoritysKeyIsRootsAlone) {
  // Skipped unless the test runs as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
  // Opens the test root to other users so that the child running as nobody can reach the files
  // under it.
  ASSERT_EQ(0, ::chmod(winport_test::test_root().c_str(), 0755));
  EXPECT_EQ(winport_test::run_child("seal_as_nobody"), 0);
}

TEST_F(SafTest, LabelsAndUserFilesOfTheKey) {
  key("sm2", "KD1");
  open();
  bytes label = fetch([&](uint8_t* o, SAF_ULONG* n) {
    // Reads label LAB_DISAID with type 3.
    return SAF_Ext_ReadLabel(app_, u8("ANY"), 3, u8("LAB_DISAID"), 10, 3, o, n);
  });
  EXPECT_EQ(label, of("DISAID-SM2-0001"));
  EXPECT_EQ(fetch([&](uint8_t* o, SAF_ULONG* n) {
              // With no container name, type 9 returns the CA certificate under CA_CERT.
              return SAF_Ext_ReadLabel(app_, nullptr, 0, u8("CA_CERT"), 7, 9, o, n);
            }),
            vkey_fixture::read("ca_certora.der"));
  SAF_ULONG n = 0;
  // The same label name with a different type is not found.
  EXPECT_EQ(SAF_Ext_ReadLabel(app_, nullptr, 0, u8("LAB_DISAID"), 10, 4, nullptr, &n), SAR_NotFoundErr);
  EXPECT_EQ(SAF_Ext_ReadLabel(app_, nullptr, 0, u8("LAB_NONE"), 8, 3, nullptr, &n), SAR_NotFoundErr);

  // File (1, 44) is 1,024 bytes: reads within it, exactly; past its end or of no file, refused.
  uint8_t buf[16];
  // 1000 + 16 = 1016 ends inside the file's 1,024 bytes.
  ASSERT_EQ(SAF_Ext_ReadUsrDataFile(app_, u8("ANY"), 3, 1, 44, 1000, 16, buf), SAR_OK);
  // 1016 + 16 = 1032 runs past the end of the file.
  EXPECT_EQ(SAF_Ext_ReadUsrDataFile(app_, u8("ANY"), 3, 1, 44, 1016, 16, buf), SAR_IndataErr);
  EXPECT_EQ(SAF_Ext_ReadUsrDataFile(app_, u8("ANY"), 3, 1, 45, 0, 16, buf), SAR_NotFoundErr);
  EXPECT_EQ(SAF_Ext_ReadUsrDataFile(app_, u8("ANY"), 3, 1, 44, 0, 16, nullptr), SAR_IndataErr);
  // Writing checks the PIN it carries: a wrong one uses a try and writes nothing.
  const bytes data = of("written by SAF");
  const char* wrong = "00000000";
  EXPECT_EQ(SAF_Ext_WriteUsrDataFile(app_, u8("ANY"), 3, u8(wrong), 8, 1, 44, 100, SAF_ULONG(data.size()), data.data()),
            SAR_PinErr);
  SAF_ULONG left = 0;
  ASSERT_EQ(SAF_GetPinRetryCount(app_, u8("SM2_CONTAINER"), 13, 1, &left), SAR_OK);
  // The wrong PIN cost one try, leaving 9.
  EXPECT_EQ(left, 9u);
  ASSERT_EQ(SAF_Ext_WriteUsrDataFile(app_, u8("ANY"), 3, u8(vkey_fixture::kUserPin), 8, 1, 44, 100,
                                     SAF_ULONG(data.size()), data.data()),
            SAR_OK);
  bytes back(data.size());
  ASSERT_EQ(SAF_Ext_ReadUsrDataFile(app_, u8("ANY"), 3, 1, 44, 100, SAF_ULONG(back.size()), back.data()), SAR_OK);
  EXPECT_EQ(back, data);
  // 1020 + 8 = 1028 goes past the end of the file, so the write is refused.
  EXPECT_EQ(SAF_Ext_WriteUsrDataFile(app_, u8("ANY"), 3, u8(vkey_fixture::kUserPin), 8, 1, 44, 1020, 8, data.data()),
            SAR_IndataErr);
  // A write without a PIN is refused as bad input.
  EXPECT_EQ(SAF_Ext_WriteUsrDataFile(app_, u8("ANY"), 3, nullptr, 0, 1, 44, 0, 4, data.data()), SAR_IndataErr);
}

}  // namespace
