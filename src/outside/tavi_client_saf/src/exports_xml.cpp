// Exports of XML signatures in the library's enveloping form: sign with a container's signature
// pair, check the digest and the signature (not the certificate's chain), and hand out the parts.
#include "call.h"
#include "container_key.h"
#include "digest.h"
#include "xmlsig.h"

using namespace tavi_saf;
using tavi_saf::bytes;

namespace {

// uiOption must equal this value in all three XML exports; any other value gives
// SAR_NotSupportYetErr.
constexpr SAF_UINT kOnlyOption = 0;

// Copies a URI's characters as bytes so that put_outs can write it like the other parts.
bytes as_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

}  // namespace

extern "C" {

// The key-usage position carries the caller's algorithm code; the key decides the algorithm.
SAF_UINT SAF_Ext_XMLSign(SAF_HANDLE hAppHandle, SAF_UINT uiOption, const uint8_t* pucContainerName,
                         SAF_UINT uiContainerNameLen, SAF_UINT, const uint8_t* pucSignerCertificate,
                         SAF_UINT uiSignerCertificateLen, SAF_UINT uiDigestAlgorithms, const uint8_t* pucXMLData,
                         SAF_UINT uiXMLDataLen, uint8_t* pucXMLSignedData, SAF_UINT* puiXMLSignedDataLen) {
  // The log summary holds the container name, the digest algorithm code and the data length, not
  // the XML.
  std::string summary = "cont=" + name_for_log(pucContainerName, uiContainerNameLen) +
                        " alg=" + std::to_string(uiDigestAlgorithms) + " len=" + std::to_string(uiXMLDataLen);
  return app_call("SAF_Ext_XMLSign", hAppHandle, summary, [&](app&, vkey::key* k) -> SAF_UINT {
    // The option is checked before any key lookup.
    if (uiOption != kOnlyOption) return SAR_NotSupportYetErr;
    container_key s;
    // find_container_key fills `s` with the container's public key, its SM2 flag and its longest
    // signature length.
    SAF_UINT rv = find_container_key(k, pucContainerName, uiContainerNameLen, any_key, s);
    if (rv != SAR_OK) return rv;
    xml_signature doc;
    doc.digest_uri = digest_uri(uiDigestAlgorithms);
    // The signature URI depends on both the digest code and whether the container key is SM2, so
    // one digest code can map to different URIs.
    doc.signature_uri = signature_uri(s.sm2, uiDigestAlgorithms);
    if (doc.digest_uri.empty() || doc.signature_uri.empty()) return SAR_NotSupportYetErr;
    if (!input_ok(pucXMLData, uiXMLDataLen)) return SAR_IndataErr;
    // A signer certificate is required: a null pointer leaves `x` null and gives SAR_IndataErr.
    // holds_key then requires that the certificate carry this container's key.
    x509_ptr x = pucSignerCertificate ? parse_cert(pucSignerCertificate, uiSignerCertificateLen)
                                      : x509_ptr(nullptr, X509_free);
    if (!x || !holds_key(x.get(), s)) return SAR_IndataErr;
    doc.data = input(pucXMLData, uiXMLDataLen);
    doc.cert = input(pucSignerCertificate, uiSignerCertificateLen);
    bytes hash;
    SAF_UINT sig_alg = uiDigestAlgorithms;
    // doc.digest is the digest of the XML data that goes into the document. signed_hash then
    // computes the hash that the key signs, and it may change sig_alg.
    rv = hash_data(uiDigestAlgorithms, nullptr, 0, nullptr, 0, pucXMLData, uiXMLDataLen, doc.digest);
    if (rv == SAR_OK) rv = signed_hash(s.pub.get(), uiDigestAlgorithms, pucXMLData, uiXMLDataLen, hash, &sig_alg);
    if (rv != SAR_OK) return rv;
    // The length with the longest signature, before anything is signed.
    doc.signature.assign(s.most, 0);
    // If answered_by_room settles the call from this length, the function returns rv before the
    // key signs anything.
    if (answered_by_room(write_xml_signature(doc).size(), pucXMLSignedData, puiXMLSignedDataLen, rv)) return rv;
    rv = sign_hash(*k, s, sig_alg, hash, doc.signature);
    // The document is written a second time with the real signature, which may be shorter than the
    // placeholder.
    return rv == SAR_OK ? put_out(write_xml_signature(doc), pucXMLSignedData, puiXMLSignedDataLen) : rv;
  });
}

SAF_UINT SAF_Ext_XMLVerify(SAF_HANDLE hAppHandle, SAF_UINT uiOption, const uint8_t* pucXMLSignedData,
                           SAF_UINT uiXMLSignedDataLen) {
  return app_call("SAF_Ext_XMLVerify", hAppHandle, "len=" + std::to_string(uiXMLSignedDataLen),
                  [&](app&, vkey::key*) -> SAF_UINT {
                    if (uiOption != kOnlyOption) return SAR_NotSupportYetErr;
                    xml_signature doc;
                    SAF_UINT rv = read_xml_signature(pucXMLSignedData, uiXMLSignedDataLen, doc);
                    if (rv != SAR_OK) return rv;
                    bool sm2 = false;
                    // A return of zero means the URI is unknown, and either unknown URI stops the
                    // call.
                    SAF_UINT digest_alg = digest_of_uri(doc.digest_uri);
                    SAF_UINT sig_alg = signature_of_uri(doc.signature_uri, sm2);
                    if (!digest_alg || !sig_alg) return SAR_NotSupportYetErr;
                    pkey_ptr key(nullptr, EVP_PKEY_free);
                    // The key comes from the certificate embedded in the document. cert_key
                    // accepts only RSA and SM2 keys.
                    rv = cert_key(doc.cert.data(), SAF_UINT(doc.cert.size()), key);
                    if (rv != SAR_OK) return rv;
                    bytes digest, hash;
                    rv = hash_data(digest_alg, nullptr, 0, nullptr, 0, doc.data.data(), doc.data.size(), digest);
                    if (rv != SAR_OK) return rv;
                    // Two checks happen before the signature is looked at. The recomputed digest
                    // must equal the one in the document, and the key's kind must match what the
                    // signature URI says (SM2 or not).
                    if (digest != doc.digest || is_sm2(key.get()) != sm2) return SAR_VerifyErr;
                    // The hash is computed over the data again, this time for the signature
                    // algorithm, and checked against doc.signature with the certificate's key.
                    rv = signed_hash(key.get(), sig_alg, doc.data.data(), doc.data.size(), hash);
                    return rv == SAR_OK ? verify_hash(key.get(), sig_alg, hash.data(), hash.size(),
                                                      doc.signature.data(), doc.signature.size())
                                        : rv;
                  });
}

SAF_UINT SAF_Ext_XMLParse(SAF_HANDLE hAppHandle, SAF_UINT uiOption, const uint8_t* pucXMLSignedData,
                          SAF_UINT uiXMLSignedDataLen, uint8_t* pucXMLData, SAF_UINT* puiXMLDataLen,
                          uint8_t* pucDigest, SAF_UINT* puiDigestLen, uint8_t* pucSign, SAF_UINT* puiSignLen,
                          uint8_t* pucSignerCertificate, SAF_UINT* puiSignerCertificateLen,
                          uint8_t* pucDigestAlgorithms, SAF_UINT* puiDigestAlgorithmsLen, uint8_t* pucSignAlgorithms,
                          SAF_UINT* puiSignAlgorithmsLen) {
  return app_call("SAF_Ext_XMLParse", hAppHandle, "len=" + std::to_string(uiXMLSignedDataLen),
                  [&](app&, vkey::key*) -> SAF_UINT {
                    if (uiOption != kOnlyOption) return SAR_NotSupportYetErr;
                    xml_signature doc;
                    SAF_UINT rv = read_xml_signature(pucXMLSignedData, uiXMLSignedDataLen, doc);
                    if (rv != SAR_OK) return rv;
                    // All six parts are written through one put_outs call. The two algorithm parts
                    // are the URI texts as bytes, not numeric codes.
                    return put_outs({{doc.data, pucXMLData, puiXMLDataLen},
                                     {doc.digest, pucDigest, puiDigestLen},
                                     {doc.signature, pucSign, puiSignLen},
                                     {doc.cert, pucSignerCertificate, puiSignerCertificateLen},
                                     {as_bytes(doc.digest_uri), pucDigestAlgorithms, puiDigestAlgorithmsLen},
                                     {as_bytes(doc.signature_uri), pucSignAlgorithms, puiSignAlgorithmsLen}});
                  });
}

}  // extern "C"
