/*
 * Holds one certificate's DER bytes alongside a CryptoAPI context made from them, and derives its
 * validity state and day count from the context's NotBefore and NotAfter against the current UTC
 * time. The context is made lazily: CreateCertContext builds it once from `der` and also records
 * the Base64 form, while UpdateValidity builds it on demand before comparing times. Clone copies
 * every field and gives the copy its own context made from the encoded bytes. The destructor frees
 * whichever context the object holds, so each Cert owns exactly one reference.
 */
#include "bean/Cert.h"

#include "velora/exception.h"
#include "velora/xbase64.h"
#include "velora/xtime.h"
#include "winport/error.h"
#include "winport/timing.h"

namespace {
// 100-nanosecond units in a day.
constexpr double kUnitsPerDay = 864000000000.0;

// Joins the two 32-bit halves of a FILETIME into one signed count of 100-nanosecond units so that
// times can be subtracted.
int64_t units(const FILETIME& ft) { return int64_t(uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime); }
}  // namespace

// The DER buffer holds the largest certificate a label read returns without growing.
Cert::Cert(int type) : type_(type), der_(8192) {}

Cert::Cert(int type, PCCERT_CONTEXT context) : Cert(type) {
  // Duplicating the context adds a reference, so the destructor's free call leaves the caller's
  // reference valid.
  context_ = context ? CertDuplicateCertificateContext(context) : nullptr;
}

Cert::~Cert() {
  if (context_) CertFreeCertificateContext(context_);
}

std::shared_ptr<Cert> Cert::Clone() const {
  auto c = std::make_shared<Cert>(type_);
  c->der_ = der_;
  if (context_) {
    // Making a new context from the encoded bytes keeps the copy's property changes apart from
    // this one. When that fails, the copy holds another reference to this same context instead.
    c->context_ = CertCreateCertificateContext(X509_ASN_ENCODING, context_->pbCertEncoded, context_->cbCertEncoded);
    if (!c->context_) c->context_ = CertDuplicateCertificateContext(context_);
  }
  c->registered_ = registered_;
  c->validity_ = validity_;
  c->days_ = days_;
  c->revocationTime_ = revocationTime_;
  c->infoText_ = infoText_;
  c->subjectCN_ = subjectCN_;
  c->certId_ = certId_;
  c->issuerCN_ = issuerCN_;
  c->subjectC_ = subjectC_;
  c->subjectO_ = subjectO_;
  c->subjectL_ = subjectL_;
  c->subjectS_ = subjectS_;
  c->periodText_ = periodText_;
  c->base64_ = base64_;
  return c;
}

PCCERT_CONTEXT Cert::CreateCertContext() {
  // An existing context is returned as is, even when `der` has changed since it was made, and
  // `base64` is not refreshed.
  if (context_) return context_;
  // The Base64 text is written before the context is created, so it is set even when the bytes
  // then fail to parse.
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
  // GetSystemTime gives UTC, which matches the UTC times stored in the certificate.
  GetSystemTime(&st);
  SystemTimeToFileTime(&st, &now);
  UpdateValidityAt(now);
}

void Cert::UpdateValidityAt(const FILETIME& now) {
  if (!context_) CreateCertContext();
  const FILETIME& start = context_->pCertInfo->NotBefore;
  const FILETIME& end = context_->pCertInfo->NotAfter;
  int64_t diff;
  // Chooses which boundary to measure to, so `days` is never negative. Before the start it counts
  // days until NotBefore, while valid it counts days left until NotAfter, and once expired it
  // counts days since NotAfter.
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
  // For example, NotAfter 36 hours after `now` gives a diff of 1,296,000,000,000 units, so kValid
  // and 1.5 days.
  days_ = float(double(diff) / kUnitsPerDay);
}
