// Reading the key's certificates from its labels into the current device.
#include <string>

#include "TAVIService.h"
#include "TAVIServiceLog.h"
#include "tavi_api_cpp.h"

namespace {

// Length of the public-key text (certificate item 8) of an SM2 key and of an RSA-1024 key; any
// other length is taken for RSA-2048.
constexpr size_t kSm2KeyText = 130;
constexpr size_t kRsa1024KeyText = 280;

// The type of a label 3 (signing) or label 1 (encryption) certificate by its public-key text.
int type_by_key_text(bool signing, size_t length) {
  if (length == kSm2KeyText) return signing ? Cert::kSignSm2 : Cert::kEncSm2;
  if (length == kRsa1024KeyText) return signing ? Cert::kSignRsa1024 : Cert::kEncRsa1024;
  return signing ? Cert::kSignRsa2048 : Cert::kEncRsa2048;
}

}  // namespace

bool TAVIService::ReadCert(int type, int label, bool byPublicKey, bool* trySm2Labels) {
  try {
    auto cert = std::make_shared<Cert>(type);
    TVH_ReadLableEx(label, cert->GetDer());
    if (byPublicKey) {
      std::string keyText;
      TVH_GetCertInfoText(cert->GetDer(), keyText);
      cert->SetType(type_by_key_text(type == Cert::kSignRsa1024, keyText.size()));
      if (keyText.size() == kSm2KeyText) *trySm2Labels = false;
    }
    // Appended before its context is made: a certificate Windows cannot parse stays in the list.
    OwnDevice()->AddCert(cert);
    cert->CreateCertContext();
    cert->UpdateValidity();
    Slot(kReadSlot) = 0;
    return true;
  } catch (const velora::exception& e) {
    TAVISERVICE_LOG_EXCEPTION(e);
    Slot(kReadSlot) = 1;
    return false;
  }
}

bool TAVIService::ReadDeviceCerts() {
  std::lock_guard<ServiceLock> g(mutex_);
  if (!live_.device) {
    Slot(kReadSlot) = 1;
    return false;
  }
  bool result = true;
  bool trySm2Labels = true;
  int count = 0;
  // Labels 3 and 1 are typed by their public key; labels 12 and 11 hold SM2 certificates only.
  auto step = [&](int type, int label, bool byPublicKey) {
    if (ReadCert(type, label, byPublicKey, &trySm2Labels))
      ++count;
    else
      result = false;
  };
  step(Cert::kSignRsa1024, 3, true);
  step(Cert::kEncRsa1024, 1, true);
  if (trySm2Labels) {
    step(Cert::kSignSm2, 12, false);
    step(Cert::kEncSm2, 11, false);
  }
  if (count > 0) {
    result = true;
    Slot(kReadSlot) = 0;
  }
  return result;
}
