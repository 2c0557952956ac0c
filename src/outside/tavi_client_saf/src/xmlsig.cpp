/*
 * Writes the library's fixed enveloping XML signature by string concatenation and reads it back
 * with pugixml, accepting only that exact layout. kUris maps digest and signature algorithm codes
 * to URIs in both directions. Each lookup is a linear scan that returns the first matching row.
 */
#include "xmlsig.h"

#include <pugixml.hpp>

#include "base64.h"

namespace tavi_saf {

namespace {

constexpr char kNamespace[] = "http://www.w3.org/2000/09/xmldsig#";
constexpr char kDataId[] = "tavi-data";
constexpr char kBase64Encoding[] = "http://www.w3.org/2000/09/xmldsig#base64";

// signature separates signature URIs from digest URIs, sm2 marks the SM2 row, and hash is the
// digest code.
struct uri_row {
  const char* uri;
  bool signature, sm2;
  SAF_UINT hash;
};
const uri_row kUris[] = {
    {"http://www.w3.org/2000/09/xmldsig#sha1", false, false, kHashSha1},
    {"http://www.w3.org/2001/04/xmlenc#sha256", false, false, kHashSha256},
    {"urn:tavi:xmldsig:sm3", false, false, kHashSm3},
    {"http://www.w3.org/2000/09/xmldsig#rsa-sha1", true, false, kHashSha1},
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", true, false, kHashSha256},
    {"urn:tavi:xmldsig:sm2-sm3", true, true, kHashSm3},
};

std::string b64(const bytes& b) { return b64_encode(b.data(), b.size()); }

bool b64_text(const pugi::xml_node& n, bytes& out) {
  // child_value gives an empty string for a missing node, so the length is safe. The n test
  // rejects the missing node itself.
  const char* t = n.child_value();
  return n && b64_decode(reinterpret_cast<const uint8_t*>(t), std::char_traits<char>::length(t), out);
}

}  // namespace

std::string write_xml_signature(const xml_signature& s) {
  // The Reference URI and the Object Id both derive from kDataId, which is what read_xml_signature
  // checks.
  return std::string("<Signature xmlns=\"") + kNamespace + "\"><SignedInfo><SignatureMethod Algorithm=\"" +
         s.signature_uri + "\"/><Reference URI=\"#" + kDataId + "\"><DigestMethod Algorithm=\"" + s.digest_uri +
         "\"/><DigestValue>" + b64(s.digest) + "</DigestValue></Reference></SignedInfo><SignatureValue>" +
         b64(s.signature) + "</SignatureValue><KeyInfo><X509Data><X509Certificate>" + b64(s.cert) +
         "</X509Certificate></X509Data></KeyInfo><Object Id=\"" + kDataId + "\" Encoding=\"" + kBase64Encoding +
         "\">" + b64(s.data) + "</Object></Signature>";
}

SAF_UINT read_xml_signature(const uint8_t* p, size_t n, xml_signature& out) {
  // out is reset first so no field from an earlier value survives a read that fails before filling
  // it.
  out = xml_signature();
  pugi::xml_document doc;
  if (!p || !n || !doc.load_buffer(p, n, pugi::parse_default, pugi::encoding_utf8)) return SAR_IndataErr;
  pugi::xml_node sig = doc.document_element();
  pugi::xml_node info = sig.child("SignedInfo"), ref = info.child("Reference"), object = sig.child("Object");
  // pugixml returns empty names and values for missing nodes, so an absent element fails these
  // comparisons. xmlns is compared as literal text, so a prefixed namespace declaration is
  // rejected.
  if (std::string(sig.name()) != "Signature" || std::string(sig.attribute("xmlns").value()) != kNamespace ||
      std::string(ref.attribute("URI").value()) != std::string("#") + kDataId ||
      std::string(object.attribute("Id").value()) != kDataId ||
      std::string(object.attribute("Encoding").value()) != kBase64Encoding)
    return SAR_IndataErr;
  out.signature_uri = info.child("SignatureMethod").attribute("Algorithm").value();
  out.digest_uri = ref.child("DigestMethod").attribute("Algorithm").value();
  bool ok = b64_text(ref.child("DigestValue"), out.digest) && b64_text(sig.child("SignatureValue"), out.signature) &&
            b64_text(sig.child("KeyInfo").child("X509Data").child("X509Certificate"), out.cert) &&
            b64_text(object, out.data);
  return ok ? SAR_OK : SAR_IndataErr;
}

std::string digest_uri(SAF_UINT alg) {
  for (const auto& r : kUris)
    if (!r.signature && r.hash == alg) return r.uri;
  return std::string();
}

std::string signature_uri(bool sm2, SAF_UINT alg) {
  for (const auto& r : kUris)
    if (r.signature && r.sm2 == sm2 && (sm2 || r.hash == alg)) return r.uri;
  return std::string();
}

SAF_UINT digest_of_uri(const std::string& uri) {
  for (const auto& r : kUris)
    if (!r.signature && uri == r.uri) return r.hash;
  return 0;
}

SAF_UINT signature_of_uri(const std::string& uri, bool& sm2) {
  for (const auto& r : kUris)
    if (r.signature && uri == r.uri) {
      sm2 = r.sm2;
      return r.hash;
    }
  return 0;
}

}  // namespace tavi_saf
