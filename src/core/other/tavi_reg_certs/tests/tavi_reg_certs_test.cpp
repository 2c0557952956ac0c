// tavi_RegTaviCertificates over an inserted simulated key, devprobe's device table and the
// provider registered under the suite's name.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <regex>
#include <string>
#include <vector>

#include "cert_store_fixture.h"
#include "csp_pin_fixture.h"
#include "installer/installer.h"
#include "tavi_reg_certs.h"
#include "vkey_fixture.h"
#include "winport/crypt.h"
#include "winport/fs.h"
#include "winport/registry.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

using cert_store_fixture::bindings_in;
using cert_store_fixture::names_in;
using vkey_fixture::kUserPin;

// This is the current user's scope, the one register_kind opens for "MY".
constexpr DWORD kUser = CERT_SYSTEM_STORE_CURRENT_USER;
const wchar_t kProvider[] = L"TAVI USB Key RSA Full Cryptographic Provider v1.0";

// This is the path the library uses when it finds the common application data folder.
std::string log_path() { return winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/tavi_reg_certs.log"; }

// The common name of a fixture certificate, read by OpenSSL.
std::wstring cn_of(const std::string& fixture) {
  // The common name is read through OpenSSL, apart from the library's CertNameToStrW route, so the
  // two checks do not share one parser.
  auto der = vkey_fixture::read(fixture);
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // A common name longer than 255 bytes would be cut here.
  char cn[256] = {0};
  if (x) X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  X509_free(x);
  return winport::utf8_to_wide(cn);
}

// The log's lines, without their line breaks.
std::vector<std::string> log_lines() {
  std::vector<std::string> out;
  std::string text = winport_test::read_file(log_path());
  // Only text ended by "\r\n" is kept, so a trailing piece without a line break is dropped.
  for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    out.push_back(text.substr(at, end - at));
  return out;
}

class RegCerts : public ::testing::Test {
 protected:
  // These steps run once for the suite: folders, registry entries, the device table, the device
  // libraries and the crypt providers that CryptAcquireContextW and the key operations need.
  static void SetUpTestSuite() {
    tavi::installer::context ctx{tavi::installer::options{}};
    ASSERT_TRUE(tavi::installer::install_folders(ctx)) << ctx.error();
    ASSERT_TRUE(tavi::installer::install_neighbour_registry(ctx)) << ctx.error();
    ASSERT_TRUE(tavi::installer::install_device_table(ctx)) << ctx.error();
    ASSERT_TRUE(tavi::installer::install_device_libraries(ctx)) << ctx.error();
    ASSERT_TRUE(tavi::installer::install_crypt_providers(ctx)) << ctx.error();
  }
  void SetUp() override {
    // The provider asks the PIN when it takes over the key's labels.
    static csp_pin_fixture::pin_answer answer{kUserPin};
    ASSERT_TRUE(csp_pin_fixture::hook_pin(&answer));
    // The provider must know the signature container.
    HCRYPTPROV p = 0;
    // The container is opened when it exists, otherwise it is made with CRYPT_NEWKEYSET; either
    // way the context is released.
    if (CryptAcquireContextW(&p, L"LAB_USERCERT_SIG", kProvider, PROV_RSA_FULL, 0) ||
        CryptAcquireContextW(&p, L"LAB_USERCERT_SIG", kProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET))
      CryptReleaseContext(p, 0);
    cert_store_fixture::clear_store(L"MY", kUser);
    std::remove(log_path().c_str());
  }
  void TearDown() override {
    // Unregistering empties the library's remembered list so the next test starts with none.
    UnRegTaviCertificates();
    for (const auto& id : keys_) vkey_fixture::remove(id);
    keys_.clear();
  }
  // A key made from a profile and inserted alone.
  std::string insert(const std::string& profile) {
    // The counter keeps ids unique across tests, for example "rsa1024_1" then "rsa1024_2".
    static int n = 0;
    std::string id = profile + "_" + std::to_string(++n);
    EXPECT_TRUE(vkey_fixture::make_key(profile, id));
    keys_.push_back(id);
    return id;
  }
  std::vector<std::string> keys_;
};

TEST_F(RegCerts, WithoutAKeyEveryKeyOperationFails) {
  // 7 is the starting value, used to show that failing calls write nothing.
  int status = 7, retries = 7;
  EXPECT_EQ(-1, TaviLoginDevice(kUserPin));
  EXPECT_EQ(-1, TaviLogoutDevice());
  EXPECT_EQ(-1, TaviGetLoginStatus(&status));
  EXPECT_EQ(-1, TaviChangePwd(kUserPin, "87654321", &retries));
  EXPECT_EQ(7, status);
  EXPECT_EQ(7, retries);
  // The provider cannot open the signature container without the key.
  EXPECT_EQ(-1, RegTaviCertificates());
  // There are two entries with the same code: the first attempt and the retry a second later.
  EXPECT_EQ((std::vector<std::string>{
                "File tavi_reg_certs.cpp; Line 51 #  ======> CryptAcquireContext error, GetLastError() = "
                "-2146893815:0x80090009",
                "File tavi_reg_certs.cpp; Line 56 #  ======> CryptAcquireContext error, GetLastError() = "
                "-2146893815:0x80090009"}),
            log_lines());
  EXPECT_EQ(0, TaviFreeCerts());
}

TEST_F(RegCerts, RegistersBothCertificatesOnceBoundToTheKey) {
  insert("rsa1024");
  // An equal certificate already in the store is replaced, not doubled.
  auto sig = vkey_fixture::read("rsa1024_sig.der");
  // An equal signature certificate is added first with CERT_STORE_ADD_ALWAYS. Ending with two
  // certificates shows that registration replaced it.
  HCERTSTORE s = cert_store_fixture::open_store(L"MY", kUser);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, sig.data(), static_cast<DWORD>(sig.size()),
                                               CERT_STORE_ADD_ALWAYS, nullptr));
  CertCloseStore(s, 0);

  // The second round first unregisters the first round's certificates, so the count stays at two.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(0, RegTaviCertificates()) << round;
    auto b = bindings_in(L"MY", kUser);
    ASSERT_EQ(2u, b.size()) << round;
    const struct {
      const wchar_t* container;
      DWORD spec;
      std::wstring friendly;
    } want[] = {
        {L"LAB_USERCERT_SIG", AT_SIGNATURE, cn_of("rsa1024_sig.der") + L"（签名）"},
        {L"LAB_USERCERT_ENC", AT_KEYEXCHANGE, cn_of("rsa1024_enc.der") + L"（加密）"},
    };
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(b[i].present);
      EXPECT_EQ(want[i].container, b[i].container);
      EXPECT_EQ(kProvider, b[i].provider);
      EXPECT_EQ(DWORD(PROV_RSA_FULL), b[i].type);
      EXPECT_EQ(1u, b[i].flags);
      EXPECT_EQ(want[i].spec, b[i].spec);
      EXPECT_EQ(want[i].friendly, b[i].friendly);
    }
  }
  EXPECT_EQ("", winport_test::read_file(log_path()));
  // Unregistering deletes both certificates, and a second call with nothing remembered still
  // returns 0.
  EXPECT_EQ(0, UnRegTaviCertificates());
  EXPECT_TRUE(names_in(L"MY", kUser).empty());
  EXPECT_EQ(0, UnRegTaviCertificates());
}

TEST_F(RegCerts, AMissingCertificateLabelFailsAfterTheOnesBefore) {
  std::string id = insert("rsa1024");
  // Deleting the encryption label, type 8, makes the second kind's read fail after the signature
  // kind succeeded.
  ASSERT_EQ(0, vkey_fixture::run({"label", id, "del", "LAB_USERCERT_ENC", "8"}));
  EXPECT_EQ(-1, RegTaviCertificates());
  // The signature certificate stays registered.
  EXPECT_EQ(1u, names_in(L"MY", kUser).size());
  EXPECT_EQ((std::vector<std::string>{"File tavi_reg_certs.cpp; Line 143 #  ======> TAVI_ReadLabel error, rv = "
                                      "-204:0xFFFFFF34"}),
            log_lines());
  EXPECT_EQ(0, UnRegTaviCertificates());
  EXPECT_TRUE(names_in(L"MY", kUser).empty());
}

TEST_F(RegCerts, TheProviderCheckIsTriedTwice) {
  insert("rsa1024");
  std::string key = std::string(winport::kCryptProvidersKey) + "\\" + winport::wide_to_utf8(kProvider);
  // Removing the provider's registry entry makes both CryptAcquireContextW attempts fail, and the
  // error code is matched loosely.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str()));
  EXPECT_EQ(-1, RegTaviCertificates());
  tavi::installer::context ctx{tavi::installer::options{}};
  // The provider is reinstalled before any assertion, so a failed assertion cannot leave later
  // tests without it.
  ASSERT_TRUE(tavi::installer::install_crypt_providers(ctx)) << ctx.error();
  auto lines = log_lines();
  ASSERT_EQ(2u, lines.size());
  const int expected[] = {51, 56};
  for (size_t i = 0; i < 2; ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex("File tavi_reg_certs\\.cpp; Line " + std::to_string(expected[i]) +
                                                      " #  ======> CryptAcquireContext error, GetLastError\\(\\) = "
                                                      "-?\\d+:0x[0-9A-F]+")))
        << lines[i];
  EXPECT_TRUE(names_in(L"MY", kUser).empty());
}

TEST_F(RegCerts, LoginLogoutStatusAndPinChange) {
  insert("rsa1024");
  int status = 7, retries = 7;
  ASSERT_EQ(0, TaviGetLoginStatus(&status));
  // A freshly inserted key is not logged in.
  EXPECT_EQ(0, status);
  EXPECT_EQ(-1, TaviLoginDevice("00000000"));
  ASSERT_EQ(0, TaviLoginDevice(kUserPin));
  ASSERT_EQ(0, TaviGetLoginStatus(&status));
  EXPECT_EQ(1, status);
  ASSERT_EQ(0, TaviLogoutDevice());
  ASSERT_EQ(0, TaviGetLoginStatus(&status));
  EXPECT_EQ(0, status);

  // A wrong old PIN gives the tries left after it (the good login restored all ten).
  EXPECT_EQ(-1, TaviChangePwd("11111111", "87654321", &retries));
  // One wrong try leaves 9, because the successful login before it restored the count to ten.
  EXPECT_EQ(9, retries);
  // A new PIN the key refuses by its rule uses no try and gives no count.
  retries = 7;
  EXPECT_EQ(-1, TaviChangePwd(kUserPin, "1", &retries));
  // The key gives no positive count here, so the library writes 0 over the 7.
  EXPECT_EQ(0, retries);
  ASSERT_EQ(0, TaviChangePwd(kUserPin, "87654321", &retries));
  // After a change the library always reports kRetriesAfterChange, 10.
  EXPECT_EQ(10, retries);
  // The old PIN no longer logs in.
  EXPECT_EQ(-1, TaviLoginDevice(kUserPin));
  EXPECT_EQ(0, TaviLoginDevice("87654321"));
  // The PIN is put back for the tests that follow.
  ASSERT_EQ(0, TaviChangePwd("87654321", kUserPin, &retries));

  // No PIN reaches the log.
  std::string log = winport_test::read_file(log_path());
  // Neither the log text nor its codes may contain any PIN that was used.
  for (const char* pin : {kUserPin, "87654321", "11111111", "00000000"}) EXPECT_EQ(std::string::npos, log.find(pin));
}

TEST_F(RegCerts, MissingArgumentsAreRefused) {
  insert("rsa1024");
  int retries = 7;
  EXPECT_EQ(-1, TaviLoginDevice(nullptr));
  EXPECT_EQ(-1, TaviGetLoginStatus(nullptr));
  EXPECT_EQ(-1, TaviChangePwd(nullptr, "87654321", &retries));
  EXPECT_EQ(-1, TaviChangePwd(kUserPin, "87654321", nullptr));
  // The null checks come before a session is opened, so *retries stays untouched.
  EXPECT_EQ(7, retries);
  // The refused calls left the key usable.
  EXPECT_EQ(0, TaviLoginDevice(kUserPin));
}

}  // namespace
