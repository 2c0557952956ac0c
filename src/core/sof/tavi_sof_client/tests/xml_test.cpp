// XML signatures on each road: signed by the key, verified by SOF, and taken apart into parts that
// OpenSSL checks on its own.
#include <openssl/evp.h>

#include "sof_fixture.h"

namespace {

using namespace sof_test;

class SofXml : public SofRoadTest {
 protected:
  // The signed document: a length query, then into a buffer of that size.
  bytes sign_xml(Runner& sof, const char* container, const bytes& xml, uint32_t* rv) {
    Reply q = sof.call("SOF_SignDataXML", {S(container), X(xml), U(xml.size()), Null(), Len(0)});
    Reply r = q.rv ? q : sof.call("SOF_SignDataXML", {S(container), X(xml), U(xml.size()), Out(q.value(0)), Len(q.value(0))});
    *rv = r.rv;
    return r.rv == 0 ? r.out(0) : bytes();
  }
  Reply part(Runner& sof, const bytes& doc, uint32_t type, uint32_t room) {
    return room ? sof.call("SOF_GetXMLSignatureInfo", {X(doc), U(doc.size()), U(type), Out(room), Len(room)})
                : sof.call("SOF_GetXMLSignatureInfo", {X(doc), U(doc.size()), U(type), Null(), Len(0)});
  }
};

TEST_P(SofXml, SignVerifyAndParts) {
  Runner sof(road());
  open(sof);
  login(sof);
  const bytes xml = of("<order id=\"7\"><item>key</item></order>");
  const struct {
    const char* container;
    const char* cert;
    const EVP_MD* (*md)();
  } cases[] = {{kRsa1024, "rsa1024_sig", EVP_sha1}, {kRsa2048, "rsa2048_sig", EVP_sha256}, {kSm2, "sm2_sig", EVP_sm3}};
  for (const auto& c : cases) {
    uint32_t rv = 1;
    const bytes doc = sign_xml(sof, c.container, xml, &rv);
    ASSERT_EQ(rv, 0u) << c.container;
    EXPECT_EQ(sof.call("SOF_VerifySignedDataXML", {X(doc), U(doc.size())}).rv, 0u) << c.container;
    // The parts: the data as signed, its digest, a signature OpenSSL accepts, the signer.
    const bytes cert = fixture(c.cert);
    EXPECT_EQ(part(sof, doc, 1, 4096).out(0), xml) << c.container;
    EXPECT_EQ(part(sof, doc, 2, 4096).out(0), digest(c.md(), xml)) << c.container;
    const bytes sig = part(sof, doc, 3, 4096).out(0);
    EXPECT_TRUE(sig_oracle::verifies(cert, c.md(), xml, sig)) << c.container;
    EXPECT_EQ(part(sof, doc, 4, 4096).out(0), cert) << c.container;
    EXPECT_FALSE(part(sof, doc, 5, 4096).text(0).empty());
    EXPECT_FALSE(part(sof, doc, 6, 4096).text(0).empty());
    // Another document with this signature does not verify.
    std::string forged(doc.begin(), doc.end());
    const std::string sig_tag = "<SignatureValue>";
    const size_t at = forged.find(sig_tag);
    ASSERT_NE(at, std::string::npos);
    char& first = forged[at + sig_tag.size() + 2];
    first = first == 'A' ? 'B' : 'A';
    EXPECT_NE(sof.call("SOF_VerifySignedDataXML", {X(of(forged)), U(forged.size())}).rv, 0u) << c.container;
  }
}

// A part's length from the first parse alone; a buffer one byte short gets the length and
// 0x0B000200; an unknown part type 0x0B000002.
TEST_P(SofXml, PartSizesAndTypes) {
  Runner sof(road());
  open(sof);
  login(sof);
  const bytes xml = of("<a>sizes</a>");
  uint32_t rv = 1;
  const bytes doc = sign_xml(sof, kRsa2048, xml, &rv);
  ASSERT_EQ(rv, 0u);
  const bytes cert = fixture("rsa2048_sig");
  Reply q = part(sof, doc, 4, 0);
  EXPECT_EQ(q.rv, 0u);
  EXPECT_EQ(q.value(0), cert.size());
  Reply tight = part(sof, doc, 4, uint32_t(cert.size() - 1));
  EXPECT_EQ(tight.rv, 0x0B000200u);
  EXPECT_EQ(tight.value(1), cert.size());
  EXPECT_EQ(part(sof, doc, 4, uint32_t(cert.size())).out(0), cert);
  for (uint32_t type : {0u, 7u}) EXPECT_EQ(part(sof, doc, type, 4096).rv, 0x0B000002u) << type;
  // Not a signed document: the parse fails before the type is looked at.
  EXPECT_NE(part(sof, of("<a/>"), 7, 4096).rv, 0u);
  EXPECT_NE(part(sof, of("<a/>"), 7, 4096).rv, 0x0B000002u);
  // Signing needs a known container marker.
  sign_xml(sof, "PLAIN_NAME", xml, &rv);
  EXPECT_EQ(rv, 0x0B000001u);
}

INSTANTIATE_TEST_SUITE_P(Roads, SofXml, ::testing::Values(Road::direct), road_label);

}  // namespace
