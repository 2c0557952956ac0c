// The certificates' text fields, the key's certificate identifier, and the period, status and
// notice texts shown to the user. Dates are local time.
#include <cmath>
#include <string>

#include "TAVIService.h"
#include "TAVIServiceLog.h"
#include "tavi_api_cpp.h"
#include "velora/xcert.h"
#include "velora/xstring.h"
#include "velora/xtime.h"

namespace {

// The authority's online service hall, named at the end of the renewal notice.
const wchar_t kServiceHall[] = L"https://ywdt.ca.example.cn";
// A valid certificate with fewer days left than this gets the renewal notice.
constexpr int kRenewalDays = 60;

// Text building order: the mobile types first, as for registration.
const int kTextOrder[] = {Cert::kSignMobile, Cert::kEncMobile, Cert::kSignRsa1024, Cert::kEncRsa1024,
                          Cert::kSignRsa2048, Cert::kEncRsa2048, Cert::kSignSm2,     Cert::kEncSm2};

// The lines of each validity state: the notice's last line and the status line, each with the
// day count n as its one argument (the revoked lines have none).
struct validity_row {
  int validity;
  const wchar_t* notice;
  const wchar_t* status;
};
const validity_row kValidityLines[] = {
    {Cert::kNotYetValid, L"\r\n\r\n证书还有%d天开始生效", L" 证书还有%d天开始生效!"},
    {Cert::kExpired, L"\r\n\r\n证书已过期%d天，请点击证书更新按钮更新证书", L" 证书已过期%d天，请及时更新证书!"},
    {Cert::kRevoked, L"\r\n\r\n您的证书已被吊销!", L" 您的证书已被吊销!"},
};
const wchar_t kValidNotice[] = L"\r\n\r\n证书有效期还有%d天";
const wchar_t kRenewalNotice[] = L"\r\n\r\n证书有效期还有%d天，请尽快更新\r\n网办服务大厅：";
const wchar_t kValidStatus[] = L" 证书有效期还有%d天";

// Days rounded up to the next whole number.
int whole_days(float days) { return int(std::ceil(days)); }

SYSTEMTIME local_time(const FILETIME& ft) {
  SYSTEMTIME st{};
  xtime_filetime_to_local_systemtime(ft, &st);
  return st;
}

std::wstring name_part(const std::wstring& name, const wchar_t* key) {
  std::wstring value;
  xstr_get_key_value_w(name, key, value);
  return value;
}

}  // namespace

void TAVIService::BuildTextsOf(const CertPtr& cert) {
  std::wstring subject, issuer;
  xcert_get_subject_w(cert->GetContext(), subject);
  xcert_get_issure_w(cert->GetContext(), issuer);
  cert->SetSubjectCN(name_part(subject, L"CN"));
  cert->SetIssuerCN(name_part(issuer, L"CN"));
  // Raises for a certificate without the extension 1.2.86.21.1.3: the fields below stay empty.
  cert->SetCertId(TVH_GetCertOidText(cert->GetDer()));
  if (cert->GetType() == Cert::kSignMobile || live_.certId.empty()) live_.certId = cert->GetCertId();
  std::wstring info;
  TVH_GetCertInfoTextW(cert->GetDer(), info);
  cert->SetInfoText(info);
  if (live_.infoText.empty()) live_.infoText = info;
  cert->SetPeriodText(GetCertPeriodText(cert));
  cert->SetSubjectO(name_part(subject, L"O"));
  cert->SetSubjectL(name_part(subject, L"L"));
  cert->SetSubjectS(name_part(subject, L"S"));
  cert->SetSubjectC(name_part(subject, L"C"));
}

void TAVIService::BuildCertTexts() {
  std::lock_guard<ServiceLock> g(mutex_);
  if (!live_.device) return;
  for (int type : kTextOrder) {
    CertPtr cert = OwnDevice()->GetCert(type);
    if (!cert) continue;
    if (!cert->GetContext()) {
      // A certificate whose bytes did not parse has no names or dates to show.
      TAVISERVICE_ERROR("TAVIService::BuildCertTexts->certificate of type %d has no context\n", type);
      Slot(kTextSlot) = 1;
      continue;
    }
    try {
      BuildTextsOf(cert);
      Slot(kTextSlot) = 0;
    } catch (const velora::exception& e) {
      TAVISERVICE_LOG_EXCEPTION(e);
      Slot(kTextSlot) = 1;
    }
  }
}

std::wstring TAVIService::GetCertPeriodText(const CertPtr& cert) {
  if (!cert || !cert->GetContext()) return std::wstring();
  SYSTEMTIME from = local_time(cert->GetContext()->pCertInfo->NotBefore);
  SYSTEMTIME to = local_time(cert->GetContext()->pCertInfo->NotAfter);
  return xstr_format_w(L"%d年%02d月%02d日", from.wYear, from.wMonth, from.wDay) +
         xstr_format_w(L" 到 %d年%02d月%02d日", to.wYear, to.wMonth, to.wDay);
}

std::wstring TAVIService::GetCertStatusText(const CertPtr& cert) {
  if (!cert) return std::wstring();
  int n = whole_days(cert->GetDays());
  if (cert->GetValidity() == Cert::kValid) return xstr_format_w(kValidStatus, n);
  for (const auto& row : kValidityLines)
    if (row.validity == cert->GetValidity()) return xstr_format_w(row.status, n);
  return std::wstring();
}

void TAVIService::GetCertNoticeText(const CertPtr& cert, std::wstring& text) {
  if (!cert || !cert->GetContext()) return;
  SYSTEMTIME from = local_time(cert->GetContext()->pCertInfo->NotBefore);
  SYSTEMTIME to = local_time(cert->GetContext()->pCertInfo->NotAfter);
  text += L"已注册《" + cert->GetSubjectCN() + L"》证书";
  text += xstr_format_w(L"\r\n\r\n证书有效期始：%d年%02d月%02d日 %02d:%02d:%02d", from.wYear, from.wMonth, from.wDay,
                        from.wHour, from.wMinute, from.wSecond);
  text += xstr_format_w(L"\r\n证书有效期止：%d年%02d月%02d日 %02d:%02d:%02d", to.wYear, to.wMonth, to.wDay, to.wHour,
                        to.wMinute, to.wSecond);
  int n = whole_days(cert->GetDays());
  if (cert->GetValidity() == Cert::kValid) {
    if (n < kRenewalDays)
      text += xstr_format_w(kRenewalNotice, n) + kServiceHall;
    else
      text += xstr_format_w(kValidNotice, n);
    return;
  }
  for (const auto& row : kValidityLines)
    if (row.validity == cert->GetValidity()) text += xstr_format_w(row.notice, n);
}
