// tavi_is against the machine's certificate stores, with certificates made by OpenSSL.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "cert_store_fixture.h"
#include "tavi_is.h"
#include "test_certs.h"
#include "winport/fs.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

using cert_store_fixture::bindings_in;
using cert_store_fixture::names_in;
using winport_test::read_file;

// Every check below reads the machine-wide scope, and SetUp empties its "MY" store, so each test
// counts certificates from zero.
constexpr DWORD kMachine = CERT_SYSTEM_STORE_LOCAL_MACHINE;
// This provider name is 49 characters, so it fits the 128-character room, and it appears as the
// second count in the name-too-long row.
const wchar_t kProvider[] = L"TAVI USB Key RSA Full Cryptographic Provider v1.0";

// This is the log file that tavi_is.cpp writes, mapped by winport to a real path. The failure test
// deletes it before each row so a read shows only that call's lines.
std::string log_path() { return winport::drive_path("v:\\tavi_is.log"); }

// A certificate file in the temporary folder: DER, or PEM when `pem` is set.
std::wstring cert_file(const std::string& name, const std::string& der, bool pem = false) {
  std::string path = winport_test::test_root() + "/Temp/" + name;
  std::string bytes = der;
  // The DER is parsed into an X509 only so that PEM_write_bio_X509 can render it. The PEM text is
  // copied out of the memory BIO before the BIO is freed.
  if (pem) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    BIO* mem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(mem, x);
    char* text = nullptr;
    long n = BIO_get_mem_data(mem, &text);
    bytes.assign(text, static_cast<size_t>(n));
    BIO_free(mem);
    X509_free(x);
  }
  winport_test::write_file(path, bytes);
  // The path is returned wide because tavi_is takes wide texts.
  return winport::utf8_to_wide(path);
}

class TaviIs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing the store and removing the log before each test keeps counts and log checks free of
    // earlier tests.
    cert_store_fixture::clear_store(L"MY", kMachine);
    std::remove(log_path().c_str());
  }
};

TEST_F(TaviIs, RegistersAFileUnboundOrBoundToItsKey) {
  // One DER file and one PEM file cover both encodings that the query is asked to accept.
  std::wstring plain = cert_file("plain.cer", test_certs::make_cn("Plain", 1));
  std::wstring bound = cert_file("bound.pem", test_certs::make_cn("Bound", 2), true);
  // A null container, null provider and zero key spec leave the certificate without a key binding.
  EXPECT_EQ(0, tvc_register_cert_file(plain.c_str(), nullptr, 0, nullptr, nullptr, L"MY"));
  // This call binds the certificate. The friendly name mixes full-width parentheses and CJK text
  // to check that wide text arrives unchanged.
  EXPECT_EQ(0, tvc_register_cert_file(bound.c_str(), L"LAB_USERCERT_SIG", 2, L"Bound（签名）", kProvider, L"MY"));
  // The same file again is another copy.
  EXPECT_EQ(0, tvc_register_cert_file(plain.c_str(), nullptr, 0, nullptr, nullptr, L"MY"));

  // The expected order is the order of the three calls, and the second "Plain" shows that a repeat
  // is kept as another copy.
  EXPECT_EQ((std::vector<std::string>{"Plain", "Bound", "Plain"}), names_in(L"MY", kMachine));
  auto b = bindings_in(L"MY", kMachine);
  ASSERT_EQ(3u, b.size());
  EXPECT_FALSE(b[0].present);
  EXPECT_TRUE(b[0].friendly.empty());
  EXPECT_TRUE(b[1].present);
  EXPECT_EQ(L"LAB_USERCERT_SIG", b[1].container);
  EXPECT_EQ(kProvider, b[1].provider);
  EXPECT_EQ(DWORD(PROV_RSA_FULL), b[1].type);
  EXPECT_EQ(1u, b[1].flags);
  EXPECT_EQ(2u, b[1].spec);
  EXPECT_EQ(L"Bound（签名）", b[1].friendly);
  // Calls that all succeed write nothing to the log.
  EXPECT_EQ("", read_file(log_path()));
}

TEST_F(TaviIs, RemovesTheFirstCertificateOfAnExactName) {
  // These are two certificates with the same common name but made with different serials, written
  // in turn to the same file path.
  for (long serial : {1, 2})
    ASSERT_EQ(0, tvc_register_cert_file(cert_file("twin.cer", test_certs::make_cn("Twin", serial)).c_str(), nullptr,
                                        0, nullptr, nullptr, L"MY"));
  ASSERT_EQ(0, tvc_register_cert_file(cert_file("other.cer", test_certs::make_cn("Other", 3)).c_str(), nullptr, 0,
                                      nullptr, nullptr, L"MY"));
  // A name no certificate bears, or one that differs in case or length, changes nothing.
  for (const wchar_t* name : {L"Nobody", L"twin", L"Twi", L"Twin "}) {
    // Matching is exact. A different case, a prefix and a trailing space each return 0 and leave
    // all three certificates in place.
    EXPECT_EQ(0, tvc_unregister_cert_by_name(name, L"MY"));
    EXPECT_EQ(3u, names_in(L"MY", kMachine).size());
  }
  // Only the first match is deleted, so one "Twin" remains until the second call.
  EXPECT_EQ(0, tvc_unregister_cert_by_name(L"Twin", L"MY"));
  EXPECT_EQ((std::vector<std::string>{"Twin", "Other"}), names_in(L"MY", kMachine));
  EXPECT_EQ(0, tvc_unregister_cert_by_name(L"Twin", L"MY"));
  EXPECT_EQ((std::vector<std::string>{"Other"}), names_in(L"MY", kMachine));
}

TEST_F(TaviIs, FailuresGiveOneAndTheirLogLines) {
  std::wstring file = cert_file("fail.cer", test_certs::make_cn("Fail", 4));
  std::wstring junk = cert_file("junk.cer", "not a certificate");
  // Each logged line starts with the level, a timestamp and the "nubit/basic" tag that report()
  // passes for every step.
  const std::string head = R"(\[ERR\]\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[nubit/basic\])";
  // The missing file and the junk file fail before velora is reached, so they expect an empty log.
  // The row with a binding but a null friendly name expects the friendly-name step, 2517.
  struct row {
    std::function<int()> call;
    std::string line;  // a pattern; empty: no line
  } rows[] = {
      {[&] { return tvc_register_cert_file(L"/no/such/file.cer", nullptr, 0, nullptr, nullptr, L"MY"); }, ""},
      {[&] { return tvc_register_cert_file(junk.c_str(), nullptr, 0, nullptr, nullptr, L"MY"); }, ""},
      {[&] { return tvc_register_cert_file(file.c_str(), nullptr, 0, nullptr, nullptr, L"NOSTORE"); },
       head + R"(\[2476\] xcert_register_ctx_w->CertOpenStore \[NOSTORE\]\[-?\d+\]\r\n)"},
      {[&] { return tvc_register_cert_file(file.c_str(), L"LAB_USERCERT_ENC", 1, nullptr, kProvider, L"MY"); },
       head + R"(\[2517\] xcert_register_ctx_w->CertSetCertificateContextProperty\[-?\d+\]\n)"},
      {[&] { return tvc_unregister_cert_by_name(L"Fail", L"NOSTORE"); },
       head + R"(\[2587\] xcert_unregister_cert_by_name_w->CertOpenStore \[NOSTORE\]\[-?\d+\]\r\n)"},
      // Names longer than their rooms of 32 and 128 characters are refused.
      {[&] {
         // 32 characters plus the terminator exceed kContainerRoom, because fits() needs wcslen <
         // room. The log shows 32 and the provider's 49.
         return tvc_register_cert_file(file.c_str(), std::wstring(32, L'c').c_str(), 1, L"f", kProvider, L"MY");
       },
       R"(\[ERR\].*tvc_register_cert_file->name too long \[32\]\[49\]\n)"},
      {[&] {
         // 128 characters exceed kProviderRoom in the same way; the container "c" is counted as 1.
         return tvc_register_cert_file(file.c_str(), L"c", 1, L"f", std::wstring(128, L'p').c_str(), L"MY");
       },
       R"(\[ERR\].*tvc_register_cert_file->name too long \[1\]\[128\]\n)"},
  };
  for (const auto& r : rows) {
    std::remove(log_path().c_str());
    // The row's pattern is streamed on failure so the failing row can be told apart.
    EXPECT_EQ(1, r.call()) << r.line;
    std::string log = read_file(log_path());
    if (r.line.empty())
      EXPECT_EQ("", log);
    else
      EXPECT_TRUE(std::regex_match(log, std::regex(r.line))) << log;
  }
  // No failing call left a certificate behind.
  EXPECT_TRUE(names_in(L"MY", kMachine).empty());
  // The longest names that fit are used.
  EXPECT_EQ(0, tvc_register_cert_file(file.c_str(), std::wstring(31, L'c').c_str(), 1, L"f",
                                      std::wstring(127, L'p').c_str(), L"MY"));
}

}  // namespace
