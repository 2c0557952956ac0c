// The friendly name under which a key certificate is registered: the subject's common name and
// the kind's word in full-width parentheses.
#pragma once
#include <string>
#include <vector>

#include "winport/cert.h"

namespace tavi_reg_certs {

constexpr size_t kFriendlyRoom = 2048;  // characters, terminator included

// After the last "CN=" of the rendered subject (or from its start without one), up to the next
// comma.
inline std::wstring common_name(PCCERT_CONTEXT c) {
  CERT_NAME_BLOB* subject = &c->pCertInfo->Subject;
  DWORD n = CertNameToStrW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, nullptr, 0);
  std::vector<wchar_t> text(n ? n : 1, 0);
  CertNameToStrW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, text.data(), n);
  std::wstring s(text.data());
  size_t at = s.rfind(L"CN=");
  if (at != std::wstring::npos) s.erase(0, at + 3);
  return s.substr(0, s.find(L','));
}

// Cut to the room of 2,048 characters with the terminator.
inline std::wstring friendly_name(PCCERT_CONTEXT c, const wchar_t* word) {
  std::wstring name = common_name(c) + L"\uFF08" + word + L"\uFF09";
  if (name.size() >= kFriendlyRoom) name.resize(kFriendlyRoom - 1);
  return name;
}

}  // namespace tavi_reg_certs
