#include "bean/Cert.h"

#include "velora/exception.h"
#include "velora/xbase64.h"
#include "velora/xtime.h"
#include "winport/error.h"
#include "winport/timing.h"

namespace {
// 100-nanosecond units in a day.
constexpr double kUnitsPerDay = 864000000000.0;

int64_t units(const FILETIME& ft) { return int64_t(uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime); }
}  // namespace

// The DER buffer holds the largest certificate a label read returns without growing.
Cert::Cert(int type) : type_(type), der_(8192) {}

Cert::Cert(int type, PCCERT_CONTEXT context) : Cert(type) {
  context_ = context ? CertDuplicateCertificateContext(context) : nullptr;
}

Cert::~Cert() {
  if (context_) CertFreeCertificateContext(context_);
}

PCCERT_CONTEXT Cert::CreateCertContext() {
  if (context_) return context_;
  if (der_.length()) base64_ = xbase64_encode(der_.data(), der_.length());
  context_ = CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(), der_.length());
  if (!context_)
    throw velora::exception("Cert", "Cert::CreateCertContext", __LINE__, velora::xcat_windows, int(GetLastError()),
                            "CertCreateCertificateContext");
  return context_;
}

void Cert::UpdateValidity() {
  SYSTEMTIME st;
  FILETIME now;
  GetSystemTime(&st);
  SystemTimeToFileTime(&st, &now);
  UpdateValidityAt(now);
}

void Cert::UpdateValidityAt(const FILETIME& now) {
  if (!context_) CreateCertContext();
  const FILETIME& start = context_->pCertInfo->NotBefore;
  const FILETIME& end = context_->pCertInfo->NotAfter;
  int64_t diff;
  switch (xtime_check_period(start, now, end)) {
    case xtime_before_start:
      validity_ = kNotYetValid, diff = units(start) - units(now);
      break;
    case xtime_at_start:
    case xtime_inside:
      validity_ = kValid, diff = units(end) - units(now);
      break;
    default:  // at the end or after it
      validity_ = kExpired, diff = units(now) - units(end);
      break;
  }
  days_ = float(double(diff) / kUnitsPerDay);
}
