// The period, status and notice texts of a certificate, at chosen moments of its validity.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "TAVIService.h"
#include "winport/timing.h"

namespace {

// A local time (of the zone set in the test) as seconds since 1970.
time_t local(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
  // A value of -1 lets mktime work out whether daylight saving applies in the zone set by TZ, so
  // the result matches the wall-clock time given.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// A self-signed certificate valid from 2019-08-22 00:00:00 to 2021-08-22 23:59:59 local time.
CertPtr period_cert() {
  // The key only makes a signed DER that parses; the texts under test depend on the validity
  // period set here and the name set at the end.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  // ASN1_TIME_set takes seconds since 1970, so with the zone at UTC+8 the local midnight of
  // 2019-08-22 is stored as 2019-08-21 16:00:00 UTC.
  ASN1_TIME_set(X509_getm_notBefore(x), local(2019, 8, 22, 0, 0, 0));
  ASN1_TIME_set(X509_getm_notAfter(x), local(2021, 8, 22, 23, 59, 59));
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Holder"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  auto c = std::make_shared<Cert>(Cert::kSignSm2);
  c->GetDer().assign(der, uint32_t(n));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  // The context is built from the DER just assigned; a Cert without one gives an empty period
  // text, as PeriodInLocalTime checks.
  c->CreateCertContext();
  // The heading kHead names this holder, not the certificate's CN "Holder".
  c->SetSubjectCN(L"张三");
  return c;
}

// `seconds` after (or, negative, before) a moment, as FILETIME.
FILETIME at(time_t t, double seconds) {
  FILETIME ft = winport::unix_to_filetime(t);
  // FILETIME counts 100-nanosecond ticks, so seconds are scaled by 1e7; for example -59.5 days is
  // -5,140,800 s, or -51,408,000,000,000 ticks.
  int64_t u = int64_t(uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) + int64_t(seconds * 1e7);
  ft.dwLowDateTime = DWORD(uint64_t(u));
  ft.dwHighDateTime = DWORD(uint64_t(u) >> 32);
  return ft;
}

const wchar_t kHead[] =
    L"已注册《张三》证书\r\n\r\n证书有效期始：2019年08月22日 00:00:00\r\n证书有效期止：2021年08月22日 23:59:59";

class CertText : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    cert_ = period_cert();
  }
  CertPtr cert_;
};

TEST_F(CertText, PeriodInLocalTime) {
  EXPECT_EQ(TAVIService::GetCertPeriodText(cert_), L"2019年08月22日 到 2021年08月22日");
  EXPECT_EQ(TAVIService::GetCertPeriodText(std::make_shared<Cert>(2)), L"");  // no context
}

TEST_F(CertText, StatusAndNoticeAtEachStage) {
  const time_t end = local(2021, 8, 22, 23, 59, 59), start = local(2019, 8, 22, 0, 0, 0);
  struct row {
    const char* what;
    time_t base;
    double seconds;  // from `base` to the moment of reading
    const wchar_t* status;
    const wchar_t* notice;
  } rows[] = {
      {"valid, 100 days left", end, -100 * 86400.0, L" 证书有效期还有100天", L"\r\n\r\n证书有效期还有100天"},
      {"expiring, 59 days left", end, -59 * 86400.0, L" 证书有效期还有59天",
       L"\r\n\r\n证书有效期还有59天，请尽快更新\r\n网办服务大厅：https://ywdt.ca.example.cn"},
      {"59.5 days left count as 60", end, -59.5 * 86400, L" 证书有效期还有60天", L"\r\n\r\n证书有效期还有60天"},
      {"expired 0.2 days ago", end, 0.2 * 86400, L" 证书已过期1天，请及时更新证书!",
       L"\r\n\r\n证书已过期1天，请点击证书更新按钮更新证书"},
      {"at its end", end, 0, L" 证书已过期0天，请及时更新证书!", L"\r\n\r\n证书已过期0天，请点击证书更新按钮更新证书"},
      {"valid in 36 hours", start, -36 * 3600.0, L" 证书还有2天开始生效!", L"\r\n\r\n证书还有2天开始生效"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The same certificate is reused; each row moves its reading moment. A 59.5-day gap is shown
    // as 60 days and gets the plain notice, while 59 days adds the renewal prompt. 0.2 days past
    // the end reads as expired 1 day.
    cert_->UpdateValidityAt(at(r.base, r.seconds));
    EXPECT_EQ(TAVIService::GetCertStatusText(cert_), r.status);
    // The leading ">" shows that GetCertNoticeText appends to its output rather than replacing it.
    std::wstring notice = L">";
    TAVIService::GetCertNoticeText(cert_, notice);
    EXPECT_EQ(notice, std::wstring(L">") + kHead + r.notice);
  }
}

TEST_F(CertText, RevokedAndUnknownStates) {
  cert_->UpdateValidityAt(at(local(2020, 1, 1, 0, 0, 0), 0));
  // The revoked state is set after the moment is read, in the middle of the period, and replaces
  // the computed state.
  cert_->SetValidity(Cert::kRevoked);
  EXPECT_EQ(TAVIService::GetCertStatusText(cert_), L" 您的证书已被吊销!");
  std::wstring notice;
  TAVIService::GetCertNoticeText(cert_, notice);
  EXPECT_EQ(notice, std::wstring(kHead) + L"\r\n\r\n您的证书已被吊销!");
  // An unknown state gives no status text, and the notice is the heading alone.
  cert_->SetValidity(Cert::kUnknown);
  EXPECT_EQ(TAVIService::GetCertStatusText(cert_), L"");
  notice.clear();
  TAVIService::GetCertNoticeText(cert_, notice);
  EXPECT_EQ(notice, kHead);
}

}  // namespace
