// Exports of signed messages (PKCS#7 for RSA signers, GM/T 0010 for SM2 signers: attached,
// detached, over a ready digest), their readers, digested data and the content-type rewrite.
#include "call.h"
#include "container_key.h"
#include "digest.h"
#include "signed_data.h"

using namespace tavi_saf;
using tavi_saf::bytes;

namespace {

// Values of `encode_call::type`. Any value above `over_digest` is refused with
// `SAR_NotSupportYetErr`. Only `attached` puts the content into the message. For `over_digest`,
// the data is taken as the hash itself, so nothing is hashed.
enum sign_type : SAF_UINT { attached = 0, detached = 1, over_digest = 2 };

// Bundles the arguments of the four encode exports so that `encode_signed` takes one parameter.
// The plain exports pass `extra` as `nullptr` and `type` as `attached`. The Ext exports pass the
// caller's list and sign type.
struct encode_call {
  // Export name, handed to `app_call` along with the log summary.
  const char* op;
  bool gm;  // GM/T 0010 for an SM2 signer, else PKCS#7 for an RSA signer
  SAF_HANDLE app;
  // Container name and its length. They select the signing pair and are also logged through
  // `name_for_log`.
  const uint8_t* cont;
  // `usage` is passed through to `find_container_key` to choose among the container's pairs.
  SAF_UINT cont_len, usage;
  // DER of the signer's certificate. It must parse and must hold the public part of the container
  // key.
  const uint8_t* cert;
  // Checked by `md_of`. When `gm` is set, it must also equal `kHashSm3`.
  SAF_UINT cert_len, digest_alg;
  // Optional further certificates to carry in the message; may be null.
  const BLOB_LIST* extra;
  SAF_UINT type;
  // The content to sign, or the ready hash when `type` is `over_digest`.
  const uint8_t* data;
  SAF_UINT data_len;
  // Caller's output buffer and its in/out length, settled by `answered_by_room` and `put_out`.
  uint8_t* out;
  SAF_UINT* out_len;
};

// The certificates a message carries: the signer's, then the extra ones that are given.
SAF_UINT message_certs(const uint8_t* cert, SAF_UINT cert_len, const BLOB_LIST* extra, std::vector<bytes>& out) {
  // The signer's certificate always goes first, so `out[0]` is the signer's. It is not parsed here
  // because `encode_signed` parses it before calling.
  out.push_back(input(cert, cert_len));
  if (!extra) return SAR_OK;
  // A count above `SAF_MAX_LIST_ENTRIES` is refused before any `ptr` or `len` entry is read.
  if (extra->count > SAF_MAX_LIST_ENTRIES) return SAR_IndataErr;
  for (uint32_t i = 0; i < extra->count; ++i) {
    // Null or empty entries are skipped rather than refused. For example, count 3 with entry 1
    // empty yields the signer's certificate plus two others.
    if (!extra->ptr[i] || !extra->len[i]) continue;
    // One entry that fails to parse fails the whole call. `encode_signed` then returns without
    // using the partly filled list.
    if (!parse_cert(extra->ptr[i], extra->len[i])) return SAR_IndataErr;
    out.push_back(input(extra->ptr[i], extra->len[i]));
  }
  return SAR_OK;
}

// Runs the checks in order (type, key, algorithm, data, certificate), fills a `signed_message`,
// and finds the hash to sign. It sizes the output by writing the message with a zero placeholder
// signature of `s.most` bytes. It then signs with the token and writes the message again with the
// real signature.
SAF_UINT encode_signed(const encode_call& c) {
  // The summary is only for the log: the data is recorded by length, never by content.
  std::string summary = "cont=" + name_for_log(c.cont, c.cont_len) + " usage=" + std::to_string(c.usage) +
                        " alg=" + std::to_string(c.digest_alg) + " type=" + std::to_string(c.type) +
                        " len=" + std::to_string(c.data_len);
  return app_call(c.op, c.app, summary, [&](app&, vkey::key* k) -> SAF_UINT {
    // Checked inside the call, so an unsupported type is reported through `app_call` like every
    // other failure here.
    if (c.type > over_digest) return SAR_NotSupportYetErr;
    container_key s;
    // `gm` chooses the SM2 family, otherwise RSA. A container without a matching pair for `usage`
    // ends the call with `find_container_key`'s code.
    SAF_UINT rv = find_container_key(k, c.cont, c.cont_len, c.gm ? sm2_key : rsa_key, s, c.usage);
    if (rv != SAR_OK) return rv;
    // GM/T 0010 messages are SM3 messages.
    if (!md_of(c.digest_alg) || (c.gm && c.digest_alg != kHashSm3)) return SAR_NotSupportYetErr;
    // Runs after the algorithm check, so an unsupported algorithm is reported before bad data.
    if (!input_ok(c.data, c.data_len)) return SAR_IndataErr;
    // A null certificate yields an empty pointer, which the next line turns into `SAR_IndataErr`.
    // No message is made without a signer certificate.
    x509_ptr x = c.cert ? parse_cert(c.cert, c.cert_len) : x509_ptr(nullptr, X509_free);
    // Ties the certificate to the container pair, so the signer identifier written below names the
    // key that actually signs.
    if (!x || !holds_key(x.get(), s)) return SAR_IndataErr;
    signed_message m;
    // `sm2` comes from the found key, which agrees with `gm` because `gm` chose the key family.
    // `detached` and `over_digest` both leave the content out.
    m.gm = c.gm, m.sm2 = s.sm2, m.digest_alg = c.digest_alg, m.attached = c.type == attached;
    // Points into the caller's data. It is only read by `write_signed` during this call.
    m.content = c.data, m.content_len = c.data_len;
    // The signer is identified by the certificate's issuer and serial number.
    m.signer_id = issuer_and_serial(x.get());
    rv = message_certs(c.cert, c.cert_len, c.extra, m.certs);
    if (rv != SAR_OK) return rv;
    // The hash the signature covers; a ready digest must fit the algorithm.
    bytes hash;
    // For SM2, the ready hash must be exactly 32 bytes and acceptable to `sm2_e`. For RSA,
    // `digest_info` must accept it for `digest_alg`; an empty result means the length does not
    // fit.
    if (c.type == over_digest) {
      hash = input(c.data, c.data_len);
      bool fits = s.sm2 ? !sm2_e(hash.data(), hash.size()).empty() && hash.size() == 32
                        : !digest_info(c.digest_alg, hash.data(), hash.size()).empty();
      if (!fits) return SAR_IndataErr;
    } else {
      // Hashes the content with the container's public key, the same helper `SAF_VerifySignByCert`
      // uses, where SM2 keys bring in Z.
      rv = signed_hash(s.pub.get(), c.digest_alg, c.data, c.data_len, hash);
      if (rv != SAR_OK) return rv;
    }
    // The length with the longest signature, before anything is signed.
    if (answered_by_room(write_signed(m, bytes(s.most, 0)).size(), c.out, c.out_len, rv)) return rv;
    bytes sig;
    // Signing happens only after the size check. The real signature may be shorter than `s.most`,
    // so the final length can be below the queried one.
    rv = sign_hash(*k, s, c.digest_alg, hash, sig);
    // The message is written a second time, now around the real signature.
    return rv == SAR_OK ? put_out(write_signed(m, sig), c.out, c.out_len) : rv;
  });
}

// The parts of a signed message; `gm_too` admits GM/T 0010 content types.
SAF_UINT decode_signed(const char* op, bool gm_too, SAF_HANDLE h, const uint8_t* der_in, SAF_UINT der_len,
                       uint8_t* cert, SAF_UINT* cert_len, SAF_UINT* digest_alg, uint8_t* data, SAF_UINT* data_len,
                       uint8_t* sig, SAF_UINT* sig_len) {
  // Parses only; the token key is not used, so no container or login is involved.
  return app_call(op, h, "len=" + std::to_string(der_len), [&](app&, vkey::key*) -> SAF_UINT {
    if (!input_ok(der_in, der_len)) return SAR_IndataErr;
    signed_parts parts;
    // `read_signed` fills `parts` from the caller's DER; its failure code is returned as is.
    SAF_UINT rv = read_signed(der_in, der_len, parts);
    if (rv != SAR_OK) return rv;
    // With `gm_too` false, a well-formed GM/T 0010 message is still refused as bad data.
    if (parts.gm && !gm_too) return SAR_IndataErr;
    // Each part is copied into a `bytes` value and written to its own buffer by `put_outs`.
    rv = put_outs({{parts.cert.copy(), cert, cert_len},
                   {parts.content.copy(), data, data_len},
                   {parts.signature.copy(), sig, sig_len}});
    // The algorithm is written only when all three outputs succeeded and a pointer was given.
    if (rv == SAR_OK && digest_alg) *digest_alg = parts.digest_alg;
    return rv;
  });
}

}  // namespace

extern "C" {

SAF_UINT SAF_Pkcs7_EncodeSignedData(SAF_HANDLE hAppHandle, const uint8_t* pucSignContainerName,
                                    SAF_UINT uiSignContainerNameLen, SAF_UINT uiSignKeyUsage,
                                    const uint8_t* pucSignerCertificate, SAF_UINT uiSignerCertificateLen,
                                    SAF_UINT uiDigestAlgorithms, const uint8_t* pucData, SAF_UINT uiDataLen,
                                    uint8_t* pucDerP7SignedData, SAF_UINT* puiDerP7SignedDataLen) {
  return encode_signed({"SAF_Pkcs7_EncodeSignedData", false, hAppHandle, pucSignContainerName, uiSignContainerNameLen,
                        uiSignKeyUsage, pucSignerCertificate, uiSignerCertificateLen, uiDigestAlgorithms, nullptr,
                        attached, pucData, uiDataLen, pucDerP7SignedData, puiDerP7SignedDataLen});
}

SAF_UINT SAF_SM2_EncodeSignedData(SAF_HANDLE hAppHandle, const uint8_t* pucSignContainerName,
                                  SAF_UINT uiSignContainerNameLen, SAF_UINT uiSignKeyUsage,
                                  const uint8_t* pucSignerCertificate, SAF_UINT uiSignerCertificateLen,
                                  SAF_UINT uiDigestAlgorithms, const uint8_t* pucData, SAF_UINT uiDataLen,
                                  uint8_t* pucDerSignedData, SAF_UINT* puiDerSignedDataLen) {
  return encode_signed({"SAF_SM2_EncodeSignedData", true, hAppHandle, pucSignContainerName, uiSignContainerNameLen,
                        uiSignKeyUsage, pucSignerCertificate, uiSignerCertificateLen, uiDigestAlgorithms, nullptr,
                        attached, pucData, uiDataLen, pucDerSignedData, puiDerSignedDataLen});
}

SAF_UINT SAF_Ext_Pkcs7_EncodeSignedData(SAF_HANDLE hAppHandle, const uint8_t* pucSignContainerName,
                                        SAF_UINT uiSignContainerNameLen, SAF_UINT uiSignKeyUsage,
                                        const uint8_t* pucSignerCertificate, SAF_UINT uiSignerCertificateLen,
                                        SAF_UINT uiDigestAlgorithms, BLOB_LIST* pBlobList, SAF_UINT uiSignType,
                                        const uint8_t* pucData, SAF_UINT uiDataLen, uint8_t* pucDerP7SignedData,
                                        SAF_UINT* puiDerP7SignedDataLen) {
  return encode_signed({"SAF_Ext_Pkcs7_EncodeSignedData", false, hAppHandle, pucSignContainerName,
                        uiSignContainerNameLen, uiSignKeyUsage, pucSignerCertificate, uiSignerCertificateLen,
                        uiDigestAlgorithms, pBlobList, uiSignType, pucData, uiDataLen, pucDerP7SignedData,
                        puiDerP7SignedDataLen});
}

SAF_UINT SAF_Ext_SM2_EncodeSignedData(SAF_HANDLE hAppHandle, const uint8_t* pucSignContainerName,
                                      SAF_UINT uiSignContainerNameLen, SAF_UINT uiSignKeyUsage,
                                      const uint8_t* pucSignerCertificate, SAF_UINT uiSignerCertificateLen,
                                      SAF_UINT uiDigestAlgorithms, BLOB_LIST* pBlobList, SAF_UINT uiSignType,
                                      const uint8_t* pucData, SAF_UINT uiDataLen, uint8_t* pucDerSignedData,
                                      SAF_UINT* puiDerSignedDataLen) {
  return encode_signed({"SAF_Ext_SM2_EncodeSignedData", true, hAppHandle, pucSignContainerName, uiSignContainerNameLen,
                        uiSignKeyUsage, pucSignerCertificate, uiSignerCertificateLen, uiDigestAlgorithms, pBlobList,
                        uiSignType, pucData, uiDataLen, pucDerSignedData, puiDerSignedDataLen});
}

// Reads only PKCS#7 messages.
SAF_UINT SAF_Pkcs7_DecodeSignedData(SAF_HANDLE hAppHandle, const uint8_t* pucDerP7SignedData,
                                    SAF_UINT uiDerP7SignedDataLen, uint8_t* pucSignerCertificate,
                                    SAF_UINT* puiSignerCertificateLen, SAF_UINT* puiDigestAlgorithms,
                                    uint8_t* pucData, SAF_UINT* puiDataLen, uint8_t* pucSign, SAF_UINT* puiSignLen) {
  // GM/T 0010 messages are refused here, so that a caller tries the SM2 reader next.
  return decode_signed("SAF_Pkcs7_DecodeSignedData", false, hAppHandle, pucDerP7SignedData, uiDerP7SignedDataLen,
                       pucSignerCertificate, puiSignerCertificateLen, puiDigestAlgorithms, pucData, puiDataLen,
                       pucSign, puiSignLen);
}

// Admits both PKCS#7 and GM/T 0010 messages.
SAF_UINT SAF_SM2_DecodeSignedData(SAF_HANDLE hAppHandle, const uint8_t* pucDerSignedData, SAF_UINT uiDerSignedDataLen,
                                  uint8_t* pucSignerCertificate, SAF_UINT* puiSignerCertificateLen,
                                  SAF_UINT* puiDigestAlgorithms, uint8_t* pucData, SAF_UINT* puiDataLen,
                                  uint8_t* pucSign, SAF_UINT* puiSignLen) {
  return decode_signed("SAF_SM2_DecodeSignedData", true, hAppHandle, pucDerSignedData, uiDerSignedDataLen,
                       pucSignerCertificate, puiSignerCertificateLen, puiDigestAlgorithms, pucData, puiDataLen,
                       pucSign, puiSignLen);
}

// Returns the signed attributes and their message digest rather than the content, for callers that
// check the signature over the attributes themselves.
SAF_UINT SAF_Ext_Pkcs7_ReadContentData(SAF_HANDLE hAppHandle, const uint8_t* pucDerP7SignedData,
                                       SAF_UINT uiDerP7SignedDataLen, SAF_UINT* puiOptionalExist,
                                       SAF_UINT* puiDigestAlgorithms, uint8_t* pucData, SAF_UINT* puiDataLen,
                                       uint8_t* pucHash, SAF_UINT* puiHashLen) {
  return app_call("SAF_Ext_Pkcs7_ReadContentData", hAppHandle, "len=" + std::to_string(uiDerP7SignedDataLen),
                  [&](app&, vkey::key*) -> SAF_UINT {
                    if (!input_ok(pucDerP7SignedData, uiDerP7SignedDataLen)) return SAR_IndataErr;
                    signed_parts parts;
                    SAF_UINT rv = read_signed(pucDerP7SignedData, uiDerP7SignedDataLen, parts);
                    if (rv != SAR_OK) return rv;
                    // The data the signature covers is the attributes as the SET they are signed as.
                    bytes covered = parts.has_attrs ? der::tlv(der::kSet, parts.attrs.p, parts.attrs.n) : bytes();
                    // Without attributes, `covered` is empty, so the data output gets an empty
                    // value while the hash output still gets the message digest.
                    rv = put_outs({{covered, pucData, puiDataLen}, {parts.message_digest.copy(), pucHash, puiHashLen}});
                    if (rv != SAR_OK) return rv;
                    // Reports 1 when signed attributes are present and 0 otherwise. Both optional
                    // outputs are set only after `put_outs` succeeds.
                    if (puiOptionalExist) *puiOptionalExist = parts.has_attrs ? 1 : 0;
                    if (puiDigestAlgorithms) *puiDigestAlgorithms = parts.digest_alg;
                    return SAR_OK;
                  });
}

// Hashes the data with no key or ID, then writes a digested-data message holding the algorithm,
// the data and the digest.
SAF_UINT SAF_Pkcs7_EncodeDigestedData(SAF_HANDLE hAppHandle, SAF_UINT uiDigestAlgorithm, const uint8_t* pucData,
                                      SAF_UINT uiDataLen, uint8_t* pucDerP7DigestedData,
                                      SAF_UINT* puiDerP7DigestedDataLen) {
  std::string summary = "alg=" + std::to_string(uiDigestAlgorithm) + " len=" + std::to_string(uiDataLen);
  return app_call("SAF_Pkcs7_EncodeDigestedData", hAppHandle, summary, [&](app&, vkey::key*) -> SAF_UINT {
    if (!md_of(uiDigestAlgorithm)) return SAR_NotSupportYetErr;
    if (!input_ok(pucData, uiDataLen)) return SAR_IndataErr;
    bytes digest;
    // The empty point and ID arguments mean a plain digest, as in `SAF_RsaSign`.
    SAF_UINT rv = hash_data(uiDigestAlgorithm, nullptr, 0, nullptr, 0, pucData, uiDataLen, digest);
    if (rv != SAR_OK) return rv;
    return put_out(write_digested(uiDigestAlgorithm, pucData, uiDataLen, digest), pucDerP7DigestedData,
                   puiDerP7DigestedDataLen);
  });
}

// uiValue 0 turns the GM/T 0010 content types into the PKCS#7 ones, 1 the other way.
SAF_UINT SAF_Ext_ReplaceSM2Pkcs7SignedOID(SAF_UINT uiValue, const uint8_t* pucInData, SAF_UINT uiInDataLen,
                                          uint8_t* pucOutData, SAF_UINT* puiOutDataLen) {
  // Needs no application handle or token; it only rewrites the caller's DER.
  return guarded([&]() -> SAF_UINT {
    // Only 0 and 1 are defined, and anything else is unsupported.
    if (uiValue > 1) return SAR_NotSupportYetErr;
    if (!input_ok(pucInData, uiInDataLen)) return SAR_IndataErr;
    bytes out;
    // `true` asks for the PKCS#7-to-GM/T direction, matching `uiValue` 1.
    SAF_UINT rv = replace_content_types(pucInData, uiInDataLen, uiValue == 1, out);
    return rv == SAR_OK ? put_out(out, pucOutData, puiOutDataLen) : rv;
  });
}

}  // extern "C"
