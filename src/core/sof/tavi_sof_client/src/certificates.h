// Finding the key's certificates by container name and a container's key algorithm; shared by the
// signature, message and envelope functions.
#pragma once
#include "frame.h"

namespace sof {

constexpr uint32_t kUsageExchange = 1;
constexpr uint32_t kUsageSignature = 2;

// The signature (SI_ExportUserCert) or exchange (SI_ExportExChangeUserCert) certificate of the
// named container from the application's list, by the size-query rule. 0x0B000201 without an
// application, 0x0B000310 for an empty list or a listed container without that certificate,
// 0x0B000002 for a container not listed.
SOF_UINT SI_ExportUserCert(const char* name, uint8_t* out, SOF_UINT* out_len);
SOF_UINT SI_ExportExChangeUserCert(const char* name, uint8_t* out, SOF_UINT* out_len);

// A scan container's certificate from its label (type 7 signature, 8 exchange); 0x0B000001 when
// the label cannot be read.
SOF_UINT SI_ExportCertForScan(const char* name, uint32_t label_type, uint8_t* out, SOF_UINT* out_len);

// The key algorithm code of the first container-name marker found; -1 (logged) when none is.
int SI_GetAsymAlgoFromContainerName(const char* name, uint32_t* code);

// The container's certificate of `usage` into `cert` (query, then fetch, from one reading of the
// list); its failures come back unmapped. `fn` and `what` name the caller and the length in the
// allocation message.
SOF_UINT fetch_user_cert(const char* name, uint32_t usage, const char* fn, WorkBuffer& cert, SOF_UINT* cert_len,
                         const char* what);
// The same from a list already read.
SOF_UINT fetch_user_cert(const UserListRef& users, const char* name, uint32_t usage, const char* fn, WorkBuffer& cert,
                         SOF_UINT* cert_len, const char* what);
// The signature certificate.
inline SOF_UINT fetch_sign_cert(const char* name, const char* fn, WorkBuffer& cert, SOF_UINT* cert_len,
                                const char* what = "uSignCertLen") {
  return fetch_user_cert(name, kUsageSignature, fn, cert, cert_len, what);
}

}  // namespace sof
