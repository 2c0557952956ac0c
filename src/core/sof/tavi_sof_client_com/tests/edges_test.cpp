// The COM object's cases beyond the method table: an SM2 signature OpenSSL verifies, device lists
// that fill the 256-byte buffer, the UTF-8 retry of signed messages and the UTF-8 switch of XML.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "b64_text.h"
#include "com_client.h"
#include "sof_calls.h"
#include "winport/text.h"

namespace {

using namespace sof_test;
using com_client::b64;
using com_client::unb64;

// The text of a reply's "s:" result.
std::string text_of(const com_client::Reply& r) { return r.result.compare(0, 2, "s:") == 0 ? r.result.substr(2) : ""; }

class SofComEdges : public SofTest {
 protected:
  void open(com_client::Client& c) {
    ASSERT_EQ("i:0", c.call("SOF_Initialize").result);
    ASSERT_EQ("b:-1", c.call("SOF_Login", {kSm2, vkey_fixture::kUserPin}).result);
  }
};

TEST_F(SofComEdges, Sm2SignatureThroughTheObjectVerifiesWithOpenSsl) {
  com_client::Client c(false);
  open(c);
  const std::string data = "an SM2 signature made through COM";
  const com_client::Reply sig = c.call("SOF_SignData", {kSm2, data});
  ASSERT_EQ("00000000", sig.last) << sig.line;
  const com_client::Reply cert = c.call("SOF_ExportUserCert", {kSm2});
  ASSERT_EQ("00000000", cert.last) << cert.line;
  const bytes der = unb64(text_of(cert)), signature = unb64(text_of(sig));
  EXPECT_EQ(der, fixture("sm2_sig"));
  EXPECT_TRUE(sig_oracle::verifies(der, EVP_sm3(), of(data), signature));
  EXPECT_FALSE(sig_oracle::verifies(der, EVP_sm3(), of(data + "!"), signature));
}

// As deployed: a 64-bit process reaches the key through the SAF proxy and the adapter service.
TEST_F(SofComEdges, SignsThroughTheProxiedRoad) {
#ifdef TAVI_HAVE_ADAPTER_SERVICE
  AdapterService::ensure_running();
  com_client::Client c(false, TAVI_LIB64_DIR);
  open(c);
  const std::string data = "signed through the adapter service";
  const com_client::Reply sig = c.call("SOF_SignData", {kSm2, data});
  ASSERT_EQ("00000000", sig.last) << sig.line;
  EXPECT_TRUE(sig_oracle::verifies(fixture("sm2_sig"), EVP_sm3(), of(data), unb64(text_of(sig))));
  EXPECT_EQ("b:-1", c.call("SOF_VerifySignedData", {b64(fixture("sm2_sig")), data, text_of(sig)}).result);
#else
  GTEST_SKIP() << "the adapter service is not part of this build";
#endif
}

// The list is "serial,label" per key, joined with ';'. Extra keys are added until it is 256 bytes
// long, which still comes back whole; one byte more does not fit the 256 bytes offered.
TEST_F(SofComEdges, DeviceListOfTheWholeBuffer) {
  com_client::Client c(false);
  ASSERT_EQ("i:0", c.call("SOF_Initialize").result);
  auto list = [&] { return text_of(c.call("SOF_Ext_EnumDevice")); };
  std::vector<std::string> added;
  auto add = [&](const std::string& serial) {
    const std::string id = "PAD" + std::to_string(added.size());
    ASSERT_TRUE(vkey_fixture::create_key("road", id, serial));
    ASSERT_TRUE(vkey_fixture::insert(id));
    added.push_back(id);
  };
  // The label of a key of this profile: what a one-letter serial adds beyond ";X,".
  const size_t base = list().size();
  ASSERT_GT(base, 0u);
  add("A");
  const size_t label = list().size() - base - 3;
  // Each more key adds ";" serial "," label: k keys with serials of 1 to 15 characters.
  const size_t left = 256 - list().size(), least = 3 + label, most = 17 + label;
  const size_t k = (left + most - 1) / most;
  ASSERT_LE(k * least, left);
  size_t extra = left - k * least;
  for (size_t i = 0; i < k; ++i) {
    const size_t more = std::min<size_t>(extra, 14);
    extra -= more;
    add(std::string(1 + more, char('B' + i)));
  }
  const std::string full = list();
  ASSERT_EQ(256u, full.size()) << full;
  const com_client::Reply r = c.call("SOF_Ext_EnumDevice");
  EXPECT_EQ("s:" + full, r.result);
  EXPECT_EQ("00000000", r.last);
  add("V");
  const com_client::Reply over = c.call("SOF_Ext_EnumDevice");
  EXPECT_EQ("null", over.result);
  EXPECT_EQ("0B000200", over.last);
  for (const std::string& id : added) vkey_fixture::remove(id);
}

// A detached message whose signed attributes hold the digest of UTF-8 content verifies against the
// same text given as a BSTR: the 936 form is tried first and refused as another content, then the
// UTF-8 form.
TEST_F(SofComEdges, SignedMessageOfUtf8ContentVerifiesThroughTheRetry) {
  const std::string text = "签名的内容";
  const bytes message = openssl_message(of(text), true);
  ASSERT_FALSE(message.empty());
  com_client::Client c(true);
  ASSERT_EQ("i:0", c.call("SOF_Initialize").result);
  com_client::Reply r = c.call("SOF_VerifySignedMessage", {b64(message), text});
  EXPECT_EQ("b:-1", r.result) << r.line;
  EXPECT_EQ("00000000", r.last);
  r = c.call("SOF_VerifySignedMessage", {b64(message), "其他内容"});
  EXPECT_EQ("b:0", r.result) << r.line;
  EXPECT_EQ("0B000302", r.last);
  // ASCII text is the same in both forms: no retry makes a wrong one right.
  r = c.call("SOF_VerifySignedMessage", {b64(message), "other"});
  EXPECT_EQ("b:0", r.result) << r.line;
}

// encoding="UTF-8" (or "utf-8") sends the XML as UTF-8, which the signed content's text (type 1,
// always read as UTF-8) gives back; encoding="Utf-8" does not switch, so the content is 936 text.
TEST_F(SofComEdges, XmlDeclaringUtf8IsSignedAsUtf8) {
  com_client::Client c(false);
  open(c);
  const std::string body = "<order><item>证书</item></order>";
  for (const char* encoding : {"UTF-8", "utf-8", "Utf-8"}) {
    const bool switched = std::string(encoding) != "Utf-8";
    const std::string xml = std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?>" + body;
    const com_client::Reply doc = c.call("SOF_SignDataXML", {kSm2, xml});
    ASSERT_EQ("00000000", doc.last) << encoding << " " << doc.line;
    const com_client::Reply part = c.call("SOF_GetXMLSignatureInfo", {text_of(doc), "i:1"});
    EXPECT_EQ("00000000", part.last) << encoding << " " << part.line;
    if (switched)
      EXPECT_EQ("s:" + xml, part.result) << encoding;
    else  // read back as UTF-8, the 936 bytes of the Chinese text do not convert
      EXPECT_TRUE(std::regex_match(part.result, std::regex("s:<\\?xml .*Utf-8.*<item>\\?+</item></order>")))
          << part.result;
    EXPECT_EQ("b:-1", c.call("SOF_VerifySignedDataXML", {text_of(doc)}).result) << encoding;
  }
}

TEST_F(SofComEdges, ScriptHostRefusals) {
  com_client::Client c(false);
  // Unknown names, wrong counts and arguments that do not convert fail the call itself.
  EXPECT_EQ("80020006", c.call("SOF_NoSuchMethod").hr);
  EXPECT_EQ("8002000E", c.call("SOF_GetLastError", {"i:1"}).hr);
  EXPECT_EQ("80020005", c.call("SOF_GenRandom", {"twelve"}).hr);
  // Names are found without regard to case; numbers given as text are converted.
  const com_client::Reply r = c.call("sof_genrandom", {"12"});
  EXPECT_EQ("00000000", r.hr);
  EXPECT_EQ(16u, text_of(r).size());
}

}  // namespace
