// Exports of envelopes: PKCS#7 (RSA recipients), GM/T 0010 (SM2 recipients) and CMS with subject
// key identifiers (either), opened with a container's pair; and the envelope files.
#include <algorithm>

#include "call.h"
#include "enveloped.h"
#include "files.h"

using namespace tavi_saf;
using tavi_saf::bytes;

namespace {

// CMS parameter value naming an RSA recipient; it is the RSA algorithm code itself.
constexpr SAF_UINT kCmsRsa = kAlgRsa;

// Bundles one encode request so the three encoders share encode_envelope; param is read only for
// the CMS form, the others pass 0.
struct encode_call {
  const char* op;
  envelope_form form;
  SAF_HANDLE app;
  const uint8_t* data;
  SAF_UINT data_len;
  const uint8_t* cert;
  SAF_UINT cert_len, sym_alg;
  uint8_t* out;
  SAF_UINT* out_len;
  SAF_UINT param;  // CMS: the recipient's key kind (0x10000 RSA, 0x20100 or 0x20800 SM2)
};

// The CMS parameter must name the recipient's key kind.
SAF_UINT check_param(SAF_UINT param, X509* recipient) {
  // The recipient's public key decides: an SM2 certificate with kCmsRsa gives SAR_AlgoTypeErr, an
  // RSA one with an SM2 code likewise, and any other value gives SAR_NotSupportYetErr.
  bool sm2 = is_sm2(X509_get0_pubkey(recipient));
  if (param == kCmsRsa) return sm2 ? SAR_AlgoTypeErr : SAR_OK;
  if (param == kAlgSm2 || param == kAlgSm2Enc) return sm2 ? SAR_OK : SAR_AlgoTypeErr;
  return SAR_NotSupportYetErr;
}

SAF_UINT encode_envelope(const encode_call& c) {
  std::string summary = "alg=" + std::to_string(c.sym_alg) + " len=" + std::to_string(c.data_len);
  return app_call(c.op, c.app, summary, [&](app&, vkey::key*) -> SAF_UINT {
    // The cipher is checked before the data and the certificate, so an unknown algorithm wins over
    // bad input.
    const cipher_def* cipher = cipher_of(c.sym_alg);
    if (!cipher) return SAR_NotSupportYetErr;
    if (!input_ok(c.data, c.data_len)) return SAR_IndataErr;
    // A null certificate and an unparsable one both end in SAR_IndataErr; x509_ptr frees the
    // parsed certificate on every return.
    x509_ptr x = c.cert ? parse_cert(c.cert, c.cert_len) : x509_ptr(nullptr, X509_free);
    if (!x) return SAR_IndataErr;
    // Only the CMS form checks param against the recipient's key; the PKCS#7 and GM/T forms skip
    // it.
    SAF_UINT rv = c.form == envelope_form::cms ? check_param(c.param, x.get()) : SAR_OK;
    bytes env;
    // First pass with the flag set; its size is used to answer a length-only call.
    if (rv == SAR_OK) rv = write_envelope(c.form, x.get(), *cipher, c.data, c.data_len, true, env);
    // If the size alone answers the call it returns here; otherwise the envelope is built again
    // with the flag clear and that result is delivered.
    if (rv != SAR_OK || answered_by_room(env.size(), c.out, c.out_len, rv)) return rv;
    rv = write_envelope(c.form, x.get(), *cipher, c.data, c.data_len, false, env);
    return rv == SAR_OK ? put_out(env, c.out, c.out_len) : rv;
  });
}

// Which envelopes a decoder opens.
using accepts_fn = bool (*)(const envelope_parts&);

// Shared by the three decoders: op names the journal entry, want and usage pick the container's
// key pair, and accepts limits which envelope types and versions are opened.
SAF_UINT decode_envelope(const char* op, SAF_HANDLE h, const uint8_t* cont, SAF_UINT cont_len, SAF_UINT usage,
                         key_family want, accepts_fn accepts, const uint8_t* env, SAF_UINT env_len, uint8_t* out,
                         SAF_UINT* out_len) {
  std::string summary = "cont=" + name_for_log(cont, cont_len) + " usage=" + std::to_string(usage) +
                        " len=" + std::to_string(env_len);
  return app_call(op, h, summary, [&](app&, vkey::key* k) -> SAF_UINT {
    if (!input_ok(env, env_len)) return SAR_IndataErr;
    envelope_parts e;
    // The envelope is parsed and filtered before any container lookup, so a wrong form fails
    // without touching the key.
    SAF_UINT rv = read_envelope(env, env_len, e);
    if (rv != SAR_OK) return rv;
    if (!accepts(e)) return SAR_IndataErr;
    container_key pair;
    // The pair is found by container name, key family and usage; an error here is passed up
    // unchanged.
    rv = find_container_key(k, cont, cont_len, want, pair, usage);
    if (rv != SAR_OK) return rv;
    bytes plain;
    // Decryption uses the key with the chosen pair; the plain text is copied out only on success.
    rv = open_envelope(*k, pair, e, plain);
    return rv == SAR_OK ? put_out(plain, out, out_len) : rv;
  });
}

}  // namespace

extern "C" {

SAF_UINT SAF_Pkcs7_EncodeEnvelopedData(SAF_HANDLE hAppHandle, const uint8_t* pucData, SAF_UINT uiDataLen,
                                       const uint8_t* pucEncCertificate, SAF_UINT uiEncCertificateLen,
                                       SAF_UINT uiSymmAlgorithm, uint8_t* pucDerP7EnvopedData,
                                       SAF_UINT* puiDerP7EnvopedDataLen) {
  // PKCS#7 form for an RSA recipient; the CMS parameter is unused and set to 0.
  return encode_envelope({"SAF_Pkcs7_EncodeEnvelopedData", envelope_form::pkcs7, hAppHandle, pucData, uiDataLen,
                          pucEncCertificate, uiEncCertificateLen, uiSymmAlgorithm, pucDerP7EnvopedData,
                          puiDerP7EnvopedDataLen, 0});
}

SAF_UINT SAF_SM2_EncodeEnvelopedData(SAF_HANDLE hAppHandle, const uint8_t* pucData, SAF_UINT uiDataLen,
                                     const uint8_t* pucEncCertificate, SAF_UINT uiEncCertificateLen,
                                     SAF_UINT uiSymmAlgorithm, uint8_t* pucDerEnvelopedData,
                                     SAF_UINT* puiDerEnvelopedDataLen) {
  // GM/T form for an SM2 recipient; the CMS parameter is unused and set to 0.
  return encode_envelope({"SAF_SM2_EncodeEnvelopedData", envelope_form::gm, hAppHandle, pucData, uiDataLen,
                          pucEncCertificate, uiEncCertificateLen, uiSymmAlgorithm, pucDerEnvelopedData,
                          puiDerEnvelopedDataLen, 0});
}

SAF_UINT SAF_Ext_CMS_EncodeEnvelopedData(SAF_HANDLE hAppHandle, const uint8_t* pucData, SAF_UINT uiDataLen,
                                         const uint8_t* pucEncCertificate, SAF_UINT uiEncCertificateLen,
                                         SAF_UINT uiParam, SAF_UINT uiSymmAlgorithm, uint8_t* pucDerEnvelopedData,
                                         SAF_UINT* puiDerEnvelopedDataLen) {
  // uiParam goes through as the recipient key kind that check_param compares with the certificate.
  return encode_envelope({"SAF_Ext_CMS_EncodeEnvelopedData", envelope_form::cms, hAppHandle, pucData, uiDataLen,
                          pucEncCertificate, uiEncCertificateLen, uiSymmAlgorithm, pucDerEnvelopedData,
                          puiDerEnvelopedDataLen, uiParam});
}

SAF_UINT SAF_Pkcs7_DecodeEnvelopedData(SAF_HANDLE hAppHandle, const uint8_t* pucDecContainerName,
                                       SAF_UINT uiDecContainerNameLen, SAF_UINT uiDecKeyUsage,
                                       const uint8_t* pucDerP7EnvopedData, SAF_UINT uiDerP7EnvopedDataLen,
                                       uint8_t* pucData, SAF_UINT* puiDataLen) {
  // PKCS#7 decoding needs an RSA pair and accepts enveloped data of version 0 or 2.
  return decode_envelope(
      "SAF_Pkcs7_DecodeEnvelopedData", hAppHandle, pucDecContainerName, uiDecContainerNameLen, uiDecKeyUsage, rsa_key,
      [](const envelope_parts& e) { return e.type == oid::p7_enveloped && (e.version == 0 || e.version == 2); },
      pucDerP7EnvopedData, uiDerP7EnvopedDataLen, pucData, puiDataLen);
}

SAF_UINT SAF_SM2_DecodeEnvelopedData(SAF_HANDLE hAppHandle, const uint8_t* pucDecContainerName,
                                     SAF_UINT uiDecContainerNameLen, SAF_UINT uiDecKeyUsage,
                                     const uint8_t* pucDerEnvelopedData, SAF_UINT uiDerEnvelopedDataLen,
                                     uint8_t* pucData, SAF_UINT* puiDataLen) {
  // GM/T decoding needs an SM2 pair and checks only the content type, not the version.
  return decode_envelope(
      "SAF_SM2_DecodeEnvelopedData", hAppHandle, pucDecContainerName, uiDecContainerNameLen, uiDecKeyUsage, sm2_key,
      [](const envelope_parts& e) { return e.type == oid::gm_enveloped; }, pucDerEnvelopedData, uiDerEnvelopedDataLen,
      pucData, puiDataLen);
}

SAF_UINT SAF_Ext_CMS_DecodeEnvelopedData(SAF_HANDLE hAppHandle, const uint8_t* pucContainerName,
                                         SAF_UINT uiContainerNameLen, const uint8_t* pucDerEnvelopedData,
                                         SAF_UINT uiDerEnvelopedDataLen, uint8_t* pucData, SAF_UINT* puiDataLen) {
  // CMS decoding fixes the usage to exchange, allows either key family and accepts only version 2.
  return decode_envelope(
      "SAF_Ext_CMS_DecodeEnvelopedData", hAppHandle, pucContainerName, uiContainerNameLen, vkey::usage_exchange,
      any_key, [](const envelope_parts& e) { return e.type == oid::p7_enveloped && e.version == 2; },
      pucDerEnvelopedData, uiDerEnvelopedDataLen, pucData, puiDataLen);
}

SAF_UINT SAF_Ext_EncodeEnvelopedFile(SAF_HANDLE hAppHandle, const uint8_t* pucInFile, SAF_ULONG ulInFileLen,
                                     const uint8_t* pucEncCertificate, SAF_UINT uiEncCertificateLen,
                                     SAF_UINT uiSymmAlgorithm, SAF_UINT uiDoSoftSymmAlgo, uint8_t* pucOutFile,
                                     SAF_ULONG ulOutFileLen) {
  std::string summary = "alg=" + std::to_string(uiSymmAlgorithm) + " soft=" + std::to_string(uiDoSoftSymmAlgo);
  return app_call("SAF_Ext_EncodeEnvelopedFile", hAppHandle, summary, [&](app&, vkey::key*) -> SAF_UINT {
    const cipher_def* cipher = cipher_of(uiSymmAlgorithm);
    // The soft flag may be only 0 or 1; beyond this check and the journal it takes no part.
    if (!cipher || uiDoSoftSymmAlgo > 1) return SAR_NotSupportYetErr;
    x509_ptr x = pucEncCertificate ? parse_cert(pucEncCertificate, uiEncCertificateLen) : x509_ptr(nullptr, X509_free);
    if (!x) return SAR_IndataErr;
    bytes plain, env;
    // The whole input file is read into memory before encryption.
    if (!read_file(file_path(pucInFile, ulInFileLen), plain)) return SAR_FileErr;
    // Files always use the CMS form and are built in one pass with the flag clear, since no length
    // query applies to a file.
    SAF_UINT rv = write_envelope(envelope_form::cms, x.get(), *cipher, plain.data(), plain.size(), false, env);
    if (rv != SAR_OK) return rv;
    // The fixed prefix marks the file so the decoder can recognise this form before parsing.
    env.insert(env.begin(), kEnvelopeFileMagic, kEnvelopeFileMagic + sizeof kEnvelopeFileMagic);
    return write_file(file_path(pucOutFile, ulOutFileLen), env.data(), env.size());
  });
}

SAF_UINT SAF_Ext_DecodeEnvelopedFile(SAF_HANDLE hAppHandle, const uint8_t* pucContainerName,
                                     SAF_UINT uiContainerNameLen, SAF_UINT uiDecKeyUsage, SAF_UINT uiDoSoftSymmAlgo,
                                     const uint8_t* pucInFile, SAF_ULONG ulInFileLen, uint8_t* pucOutFile,
                                     SAF_ULONG ulOutFileLen) {
  std::string summary = "cont=" + name_for_log(pucContainerName, uiContainerNameLen) +
                        " usage=" + std::to_string(uiDecKeyUsage) + " soft=" + std::to_string(uiDoSoftSymmAlgo);
  return app_call("SAF_Ext_DecodeEnvelopedFile", hAppHandle, summary, [&](app&, vkey::key* k) -> SAF_UINT {
    if (uiDoSoftSymmAlgo > 1) return SAR_NotSupportYetErr;
    bytes file, plain;
    if (!read_file(file_path(pucInFile, ulInFileLen), file)) return SAR_FileErr;
    // Another form starts the caller's own whole-file road.
    constexpr size_t kMagic = sizeof kEnvelopeFileMagic;
    // A file shorter than the prefix, or starting with different bytes, is SAR_EnvelopeFileErr.
    if (file.size() < kMagic || !std::equal(file.begin(), file.begin() + kMagic, kEnvelopeFileMagic))
      return SAR_EnvelopeFileErr;
    envelope_parts e;
    // The envelope is parsed from just after the prefix.
    SAF_UINT rv = read_envelope(file.data() + kMagic, file.size() - kMagic, e);
    if (rv != SAR_OK) return rv;
    container_key pair;
    // Any key family is allowed with the caller's usage; the output file is written only after the
    // envelope opens.
    rv = find_container_key(k, pucContainerName, uiContainerNameLen, any_key, pair, uiDecKeyUsage);
    if (rv == SAR_OK) rv = open_envelope(*k, pair, e, plain);
    return rv == SAR_OK ? write_file(file_path(pucOutFile, ulOutFileLen), plain.data(), plain.size()) : rv;
  });
}

}  // extern "C"
