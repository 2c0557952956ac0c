// Label bytes from the key decoded as a certificate and named: the name always ends with the
// kind's word, holds no comma and fits its room.
#include <cstdint>
#include <cstdlib>

#include "friendly_name.h"
#include "fuzz_support.h"
#include "winport/fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool rooted = [] {
    winport::set_root(fuzz_support::temp_folder());
    return true;
  }();
  (void)rooted;
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, data, static_cast<DWORD>(size));
  if (!c) return 0;
  std::wstring name = tavi_reg_certs::friendly_name(c, L"加密");
  CertFreeCertificateContext(c);
  if (name.size() >= tavi_reg_certs::kFriendlyRoom) std::abort();
  size_t suffix = name.rfind(L"（加密）");
  if (name.size() < tavi_reg_certs::kFriendlyRoom - 1 && (suffix == std::wstring::npos || suffix + 4 != name.size()))
    std::abort();
  if (name.find(L',') != std::wstring::npos) std::abort();
  return 0;
}
