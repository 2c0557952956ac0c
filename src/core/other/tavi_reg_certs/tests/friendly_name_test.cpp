// The friendly name of a registered certificate, from subjects made by OpenSSL.
#include "friendly_name.h"

#include <gtest/gtest.h>

#include "test_certs.h"

namespace {

std::wstring friendly_of(const test_certs::spec& s) {
  std::string der = test_certs::make(s);
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                  static_cast<DWORD>(der.size()));
  EXPECT_NE(nullptr, c);
  std::wstring name = c ? tavi_reg_certs::friendly_name(c, L"签名") : L"";
  if (c) CertFreeCertificateContext(c);
  return name;
}

TEST(FriendlyName, CommonNameAndTheKindsWord) {
  struct row {
    std::vector<std::pair<std::string, std::string>> subject;
    std::wstring name;
  } rows[] = {
      {{{"C", "CN"}, {"O", "Org"}, {"CN", "Alice"}}, L"Alice（签名）"},
      {{{"CN", "Alice"}, {"O", "Org"}}, L"Alice（签名）"},
      {{{"CN", "First"}, {"O", "Org"}, {"CN", "张三"}}, L"张三（签名）"},
      // Without "CN=": the rendered subject up to its first comma.
      {{{"C", "CN"}, {"O", "Org"}}, L"C=CN（签名）"},
  };
  for (const auto& r : rows) {
    test_certs::spec s;
    s.subject = r.subject;
    EXPECT_EQ(r.name, friendly_of(s));
  }
}

TEST(FriendlyName, IsCutToItsRoom) {
  // One RDN of many values renders without a comma.
  test_certs::spec s;
  s.one_rdn = true;
  s.subject.assign(40, {"O", std::string(60, 'o')});
  std::wstring name = friendly_of(s);
  EXPECT_EQ(tavi_reg_certs::kFriendlyRoom - 1, name.size());
  EXPECT_EQ(0u, name.find(L"O=oooo"));
  EXPECT_EQ(std::wstring::npos, name.find(L"（"));
}

}  // namespace
