// Public keys, certificates and the signature forms of the SAF interface: RSA PKCS#1 v1.5 over a
// DigestInfo, SM2 over a 32-byte e as DER SEQUENCE {r, s}.
#pragma once
#include "saf_internal.h"

namespace tavi_saf {

// A whole DER certificate (nothing may follow it); null otherwise.
x509_ptr parse_cert(const uint8_t* der, size_t n);
// An SM2-signed certificate gets the standard user ID its issuer signed with.
bool set_sm2_id(X509* x);

// The RSA or SM2 key of a caller's DER certificate: SAR_IndataErr for a bad certificate,
// SAR_NotSupportYetErr for another key kind.
SAF_UINT cert_key(const uint8_t* cert, SAF_UINT n, pkey_ptr& key);

// The signer or recipient identifiers of a certificate: IssuerAndSerialNumber (DER), and the
// subject key identifier (the extension's octets, else SHA-1 of the public-key bits).
bytes issuer_and_serial(X509* x);
bytes subject_key_id(X509* x);

// A public key given as the certificate information type 8 (RSAPublicKey DER; SM2 04 || X || Y,
// or X || Y) or as a DER SubjectPublicKeyInfo; null when it is none of them.
pkey_ptr public_key(const uint8_t* p, size_t n);
bool is_sm2(const EVP_PKEY* k);
bool is_rsa(const EVP_PKEY* k);
// The 65-byte point 04 || X || Y of an SM2 key (empty for another key).
bytes sm2_point(const EVP_PKEY* k);
// Signature length of an RSA key (its modulus bytes).
size_t rsa_size(const EVP_PKEY* k);

// Largest DER SM2 signature: SEQUENCE of two 33-byte INTEGERs.
constexpr size_t kSm2SigMax = 72;

// Encryption to a public key: RSA PKCS#1 v1.5; SM2 as the ciphertext SEQUENCE {x, y, hash, c} of
// GM/T 0009. SAR_IndataErr for input the key cannot take (empty, or too long for RSA).
SAF_UINT public_encrypt(EVP_PKEY* key, const uint8_t* in, size_t n, bytes& out);
// The longest output of public_encrypt for n bytes (0 when the key cannot take them).
size_t public_encrypt_size(EVP_PKEY* key, size_t n);

// DigestInfo(alg, hash) of PKCS#1; empty when the algorithm is unknown or the hash length does
// not fit it. Algorithms 1, 2, 4 and 64 (MD5).
bytes digest_info(SAF_UINT alg, const uint8_t* hash, size_t n);
// e of an SM2 signature: the digest left-padded with zeros to 32 bytes (a shorter digest is the
// same integer); empty when the digest is empty or longer than 32 bytes.
bytes sm2_e(const uint8_t* digest, size_t n);

// Checks a signature over a ready hash: RSA against DigestInfo(alg, hash), SM2 with the hash as e.
// SAR_OK, SAR_VerifyErr, or SAR_IndataErr for a hash that does not fit.
SAF_UINT verify_hash(EVP_PKEY* key, SAF_UINT alg, const uint8_t* hash, size_t n, const uint8_t* sig, size_t sig_len);

}  // namespace tavi_saf
