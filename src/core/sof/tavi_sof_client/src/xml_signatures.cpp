// XML signatures: the SAF side signs, verifies and takes apart the signed document.
#include <vector>

#include "certificates.h"
#include "velora/xlog.h"

using namespace sof;

namespace {

// Passed as the option to every SAF XML call in this file.
constexpr SAF_UINT kXmlOption = 0;
constexpr int kXmlParts = 6;  // data, digest, signature, certificate, digest and signature algorithms
// Extra room added to each part's buffer for the second parse.
constexpr SAF_UINT kPartMargin = 256;

// Picks the hash id for the signature: SHA-256 (4) for RSA-2048, SHA-1 (2) for RSA-1024, SM3 (1)
// for SM2. Returning 0 marks the algorithm as unsupported.
SAF_UINT xml_digest(uint32_t code) {
  switch (code) {
    case SOF_ALG_RSA2048: return 4;
    case SOF_ALG_RSA1024: return 2;
    case SOF_ALG_SM2: return 1;
    default: return 0;
  }
}

// SAF_Ext_XMLParse into six buffers (null ones ask for the lengths).
SAF_UINT parse(const uint8_t* xml, SOF_UINT len, uint8_t* const (&parts)[kXmlParts], SAF_UINT (&lens)[kXmlParts]) {
  return SAF_Ext_XMLParse(g_hAppHandle, kXmlOption, xml, len, parts[0], &lens[0], parts[1], &lens[1], parts[2], &lens[2],
                          parts[3], &lens[3], parts[4], &lens[4], parts[5], &lens[5]);
}

}  // namespace

// The container's algorithm chooses the hash, then its signing certificate is fetched. Both go to
// SAF_Ext_XMLSign, which writes the signed XML into pOutData.
SOF_UINT SOF_SignDataXML(const char* szContainerName, const uint8_t* pInData, SOF_UINT uInDataLen, uint8_t* pOutData,
                         SOF_UINT* pOutDataLen) {
  if (any_null({{"szContainerName", szContainerName}, {"pInData", pInData}, {"pOutDataLen", pOutDataLen}}))
    return SOR_NullPointerErr;
  SI_OpenSafApp();
  uint32_t code = 0;
  if (SI_GetAsymAlgoFromContainerName(szContainerName, &code) != 0) {
    XLOG_ERROR("\"SI_GetAsymAlgoFromContainerName\" 0x%08X \n", SOR_UnknownErr);
    return SOR_UnknownErr;
  }
  const SAF_UINT digest = xml_digest(code);
  if (!digest) {
    XLOG_ERROR("SOF_SignDataXML, unsupport asymalgo: 0x%08X \n", code);
    return SOR_NotSupportYetErr;
  }
  WorkBuffer cert;
  SOF_UINT cert_len = 0;
  // fetch_sign_cert returns a SOF code that is already final, so it is returned as it is.
  if (SOF_UINT r = fetch_sign_cert(szContainerName, "SOF_SignDataXML", cert, &cert_len)) return r;
  // The position after the container name carries the algorithm code.
  SAF_UINT rv = SAF_Ext_XMLSign(g_hAppHandle, kXmlOption, text_bytes(szContainerName), text_len(szContainerName), code,
                                cert.data(), cert_len, digest, pInData, uInDataLen, pOutData, pOutDataLen);
  return rv ? saf_failure("SAF_Ext_XMLSign", rv) : SOR_OK;
}

SOF_UINT SOF_VerifySignedDataXML(const uint8_t* pMessageData, SOF_UINT uMessageDataLen) {
  if (any_null({{"pMessageData", pMessageData}})) return SOR_NullPointerErr;
  SI_OpenSafApp();
  SAF_UINT rv = SAF_Ext_XMLVerify(g_hAppHandle, kXmlOption, pMessageData, uMessageDataLen);
  return rv ? saf_failure("SAF_Ext_XMLVerify", rv) : SOR_OK;
}

// Works in two passes. The first parse, with null buffers, gives each part's length; the second
// fills a buffer per part. Because uType is checked only after the first parse, a document that
// does not parse fails before a bad type is reported.
SOF_UINT SOF_GetXMLSignatureInfo(const uint8_t* pSignedData, SOF_UINT uSignedDataLen, SOF_UINT uType,
                                 uint8_t* pOutData, SOF_UINT* pOutDataLen) {
  if (any_null({{"pSignedData", pSignedData}, {"pOutDataLen", pOutDataLen}})) return SOR_NullPointerErr;
  SI_OpenSafApp();
  uint8_t* const none[kXmlParts] = {};
  SAF_UINT lens[kXmlParts] = {};
  SAF_UINT rv = parse(pSignedData, uSignedDataLen, none, lens);
  if (rv) return saf_failure("SAF_Ext_XMLParse", rv);
  if (uType < 1 || uType > kXmlParts) {
    XLOG_ERROR("SOF_GetXMLSignatureInfo, unsupport type: %u \n", uType);
    return SOR_NotSupportYetErr;
  }
  // uType 1 to 6 selects parts index 0 to 5, in the order given by kXmlParts.
  const int part = int(uType) - 1;
  // A length query is answered from the first pass, without a second parse.
  if (!pOutData) {
    *pOutDataLen = lens[part];
    return SOR_OK;
  }
  // Each part gets its own buffer, offered with its real room.
  std::vector<uint8_t> buffers[kXmlParts];
  uint8_t* parts[kXmlParts] = {};
  for (int i = 0; i < kXmlParts; ++i) {
    // Keeps lens[i] + kPartMargin inside 32 bits.
    if (lens[i] > UINT32_MAX - kPartMargin) {
      XLOG_ERROR("SOF_GetXMLSignatureInfo, S_SAF_Malloc, uPartLen = 0x%08X \n", lens[i]);
      return SOR_MemoryErr;
    }
    try {
      buffers[i].resize(size_t(lens[i]) + kPartMargin);
    } catch (const std::bad_alloc&) {
      XLOG_ERROR("SOF_GetXMLSignatureInfo, S_SAF_Malloc, uPartLen = 0x%08X \n", lens[i] + kPartMargin);
      return SOR_MemoryErr;
    }
    parts[i] = buffers[i].data();
    // lens now carries each buffer's room into the second parse.
    lens[i] += kPartMargin;
  }
  // On return, lens holds the real length of each part.
  rv = parse(pSignedData, uSignedDataLen, parts, lens);
  if (rv) return saf_failure("SAF_Ext_XMLParse", rv);
  // This only logs; the result comes from put_output.
  if (*pOutDataLen < lens[part])
    XLOG_ERROR("buffer size %s is too small, expect %u but %u was given!\n", "*pOutDataLen", lens[part], *pOutDataLen);
  return put_output(parts[part], lens[part], pOutData, pOutDataLen);
}
