// Signed messages on each road: OpenSSL's CMS_verify checks the RSA messages SOF makes, SOF checks
// its own and OpenSSL's (with authenticated attributes), and altered messages are refused.
#include <algorithm>

#include "sof_calls.h"
#include "sof_support.h"

namespace {

using namespace sof_test;

constexpr uint32_t kNotSupported = 0x0B000002;
constexpr uint32_t kVerifyFailed = 0x0B000308;
constexpr uint32_t kDigestMismatch = 0x0B000302;

// OpenSSL's verdict on a DER CMS signed message, with the detached content when given.
bool cms_verifies(const bytes& msg, const bytes* content) {
  owned<CMS_ContentInfo> cms = cms_of(msg);
  owned<BIO> data(content ? mem_bio(*content).release() : nullptr), out = out_bio();
  bool ok = cms && CMS_verify(cms.get(), nullptr, nullptr, data.get(), out.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
  ERR_clear_error();
  return ok;
}

// The message with one byte of its signature value changed.
bytes with_bad_signature(const bytes& msg, const bytes& sig) {
  bytes bad = msg;
  auto at = std::search(bad.begin(), bad.end(), sig.begin(), sig.end());
  if (at == bad.end()) return bytes();
  *(at + long(sig.size()) - 6) ^= 0x5A;  // inside the value, clear of any DER header
  return bad;
}

class SofMessages : public SofRoadTest {
 protected:
  bytes sign_message(Runner& sof, uint32_t flag, const char* container, const bytes& data, uint32_t* rv = nullptr) {
    return fetch(sof, "SOF_SignMessage", {U(flag), S(container), X(data), U(data.size())}, rv);
  }
  uint32_t verify(Runner& sof, const bytes& msg, const bytes* plain) {
    return sof
        .call("SOF_VerifySignedMessage", {X(msg), U(msg.size()), plain ? X(*plain) : Null(), U(plain ? plain->size() : 0)})
        .rv;
  }
  bytes part(Runner& sof, const bytes& msg, uint32_t type, uint32_t* rv = nullptr) {
    return fetch(sof, "SOF_GetInfoFromSignedMessage", {X(msg), U(msg.size()), U(type)}, rv);
  }
};

TEST_P(SofMessages, RsaMessagesOfEachFlagVerifyWithOpenSsl) {
  Runner sof(road());
  open(sof);
  login(sof, kRsa2048);
  const bytes data = of("a signed message made by SOF");
  const bytes cert = fixture("rsa2048_sig");
  struct Case {
    uint32_t flag;
    bytes input;
    bool carries;
  };
  const Case cases[] = {{0, data, true}, {1, data, false}, {2, digest(EVP_sha256(), data), false}};
  for (const Case& c : cases) {
    uint32_t rv = 1;
    const bytes msg = sign_message(sof, c.flag, kRsa2048, c.input, &rv);
    ASSERT_EQ(rv, 0u) << c.flag;
    EXPECT_TRUE(cms_verifies(msg, c.carries ? nullptr : &data)) << c.flag;
    bytes changed = data;
    changed.back() ^= 1;
    if (!c.carries) {
      EXPECT_FALSE(cms_verifies(msg, &changed)) << c.flag;
    }
    const bytes bad = with_bad_signature(msg, part(sof, msg, 3));
    ASSERT_FALSE(bad.empty());
    EXPECT_FALSE(cms_verifies(bad, c.carries ? nullptr : &data)) << c.flag;
    // SOF reads it back: content, signer and signature value.
    EXPECT_EQ(verify(sof, msg, c.carries ? nullptr : &data), 0u) << c.flag;
    if (c.carries) {  // plain data of length 0 counts as not given
      EXPECT_EQ(sof.call("SOF_VerifySignedMessage", {X(msg), U(msg.size()), X(of("ignored")), U(0)}).rv, 0u);
    }
    EXPECT_EQ(verify(sof, msg, &changed), kVerifyFailed) << c.flag;
    EXPECT_EQ(part(sof, msg, 1), c.carries ? data : bytes()) << c.flag;
    EXPECT_EQ(part(sof, msg, 2), cert) << c.flag;
    EXPECT_TRUE(sig_oracle::verifies(cert, EVP_sha256(), data, part(sof, msg, 3))) << c.flag;
  }
}

TEST_P(SofMessages, Sm2MessagesVerifyAndAWrongSignatureIsRefused) {
  Runner sof(road());
  open(sof);
  login(sof);
  const bytes data = of("an SM2 signed message");
  for (uint32_t flag : {0u, 1u}) {
    uint32_t rv = 1;
    const bytes msg = sign_message(sof, flag, kSm2, data, &rv);
    ASSERT_EQ(rv, 0u) << flag;
    const bytes* plain = flag == 0 ? nullptr : &data;
    EXPECT_EQ(verify(sof, msg, plain), 0u) << flag;
    const bytes sig = part(sof, msg, 3);
    EXPECT_LT(sig.size(), 128u);
    EXPECT_TRUE(sig_oracle::verifies(fixture("sm2_sig"), EVP_sm3(), data, sig)) << flag;
    const bytes bad = with_bad_signature(msg, sig);
    ASSERT_FALSE(bad.empty());
    EXPECT_EQ(verify(sof, bad, &data), kVerifyFailed) << flag;
    // The digest form of the extension reads no SM2 message.
    EXPECT_EQ(sof.call("SOF_Ext_VerifySignedMessage", {X(msg), U(msg.size()), X(data), U(data.size())}).rv,
              kNotSupported);
  }
  uint32_t rv = 0;
  sign_message(sof, 2, kSm2, digest(EVP_sm3(), data), &rv);
  EXPECT_EQ(rv, kNotSupported);
}

TEST_P(SofMessages, FlagsDigestLengthsAndParts) {
  Runner sof(road());
  open(sof);
  login(sof, kRsa1024);
  uint32_t rv = 0;
  // The digest length chooses the algorithm, not the key: 32 bytes on RSA-1024 is SHA-256.
  const bytes data = of("digest input");
  const bytes msg = sign_message(sof, 2, kRsa1024, digest(EVP_sha256(), data), &rv);
  ASSERT_EQ(rv, 0u);
  EXPECT_TRUE(sig_oracle::verifies(fixture("rsa1024_sig"), EVP_sha256(), data, part(sof, msg, 3)));
  EXPECT_EQ(part(sof, msg, 3).size(), 128u);  // exactly 128 bytes: read as PKCS#7
  sign_message(sof, 2, kRsa1024, bytes(33, 1), &rv);
  EXPECT_EQ(rv, kNotSupported);
  sign_message(sof, 3, kRsa1024, data, &rv);
  EXPECT_EQ(rv, kNotSupported);
  sign_message(sof, 0, "NO_SUCH_CONTAINER", data, &rv);
  EXPECT_EQ(rv, kNotSupported);
  // An unknown part type (4) writes nothing; a short buffer gets the needed length.
  Reply r = sof.call("SOF_GetInfoFromSignedMessage", {X(msg), U(msg.size()), U(4), Out(8), Len(8)});
  EXPECT_EQ(r.rv, 0u);
  EXPECT_EQ(r.value(1), 8u);
  r = sof.call("SOF_GetInfoFromSignedMessage", {X(msg), U(msg.size()), U(3), Out(8), Len(8)});
  EXPECT_EQ(r.rv, 0x0B000200u);
  EXPECT_EQ(r.value(1), 128u);
  EXPECT_EQ(sof.call("SOF_GetInfoFromSignedMessage", {X(data), U(data.size()), U(1), Null(), Len(0)}).rv,
            0x0B000201u);
  EXPECT_EQ(sof.call("SOF_SignMessage", {U(0), Null(), X(data), U(data.size()), Null(), Len(0)}).rv, 0x0B000403u);
  // A scan container's signer is read from its "_FromCache" label, which this key lacks.
  sign_message(sof, 0, kScan, data, &rv);
  EXPECT_EQ(rv, 0x0B000001u);
  sign_message(sof, 0, (std::string(240, 'A') + "SCAN_CONTAINER").c_str(), data, &rv);
  EXPECT_EQ(rv, kNotSupported);
}

// Messages of other producers carry authenticated attributes: the signature over them and the
// digest they hold are both checked.
TEST_P(SofMessages, AttributesOfOpenSslMessagesAreChecked) {
  Runner sof(road());
  open(sof);
  const bytes data = of("signed by OpenSSL with attributes");
  const bytes attached = openssl_message(data, false), detached = openssl_message(data, true);
  ASSERT_FALSE(attached.empty());
  bytes changed = data;
  changed[0] ^= 1;
  EXPECT_EQ(verify(sof, attached, nullptr), 0u);
  EXPECT_EQ(verify(sof, detached, &data), 0u);
  EXPECT_EQ(verify(sof, detached, &changed), kDigestMismatch);
  const bytes bad = with_bad_signature(detached, part(sof, detached, 3));
  EXPECT_EQ(verify(sof, bad, &data), kVerifyFailed);
  auto ext = [&](const bytes& msg, const bytes& d) {
    return sof.call("SOF_Ext_VerifySignedMessage", {X(msg), U(msg.size()), X(d), U(d.size())}).rv;
  };
  const bytes good_digest = digest(EVP_sha256(), data);
  EXPECT_EQ(ext(detached, good_digest), 0u);
  EXPECT_EQ(ext(detached, digest(EVP_sha256(), changed)), kDigestMismatch);
  EXPECT_EQ(ext(detached, digest(EVP_sha1(), data)), kDigestMismatch);
  EXPECT_EQ(ext(bad, good_digest), kVerifyFailed);  // the attributes' signature is checked first
}

INSTANTIATE_TEST_SUITE_P(Roads, SofMessages, ::testing::Values(Road::direct), road_label);

// The walk that finds a signer's signed attributes in the message itself.
TEST(SofMessageWalk, SignedAttributesOfOpenSslMessages) {
  const bytes data = of("walked");
  for (bool attributes : {true, false})
    for (bool detached : {true, false}) {
      const bytes msg = openssl_message(data, detached, attributes);
      bool present = !attributes;
      ASSERT_EQ(sof::signed_attributes_present(msg.data(), uint32_t(msg.size()), &present), 0);
      EXPECT_EQ(present, attributes) << detached;
      // Cut short before the signer, it does not walk.
      EXPECT_EQ(sof::signed_attributes_present(msg.data(), uint32_t(msg.size() / 2), &present), sof::kCertMalformed);
    }
  const bytes junk = of("not a message");
  bool present = false;
  EXPECT_EQ(sof::signed_attributes_present(junk.data(), uint32_t(junk.size()), &present), sof::kCertMalformed);
  EXPECT_EQ(sof::signed_attributes_present(nullptr, 0, &present), sof::kCertMalformed);
}

// OpenSSL's messages give the same answers on both roads, though the road through the adapter
// service does not carry back whether a message has signed attributes.
class SofMessagesOnEachRoad : public SofMessages {};

TEST_P(SofMessagesOnEachRoad, OpenSslMessagesWithAndWithoutAttributes) {
  Runner sof(road());
  open(sof);
  const bytes data = of("signed by OpenSSL"), changed = of("signed by OpenSSl");
  for (bool attributes : {true, false}) {
    const bytes attached = openssl_message(data, false, attributes), detached = openssl_message(data, true, attributes);
    ASSERT_FALSE(attached.empty());
    EXPECT_EQ(verify(sof, attached, nullptr), 0u) << attributes;
    EXPECT_EQ(verify(sof, detached, &data), 0u) << attributes;
    EXPECT_EQ(verify(sof, detached, &changed), attributes ? kDigestMismatch : kVerifyFailed) << attributes;
    const bytes bad = with_bad_signature(detached, part(sof, detached, 3));
    ASSERT_FALSE(bad.empty());
    EXPECT_EQ(verify(sof, bad, &data), kVerifyFailed) << attributes;
  }
}

#ifdef TAVI_HAVE_ADAPTER_SERVICE
INSTANTIATE_TEST_SUITE_P(Roads, SofMessagesOnEachRoad, ::testing::Values(Road::direct, Road::proxied), road_label);
#else
INSTANTIATE_TEST_SUITE_P(Roads, SofMessagesOnEachRoad, ::testing::Values(Road::direct), road_label);
#endif

}  // namespace
