// Signed messages: PKCS#7 (RSA) and SM2 signed-data made and read by the SAF side. A message whose
// signature value is shorter than 128 bytes is an SM2 message.
#include <cstdio>
#include <cstring>

#include "certificates.h"
#include "signing.h"
#include "velora/xlog.h"

using namespace sof;

namespace {

constexpr SAF_UINT kSignKeyUsage = 2;
constexpr SOF_UINT kSm2SignatureBelow = 128;  // signature values shorter than this are SM2's
constexpr SOF_UINT kAttributeRoom = 4096;     // the data the signature covers (attributes when present)
constexpr SOF_UINT kAttributeDigestRoom = 128;
constexpr SOF_UINT kContentMargin = 1024;
constexpr uint32_t kSafHashErr = 0x02000302;  // what a digest mismatch is logged with
constexpr size_t kScanLabelRoom = 256;  // "%s_FromCache" with its NUL
constexpr uint32_t kLabelSignCert = 7;
constexpr const char* kScanMarker = "SCAN_CONTAINER";

// How SOF_SignMessage encodes a flag: the plain encoder (sign type 0) or the extended one with
// the sign type, for RSA and for SM2 signers. An SM2 sign type of -1 means "not supported".
struct MessageForm {
  SOF_UINT flag;
  int rsa_sign_type;
  int sm2_sign_type;
};
constexpr MessageForm kForms[] = {
    {0, 0, 0},   // the message carries the data
    {1, 1, 1},   // detached: the verifier supplies the data
    {2, 2, -1},  // the input is a digest
};

const MessageForm* form_of(SOF_UINT flag) {
  for (const MessageForm& f : kForms)
    if (f.flag == flag) return &f;
  return nullptr;
}

// The signer's certificate: a scan container's from its "_FromCache" label, any other from the
// application's list.
SOF_UINT signer_cert(const char* name, WorkBuffer& cert, SOF_UINT* cert_len) {
  static const char* const kFn = "SOF_SignMessage";
  if (!std::strstr(name, kScanMarker)) return fetch_sign_cert(name, kFn, cert, cert_len, "uCertDataLen");
  char label[kScanLabelRoom];
  if (std::snprintf(label, sizeof label, "%s_FromCache", name) >= int(sizeof label)) {
    XLOG_ERROR("SOF_SignMessage, container name too long for its label: %u \n", unsigned(std::strlen(name)));
    return SOR_NotSupportYetErr;
  }
  SOF_UINT n = 0;
  SOF_UINT r = SI_ExportCertForScan(label, kLabelSignCert, nullptr, &n);
  if (!r) {
    if (!cert.allocate(n, kFn, "uCertDataLen")) return SOR_MemoryErr;
    *cert_len = cert.capacity();
    r = SI_ExportCertForScan(label, kLabelSignCert, cert.data(), cert_len);
  }
  if (r) XLOG_ERROR("SOF_SignMessage, SI_ExportCertForScan, sof_rv = 0x%08X \n", r);
  return r;
}

SAF_UINT digest_by_length(SOF_UINT len) { return len == 20 ? kHashSHA1 : len == 32 ? kHashSHA256 : 0; }

// The parts of a signed message as one of the two decoders reads them.
struct DecodedMessage {
  bool sm2 = false;
  SAF_UINT digest_algorithm = 0;
  WorkBuffer cert, content, signature;
  SOF_UINT cert_len = 0, content_len = 0, signature_len = 0;
};

using Decoder = SAF_UINT (*)(SAF_HANDLE, const uint8_t*, SAF_UINT, uint8_t*, SAF_UINT*, SAF_UINT*, uint8_t*,
                             SAF_UINT*, uint8_t*, SAF_UINT*);

Decoder decoder_of(bool sm2) { return sm2 ? SAF_SM2_DecodeSignedData : SAF_Pkcs7_DecodeSignedData; }
const char* decoder_name(bool sm2) { return sm2 ? "SAF_SM2_DecodeSignedData" : "SAF_Pkcs7_DecodeSignedData"; }

// The part lengths by the PKCS#7 decoder, else the SM2 one; then the kind by the signature length
// and the lengths again by the decoder of that kind.
SOF_UINT query_message(const uint8_t* msg, SOF_UINT len, DecodedMessage& m) {
  SAF_UINT rv = SAF_Pkcs7_DecodeSignedData(g_hAppHandle, msg, len, nullptr, &m.cert_len, &m.digest_algorithm, nullptr,
                                           &m.content_len, nullptr, &m.signature_len);
  if (rv) {
    rv = SAF_SM2_DecodeSignedData(g_hAppHandle, msg, len, nullptr, &m.cert_len, &m.digest_algorithm, nullptr,
                                  &m.content_len, nullptr, &m.signature_len);
    if (rv) return saf_failure("SAF_SM2_DecodeSignedData", rv);
  }
  m.sm2 = m.signature_len < kSm2SignatureBelow;
  rv = decoder_of(m.sm2)(g_hAppHandle, msg, len, nullptr, &m.cert_len, &m.digest_algorithm, nullptr, &m.content_len,
                         nullptr, &m.signature_len);
  return rv ? saf_failure(decoder_name(m.sm2), rv) : SOR_OK;
}

// The full decode after query_message: certificate, digest algorithm and signature, and the
// content when `with_content` (its buffer has room for the content length + `content_margin`).
SOF_UINT decode_message(const char* fn, const uint8_t* msg, SOF_UINT len, DecodedMessage& m, bool with_content,
                        SOF_UINT content_margin) {
  if (!m.cert.allocate(m.cert_len, fn, "uSignCertLen") || !m.signature.allocate(m.signature_len, fn, "uSignDataLen"))
    return SOR_MemoryErr;
  uint8_t* content = nullptr;
  SAF_UINT content_left_out = 0;  // the content is then only measured
  if (with_content) {
    if (m.content_len > UINT32_MAX - content_margin ||
        !m.content.allocate(m.content_len + content_margin, fn, "uPlainDataDecodeLen"))
      return SOR_MemoryErr;
    content = m.content.data();
    m.content_len = m.content.capacity();
  }
  m.cert_len = m.cert.capacity();
  m.signature_len = m.signature.capacity();
  SAF_UINT rv = decoder_of(m.sm2)(g_hAppHandle, msg, len, m.cert.data(), &m.cert_len, &m.digest_algorithm, content,
                                  with_content ? &m.content_len : &content_left_out, m.signature.data(), &m.signature_len);
  return rv ? saf_failure(decoder_name(m.sm2), rv) : SOR_OK;
}

// Marks the two values the SAF side did not write: the road through the adapter service never
// carries them back.
constexpr SAF_UINT kNotTold = 0xFFFFFFFF;

// What the message says of its authenticated attributes.
struct Attributes {
  SAF_UINT optional = kNotTold;
  SAF_UINT digest_algorithm = kNotTold;
  uint8_t data[kAttributeRoom] = {};
  SAF_UINT data_len = kAttributeRoom;
  uint8_t digest[kAttributeDigestRoom] = {};
  SAF_UINT digest_len = kAttributeDigestRoom;
};

// The attributes by the SAF side. When the road does not tell whether there are any, the message
// itself does: its signer's signed attributes (a message that does not walk counts as without).
SOF_UINT read_attributes(const uint8_t* msg, SOF_UINT len, Attributes& a) {
  SAF_UINT rv = SAF_Ext_Pkcs7_ReadContentData(g_hAppHandle, msg, len, &a.optional, &a.digest_algorithm, a.data,
                                              &a.data_len, a.digest, &a.digest_len);
  if (rv) return saf_failure("SAF_Ext_Pkcs7_ReadContentData", rv);
  if (a.optional == kNotTold) {
    bool present = false;
    a.optional = signed_attributes_present(msg, len, &present) == 0 && present ? 1 : 0;
  }
  return SOR_OK;
}

// An attribute digest algorithm the road did not tell is the signer's, which digests them.
void take_signer_digest(Attributes& a, const DecodedMessage& m) {
  if (a.digest_algorithm == kNotTold) a.digest_algorithm = m.digest_algorithm;
}

// The attribute digest against a digest of the plain data.
SOF_UINT compare_digest(const Attributes& a, const uint8_t* digest, SAF_UINT digest_len) {
  if (digest_len != a.digest_len) {
    XLOG_ERROR("\"hashLen != attrHashLen\" 0x%08X \n", kSafHashErr);
    return SOR_HashErr;
  }
  if (digest_len && std::memcmp(digest, a.digest, digest_len) != 0) {
    XLOG_ERROR("\"hash not equal attrHash\" 0x%08X \n", kSafHashErr);
    return SOR_HashErr;
  }
  return SOR_OK;
}

SOF_UINT verify_pkcs7(DecodedMessage& m, const Attributes& a, const uint8_t* plain, SOF_UINT plain_len) {
  const uint8_t* cert = m.cert.data();
  const uint8_t* sig = m.signature.data();
  if (!a.optional) {
    SAF_UINT rv = SAF_VerifySignByCert(m.digest_algorithm, cert, m.cert_len, plain, plain_len, sig, m.signature_len);
    return rv ? saf_failure("SAF_VerifySignByCert", rv) : SOR_OK;
  }
  SAF_UINT rv = SAF_VerifySignByCert(m.digest_algorithm, cert, m.cert_len, a.data, a.data_len, sig, m.signature_len);
  if (rv) return saf_failure("SAF_VerifySignByCert for attribute", rv);
  uint8_t digest[kAttributeDigestRoom] = {};
  SAF_UINT d = kAttributeDigestRoom;
  rv = SAF_Hash(a.digest_algorithm, plain, plain_len, nullptr, 0, nullptr, 0, digest, &d);
  if (rv) return saf_failure("SAF_Hash for plain data's hash", rv);
  return compare_digest(a, digest, d);
}

SOF_UINT verify_sm2(DecodedMessage& m, const Attributes& a, const uint8_t* plain, SOF_UINT plain_len) {
  const uint8_t* cert = m.cert.data();
  const uint8_t* sig = m.signature.data();
  uint8_t key[kWorkRoom] = {};
  SAF_UINT key_len = 0;
  SAF_UINT rv = sm2_public_key(cert, m.cert_len, key, &key_len);
  if (rv) return saf_failure("SAF_GetCertificateInfo", rv);
  uint8_t digest[kWorkRoom] = {};
  SAF_UINT d = kWorkRoom;
  if (!a.optional) {
    rv = SAF_Hash(kHashSM3, plain, plain_len, key, key_len, text_bytes(kSm2Id), kSm2IdLen, digest, &d);
    if (rv) return saf_failure("SAF_Hash", rv);
    rv = SAF_EccVerifySignByCert(kSm2Signature, cert, m.cert_len, digest, d, sig, m.signature_len);
    return rv ? saf_failure("SAF_EccVerifySignByCert", rv) : SOR_OK;
  }
  rv = SAF_Hash(kHashSM3, plain, plain_len, nullptr, 0, nullptr, 0, digest, &d);
  if (rv) return saf_failure("SAF_Hash", rv);
  uint8_t attribute_hash[kAttributeDigestRoom] = {};
  SAF_UINT ah = kAttributeDigestRoom;
  rv = SAF_Hash(kHashSM3, a.data, a.data_len, key, key_len, text_bytes(kSm2Id), kSm2IdLen, attribute_hash, &ah);
  if (rv) return saf_failure("SAF_Hash for attribute's SM3 hash", rv);
  rv = SAF_EccVerifySignByCert(kSm2Signature, cert, m.cert_len, attribute_hash, ah, sig, m.signature_len);
  if (rv) return saf_failure("SAF_VerifySignByCert for attribute's SM3", rv);
  return compare_digest(a, digest, d);
}

}  // namespace

SOF_UINT SOF_SignMessage(SOF_UINT uiFlag, const char* szContainerName, const uint8_t* pInData, SOF_UINT uInDataLen,
                         uint8_t* pOutData, SOF_UINT* pOutDataLen) {
  if (any_null({{"szContainerName", szContainerName}, {"pInData", pInData}, {"pOutDataLen", pOutDataLen}}))
    return SOR_NullPointerErr;
  SI_OpenSafApp();  // a failed open shows as the failure of the next SAF call
  InputData data;
  if (SOF_UINT r = data.prepare(pInData, uInDataLen, "SOF_SignMessage")) return r;
  WorkBuffer cert;
  SOF_UINT cert_len = 0;
  if (SOF_UINT r = signer_cert(szContainerName, cert, &cert_len)) return r;
  uint32_t code = 0;
  if (SOF_UINT r = cert_algorithm(cert.data(), cert_len, &code)) return r;
  const bool sm2 = code == SOF_ALG_SM2;
  const MessageForm* form = form_of(uiFlag);
  const int sign_type = !form ? -1 : sm2 ? form->sm2_sign_type : form->rsa_sign_type;
  if (sign_type < 0) {
    XLOG_ERROR("not support flag %d \n", int(uiFlag));
    return SOR_NotSupportYetErr;
  }
  SAF_UINT digest = sm2 ? kHashSM3 : pfx_hash(szContainerName, rsa_hash(code));
  if (sign_type == 2) {
    digest = digest_by_length(data.length());
    if (!digest) {
      XLOG_ERROR("not support hash length %u \n", data.length());
      return SOR_NotSupportYetErr;
    }
  }
  const uint8_t* name = text_bytes(szContainerName);
  const SAF_UINT name_len = text_len(szContainerName);
  SAF_UINT rv = 0;
  const char* encoder = nullptr;
  if (sign_type == 0) {
    encoder = sm2 ? "SAF_SM2_EncodeSignedData" : "SAF_Pkcs7_EncodeSignedData";
    rv = (sm2 ? SAF_SM2_EncodeSignedData : SAF_Pkcs7_EncodeSignedData)(g_hAppHandle, name, name_len, kSignKeyUsage,
                                                                       cert.data(), cert_len, digest, data.data(),
                                                                       data.length(), pOutData, pOutDataLen);
  } else {
    encoder = sm2 ? "SAF_Ext_SM2_EncodeSignedData" : "SAF_Ext_Pkcs7_EncodeSignedData";
    rv = (sm2 ? SAF_Ext_SM2_EncodeSignedData : SAF_Ext_Pkcs7_EncodeSignedData)(
        g_hAppHandle, name, name_len, kSignKeyUsage, cert.data(), cert_len, digest, nullptr, SAF_UINT(sign_type),
        data.data(), data.length(), pOutData, pOutDataLen);
  }
  return rv ? saf_failure(encoder, rv) : SOR_OK;
}

SOF_UINT SOF_VerifySignedMessage(const uint8_t* pMessageData, SOF_UINT uMessageDataLen, const uint8_t* pPlainData,
                                 SOF_UINT uPlainDataLen) {
  if (any_null({{"pMessageData", pMessageData}})) return SOR_NullPointerErr;
  Attributes attributes;
  if (SOF_UINT r = read_attributes(pMessageData, uMessageDataLen, attributes)) return r;
  DecodedMessage m;
  if (SOF_UINT r = query_message(pMessageData, uMessageDataLen, m)) return r;
  take_signer_digest(attributes, m);
  const bool plain_given = pPlainData && uPlainDataLen;
  if (SOF_UINT r =
          decode_message("SOF_VerifySignedMessage", pMessageData, uMessageDataLen, m, !plain_given, kContentMargin))
    return r;
  const uint8_t* plain = plain_given ? pPlainData : m.content.data();
  const SOF_UINT plain_len = plain_given ? uPlainDataLen : m.content_len;
  return m.sm2 ? verify_sm2(m, attributes, plain, plain_len) : verify_pkcs7(m, attributes, plain, plain_len);
}

SOF_UINT SOF_GetInfoFromSignedMessage(const uint8_t* pSignedMessage, SOF_UINT uSignedMessageLen, SOF_UINT uType,
                                      uint8_t* pInfo, SOF_UINT* pInfoLen) {
  if (any_null({{"pSignedMessage", pSignedMessage}, {"pInfoLen", pInfoLen}})) return SOR_NullPointerErr;
  static const char* const kFn = "SOF_GetInfoFromSignedMessage";
  DecodedMessage m;
  if (SOF_UINT r = query_message(pSignedMessage, uSignedMessageLen, m)) return r;
  // The content buffer is sized like the others: its length + 3072, offered as + 2048.
  if (SOF_UINT r = decode_message(kFn, pSignedMessage, uSignedMessageLen, m, true, 0)) return r;
  struct Part {
    SOF_UINT type;
    WorkBuffer* bytes;
    SOF_UINT len;
    const char* name;
  };
  const Part parts[] = {{1, &m.content, m.content_len, "uPlainDataDecodeLen"},
                        {2, &m.cert, m.cert_len, "uSignCertLen"},
                        {3, &m.signature, m.signature_len, "uSignValueLen"}};
  for (const Part& p : parts) {
    if (p.type != uType) continue;
    if (pInfo && *pInfoLen < p.len) {
      XLOG_ERROR("%s, *pInfoLen = 0x%08X \n", kFn, *pInfoLen);
      XLOG_ERROR("%s, %s = 0x%08X \n", kFn, p.name, p.len);
    }
    return put_output(p.bytes->data(), p.len, pInfo, pInfoLen);
  }
  return SOR_OK;  // another part type: nothing is written
}

// A detached message against a digest the caller made. With attributes, the signature over them
// is checked before their digest is compared; SM2 messages are not read here.
SOF_UINT SOF_Ext_VerifySignedMessage(const uint8_t* pMessageData, SOF_UINT uMessageDataLen, const uint8_t* pDigest,
                                     SOF_UINT uDigestLen) {
  if (any_null({{"pMessageData", pMessageData}, {"pDigest", pDigest}})) return SOR_NullPointerErr;
  Attributes attributes;
  if (SOF_UINT r = read_attributes(pMessageData, uMessageDataLen, attributes)) return r;
  DecodedMessage m;
  if (SOF_UINT r = query_message(pMessageData, uMessageDataLen, m)) return r;
  take_signer_digest(attributes, m);
  if (m.sm2) {
    XLOG_ERROR("SOF_Ext_VerifySignedMessage, SM2 message not supported 0x%08X \n", SOR_NotSupportYetErr);
    return SOR_NotSupportYetErr;
  }
  if (SOF_UINT r = decode_message("SOF_Ext_VerifySignedMessage", pMessageData, uMessageDataLen, m, false, 0)) return r;
  if (attributes.optional) {
    SAF_UINT rv = SAF_VerifySignByCert(m.digest_algorithm, m.cert.data(), m.cert_len, attributes.data,
                                       attributes.data_len, m.signature.data(), m.signature_len);
    if (rv) return saf_failure("SAF_VerifySignByCert for attribute", rv);
    return compare_digest(attributes, pDigest, uDigestLen);
  }
  SAF_UINT rv = SAF_Ext_VerifySignHashByCert(m.digest_algorithm, m.cert.data(), m.cert_len, pDigest, uDigestLen,
                                             m.signature.data(), m.signature_len);
  return rv ? saf_failure("SAF_Ext_VerifySignHashByCert", rv) : SOR_OK;
}

SOF_UINT SOF_Ext_ReplaceSM2Pkcs7SignedOID(SOF_UINT uiValue, const uint8_t* input, SOF_UINT inputLen, uint8_t* output,
                                          SOF_UINT* outputLen) {
  if (any_null({{"input", input}, {"output", output}, {"outputLen", outputLen}})) return SOR_NullPointerErr;
  SAF_UINT rv = SAF_Ext_ReplaceSM2Pkcs7SignedOID(uiValue, input, inputLen, output, outputLen);
  return rv ? saf_failure("SOF_Ext_ReplaceSM2Pkcs7SignedOID", rv) : SOR_OK;
}
