// One certificate of the key: its DER bytes, its certificate context, its validity and the texts
// shown to the user. Shared as CertPtr (Qt meta-type "CertPtr").
#pragma once
#include <QMetaType>

#include <memory>
#include <string>

#include "velora/xbuffer.h"
#include "winport/cert.h"

class Cert {
 public:
  // Certificate types (also the registration types of the store helpers).
  enum Type : int {
    kEncRsa1024 = 1,
    kSignRsa1024 = 2,
    kEncRsa2048 = 3,
    kSignRsa2048 = 4,
    kEncSm2 = 5,
    kSignSm2 = 6,
    kEncMobile = 9,
    kSignMobile = 10,
  };
  // Validity states.
  enum Validity : int { kUnknown = -1, kValid = 0, kNotYetValid = 1, kExpired = 2, kRevoked = 3 };

  explicit Cert(int type);
  // Keeps its own reference to `context`.
  Cert(int type, PCCERT_CONTEXT context);
  ~Cert();
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;

  // A copy with its own context (made from the same bytes), so that changes to one, its context's
  // properties included, never reach the other.
  std::shared_ptr<Cert> Clone() const;
  // The context of `der` (made once; `base64` is set first). Raises velora::exception (category 24,
  // the Windows error) when the bytes are not a certificate.
  PCCERT_CONTEXT CreateCertContext();
  // `validity` and `days` for now; makes the context first when it is missing.
  void UpdateValidity();
  // The same for a given UTC time.
  void UpdateValidityAt(const FILETIME& now);

  int GetType() const { return type_; }
  void SetType(int type) { type_ = type; }
  xbuffer& GetDer() { return der_; }
  const xbuffer& GetDer() const { return der_; }
  bool IsRegistered() const { return registered_; }
  void SetRegistered(bool registered) { registered_ = registered; }
  int GetValidity() const { return validity_; }
  void SetValidity(int validity) { validity_ = validity; }
  float GetDays() const { return days_; }
  void SetDays(float days) { days_ = days; }
  // Seconds since 1970 of the revocation, set with state 3.
  int64_t GetRevocationTime() const { return revocationTime_; }
  void SetRevocationTime(int64_t t) { revocationTime_ = t; }
  const std::wstring& GetInfoText() const { return infoText_; }
  void SetInfoText(const std::wstring& t) { infoText_ = t; }
  const std::wstring& GetSubjectCN() const { return subjectCN_; }
  void SetSubjectCN(const std::wstring& t) { subjectCN_ = t; }
  const std::wstring& GetCertId() const { return certId_; }
  void SetCertId(const std::wstring& t) { certId_ = t; }
  const std::wstring& GetIssuerCN() const { return issuerCN_; }
  void SetIssuerCN(const std::wstring& t) { issuerCN_ = t; }
  const std::wstring& GetSubjectC() const { return subjectC_; }
  void SetSubjectC(const std::wstring& t) { subjectC_ = t; }
  const std::wstring& GetSubjectO() const { return subjectO_; }
  void SetSubjectO(const std::wstring& t) { subjectO_ = t; }
  const std::wstring& GetSubjectL() const { return subjectL_; }
  void SetSubjectL(const std::wstring& t) { subjectL_ = t; }
  const std::wstring& GetSubjectS() const { return subjectS_; }
  void SetSubjectS(const std::wstring& t) { subjectS_ = t; }
  const std::wstring& GetPeriodText() const { return periodText_; }
  void SetPeriodText(const std::wstring& t) { periodText_ = t; }
  const std::string& GetBase64() const { return base64_; }
  PCCERT_CONTEXT GetContext() const { return context_; }

 private:
  int type_;
  xbuffer der_;
  bool registered_ = false;
  int validity_ = kUnknown;
  float days_ = 0;
  int64_t revocationTime_ = 0;
  std::wstring infoText_, subjectCN_, certId_, issuerCN_, subjectC_, subjectO_, subjectL_, subjectS_, periodText_;
  std::string base64_;
  PCCERT_CONTEXT context_ = nullptr;
};

using CertPtr = std::shared_ptr<Cert>;
Q_DECLARE_METATYPE(CertPtr)
