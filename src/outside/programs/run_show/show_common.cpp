/*
 * Reads the PIN and files, formats bytes as hex, and decodes DER certificates with OpenSSL to
 * print their subject or to check a signature. Both subject_of and openssl_verifies go through
 * decode, which owns the parsed X509 and frees it when the call returns. An empty or unparsable
 * certificate makes subject_of answer empty text and openssl_verifies answer false.
 */
#include "show_common.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

namespace run_show {

std::string read_pin() {
  std::string pin;
  std::getline(std::cin, pin);
  // Drops a trailing carriage return, so a PIN typed on a line ending in CR LF does not carry it.
  if (!pin.empty() && pin.back() == '\r') pin.pop_back();
  return pin;
}

void wipe(std::string& secret) {
  // OPENSSL_cleanse overwrites in a way the compiler does not drop; clear alone only sets the size
  // to zero and leaves the bytes in the buffer.
  if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
  secret.clear();
}

bool read_file(const std::string& path, bytes& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// Each byte becomes two hex digits, up to at_most bytes; 20 bytes with the default 16 give 32
// digits followed by "...".
std::string hex(const bytes& b, size_t at_most) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < b.size() && i < at_most; ++i) {
    std::snprintf(two, sizeof two, "%02x", b[i]);
    out += two;
  }
  if (b.size() > at_most) out += "...";
  return out;
}

namespace {

using x509_ptr = std::unique_ptr<X509, decltype(&X509_free)>;

x509_ptr decode(const bytes& der) {
  const unsigned char* p = der.data();
  // d2i_X509 advances its pointer argument, so it gets the copy p and der is left alone; an empty
  // vector skips the call and gives a null pointer.
  return x509_ptr(der.empty() ? nullptr : d2i_X509(nullptr, &p, long(der.size())), X509_free);
}

}  // namespace

std::string subject_of(const bytes& cert) {
  x509_ptr x = decode(cert);
  if (!x) return std::string();
  // One line, names as UTF-8 text.
  BIO* b = BIO_new(BIO_s_mem());
  if (!b) return std::string();
  X509_NAME_print_ex(b, X509_get_subject_name(x.get()), 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  std::string out = n > 0 ? std::string(p, size_t(n)) : std::string();
  BIO_free(b);
  return out;
}

bool openssl_verifies(const bytes& cert, const bytes& data, const bytes& sig) {
  x509_ptr x = decode(cert);
  EVP_PKEY* key = x ? X509_get0_pubkey(x.get()) : nullptr;
  if (!key || sig.empty()) return false;
  // For SM2 the ID goes on a key context that is then attached to the digest context, so
  // DigestVerifyInit uses it, and SM3 takes the place of SHA-256.
  const bool sm2 = EVP_PKEY_is_a(key, "SM2");
  // The digest context only borrows the key context: it goes first.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || !pctx) return false;
  if (sm2) {
    static const char kId[] = "1234567812345678";
    if (EVP_PKEY_CTX_set1_id(pctx.get(), kId, 16) != 1) return false;
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  }
  return EVP_DigestVerifyInit(md.get(), nullptr, sm2 ? EVP_sm3() : EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(md.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

}  // namespace run_show
