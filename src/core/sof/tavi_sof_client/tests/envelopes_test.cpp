// Envelopes and file encryption on each road: SOF's RSA envelopes open with OpenSSL's CMS_decrypt
// and OpenSSL's open with SOF, both envelope types round-trip for RSA and SM2 recipients, and the
// two whole-file paths round-trip.
#include "envelope_probe.h"
#include "sof_calls.h"

namespace {

using namespace sof_test;

struct Recipient {
  const char* container;
  const char* cert;
};
const Recipient kRecipients[] = {
    {kRsa1024, "rsa1024_enc"},
    {kRsa2048, "rsa2048_enc"},
    {kSm2, "sm2_enc"},
};

// OpenSSL opens a DER envelope with the fixture exchange key of T_RSA_2048_CONTAINER.
bool cms_opens(const bytes& env, bytes* plain) {
  owned<CMS_ContentInfo> cms = cms_of(env);
  owned<X509> cert = x509_of(fixture("rsa2048_enc"));
  owned<EVP_PKEY> key = key_of("rsa2048_enc.key.pem");
  owned<BIO> out = out_bio();
  bool ok = cms && CMS_decrypt(cms.get(), key.get(), cert.get(), nullptr, out.get(), CMS_BINARY) == 1;
  if (ok) *plain = bio_bytes(out.get());
  ERR_clear_error();
  return ok;
}

// OpenSSL's envelope for the same certificate: recipient by issuer and serial (version 0) or by
// key identifier (version 2).
bytes cms_envelope(const bytes& plain, bool key_id) {
  STACK_OF(X509)* to = sk_X509_new_null();
  sk_X509_push(to, x509_of(fixture("rsa2048_enc")).release());
  owned<CMS_ContentInfo> cms(
      CMS_encrypt(to, mem_bio(plain).get(), EVP_des_ede3_cbc(), CMS_BINARY | (key_id ? CMS_USE_KEYID : 0)));
  sk_X509_pop_free(to, X509_free);
  return cms_der(cms.get());
}

class SofEnvelopes : public SofRoadTest {
 protected:
  bytes seal(Runner& sof, const bytes& cert, const bytes& plain, uint32_t* rv = nullptr) {
    return fetch(sof, "SOF_EncryptData", {X(cert), U(cert.size()), X(plain), U(plain.size())}, rv);
  }
  bytes open_envelope(Runner& sof, const char* container, const bytes& env, uint32_t* rv = nullptr) {
    return fetch(sof, "SOF_DecryptData", {S(container), X(env), U(env.size())}, rv);
  }
  void envelope_type(Runner& sof, uint32_t type) { ASSERT_EQ(sof.call("SOF_Ext_SetEnvelopType", {U(type)}).rv, 0u); }
};

TEST_P(SofEnvelopes, BothTypesRoundTripForEveryRecipient) {
  Runner sof(road());
  open(sof);
  login(sof);
  const bytes plain = of("sealed for the holder of the exchange certificate");
  for (uint32_t type : {1u, 2u}) {
    envelope_type(sof, type);
    for (const Recipient& r : kRecipients) {
      uint32_t rv = 1;
      const bytes env = seal(sof, fixture(r.cert), plain, &rv);
      ASSERT_EQ(rv, 0u) << r.container << " type " << type;
      // Type 2 makes version-2 CMS envelopes, type 1 the version-0 PKCS#7 and SM2 forms.
      EXPECT_EQ(sof::envelope_version(env.data(), uint32_t(env.size()), nullptr), type == 2 ? 2 : 0) << r.container;
      EXPECT_EQ(open_envelope(sof, r.container, env, &rv), plain) << r.container << " type " << type;
      EXPECT_EQ(rv, 0u);
    }
  }
  // Another container's key does not open it.
  uint32_t rv = 0;
  open_envelope(sof, kRsa1024, seal(sof, fixture("rsa2048_enc"), plain), &rv);
  EXPECT_NE(rv, 0u);
  // A short buffer is reported with the needed length by whichever decoder answers last: the
  // failed CMS attempt does not pass its needed length on as the buffer's room.
  const bytes env = seal(sof, fixture("rsa2048_enc"), plain);
  Reply r = sof.call("SOF_DecryptData", {S(kRsa2048), X(env), U(env.size()), Out(4), Len(4)});
  EXPECT_EQ(r.rv, 0x0B000200u);
  EXPECT_EQ(r.value(1), plain.size());
  // With Base64 input on, the plain data is Base64 text that is decoded first.
  ASSERT_EQ(sof.call("SOF_SetSignMethod", {U(16)}).rv, 0u);
  const bytes text_env = seal(sof, fixture("sm2_enc"), of("U09G"), &rv);
  ASSERT_EQ(rv, 0u);
  EXPECT_EQ(open_envelope(sof, kSm2, text_env, &rv), of("SOF"));
}

TEST_P(SofEnvelopes, OpenSslOpensSofEnvelopesAndTheReverse) {
  Runner sof(road());
  open(sof);
  login(sof);
  const bytes plain = of("interchange with OpenSSL CMS");
  for (uint32_t type : {1u, 2u}) {
    envelope_type(sof, type);
    bytes opened;
    EXPECT_TRUE(cms_opens(seal(sof, fixture("rsa2048_enc"), plain), &opened)) << type;
    EXPECT_EQ(opened, plain) << type;
  }
  for (bool key_id : {false, true}) {
    const bytes env = cms_envelope(plain, key_id);
    ASSERT_FALSE(env.empty());
    uint32_t rv = 1;
    EXPECT_EQ(open_envelope(sof, kRsa2048, env, &rv), plain) << key_id;
    EXPECT_EQ(rv, 0u);
  }
}

TEST_P(SofEnvelopes, EncryptMethodFollowsTheRecipient) {
  Runner sof(road());
  open(sof);
  struct Case {
    const char* cert;
    uint32_t after;
  };
  for (const Case& c : {Case{"rsa2048_enc", 0x2002}, Case{"sm2_enc", 0x10401}}) {
    ASSERT_EQ(sof.call("SOF_SetEncryptMethod", {U(0x10401)}).rv, 0u);
    uint32_t rv = 1;
    seal(sof, fixture(c.cert), of("m"), &rv);
    EXPECT_EQ(rv, 0u);
    EXPECT_EQ(sof.call("SOF_GetEncryptMethod").rv, c.after) << c.cert;
  }
  // An undecodable certificate is taken as RSA and refused by the encoder.
  uint32_t rv = 0;
  seal(sof, of("not a certificate"), of("m"), &rv);
  EXPECT_EQ(rv, 0x0B000201u);
  // Bytes that are no envelope: the probe logs its step to the wrapper's log, then the decoders
  // refuse them.
  open_envelope(sof, kRsa2048, of("plain text"), &rv);
  EXPECT_NE(rv, 0u);
  const std::string log = winport_test::read_file(winport::drive_path("c:\\tavi_openssl_api.log"));
  EXPECT_NE(log.find("][envelopes.cpp]["), std::string::npos) << log;
  EXPECT_NE(log.find("TAVI_Openssl_CMS_Envelop_DetectVersion, TAVI_Asn1_SkipTL 0x30\n"), std::string::npos);
  EXPECT_NE(log.find("[ERR]["), std::string::npos);
}

TEST_P(SofEnvelopes, FilesRoundTripOnBothPaths) {
  Runner sof(road());
  open(sof);
  login(sof);
  const bytes content(70000, 0x5C);
  const std::string in = temp_file("sof_plain.bin", content);
  const std::string sealed = winport_test::test_root() + "/sof_sealed.bin";
  const std::string back = winport_test::test_root() + "/sof_back.bin";
  const bytes cert = fixture("rsa1024_enc");  // the key's first certificate, which type 1 uses
  for (uint32_t type : {2u, 1u}) {
    envelope_type(sof, type);
    ASSERT_EQ(sof.call("SOF_EncryptFile", {X(cert), U(cert.size()), S(in), S(sealed)}).rv, 0u) << type;
    EXPECT_NE(file_bytes(sealed), content);
    ASSERT_EQ(sof.call("SOF_DecryptFile", {S(kRsa1024), S(sealed), S(back)}).rv, 0u) << type;
    EXPECT_EQ(file_bytes(back), content) << type;
  }
  // Type 1 envelopes the file for the key's first certificate whatever certificate is passed.
  const bytes other = fixture("rsa2048_enc");
  ASSERT_EQ(sof.call("SOF_EncryptFile", {X(other), U(other.size()), S(in), S(sealed)}).rv, 0u);
  ASSERT_EQ(sof.call("SOF_DecryptFile", {S(kRsa1024), S(sealed), S(back)}).rv, 0u);
  // An SM2 recipient sets the method to SM4-ECB.
  envelope_type(sof, 2);
  const bytes sm2 = fixture("sm2_enc");
  ASSERT_EQ(sof.call("SOF_EncryptFile", {X(sm2), U(sm2.size()), S(in), S(sealed)}).rv, 0u);
  EXPECT_EQ(sof.call("SOF_GetEncryptMethod").rv, 0x401u);
  ASSERT_EQ(sof.call("SOF_DecryptFile", {S(kSm2), S(sealed), S(back)}).rv, 0u);
  EXPECT_EQ(file_bytes(back), content);
}

TEST_P(SofEnvelopes, FileFailures) {
  Runner sof(road());
  const bytes cert = fixture("rsa2048_enc");
  const std::string empty = temp_file("sof_empty.bin", bytes());
  const std::string some = temp_file("sof_some.bin", of("some bytes"));
  const std::string missing = winport_test::test_root() + "/sof_missing.bin";
  const std::string out = winport_test::test_root() + "/sof_out.bin";
  const std::string unwritable = winport_test::test_root() + "/no_such_folder/out.bin";
  // Without an open application the SAF file functions have no first certificate.
  envelope_type(sof, 1);
  EXPECT_EQ(sof.call("SOF_EncryptFile", {X(cert), U(cert.size()), S(some), S(out)}).rv, 0x0B000201u);
  EXPECT_EQ(sof.call("SOF_DecryptFile", {S(kRsa2048), S(some), S(out)}).rv, 0x0B000201u);
  envelope_type(sof, 2);
  open(sof);
  struct Case {
    const char* fn;
    std::string in, out;
    uint32_t rv;
  };
  const Case cases[] = {
      {"SOF_EncryptFile", empty, out, 0x0B000200}, {"SOF_EncryptFile", missing, out, 0x0B000411},
      {"SOF_EncryptFile", some, unwritable, 0x0B000412}, {"SOF_DecryptFile", empty, out, 0x0B000200},
      {"SOF_DecryptFile", missing, out, 0x0B000003},  // the SAF file function's answer
  };
  for (const Case& c : cases) {
    Reply r = std::string(c.fn) == "SOF_EncryptFile"
                  ? sof.call(c.fn, {X(cert), U(cert.size()), S(c.in), S(c.out)})
                  : sof.call(c.fn, {S(kRsa2048), S(c.in), S(c.out)});
    EXPECT_EQ(r.rv, c.rv) << c.fn << " " << c.in;
  }
  EXPECT_EQ(sof.call("SOF_EncryptFile", {Null(), U(0), S(some), S(out)}).rv, 0x0B000403u);
}

TEST_P(SofEnvelopes, SymmetricFilesRoundTrip) {
  Runner sof(road());
  const bytes content = of("symmetric file contents, more than one block long");
  const std::string in = temp_file("sof_symm.bin", content);
  const std::string sealed = winport_test::test_root() + "/sof_symm.enc", back = winport_test::test_root() + "/sof_symm.dec";
  const bytes key(16, 0x11), iv(16, 0x22);
  ASSERT_EQ(sof.call("SOF_Ext_SymmEncryptFile", {U(0x402), X(iv), U(iv.size()), X(key), U(key.size()), S(in), S(sealed)}).rv,
            0u);
  ASSERT_EQ(sof.call("SOF_Ext_SymmDecryptFile", {U(0x402), X(iv), U(iv.size()), X(key), U(key.size()), S(sealed), S(back)}).rv,
            0u);
  EXPECT_EQ(file_bytes(back), content);
  EXPECT_EQ(file_bytes(sealed).size(), 64u);
  EXPECT_EQ(sof.call("SOF_Ext_SymmEncryptFile", {U(0x999), X(iv), U(iv.size()), X(key), U(key.size()), S(in), S(sealed)}).rv,
            0x0B000002u);
  EXPECT_EQ(sof.call("SOF_Ext_SymmEncryptFile", {U(0x402), X(iv), U(iv.size()), Null(), U(0), S(in), S(sealed)}).rv,
            0x0B000403u);
}

INSTANTIATE_TEST_SUITE_P(Roads, SofEnvelopes, ::testing::Values(Road::direct), road_label);

// The version probe reads within the given bytes and names the step that stopped it.
TEST(SofEnvelopeProbe, VersionsAndFailures) {
  struct Case {
    bytes der;
    int version;
    uint8_t tag;
  };
  const bytes oid = {0x06, 0x03, 0x2A, 0x86, 0x48};
  auto wrap = [&](const bytes& integer) {
    bytes inner = {0x30, uint8_t(integer.size())};
    inner.insert(inner.end(), integer.begin(), integer.end());
    bytes ctx = {0xA0, uint8_t(inner.size())};
    ctx.insert(ctx.end(), inner.begin(), inner.end());
    bytes all = {0x30, uint8_t(oid.size() + ctx.size())};
    all.insert(all.end(), oid.begin(), oid.end());
    all.insert(all.end(), ctx.begin(), ctx.end());
    return all;
  };
  bytes overrun = wrap({0x02, 0x01, 0x02});
  overrun[1] += 1;  // the outer SEQUENCE claims a byte more than there is
  bytes inner_overrun = wrap({0x02, 0x01, 0x02});
  inner_overrun[inner_overrun.size() - 2] = 0x05;  // the INTEGER runs past its SEQUENCE
  const Case cases[] = {
      {wrap({0x02, 0x01, 0x00}), 0, 0},
      {wrap({0x02, 0x01, 0x02}), 2, 0},
      {wrap({0x02, 0x02, 0x00, 0x83}), 0x83, 0},
      {wrap({0x04, 0x01, 0x02}), sof::kEnvelopeUnreadable, 0x02},
      {wrap({0x02, 0x00}), sof::kEnvelopeUnreadable, 0x02},
      {of("plain"), sof::kEnvelopeUnreadable, 0x30},
      {bytes{0x30, 0x02, 0x05, 0x00}, sof::kEnvelopeUnreadable, 0x06},
      {bytes{0x30, 0x03, 0x06, 0x01, 0x2A}, sof::kEnvelopeUnreadable, 0xA0},
      {overrun, sof::kEnvelopeUnreadable, 0x30},
      {inner_overrun, sof::kEnvelopeUnreadable, 0x02},
      {bytes(), sof::kEnvelopeUnreadable, 0x30},
  };
  for (const Case& c : cases) {
    sof::EnvelopeProbeFailure f;
    EXPECT_EQ(sof::envelope_version(c.der.data(), uint32_t(c.der.size()), &f), c.version)
        << test_bytes::to_hex(c.der.data(), c.der.size());
    if (c.version == sof::kEnvelopeUnreadable) {
      EXPECT_EQ(f.tag, c.tag);
    }
  }
}

}  // namespace
