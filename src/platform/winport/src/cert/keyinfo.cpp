// Key usage and public-key length of a certificate, read from the parsed certificate fields.
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "winport/cert.h"

namespace {

// Sets the thread's last error and returns FALSE, for one-line failure returns.
BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// One DER element: tag, minimal length, content.
std::string tlv(unsigned char tag, const std::string& content) {
  // The element starts with its tag byte.
  std::string out(1, static_cast<char>(tag));
  size_t n = content.size();
  // Lengths below 0x80 use one byte. Longer lengths use 0x80 plus the count of big-endian length
  // bytes: 200 gives 81 C8, and 300 gives 82 01 2C.
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    std::string len;
    // Each step puts the lowest remaining byte in front, so the bytes end up big-endian.
    for (; n; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(0x80 | len.size()));
    out += len;
  }
  return out + content;
}

}  // namespace

WINPORT_EXTERN_C WINPORT_API BOOL CertGetIntendedKeyUsage(DWORD encoding, PCERT_INFO info, BYTE* usage, DWORD size) {
  // usage may be null only when size is 0.
  if (!info || (!usage && size)) return fail(ERROR_INVALID_PARAMETER);
  // The whole buffer is cleared first, so any bytes past the extension's bit string read as zero.
  if (usage && size) std::memset(usage, 0, size);
  for (DWORD i = 0; i < info->cExtension; ++i) {
    const CERT_EXTENSION& e = info->rgExtension[i];
    if (!e.pszObjId || std::strcmp(e.pszObjId, "2.5.29.15") != 0) continue;
    const unsigned char* p = e.Value.pbData;
    // The extension value is the DER of a BIT STRING. A missing or undecodable value is reported
    // as a bad tag.
    ASN1_BIT_STRING* bits = p ? d2i_ASN1_BIT_STRING(nullptr, &p, static_cast<long>(e.Value.cbData)) : nullptr;
    if (!bits) return fail(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    int n = ASN1_STRING_length(bits);
    if (usage && n > 0)
      std::memcpy(usage, ASN1_STRING_get0_data(bits), static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size);
    ASN1_BIT_STRING_free(bits);
    SetLastError(0);
    return TRUE;
  }
  // No key-usage extension: FALSE with no error, as callers tell "absent" from "broken" this way.
  SetLastError(0);
  return FALSE;
}

WINPORT_EXTERN_C WINPORT_API DWORD CertGetPublicKeyLength(DWORD encoding, PCERT_PUBLIC_KEY_INFO info) {
  if (!info || !info->Algorithm.pszObjId) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // SubjectPublicKeyInfo again from its parts, read back as a key.
  std::string oid;
  if (ASN1_OBJECT* obj = OBJ_txt2obj(info->Algorithm.pszObjId, 1)) {
    unsigned char* der = nullptr;
    // i2d returns the OID's full DER element, tag and length included, ready to go inside the
    // AlgorithmIdentifier.
    int n = i2d_ASN1_OBJECT(obj, &der);
    if (n > 0) oid.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    ASN1_OBJECT_free(obj);
  }
  std::string params(reinterpret_cast<const char*>(info->Algorithm.Parameters.pbData),
                     info->Algorithm.Parameters.pbData ? info->Algorithm.Parameters.cbData : 0);
  // In a BIT STRING, the first content byte is the count of unused bits; only its low three bits
  // are kept.
  std::string key(1, static_cast<char>(info->PublicKey.cUnusedBits & 7));
  if (info->PublicKey.pbData) key.append(reinterpret_cast<const char*>(info->PublicKey.pbData), info->PublicKey.cbData);
  // This rebuilds SEQUENCE { SEQUENCE { oid, params }, BIT STRING key }, the SubjectPublicKeyInfo
  // layout that d2i_PUBKEY reads.
  std::string spki = tlv(0x30, tlv(0x30, oid + params) + tlv(0x03, key));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
  // An OID OpenSSL cannot parse leaves oid empty, so no key is decoded and the length is 0.
  EVP_PKEY* pk = oid.empty() ? nullptr : d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  DWORD bits = pk ? static_cast<DWORD>(EVP_PKEY_get_bits(pk)) : 0;
  EVP_PKEY_free(pk);
  // A result of 0 bits means the key could not be read, and NTE_BAD_PUBLIC_KEY is set.
  SetLastError(bits ? 0 : static_cast<DWORD>(NTE_BAD_PUBLIC_KEY));
  return bits;
}
