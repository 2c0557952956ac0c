/*
 * Builds and parses the DER of SignedData and DigestedData messages with the der writer and
 * reader, and rewrites a signed message's content types between PKCS#7 and GM/T 0010. write_signed
 * takes a signature made elsewhere and nests it with the version, digest set, encapsulated
 * content, certificates and one SignerInfo inside a ContentInfo. read_signed walks the same
 * structure and returns spans into the caller's buffer for content, signature, attributes and
 * message digest. It finds the signer's certificate by comparing the signer identifier with each
 * carried certificate. replace_content_types copies everything but the two type identifiers byte
 * for byte.
 */
#include "signed_data.h"

#include "keys.h"
#include "oids.h"

namespace tavi_saf {

namespace {

using der::reader;
using der::span;

// The AlgorithmIdentifier's OID.
bool algorithm_oid(reader& r, oid& id) {
  // The parameters after the OID are not read, and an unlisted OID still succeeds as oid::none.
  reader alg;
  span o;
  if (!r.enter(der::kSequence, alg) || !alg.next(der::kOid, o)) return false;
  id = oid_of(o);
  return true;
}

// The messageDigest attribute among signed attributes (a SET OF Attribute's content).
bool find_message_digest(span attrs, span& out) {
  // When no messageDigest attribute is present, out is left as it was. Only the first value of its
  // SET is taken, and a later messageDigest attribute overwrites an earlier one.
  reader all(attrs);
  while (!all.empty()) {
    reader attr, values;
    span type;
    if (!all.enter(der::kSequence, attr) || !attr.next(der::kOid, type) || !attr.enter(der::kSet, values))
      return false;
    if (oid_of(type) == oid::message_digest && !values.next(der::kOctetString, out)) return false;
  }
  return true;
}

// The certificate the signer identifier names: IssuerAndSerialNumber (SEQUENCE) or [0] key id.
span find_signer_cert(span certs, uint8_t sid_tag, span sid_content, span sid_whole) {
  reader all(certs);
  uint8_t tag = 0;
  span content, whole;
  while (all.any(tag, content, &whole)) {
    // Certificates that do not parse are passed over in the same way, and the first certificate
    // that matches wins.
    if (tag != der::kSequence) continue;  // other certificate choices
    x509_ptr x = parse_cert(whole.p, whole.n);
    if (!x) continue;
    // A SEQUENCE identifier is compared whole, tag and length included, with the certificate's
    // IssuerAndSerialNumber DER. A [0] identifier is compared by its content with the key id
    // octets.
    bool match = sid_tag == der::kSequence ? sid_whole.equals(issuer_and_serial(x.get()))
                                           : sid_content.equals(subject_key_id(x.get()));
    if (match) return whole;
  }
  return span();
}

oid data_type(bool gm) { return gm ? oid::gm_data : oid::p7_data; }

}  // namespace

bytes write_signed(const signed_message& m, const bytes& signature) {
  // Version 1 is used both for SignedData and for its single SignerInfo.
  const bytes version = der::integer(1);
  const bytes digest = algorithm(digest_oid(m.digest_alg));
  const bytes digests = der::wrap(der::kSet, {&digest});
  bytes carried;
  if (m.attached) {
    bytes octets = der::tlv(der::kOctetString, m.content, m.content_len);
    // For detached content, carried stays empty, so the encapsulated content holds only its type.
    carried = der::tlv(der::kContext0Cons, octets);
  }
  const bytes encap = der::wrap(der::kSequence, {&oid_der(data_type(m.gm)), &carried});
  bytes all_certs;
  // Each certificate must already be whole DER; they are joined in order inside one constructed
  // [0].
  for (const auto& c : m.certs) all_certs.insert(all_certs.end(), c.begin(), c.end());
  const bytes certs = der::tlv(der::kContext0Cons, all_certs);
  // The signature algorithm follows the signer's key (m.sm2), not the content family (m.gm). SM2
  // gets no parameters, while RSA gets a NULL.
  const bytes sig_alg = m.sm2 ? algorithm(oid::sm2_sign, bytes()) : algorithm(oid::rsa);
  const bytes sig = der::tlv(der::kOctetString, signature);
  const bytes signer_info = der::wrap(der::kSequence, {&version, &m.signer_id, &digest, &sig_alg, &sig});
  const bytes signer_infos = der::wrap(der::kSet, {&signer_info});
  const bytes signed_data = der::wrap(der::kSequence, {&version, &digests, &encap, &certs, &signer_infos});
  return write_content_info(m.gm ? oid::gm_signed : oid::p7_signed, signed_data);
}

SAF_UINT read_signed(const uint8_t* p, size_t n, signed_parts& out) {
  // Clearing first means that on any error the caller sees default fields.
  out = signed_parts();
  oid type = oid::none;
  reader sd, encap, signers, si;
  unsigned version = 0;
  span digests, etype, certs, crls;
  if (!read_content_info(p, n, type, sd) || (type != oid::p7_signed && type != oid::gm_signed)) return SAR_IndataErr;
  out.gm = type == oid::gm_signed;
  if (!sd.small_integer(version) || !sd.next(der::kSet, digests) || !sd.enter(der::kSequence, encap) ||
      !encap.next(der::kOid, etype))
    return SAR_IndataErr;
  // The encapsulated content is either just its type or its type followed by a [0] holding exactly
  // one OCTET STRING. The type itself is not checked.
  if (!encap.empty()) {
    reader explicit0;
    if (!encap.enter(der::kContext0Cons, explicit0) || !explicit0.next(der::kOctetString, out.content) ||
        !explicit0.empty() || !encap.empty())
      return SAR_IndataErr;
    out.has_content = true;
  }
  // Certificates and CRLs are both optional; the CRLs are skipped and never used.
  bool has_certs = sd.next(der::kContext0Cons, certs);
  sd.next(der::kContext1Cons, crls);
  // Only the first SignerInfo is read; whatever follows it in the SET is not examined.
  if (!sd.enter(der::kSet, signers) || !sd.empty() || !signers.enter(der::kSequence, si)) return SAR_IndataErr;

  // The first SignerInfo: version, sid, digest algorithm, [0] attributes, signature algorithm,
  // signature, [1] unsigned attributes.
  uint8_t sid_tag = 0;
  span sid_content, sid_whole, sig_alg, unsigned_attrs;
  oid digest = oid::none;
  // The versions are read but never compared. The signer identifier must be a SEQUENCE or a
  // primitive [0]; any other tag is refused.
  if (!si.small_integer(version) || !si.any(sid_tag, sid_content, &sid_whole) ||
      (sid_tag != der::kSequence && sid_tag != der::kContext0) || !algorithm_oid(si, digest))
    return SAR_IndataErr;
  if (si.next(der::kContext0Cons, out.attrs)) {
    out.has_attrs = true;
    if (!find_message_digest(out.attrs, out.message_digest)) return SAR_IndataErr;
  }
  // The signature algorithm's content is skipped; the key decides how the signature is checked.
  if (!si.next(der::kSequence, sig_alg) || !si.next(der::kOctetString, out.signature)) return SAR_IndataErr;
  si.next(der::kContext1Cons, unsigned_attrs);
  if (!si.empty()) return SAR_IndataErr;
  // cert stays an empty span when the message carries no certificates or none matches the signer.
  if (has_certs) out.cert = find_signer_cert(certs, sid_tag, sid_content, sid_whole);
  out.digest_alg = digest_code(digest);
  // Every other field is filled even when the digest has no SAF code.
  return out.digest_alg ? SAR_OK : SAR_NotSupportYetErr;
}

bytes write_digested(SAF_UINT digest_alg, const uint8_t* content, size_t n, const bytes& digest) {
  // DigestedData uses version 0, always carries its content, and types it as PKCS#7 data.
  const bytes version = der::integer(0);
  const bytes alg = algorithm(digest_oid(digest_alg));
  const bytes octets = der::tlv(der::kOctetString, content, n);
  const bytes carried = der::tlv(der::kContext0Cons, octets);
  const bytes encap = der::wrap(der::kSequence, {&oid_der(oid::p7_data), &carried});
  const bytes value = der::tlv(der::kOctetString, digest);
  const bytes digested = der::wrap(der::kSequence, {&version, &alg, &encap, &value});
  return write_content_info(oid::p7_digested, digested);
}

SAF_UINT replace_content_types(const uint8_t* p, size_t n, bool to_gm, bytes& out) {
  oid type = oid::none;
  reader sd, encap;
  span version, version_whole, digests, digests_whole, etype;
  if (!read_content_info(p, n, type, sd) || (type != oid::p7_signed && type != oid::gm_signed) ||
      !sd.next(der::kInteger, version, &version_whole) || !sd.next(der::kSet, digests, &digests_whole) ||
      !sd.enter(der::kSequence, encap) || !encap.next(der::kOid, etype))
    return SAR_IndataErr;
  // The content's type moves to the other family when it is one of the data types.
  oid inner = oid_of(etype);
  // Any other inner type is written back unchanged from its content octets.
  const bytes inner_type =
      inner == oid::p7_data || inner == oid::gm_data ? oid_der(data_type(to_gm)) : der::tlv(der::kOid, etype.copy());
  // The bytes after the type, that is the [0] content for the encapsulated part and the
  // certificates, CRLs and SignerInfos for the signed part, are copied as they are. The signatures
  // are therefore not remade.
  const bytes encap_rest = encap.rest().copy(), sd_rest = sd.rest().copy();
  const bytes head = version_whole.copy(), digest_set = digests_whole.copy();
  const bytes new_encap = der::wrap(der::kSequence, {&inner_type, &encap_rest});
  // The version and the digest set are copied whole, tag and length included.
  const bytes signed_data = der::wrap(der::kSequence, {&head, &digest_set, &new_encap, &sd_rest});
  out = write_content_info(to_gm ? oid::gm_signed : oid::p7_signed, signed_data);
  return SAR_OK;
}

}  // namespace tavi_saf
