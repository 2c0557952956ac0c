/*
 * Tests certificate registration into Windows system stores, lookup by key type, removal, subject
 * and issuer formatting, and provider detection, using the store fixture helpers. The Xcert
 * fixture empties the current user's MY store and the machine's MY and CA stores before each test,
 * so counts and order are predictable. Registering through tvcert binds a certificate to a key
 * container label, a key spec and the suite provider, and sets its friendly name.
 * tvcert_check_types runs in a child process started by run_child, which shows that another
 * process sees the registrations. ProviderCheck writes and removes its own provider registry
 * entries.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cert_store_fixture.h"
#include "test_certs.h"
#include "log_capture.h"
#include "velora/exception.h"
#include "velora/tavi/tvcert.h"
#include "velora/tavi/tvcsp.h"
#include "velora/xcert.h"
#include "winport/fs.h"
#include "winport/registry.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

// The provider name that registrations bind to; the binding checks and the provider check compare
// against it.
const wchar_t* const kSuite = L"TAVI USB Key RSA Full Cryptographic Provider v1.0";

// Builds a context from DER bytes; callers free it with CertFreeCertificateContext.
PCCERT_CONTEXT ctx_of(const std::string& der) {
  return CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                      static_cast<DWORD>(der.size()));
}

using cert_store_fixture::binding;
using cert_store_fixture::binding_of;
using cert_store_fixture::clear_store;
using cert_store_fixture::display;
using cert_store_fixture::names_in;
using cert_store_fixture::open_store;

// Writes a provider entry with an image path and a type. The path's byte size includes the
// terminating NUL: (n + 1) * sizeof(WCHAR).
void reg_provider(const std::wstring& name, const std::string& image, DWORD type) {
  std::wstring key = winport::utf8_to_wide(winport::kCryptProvidersKey) + L"\\" + name;
  HKEY h;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h,
                                           nullptr));
  std::wstring w = winport::utf8_to_wide(image);
  RegSetValueExW(h, L"Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                 static_cast<DWORD>((w.size() + 1) * sizeof(WCHAR)));
  RegSetValueExW(h, L"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
  RegCloseKey(h);
}

void unreg_provider(const std::wstring& name) {
  std::wstring key = winport::utf8_to_wide(winport::kCryptProvidersKey) + L"\\" + name;
  // RegDeleteTreeW removes the key with its subkeys; the result is ignored, so calling this for an
  // absent entry has no effect on the test.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
}

class Xcert : public ::testing::Test {
 protected:
  // Tests register into both current-user and machine stores, so all three stores are emptied
  // first.
  void SetUp() override {
    clear_store(L"MY", CERT_SYSTEM_STORE_CURRENT_USER);
    clear_store(L"MY", CERT_SYSTEM_STORE_LOCAL_MACHINE);
    clear_store(L"CA", CERT_SYSTEM_STORE_LOCAL_MACHINE);
  }
};

}  // namespace

// ---- key certificate registration ----

WINPORT_TEST_CHILD(tvcert_check_types) {
  // Every type's certificate carries its label, key spec, the suite's provider and its friendly name.
  HCERTSTORE s = CertOpenSystemStoreW(0, L"MY");
  // The parent registers types 1 to 13, and type 13 goes to the CA store, so exactly 12 must be
  // seen here.
  int seen = 0;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) {
    std::string cn = display(c);
    // The subject CN is "t" followed by the type, so the type is parsed from the name after its
    // first character.
    uint32_t type = static_cast<uint32_t>(std::stoul(cn.substr(1)));
    binding b = binding_of(c);
    std::wstring want_friendly = L"证书" + std::to_wstring(type);
    // Any mismatch returns 10 plus the type, so the exit code tells which type failed; flags must
    // equal 1.
    if (!b.present || b.container != tvcert_label(type) || b.spec != tvcert_key_spec(type) || b.provider != kSuite ||
        b.type != PROV_RSA_FULL || b.flags != 1 || b.friendly != want_friendly)
      return 10 + static_cast<int>(type);
    ++seen;
  }
  CertCloseStore(s, 0);
  if (seen != 12) return 2;
  // The lookup by type finds the first certificate of the type's label.
  std::map<uint32_t, std::string> first{{1, "t1"}, {2, "t2"}, {5, "t1"}, {8, "t2"},
                                        {9, "t9"}, {10, "t10"}, {11, "t9"}, {12, "t10"}};
  for (const auto& f : first) {
    PCCERT_CONTEXT found = tvcert_find_cert_by_type_w(L"MY", f.first);
    // An exit code of 40 plus the type marks a failed or wrong lookup.
    if (!found || display(found) != f.second) return 40 + static_cast<int>(f.first);
    CertFreeCertificateContext(found);
  }
  // The CA certificate went to the machine's "CA" store, without properties.
  std::vector<std::string> ca = names_in(L"CA", CERT_SYSTEM_STORE_LOCAL_MACHINE);
  if (ca != std::vector<std::string>{"t13"}) return 3;
  HCERTSTORE cs = open_store(L"CA", CERT_SYSTEM_STORE_LOCAL_MACHINE);
  PCCERT_CONTEXT cc = CertEnumCertificatesInStore(cs, nullptr);
  // A "bare" certificate has no key binding and no friendly name.
  bool bare = !binding_of(cc).present && binding_of(cc).friendly.empty();
  CertFreeCertificateContext(cc);
  CertCloseStore(cs, 0);
  return bare ? 0 : 4;
}

TEST_F(Xcert, RegistrationTypesAreFoundFromAnotherProcess) {
  // Maps a type to a container name; type 14 is outside the mapping and gives an empty string.
  EXPECT_STREQ(L"LAB_USERCERT_ENC", tvcert_label(7));
  EXPECT_STREQ(L"LAB_USERCERT_SIG_MOBILE", tvcert_label(12));
  EXPECT_STREQ(L"CA_CERT", tvcert_label(13));
  EXPECT_STREQ(L"", tvcert_label(14));
  // Each type gets CN t<type> and serial 100 + type, and registration must return 0 for all 13.
  for (uint32_t type = 1; type <= 13; ++type) {
    PCCERT_CONTEXT c = ctx_of(test_certs::make_cn("t" + std::to_string(type), 100 + type));
    std::wstring friendly = L"证书" + std::to_wstring(type);
    EXPECT_EQ(0, tvcert_register_key_cert_w(c, type, friendly.c_str())) << type;
    CertFreeCertificateContext(c);
  }
  // The child returns 0 only when every check passes.
  EXPECT_EQ(0, winport_test::run_child("tvcert_check_types"));
}

TEST_F(Xcert, RegisteringAgainReplacesOrKeeps) {
  std::string der = test_certs::make_cn("again", 5);
  // Two separate contexts for the same DER, so the second registration meets an existing
  // certificate.
  PCCERT_CONTEXT a = ctx_of(der), b = ctx_of(der);
  EXPECT_EQ(0, tvcert_register_key_cert_w(a, 2, L"old"));
  // Registering the same certificate again with type 2 through the narrow form replaces the entry:
  // one certificate remains, carrying the newer friendly name.
  EXPECT_EQ(0, tvcert_register_cert_a("TAVI USB Key RSA Full Cryptographic Provider v1.0", b, 2, "new"));
  HCERTSTORE s = open_store(L"MY", CERT_SYSTEM_STORE_CURRENT_USER);
  PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
  ASSERT_NE(nullptr, c);
  binding got = binding_of(c);
  EXPECT_EQ(L"LAB_USERCERT_SIG", got.container);
  EXPECT_EQ(2u, got.spec);
  EXPECT_EQ(L"new", got.friendly);
  // Enumeration ends after the first certificate, so no duplicate was added.
  EXPECT_EQ(nullptr, CertEnumCertificatesInStore(s, c));
  CertCloseStore(s, 0);

  // A CA certificate already in the machine's store: 0 and nothing added.
  PCCERT_CONTEXT ca = ctx_of(test_certs::make_cn("root", 6));
  // Type 13 goes to the machine's CA store; registering a certificate already there returns 0 and
  // adds nothing.
  EXPECT_EQ(0, tvcert_register_key_cert_w(ca, 13, L"x"));
  EXPECT_EQ(0, tvcert_register_key_cert_w(ca, 13, L"x"));
  EXPECT_EQ(std::vector<std::string>{"root"}, names_in(L"CA", CERT_SYSTEM_STORE_LOCAL_MACHINE));
  for (PCCERT_CONTEXT x : {a, b, ca}) CertFreeCertificateContext(x);
}

TEST_F(Xcert, FindByTypeStopsAtAnUnboundCertificate) {
  HCERTSTORE s = open_store(L"MY", CERT_SYSTEM_STORE_CURRENT_USER);
  std::string plain = test_certs::make_cn("plain", 1);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(plain.data()),
                                               static_cast<DWORD>(plain.size()), CERT_STORE_ADD_NEW, nullptr));
  PCCERT_CONTEXT c = ctx_of(test_certs::make_cn("bound", 2));
  ASSERT_EQ(0, tvcert_register_key_cert_w(c, 1, L"b"));
  CertFreeCertificateContext(c);
  // A plain certificate added earlier to MY makes the type-1 lookup return null, even though a
  // type-1 certificate was registered after it.
  EXPECT_EQ(nullptr, tvcert_find_cert_by_type_w(L"MY", 1));
  CertCloseStore(s, 0);
  clear_store(L"MY", CERT_SYSTEM_STORE_CURRENT_USER);
  c = ctx_of(test_certs::make_cn("enc", 3));
  ASSERT_EQ(0, tvcert_register_key_cert_w(c, 1, L"e"));
  CertFreeCertificateContext(c);
  // A store holding only a type-1 certificate gives null when asked for type 2.
  EXPECT_EQ(nullptr, tvcert_find_cert_by_type_w(L"MY", 2));
  // An empty store name throws velora::exceptionw.
  EXPECT_THROW(tvcert_find_cert_by_type_w(L"", 1), velora::exceptionw);
}

TEST_F(Xcert, RemovalLeavesNoCertificateBoundToTheSuite) {
  HCERTSTORE s = open_store(L"MY", CERT_SYSTEM_STORE_CURRENT_USER);
  auto add_plain = [&](const std::string& cn, long serial) {
    std::string d = test_certs::make_cn(cn, serial);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(d.data()),
                                                 static_cast<DWORD>(d.size()), CERT_STORE_ADD_NEW, nullptr));
  };
  auto add_bound = [&](const std::string& cn, long serial, const wchar_t* provider, uint32_t type) {
    PCCERT_CONTEXT c = ctx_of(test_certs::make_cn(cn, serial));
    ASSERT_EQ(0, tvcert_register_cert_w(provider, c, type, L"f"));
    CertFreeCertificateContext(c);
  };
  // Unbound certificates first and among the bound ones.
  add_plain("plain1", 1);
  add_bound("enc", 2, kSuite, 1);
  add_plain("plain2", 3);
  add_bound("sig", 4, kSuite, 2);
  add_bound("other", 5, L"Microsoft Enhanced Cryptographic Provider v1.0", 2);
  add_bound("mobile", 6, kSuite, 12);
  // Removes only certificates bound to the suite provider, keeping plain ones and the other
  // provider's in order; a second run with none left still returns 0.
  EXPECT_EQ(0, tvcert_unregister_csp_certs());
  EXPECT_EQ((std::vector<std::string>{"plain1", "plain2", "other"}), names_in(L"MY", CERT_SYSTEM_STORE_CURRENT_USER));
  EXPECT_EQ(0, tvcert_unregister_csp_certs());
  CertCloseStore(s, 0);
}

// ---- store helpers ----

TEST_F(Xcert, NameBuffersFollowTheLengthProtocol) {
  PCCERT_CONTEXT c = ctx_of(test_certs::make_cn("Name", 1));
  const std::wstring text = L"C=CN; O=TAVI; CN=Name";
  uint32_t len = 0;
  // With a null buffer, the call stores the needed length in characters, including the NUL.
  EXPECT_EQ(0, xcert_get_subject_w(c, nullptr, &len));
  EXPECT_EQ(text.size() + 1, len);
  std::vector<wchar_t> buf(len);
  uint32_t given = len + 5;
  EXPECT_EQ(0, xcert_get_subject_w(c, buf.data(), &given));
  EXPECT_EQ(len + 5, given);  // the subject form leaves the length
  EXPECT_EQ(text, buf.data());
  given = len - 1;
  // A buffer one character short returns -14 in both the subject and issuer forms.
  EXPECT_EQ(-14, xcert_get_subject_w(c, buf.data(), &given));
  given = len + 5;
  EXPECT_EQ(0, xcert_get_issure_w(c, buf.data(), &given));
  EXPECT_EQ(len, given);  // the issuer form stores the needed length
  given = len - 1;
  EXPECT_EQ(-14, xcert_get_issure_w(c, buf.data(), &given));
  char narrow[64];
  uint32_t nlen = sizeof narrow;
  EXPECT_EQ(0, xcert_get_subject_a(c, narrow, &nlen));
  EXPECT_STREQ("C=CN; O=TAVI; CN=Name", narrow);
  // A null context returns -29, the same code the missing-argument calls below return.
  EXPECT_EQ(-29, xcert_get_subject_w(nullptr, buf.data(), &given));
  std::string s;
  xcert_get_issure_a(c, s);
  EXPECT_EQ("C=CN; O=TAVI; CN=Name", s);
  CertFreeCertificateContext(c);

  xbuffer der;
  std::string d = test_certs::make_cn("Buf", 2);
  der.assign(d.data(), static_cast<uint32_t>(d.size()));
  std::wstring w;
  velora::cert::parse_subject(der, w);
  EXPECT_EQ(L"C=CN; O=TAVI; CN=Buf", w);
  xcert_datetime begin{}, end{};
  // The test expects the end year to be one past the begin year for the generated certificate.
  velora::cert::get_period(der, begin, end);
  EXPECT_EQ(begin.year + 1, end.year);
  xbuffer junk("junk");
  // Bytes that are not DER make the buffer layer throw.
  EXPECT_THROW(velora::cert::parse_issure(junk, w), velora::exception);
}

TEST_F(Xcert, MissingArgumentsAreLoggedAndTheBufferLayerNamesItsFunctions) {
  std::string der = test_certs::make_cn("Arg", 3);
  const auto* bytes = reinterpret_cast<const uint8_t*>(der.data());
  const auto n = static_cast<uint32_t>(der.size());
  uint32_t len = 0;
  {
    // Captures log output only for this block, so only these calls' lines are counted.
    velora_test::log_capture log;
    // Each call is missing a required context, byte pointer, store name or file name, and each
    // returns -29.
    const int results[] = {
        xcert_register_ctx_w(nullptr, nullptr, nullptr, 0, nullptr, L"MY"),
        xcert_register_ctx_a(nullptr, "c", "p", 1, "f", "MY"),
        xcert_register_w(nullptr, 0, nullptr, 0, nullptr, nullptr, L"MY"),
        xcert_unregister_cert_by_cert_w(nullptr, 0, L"MY"),
        xcert_unregister_cert_by_cert_a(bytes, n, nullptr),
        xcert_unregister_cert_by_file_w(nullptr, L"MY"),
        xcert_unregister_cert_by_file_a("x.cer", nullptr),
        xcert_get_subject_w(nullptr, nullptr, &len),
    };
    for (int rc : results) EXPECT_EQ(-29, rc);
    // One line each, holding nothing after its header.
    std::string text = log.text();
    // The newline count equals the number of calls: each failure logs exactly one line.
    EXPECT_EQ(static_cast<long>(std::size(results)), std::count(text.begin(), text.end(), '\n')) << text;
  }
  xbuffer junk("junk");
  std::string s;
  xcert_datetime b{}, e{};
  // Each entry pairs the expected function name with a call on non-DER input.
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"velora::cert::parse_subject", [&] { velora::cert::parse_subject(junk, s); }},
      {"velora::cert::parse_issure", [&] { velora::cert::parse_issure(junk, s); }},
      {"velora::cert::get_period", [&] { velora::cert::get_period(junk, b, e); }},
  };
  for (const auto& c : calls) {
    try {
      c.second();
      ADD_FAILURE() << c.first;
    } catch (const velora::exception& ex) {
      // The exception carries the throwing function's name, category 24 and, as its message, the
      // failing API name followed by a newline.
      EXPECT_EQ(c.first, ex.function);
      EXPECT_EQ(24, ex.category);
      EXPECT_STREQ("CertCreateCertificateContext\n", ex.message);
    }
  }
}

TEST_F(Xcert, MachineRegistrationAndRemovalByName) {
  std::string der = test_certs::make_cn("Twin", 1), der2 = test_certs::make_cn("Twin", 2);
  // No binding: no properties; registering again adds a second copy.
  EXPECT_EQ(0, xcert_register_w(reinterpret_cast<const uint8_t*>(der.data()), static_cast<uint32_t>(der.size()),
                                nullptr, 0, nullptr, nullptr, L"MY"));
  EXPECT_EQ(0, xcert_register_a(reinterpret_cast<const uint8_t*>(der2.data()), static_cast<uint32_t>(der2.size()),
                                "LAB_USERCERT_ENC", 1, "Some Provider", "friend", "MY"));
  EXPECT_EQ(0, xcert_register_w(reinterpret_cast<const uint8_t*>(der.data()), static_cast<uint32_t>(der.size()),
                                nullptr, 0, nullptr, nullptr, L"MY"));
  HCERTSTORE s = open_store(L"MY", CERT_SYSTEM_STORE_LOCAL_MACHINE);
  std::vector<binding> seen;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) seen.push_back(binding_of(c));
  CertCloseStore(s, 0);
  ASSERT_EQ(3u, seen.size());
  EXPECT_FALSE(seen[0].present);
  EXPECT_TRUE(seen[0].friendly.empty());
  EXPECT_EQ(L"Some Provider", seen[1].provider);
  EXPECT_EQ(L"friend", seen[1].friendly);
  EXPECT_EQ(1u, seen[1].spec);
  // A store name of 32 characters or more does not fit its field: nothing is registered.
  EXPECT_EQ(-1, xcert_register_a(reinterpret_cast<const uint8_t*>(der.data()), static_cast<uint32_t>(der.size()),
                                 nullptr, 0, nullptr, nullptr, std::string(32, 'M').c_str()));
  // Bytes that are not a certificate return -1; null bytes return -29.
  EXPECT_EQ(-1, xcert_register_w(reinterpret_cast<const uint8_t*>("junk"), 4, nullptr, 0, nullptr, nullptr, L"MY"));
  EXPECT_EQ(-29, xcert_register_w(nullptr, 0, nullptr, 0, nullptr, nullptr, L"MY"));

  // Three certificates named "Twin": each call removes the first one.
  for (size_t left : {2u, 1u, 0u}) {
    EXPECT_EQ(0, xcert_unregister_cert_by_name_w(L"Twin", L"MY"));
    EXPECT_EQ(left, names_in(L"MY", CERT_SYSTEM_STORE_LOCAL_MACHINE).size());
  }
  // Removing by name when no match is left still returns 0; an unknown store returns -1.
  EXPECT_EQ(0, xcert_unregister_cert_by_name_a("Twin", "MY"));
  EXPECT_EQ(-1, xcert_unregister_cert_by_name_w(L"Twin", L"NOSTORE"));
}

TEST_F(Xcert, RegisterFileAndRemoveByCertificate) {
  std::string der = test_certs::make_cn("Filed", 8);
  // Converts the DER to PEM through an OpenSSL memory BIO so that both file formats can be
  // written.
  BIO* mem = BIO_new(BIO_s_mem());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  PEM_write_bio_X509(mem, x);
  char* pem = nullptr;
  // BIO_get_mem_data points into the BIO's own memory, so the PEM is copied into a string before
  // BIO_free.
  long pem_len = BIO_get_mem_data(mem, &pem);
  std::string pem_path = winport::root() + "/Temp/filed.pem", der_path = winport::root() + "/Temp/filed.cer";
  std::ofstream(pem_path, std::ios::binary) << std::string(pem, static_cast<size_t>(pem_len));
  std::ofstream(der_path, std::ios::binary) << der;
  X509_free(x);
  BIO_free(mem);

  // The narrow file form accepts PEM and registers into the machine's MY store.
  EXPECT_EQ(0, xcert_register_file_a(pem_path.c_str(), "LAB_USERCERT_SIG", 2, "P", "F", "MY"));
  EXPECT_EQ(std::vector<std::string>{"Filed"}, names_in(L"MY", CERT_SYSTEM_STORE_LOCAL_MACHINE));
  std::wstring missing = winport::utf8_to_wide(winport::root() + "/Temp/none.cer");
  // A file that does not exist returns -1.
  EXPECT_EQ(-1, xcert_register_file_w(missing.c_str(), nullptr, 0, nullptr, nullptr, L"MY"));

  // Removal by DER bytes, file or context works on the current user's store.
  PCCERT_CONTEXT c = ctx_of(der);
  // Registration by type goes to the current user's MY store, which the removals below act on.
  ASSERT_EQ(0, tvcert_register_key_cert_w(c, 2, L"k"));
  xbuffer found;
  // Finds the certificate by subject text and copies its DER, whose length must match the
  // original.
  get_cert_from_store_w(L"MY", L"CN=Filed", found);
  EXPECT_EQ(der.size(), found.length());
  std::wstring wder = winport::utf8_to_wide(der_path);
  EXPECT_EQ(0, xcert_unregister_cert_by_file_w(wder.c_str(), L"MY"));
  EXPECT_TRUE(names_in(L"MY", CERT_SYSTEM_STORE_CURRENT_USER).empty());
  // Removing a certificate that is no longer present returns 0.
  EXPECT_EQ(0, xcert_unregister_cert_by_cert_w(reinterpret_cast<const uint8_t*>(der.data()),
                                               static_cast<uint32_t>(der.size()), L"MY"));  // absent: 0
  ASSERT_EQ(0, tvcert_register_key_cert_w(c, 2, L"k"));
  EXPECT_NO_THROW(velora::cert::unregister_cert(c));
  EXPECT_TRUE(names_in(L"MY", CERT_SYSTEM_STORE_CURRENT_USER).empty());
  // An empty store name throws velora::exceptionw.
  EXPECT_THROW(xcert_unregister_cert_w(L"", c), velora::exceptionw);
  // Without a viewer the dialog counts as cancelled.
  EXPECT_EQ(0, xcert_open_sys_certmgr_dlg(c, nullptr, "title"));
  CertFreeCertificateContext(c);
}

// ---- provider check ----

TEST(ProviderCheck, TellsWhetherTheSuiteProviderIsRegistered) {
  // Provider entries point at libraries in the build directory.
  std::string lib = winport_test::build_lib_dir();
  unreg_provider(kSuite);
  // True once the suite provider is registered with type PROV_RSA_FULL, even when its image fails;
  // a missing entry or a wrong type gives false.
  EXPECT_FALSE(tavi_csp_installed());  // NTE_KEYSET_NOT_DEF
  reg_provider(kSuite, lib + "/libtavi_soft_csp.so", PROV_RSA_AES);
  EXPECT_FALSE(tavi_csp_installed());  // NTE_PROV_TYPE_NO_MATCH
  reg_provider(kSuite, lib + "/libtavi_broken_csp.so", PROV_RSA_FULL);
  EXPECT_TRUE(tavi_csp_installed());  // registered, but its image fails
  reg_provider(kSuite, lib + "/libtavi_soft_csp.so", PROV_RSA_FULL);
  EXPECT_TRUE(tavi_csp_installed());
  // Removes the entry so later tests see no provider registered.
  unreg_provider(kSuite);
}
