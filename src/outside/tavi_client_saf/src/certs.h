// Certificate information of SAF_GetCertificateInfo and SAF_GetExtTypeInfo, and validation against
// the configured root and CA certificates and a revocation list.
#pragma once
#include <string>

#include "config.h"
#include "saf_internal.h"

namespace tavi_saf {

// The information of `type` about a DER certificate (texts in CP936). `oid` is the dotted OID of
// type 28, null when the caller gave none. SAR_IndataErr for a certificate that does not decode;
// SAR_NotSupportYetErr for another type or an absent field or extension.
SAF_UINT cert_info(const uint8_t* der, size_t n, SAF_UINT type, const std::string* oid, bytes& out);

// Validation, in this order: decoding (SAR_IndataErr), the validity period
// (SAR_CertNotYetValidErr, SAR_CertHasExpiredErr), the chain to the configured roots through the
// configured CAs (SAR_CertNotTrustedErr), then revocation (SAR_CertRevokedErr). With `crl` null
// the configured revocation-list file is used when it decodes and its issuer and signature check
// out; a given list must decode (SAR_IndataErr), come from the certificate's issuer (SAR_IndataErr)
// and carry its signature (SAR_VerifyErr).
SAF_UINT verify_cert(const config& cfg, const uint8_t* der, size_t n, const bytes* crl);

// The DER of the element that opens `der` (tag, length and content) inside the outer SEQUENCE
// `der` is: the tbsCertList of a revocation list. False when a length runs past the bytes.
bool first_element(const uint8_t* der, size_t n, const uint8_t*& element, size_t& element_len);

}  // namespace tavi_saf
