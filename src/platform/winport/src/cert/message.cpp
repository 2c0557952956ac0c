// PKCS #7 signed and enveloped messages over certificate contexts. The private-key steps (the
// signature, the recipient's key transport) go to the CryptoAPI provider the certificate's
// key-provider property names; encoding, verification and content encryption use OpenSSL.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "winport/cryptmsg.h"
#include "winport/error.h"

namespace {

using bytes = std::vector<uint8_t>;

// Deleter overloads, so one owned<T> alias frees each OpenSSL type with its own free function.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(PKCS7* p) const { PKCS7_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  // Popping frees each certificate as well as the stack.
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
template <class T>
using owned = std::unique_ptr<T, Free>;

BOOL fail(HRESULT code) {
  SetLastError(DWORD(code));
  return FALSE;
}

// Hands `data` out under the size-query rule.
BOOL give(const bytes& data, BYTE* out, DWORD* out_len) {
  // Size-query rule: a null out stores the needed size and succeeds. If out is too small, the
  // needed size is stored and the call fails with ERROR_MORE_DATA; for example, need 300 with
  // *out_len 256 sets 300 and returns FALSE.
  if (!out_len) return fail(E_INVALIDARG);
  const DWORD need = DWORD(data.size());
  if (!out) {
    *out_len = need;
    return TRUE;
  }
  if (*out_len < need) {
    *out_len = need;
    return fail(ERROR_MORE_DATA);
  }
  if (need) std::memcpy(out, data.data(), need);
  *out_len = need;
  return TRUE;
}

// Returns a new X509 the caller must free, or null for a missing or unparsable encoding.
X509* to_x509(PCCERT_CONTEXT c) {
  if (!c || !c->pbCertEncoded) return nullptr;
  const unsigned char* p = c->pbCertEncoded;
  return d2i_X509(nullptr, &p, long(c->cbCertEncoded));
}

bool der_of(PKCS7* p7, bytes& out) {
  // Two passes: the first call measures, the second encodes into the sized buffer, and both
  // lengths must agree.
  int n = i2d_PKCS7(p7, nullptr);
  if (n <= 0) return false;
  out.resize(size_t(n));
  unsigned char* p = out.data();
  return i2d_PKCS7(p7, &p) == n;
}

// The table maps both digest OIDs and signature-algorithm OIDs to the same hash, so either form is
// accepted in HashAlgorithm.
struct HashChoice {
  const char* oid;
  ALG_ID alg;
  int nid;
};
const HashChoice kHashes[] = {
    {"1.3.14.3.2.26", CALG_SHA1, NID_sha1},
    {"1.2.840.113549.1.1.5", CALG_SHA1, NID_sha1},
    {"2.16.840.1.101.3.4.2.1", CALG_SHA_256, NID_sha256},
    {"1.2.840.113549.1.1.11", CALG_SHA_256, NID_sha256},
};

// The provider context and key of a certificate's key-provider property.
class KeyOfCert {
 public:
  // The key is destroyed before its provider context is released.
  ~KeyOfCert() {
    if (key_) CryptDestroyKey(key_);
    if (prov_) CryptReleaseContext(prov_, 0);
  }
  HRESULT open(PCCERT_CONTEXT cert, bool want_key) {
    // Standard two-call property read: first the size, then the bytes into a buffer of that size.
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
      return CRYPT_E_NO_KEY_PROPERTY;
    std::vector<BYTE> image(size);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, image.data(), &size))
      return CRYPT_E_NO_KEY_PROPERTY;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(image.data());
    spec_ = info->dwKeySpec;
    if (!CryptAcquireContextW(&prov_, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                              info->dwFlags & ~DWORD(CRYPT_NEWKEYSET))) {
      prov_ = 0;
      return HRESULT(GetLastError());
    }
    // Signing needs only the provider and key spec. Decryption asks for the key handle as well.
    if (want_key && !CryptGetUserKey(prov_, spec_, &key_)) {
      key_ = 0;
      return HRESULT(GetLastError());
    }
    return 0;
  }
  HCRYPTPROV prov() const { return prov_; }
  HCRYPTKEY key() const { return key_; }
  DWORD spec() const { return spec_; }

 private:
  HCRYPTPROV prov_ = 0;
  HCRYPTKEY key_ = 0;
  DWORD spec_ = 0;
};

}  // namespace

extern "C" BOOL CryptSignMessage(PCRYPT_SIGN_MESSAGE_PARA para, BOOL detached, DWORD count, const BYTE* data[],
                                 DWORD sizes[], BYTE* out, DWORD* out_len) {
  // The content may be empty (count 0), and then data and sizes may be null.
  if (!para || !para->pSigningCert || !out_len || (count && (!data || !sizes))) return fail(E_INVALIDARG);
  // CRLs and authenticated or unauthenticated attributes are refused, so the signature covers the
  // raw content alone.
  if (para->cMsgCrl || para->cAuthAttr || para->cUnauthAttr || !para->HashAlgorithm.pszObjId)
    return fail(E_INVALIDARG);
  const HashChoice* hash = nullptr;
  for (const HashChoice& h : kHashes)
    if (std::strcmp(h.oid, para->HashAlgorithm.pszObjId) == 0) hash = &h;
  if (!hash) return fail(CRYPT_E_UNKNOWN_ALGO);
  bytes content;
  // All pieces are joined into one content, and that content is both hashed and embedded.
  for (DWORD i = 0; i < count; ++i) content.insert(content.end(), data[i], data[i] + sizes[i]);

  KeyOfCert key;
  if (HRESULT rv = key.open(para->pSigningCert, false)) return fail(rv);
  HCRYPTHASH h = 0;
  // On failure, the last error set by CryptCreateHash is left in place.
  if (!CryptCreateHash(key.prov(), hash->alg, 0, 0, &h)) return FALSE;
  bytes sig(1024);
  DWORD sig_len = DWORD(sig.size());
  BOOL signed_ok = CryptHashData(h, content.data(), DWORD(content.size()), 0) &&
                   CryptSignHashW(h, key.spec(), nullptr, 0, sig.data(), &sig_len);
  // The error is captured before CryptDestroyHash, which could overwrite it.
  DWORD err = GetLastError();
  CryptDestroyHash(h);
  if (!signed_ok) return fail(HRESULT(err));
  sig.resize(sig_len);
  // The signature is reversed into the big-endian order PKCS #7 stores.
  std::reverse(sig.begin(), sig.end());  // CryptoAPI signatures are little-endian

  owned<X509> signer(to_x509(para->pSigningCert));
  owned<PKCS7> p7(PKCS7_new());
  if (!signer || !p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed) ||
      !PKCS7_content_new(p7.get(), NID_pkcs7_data))
    return fail(CRYPT_E_ASN1_BADTAG);
  for (DWORD i = 0; i < para->cMsgCert; ++i) {
    owned<X509> c(to_x509(para->rgpMsgCert[i]));
    if (!c || !PKCS7_add_certificate(p7.get(), c.get())) return fail(CRYPT_E_ASN1_BADTAG);
  }
  PKCS7_SIGNER_INFO* si = PKCS7_SIGNER_INFO_new();
  // OpenSSL only fills in the signer's issuer, serial and digest algorithm here. The signature
  // value is the CryptoAPI one placed in enc_digest.
  if (!si || !PKCS7_SIGNER_INFO_set(si, signer.get(), X509_get0_pubkey(signer.get()), EVP_get_digestbynid(hash->nid)) ||
      !ASN1_STRING_set(si->enc_digest, sig.data(), int(sig.size()))) {
    // si is freed here only because it has not yet been handed to p7. Once PKCS7_add_signer
    // succeeds, p7 owns it.
    PKCS7_SIGNER_INFO_free(si);
    return fail(CRYPT_E_ASN1_BADTAG);
  }
  if (!PKCS7_add_signer(p7.get(), si)) {
    PKCS7_SIGNER_INFO_free(si);
    return fail(CRYPT_E_ASN1_BADTAG);
  }
  // A detached message leaves the content out. Otherwise the content is copied into the inner data
  // octet string.
  if (detached) {
    PKCS7_set_detached(p7.get(), 1);
  } else if (!ASN1_OCTET_STRING_set(p7->d.sign->contents->d.data, content.data(), int(content.size()))) {
    return fail(CRYPT_E_ASN1_BADTAG);
  }
  bytes der;
  if (!der_of(p7.get(), der)) return fail(CRYPT_E_ASN1_BADTAG);
  return give(der, out, out_len);
}

extern "C" BOOL CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA para, DWORD signer_index, const BYTE* blob,
                                            DWORD blob_len, BYTE* out, DWORD* out_len, PCCERT_CONTEXT* signer) {
  if (signer) *signer = nullptr;
  // A signer-lookup callback is refused; the signer must be found among the certificates inside
  // the message.
  if (!para || !blob || para->pfnGetSignerCertificate) return fail(E_INVALIDARG);
  const unsigned char* p = blob;
  owned<PKCS7> p7(d2i_PKCS7(nullptr, &p, long(blob_len)));
  if (!p7 || !PKCS7_type_is_signed(p7.get())) return fail(CRYPT_E_UNEXPECTED_MSG_TYPE);
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  // Only signer index 0 is served, and the message must name at least one signer.
  if (signer_index != 0 || !infos || sk_PKCS7_SIGNER_INFO_num(infos) < 1) return fail(CRYPT_E_NO_SIGNER);
  // A detached message carries no content to check or return, so it is rejected.
  if (PKCS7_get_detached(p7.get())) return fail(CRYPT_E_UNEXPECTED_MSG_TYPE);
  owned<BIO> content(BIO_new(BIO_s_mem()));
  // PKCS7_NOVERIFY skips chain checking. The signature is still checked against the signer
  // certificate in the message, and the content is written to the memory BIO.
  if (!content || PKCS7_verify(p7.get(), nullptr, nullptr, nullptr, content.get(), PKCS7_NOVERIFY) != 1)
    return fail(NTE_BAD_SIGNATURE);
  const char* mem = nullptr;
  long n = BIO_get_mem_data(content.get(), &mem);
  // A negative or zero length gives empty content.
  bytes data(mem, mem + (n > 0 ? n : 0));
  if (signer) {
    // Only the stack is freed below: the certificates in it belong to the message.
    STACK_OF(X509)* certs = PKCS7_get0_signers(p7.get(), nullptr, 0);
    if (certs && sk_X509_num(certs) > 0) {
      unsigned char* der = nullptr;
      int len = i2d_X509(sk_X509_value(certs, 0), &der);
      // The returned context is built from a fresh encoding of the first signer, and the caller
      // must free it.
      if (len > 0) *signer = CertCreateCertificateContext(X509_ASN_ENCODING, der, DWORD(len));
      OPENSSL_free(der);
    }
    sk_X509_free(certs);
  }
  return give(data, out, out_len);
}

extern "C" BOOL CryptEncryptMessage(PCRYPT_ENCRYPT_MESSAGE_PARA para, DWORD recipients,
                                    PCCERT_CONTEXT recipient[], const BYTE* data, DWORD data_len, BYTE* out,
                                    DWORD* out_len) {
  if (!para || !recipients || !recipient || (data_len && !data) || !out_len) return fail(E_INVALIDARG);
  const char* oid = para->ContentEncryptionAlgorithm.pszObjId;
  // Only this one content-encryption OID is accepted; the cipher used below is always
  // des_ede3_cbc.
  if (!oid || std::strcmp(oid, "1.2.840.113549.3.7") != 0) return fail(CRYPT_E_UNKNOWN_ALGO);
  owned<STACK_OF(X509)> certs(sk_X509_new_null());
  for (DWORD i = 0; i < recipients; ++i) {
    // A pushed certificate is owned by the stack. One that failed to push is freed here.
    X509* c = to_x509(recipient[i]);
    if (!c || !sk_X509_push(certs.get(), c)) {
      X509_free(c);
      return fail(CRYPT_E_ASN1_BADTAG);
    }
  }
  // For empty data, a valid pointer with length 0 is passed, so the memory BIO is never built from
  // null.
  owned<BIO> in(BIO_new_mem_buf(data_len ? data : reinterpret_cast<const BYTE*>(""), int(data_len)));
  // PKCS7_BINARY keeps the content bytes unchanged, with no text line-ending conversion.
  owned<PKCS7> p7(PKCS7_encrypt(certs.get(), in.get(), EVP_des_ede3_cbc(), PKCS7_BINARY));
  bytes der;
  // Any failure to build or encode the envelope is reported as NTE_BAD_KEYSET.
  if (!p7 || !der_of(p7.get(), der)) return fail(NTE_BAD_KEYSET);
  return give(der, out, out_len);
}

extern "C" BOOL CryptDecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA para, const BYTE* blob, DWORD blob_len, BYTE* out,
                                    DWORD* out_len, PCCERT_CONTEXT* exchange_cert) {
  if (exchange_cert) *exchange_cert = nullptr;
  // A zero store count with null stores passes this check, but then no recipient can match and the
  // call fails with CRYPT_E_NO_DECRYPT_CERT.
  if (!para || !blob || !out_len || (para->cCertStore && !para->rghCertStore)) return fail(E_INVALIDARG);
  const unsigned char* p = blob;
  owned<PKCS7> p7(d2i_PKCS7(nullptr, &p, long(blob_len)));
  if (!p7 || !PKCS7_type_is_enveloped(p7.get())) return fail(CRYPT_E_UNEXPECTED_MSG_TYPE);
  PKCS7_ENVELOPE* env = p7->d.enveloped;
  PKCS7_ENC_CONTENT* enc = env ? env->enc_data : nullptr;
  if (!enc || !enc->algorithm || !enc->enc_data) return fail(CRYPT_E_UNEXPECTED_MSG_TYPE);

  // The first recipient whose certificate is in one of the stores and whose key opens the key.
  bytes session;
  PCCERT_CONTEXT found = nullptr;
  // The search runs recipients first, then stores, then certificates, and all three loops stop as
  // soon as a session key has been recovered.
  for (int r = 0; r < sk_PKCS7_RECIP_INFO_num(env->recipientinfo) && session.empty(); ++r) {
    PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(env->recipientinfo, r);
    for (DWORD s = 0; s < para->cCertStore && session.empty(); ++s) {
      PCCERT_CONTEXT it = nullptr;
      while (session.empty() && (it = CertEnumCertificatesInStore(para->rghCertStore[s], it)) != nullptr) {
        owned<X509> c(to_x509(it));
        // A certificate matches a recipient only when both its issuer name and its serial number
        // are equal.
        if (!c || X509_NAME_cmp(ri->issuer_and_serial->issuer, X509_get_issuer_name(c.get())) != 0 ||
            ASN1_INTEGER_cmp(ri->issuer_and_serial->serial, X509_get0_serialNumber(c.get())) != 0)
          continue;
        KeyOfCert key;
        // A certificate without a usable private key is skipped, and the search goes on.
        if (key.open(it, true) != 0) continue;
        bytes wrapped(ri->enc_key->data, ri->enc_key->data + ri->enc_key->length);
        std::reverse(wrapped.begin(), wrapped.end());  // CryptDecrypt takes little-endian input
        DWORD len = DWORD(wrapped.size());
        // The final flag lets the provider strip the key-transport padding; len then becomes the
        // session-key length.
        if (!CryptDecrypt(key.key(), 0, TRUE, 0, wrapped.data(), &len)) continue;
        session.assign(wrapped.begin(), wrapped.begin() + len);
        OPENSSL_cleanse(wrapped.data(), wrapped.size());
        // The enumerated context is duplicated, so found stays valid after enumeration moves on.
        found = CertDuplicateCertificateContext(it);
      }
      // When the loop stops early, it still holds the current context, which is released here.
      if (it) CertFreeCertificateContext(it);
    }
  }
  if (session.empty()) return fail(CRYPT_E_NO_DECRYPT_CERT);

  // The cipher comes from the message's own algorithm OID, so envelopes made elsewhere with other
  // ciphers can also be read.
  const EVP_CIPHER* cipher = EVP_get_cipherbyobj(enc->algorithm->algorithm);
  unsigned char iv[EVP_MAX_IV_LENGTH] = {};
  ASN1_TYPE* param = enc->algorithm->parameter;
  // The IV is the parameter's octet string. An absent parameter gives -1, which can never equal
  // the cipher's IV length, so decryption fails.
  int iv_len = param ? ASN1_TYPE_get_octetstring(param, iv, sizeof iv) : -1;
  owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  // One extra block of room covers the final block.
  bytes plain(size_t(enc->enc_data->length) + EVP_MAX_BLOCK_LENGTH);
  int n1 = 0, n2 = 0;
  // The recovered key must have exactly the cipher's key length, and the IV exactly its IV length.
  bool ok = cipher && ctx && int(session.size()) == EVP_CIPHER_key_length(cipher) &&
            iv_len == EVP_CIPHER_iv_length(cipher) &&
            EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, session.data(), iv) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &n1, enc->enc_data->data, enc->enc_data->length) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + n1, &n2) == 1;
  // The session key is wiped before checking the result, so it is cleared on both paths.
  OPENSSL_cleanse(session.data(), session.size());
  if (!ok) {
    if (found) CertFreeCertificateContext(found);
    return fail(NTE_BAD_KEYSET);
  }
  plain.resize(size_t(n1 + n2));
  BOOL given = give(plain, out, out_len);
  OPENSSL_cleanse(plain.data(), plain.size());
  // found goes to the caller only on success and only if asked for; in every other case it is
  // released.
  if (exchange_cert && given)
    *exchange_cert = found;
  else if (found)
    CertFreeCertificateContext(found);
  return given;
}
