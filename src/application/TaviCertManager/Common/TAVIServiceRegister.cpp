// Registering the key's certificates in the current user's "MY" store, bound to the suite's
// CryptoAPI provider, and removing them again.
#include <string>

#include "TAVIService.h"
#include "TAVIServiceLog.h"
#include "velora/tavi/tvcert.h"
#include "velora/tavi/tvcsp.h"
#include "velora/xcert.h"
#include "winport/timing.h"

namespace {

struct register_row {
  int type;
  const wchar_t* suffix;  // appended to the holder's name: the friendly-name template "%s<suffix>"
};

// Registration order and friendly names.
const register_row kRegisterOrder[] = {
    {Cert::kSignMobile, L"(签名证书)"},        {Cert::kEncMobile, L"(加密证书)"},
    {Cert::kSignRsa1024, L"(签名证书-1024)"}, {Cert::kEncRsa1024, L"(加密证书-1024)"},
    {Cert::kSignRsa2048, L"(签名证书-2048)"}, {Cert::kEncRsa2048, L"(加密证书-2048)"},
    {Cert::kSignSm2, L"(签名证书-SM2)"},      {Cert::kEncSm2, L"(加密证书-SM2)"},
};

// Removal order (the mobile types are never read from a key).
const int kUnregisterOrder[] = {Cert::kSignRsa1024, Cert::kEncRsa1024, Cert::kSignRsa2048,
                                Cert::kEncRsa2048,  Cert::kSignSm2,    Cert::kEncSm2};

// Friendly names are formatted into 256 wide characters: a longer holder name is cut so that the
// kind of the certificate stays readable.
constexpr size_t kFriendlyNameChars = 255;

std::wstring friendly_name(const std::wstring& holder, const wchar_t* suffix) {
  std::wstring s(suffix);
  if (holder.size() + s.size() <= kFriendlyNameChars) return holder + s;
  return holder.substr(0, kFriendlyNameChars - s.size()) + s;
}

const wchar_t kSigningContainer[] = L"LAB_USERCERT_SIG";

}  // namespace

void TAVIService::ProbeSigningContainer() {
  // Opening the key's signing container once lets the provider settle on the key; the outcome is
  // not used.
  velora::CryptContext context;
  if (CryptAcquireContextW(context.out(), kSigningContainer, TVCERT_TAVI_CSP_NAME, PROV_RSA_FULL, 0)) return;
  context.reset();
  Sleep(retryDelayMs_);
  CryptAcquireContextW(context.out(), kSigningContainer, TVCERT_TAVI_CSP_NAME, PROV_RSA_FULL, 0);
}

void TAVIService::RegisterDeviceCerts() {
  std::lock_guard<ServiceLock> g(mutex_);
  if (!live_.device) return;
  if (tavi_csp_installed()) ProbeSigningContainer();
  for (const auto& row : kRegisterOrder) {
    try {
      CertPtr cert = OwnDevice()->GetCert(row.type);
      if (!cert) continue;
      if (!cert->GetContext()) {
        // A certificate whose bytes did not parse stays in the list but is not registered.
        TAVISERVICE_ERROR("TAVIService::RegisterDeviceCerts->certificate of type %d has no context\n", row.type);
        Slot(kRegisterSlot) = 1;
        continue;
      }
      std::wstring name = friendly_name(cert->GetSubjectCN(), row.suffix);
      if (tvcert_register_cert_w(TVCERT_TAVI_CSP_NAME, cert->GetContext(), uint32_t(row.type), name.c_str()) != 0) {
        TAVISERVICE_ERROR("TAVIService::RegisterDeviceCerts->tvcert_register_cert_w type %d failed\n", row.type);
        Slot(kRegisterSlot) = 1;
        continue;
      }
      cert->SetRegistered(true);
      Slot(kRegisterSlot) = 0;
    } catch (const velora::exception& e) {
      TAVISERVICE_LOG_EXCEPTION(e);
      Slot(kRegisterSlot) = 1;
    }
  }
}

void TAVIService::UnregisterDeviceCerts() {
  std::lock_guard<ServiceLock> g(mutex_);
  if (!live_.device) return;
  for (int type : kUnregisterOrder) {
    try {
      CertPtr cert = OwnDevice()->GetCert(type);
      // A certificate without a context was never registered: nothing to remove.
      if (cert && cert->GetContext()) {
        velora::cert::unregister_cert(cert->GetContext());
        cert->SetRegistered(false);
      }
      Slot(kUnregisterSlot) = 0;
    } catch (const velora::exception& e) {
      TAVISERVICE_LOG_EXCEPTION(e);
      Slot(kUnregisterSlot) = 1;
    }
  }
}
