// The library's XML signature: an enveloping document with the XML-DSig element names that carries
// the signed bytes verbatim (Base64 in its Object), so no canonicalisation is needed:
//   <Signature xmlns="http://www.w3.org/2000/09/xmldsig#"><SignedInfo><SignatureMethod Algorithm=""/>
//   <Reference URI="#tavi-data"><DigestMethod Algorithm=""/><DigestValue/></Reference></SignedInfo>
//   <SignatureValue/><KeyInfo><X509Data><X509Certificate/></X509Data></KeyInfo>
//   <Object Id="tavi-data" Encoding="http://www.w3.org/2000/09/xmldsig#base64"/></Signature>
// written without white space.
#pragma once
#include <string>

#include "saf_internal.h"

namespace tavi_saf {

struct xml_signature {
  bytes data, digest, signature, cert;
  std::string digest_uri, signature_uri;
};

std::string write_xml_signature(const xml_signature& s);
// SAR_IndataErr for anything that is not such a document (the values are not checked).
SAF_UINT read_xml_signature(const uint8_t* p, size_t n, xml_signature& out);

// The URIs of digests (1 SM3, 2 SHA-1, 4 SHA-256) and of signatures (RSA with SHA-1 or SHA-256,
// SM2 with SM3); empty when there is none. And back: 0 for an unknown URI.
std::string digest_uri(SAF_UINT alg);
std::string signature_uri(bool sm2, SAF_UINT alg);
SAF_UINT digest_of_uri(const std::string& uri);
SAF_UINT signature_of_uri(const std::string& uri, bool& sm2);

}  // namespace tavi_saf
