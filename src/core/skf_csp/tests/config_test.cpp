// The SAF configuration reader and the root-CA test.
#include <sanitizer/asan_interface.h>
#include <unistd.h>

#include <cstring>

#include "saf_config.h"
#include "skf_fixture.h"
#include "skf_internal.h"

using namespace skf;
using namespace skf_test;

namespace {

// Allocates four characters per three input bytes, rounded up, plus the terminator that
// EVP_EncodeBlock writes, then trims to the returned length. For example, 5 bytes reserve 8 + 1
// characters.
std::string b64(const std::string& der) {
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), reinterpret_cast<const unsigned char*>(der.data()),
                          static_cast<int>(der.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The caller frees the context with CertFreeCertificateContext.
PCCERT_CONTEXT context_of(const std::string& der) {
  return CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                      static_cast<DWORD>(der.size()));
}

// Issues a "Leaf" certificate with a new 1024-bit key under ca. aki_with_issuer asks for an AKI
// that also carries the issuer and serial number.
std::string leaf_of(const test_ca::authority& ca, bool aki_with_issuer = false) {
  EVP_PKEY* k = test_ca::rsa_key(1024);
  test_ca::authority::leaf l;
  l.cn = "Leaf";
  l.pub = k;
  l.key_usage = "digitalSignature";
  l.aki_with_issuer = aki_with_issuer;
  std::string der = ca.issue(l);
  EVP_PKEY_free(k);
  return der;
}

void write_raw_config(const std::string& text) {
  winport_test::write_file(saf_config_path(), text);
}

}  // namespace

TEST(SafConfig, ReadsEveryElementWithSpacesRemovedAndLimitsKept) {
  std::string long63(70, 'x');
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n"
      "<deviceLibNum>2</deviceLibNum><deviceLib1> lib one.so </deviceLib1><deviceLib2>" + long63 + "</deviceLib2>\n"
      "<rootCANum>3abc</rootCANum><rootCA1>AAAA\n   BBBB\n\tCC==</rootCA1><rootCA3>DDDD</rootCA3>\n"
      "<CANum>-4</CANum><CA1>ignored</CA1>\n"
      "<crlFileName>root.crl</crlFileName><tsp_endpoint>http://127.0.0.1/tsa</tsp_endpoint>\n"
      "<tsp_timeout>x</tsp_timeout><signature></signature>\n</config>\n";
  saf_config c;
  // Spaces and line breaks are stripped from values, so " lib one.so " reads as "libone.so".
  // Values keep at most 63 characters. A count reads its leading digits ("3abc" is 3). A missing
  // rootCA2 stays empty in its place. A negative count and a non-numeric timeout both read 0.
  ASSERT_EQ(0, parse_saf_config(text.c_str(), c));
  EXPECT_EQ(2, c.device_lib_count);
  EXPECT_EQ((std::vector<std::string>{"libone.so", std::string(63, 'x')}), c.device_libs);
  EXPECT_EQ(3, c.root_ca_count);
  EXPECT_EQ((std::vector<std::string>{"AAAABBBBCC==", "", "DDDD"}), c.root_cas);
  EXPECT_EQ(0, c.ca_count);
  EXPECT_EQ("root.crl", c.crl_file_name);
  EXPECT_EQ("http://127.0.0.1/tsa", c.tsp_endpoint);
  EXPECT_EQ(0, c.tsp_timeout);
  EXPECT_EQ("", c.signature);

  saf_config big;
  ASSERT_EQ(0, parse_saf_config("<config><deviceLibNum>500</deviceLibNum><rootCANum>99</rootCANum>"
                                "<CANum>17</CANum></config>",
                                big));
  // Counts above the limits are clamped to them rather than rejected.
  EXPECT_EQ(kMaxDeviceLibs, big.device_lib_count);
  EXPECT_EQ(kMaxRootCAs, big.root_ca_count);
  EXPECT_EQ(kMaxCAs, big.ca_count);

  saf_config other;
  // A wrong root element returns -2 and leaves the counts at zero; an unterminated document
  // returns -1.
  EXPECT_EQ(-2, parse_saf_config("<settings><rootCANum>1</rootCANum></settings>", other));
  EXPECT_EQ(0, other.root_ca_count);
  EXPECT_EQ(-1, parse_saf_config("<config><rootCANum>", other));
}

// A text ending inside a UTF-8 sequence, with a readable tail after its terminator that would
// close the document if the reader stepped over the zero; under AddressSanitizer the tail is
// poisoned, so reading it at all stops the test.
TEST(SafConfig, TextEndingInsideAUtf8SequenceIsNotReadPastItsEnd) {
  const std::string decl = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  struct Case {
    std::string text, tail;
    int rv;
    const char* crl;
  } cases[] = {
      {decl + "<config><crlFileName>a\xE4", "bc</crlFileName></config>", -1, ""},
      {decl + "<config><crlFileName>a\xF0\x9F", "bcd</crlFileName></config>", -1, ""},
      {decl + "<config><crlFileName>x</crlFileName><a\xF0", "bcd></a></config>", -1, ""},
      {decl + "<config><crlFileName>x.crl</crlFileName></config>\xE4\xB8", "\xAD<b>", 0, "x.crl"},
      {decl + "<config><crlFileName>\xE4\xB8\xAD.crl</crlFileName></config>", "", 0, "\xE4\xB8\xAD.crl"},
  };
  for (const auto& k : cases) {
    // The tail starts on an 8-byte boundary, where the sanitizer poisons exactly.
    const size_t end = (k.text.size() + 1 + 7) / 8 * 8;
    std::vector<char> buffer(end + 32, '\0');
    char* text = buffer.data() + end - (k.text.size() + 1);
    std::memcpy(text, k.text.data(), k.text.size());
    std::memcpy(buffer.data() + end, k.tail.data(), k.tail.size());
    ASAN_POISON_MEMORY_REGION(buffer.data() + end, 32);
    saf_config c;
    const int rv = parse_saf_config(text, c);
    // The region is unpoisoned right after parsing so that freeing the vector does not trip the
    // sanitizer.
    ASAN_UNPOISON_MEMORY_REGION(buffer.data() + end, 32);
    EXPECT_EQ(k.rv, rv) << k.text;
    EXPECT_EQ(k.crl, c.crl_file_name) << k.text;
  }
}

TEST(SafConfig, Base64GroupsEndAtPadding) {
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;
  } cases[] = {
      {"TWFu", true, "Man"}, {"TWE=", true, "Ma"},   {"TQ==", true, "M"},    {"TQ==TWFu", true, "M"},
      {"TWE=TWFu", true, "Ma"}, {"", true, ""},    {"TWF", false, ""},     {"TW u", false, ""},
      {"T=Fu", false, ""},   {"TWF*", false, ""},
  };
  // Decoding works in four-character groups. A padded group ends decoding, so "TQ==TWFu" yields
  // only "M". Short groups, spaces, padding inside a group and foreign characters fail, while
  // empty input succeeds.
  for (const auto& k : cases) {
    std::string out;
    EXPECT_EQ(k.ok, base64_decode_groups(k.text, out)) << k.text;
    if (k.ok) {
      EXPECT_EQ(k.bytes, out) << k.text;
    }
  }
}

TEST(SafConfig, RootComparisonUsesTheLast20BytesOfTheIdentifiers) {
  test_ca::authority root("Root One"), other("Root Two"), bare("No SKI", false);
  std::string leaf = leaf_of(root);
  PCCERT_CONTEXT c = context_of(leaf);
  PCCERT_CONTEXT with_issuer = context_of(leaf_of(root, true));
  PCCERT_CONTEXT no_aki = context_of(root.der());  // self-signed root made without an AKI
  ASSERT_TRUE(c && with_issuer && no_aki);
  // 0 means the identifiers match and -6 means they differ. -2 means the root has no subject key
  // identifier or the certificate has no authority key identifier. -1 means the root does not
  // parse or the certificate is null.
  EXPECT_EQ(0, compare_root_ca(root.der(), c));
  EXPECT_EQ(-6, compare_root_ca(other.der(), c));
  EXPECT_EQ(-2, compare_root_ca(bare.der(), c));
  EXPECT_EQ(-2, compare_root_ca(root.der(), no_aki));
  // An AKI with issuer and serial number ends with the serial, not the key identifier.
  EXPECT_EQ(-6, compare_root_ca(root.der(), with_issuer));
  EXPECT_EQ(-1, compare_root_ca("not a certificate", c));
  EXPECT_EQ(-1, compare_root_ca(root.der(), nullptr));
  CertFreeCertificateContext(c);
  CertFreeCertificateContext(with_issuer);
  CertFreeCertificateContext(no_aki);
}

class SafConfigFile : public SkfTest {};

TEST_F(SafConfigFile, RootTestReadsTheFileEachTime) {
  test_ca::authority root("Root One"), other("Root Two");
  PCCERT_CONTEXT c = context_of(leaf_of(root));
  ASSERT_TRUE(c);
  // rootCA2 names the issuer while rootCA1 is missing; the Base64 is broken over lines.
  std::string text = b64(root.der());
  std::string broken;
  // Breaks the Base64 into 40-character lines with indentation, which the reader must strip to
  // recover the DER.
  for (size_t i = 0; i < text.size(); i += 40) broken += text.substr(i, 40) + "\n    ";
  write_raw_config("<?xml version=\"1.0\"?>\n<config><rootCANum>2</rootCANum><rootCA2>" + broken +
                   "</rootCA2></config>");
  EXPECT_TRUE(root_ca_accepts(c));
  // The test passes without loading the shared config, so root_ca_accepts reads the file on each
  // call.
  EXPECT_FALSE(config().loaded);
  write_config({other.der()});
  EXPECT_FALSE(root_ca_accepts(c));
  write_config({other.der(), root.der()});
  EXPECT_TRUE(root_ca_accepts(c));
  // Missing, empty or foreign files refuse every certificate.
  ::unlink(saf_config_path().c_str());
  EXPECT_FALSE(root_ca_accepts(c));
  set_log_path();
  write_raw_config("");
  EXPECT_FALSE(root_ca_accepts(c));
  EXPECT_NE(std::string::npos, log_text().find("S_SAF_Initialize, cfgFile is empty")) << log_text();
  write_raw_config("<other/>");
  EXPECT_FALSE(root_ca_accepts(c));
  EXPECT_NE(std::string::npos, log_text().find("S_SAF_Initialize, readConfigFile rv = -2")) << log_text();
  CertFreeCertificateContext(c);
}

TEST_F(SafConfigFile, InstallerWritesTheFileBothReadersTake) {
  test_ca::authority root("Root One");
  write_config({root.der()});
  S_SAF_Initialize();
  ASSERT_TRUE(config().loaded);
  EXPECT_EQ(1, config().root_ca_count);
  EXPECT_EQ(b64(root.der()), config().root_cas[0]);
  EXPECT_EQ(0, config().device_lib_count);
  EXPECT_EQ(0, config().ca_count);
  // With no timeout in the written file, the loaded configuration reports 30.
  EXPECT_EQ(30, config().tsp_timeout);
  S_SAF_Release();
  // Release clears the loaded flag and the root count.
  EXPECT_FALSE(config().loaded);
  EXPECT_EQ(0, config().root_ca_count);
}
