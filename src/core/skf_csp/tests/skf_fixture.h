// Shared set-up of the SKF tests: the provider stand-in and the SAF configuration installed on the
// test root, key pairs made in provider containers through CryptoAPI, certificates issued for them
// by a test CA and put in the user's "MY" store bound to their container.
#pragma once
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "installer/installer.h"
#include "skf_csp/skf_api.h"
#include "test_ca.h"
#include "winport/cert.h"
#include "winport/crypt.h"
#include "winport/fs.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace skf_test {

constexpr const char* kNetca = "NETCA CRYPTO RSA Cryptographic Provider";
constexpr const char* kBjca = "REVENUE Cryptographic Provider EnterSafe ePass3003 CSP v1.0";
constexpr const char* kMsBase = "Microsoft Base Cryptographic Provider v1.0";
constexpr const char* kMsEnhanced = "Microsoft Enhanced Cryptographic Provider v1.0";
constexpr const char* kMsStrong = "Microsoft Strong Cryptographic Provider";

// The public key of an RSA pair from its PUBLICKEYBLOB.
inline EVP_PKEY* from_public_blob(const std::vector<BYTE>& blob) {
  RSAPUBKEY rsa;
  std::memcpy(&rsa, blob.data() + sizeof(BLOBHEADER), sizeof rsa);
  std::vector<unsigned char> n(blob.begin() + sizeof(BLOBHEADER) + sizeof rsa, blob.end());
  std::reverse(n.begin(), n.end());
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, rsa.pubexp);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  BN_free(bn);
  BN_free(e);
  return key;
}

// The GM/T 0016 form of an RSA public key.
inline RSAPUBLICKEYBLOB blob_of(EVP_PKEY* k) {
  RSAPUBLICKEYBLOB b{};
  b.AlgID = SGD_RSA;
  b.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(k));
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e);
  BN_bn2binpad(n, b.Modulus, sizeof b.Modulus);
  BN_bn2binpad(e, b.PublicExponent, sizeof b.PublicExponent);
  BN_free(n);
  BN_free(e);
  return b;
}

// Makes (or replaces) the key pair of `spec` in a container of the provider; its public key.
inline EVP_PKEY* make_key(const char* provider, const std::string& container, DWORD spec, DWORD bits = 1024) {
  HCRYPTPROV p = 0;
  if (!CryptAcquireContextA(&p, container.c_str(), provider, PROV_RSA_FULL, 0) &&
      !CryptAcquireContextA(&p, container.c_str(), provider, PROV_RSA_FULL, CRYPT_NEWKEYSET))
    return nullptr;
  HCRYPTKEY k = 0;
  EVP_PKEY* out = nullptr;
  if (CryptGenKey(p, spec, (bits << 16) | CRYPT_EXPORTABLE, &k)) {
    DWORD n = 0;
    CryptExportKey(k, 0, PUBLICKEYBLOB, 0, nullptr, &n);
    std::vector<BYTE> blob(n);
    if (CryptExportKey(k, 0, PUBLICKEYBLOB, 0, blob.data(), &n)) out = from_public_blob(blob);
    CryptDestroyKey(k);
  }
  CryptReleaseContext(p, 0);
  return out;
}

// Adds a certificate to the current user's "MY" store, bound to a provider's container.
inline bool add_to_my(const std::string& der, const char* provider, const std::string& container, DWORD spec) {
  HCERTSTORE s = CertOpenSystemStoreA(0, "MY");
  if (!s) return false;
  PCCERT_CONTEXT c = nullptr;
  bool ok = CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                             static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, &c);
  if (ok) {
    std::wstring wc = winport::utf8_to_wide(container), wp = winport::utf8_to_wide(provider);
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = &wc[0];
    info.pwszProvName = &wp[0];
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = spec;
    ok = CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
    CertFreeCertificateContext(c);
  }
  CertCloseStore(s, 0);
  return ok;
}

inline void empty_my() {
  HCERTSTORE s = CertOpenSystemStoreA(0, "MY");
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c));
  CertCloseStore(s, 0);
}

inline void write_config(const std::vector<std::string>& root_cas) {
  tavi::installer::options opt;
  opt.saf_root_cas = root_cas;
  tavi::installer::context ctx{opt};
  ASSERT_TRUE(tavi::installer::install_saf_config(ctx)) << ctx.error();
}

// Names of a double-zero-ended list.
inline std::vector<std::string> names_of(const std::string& list) {
  std::vector<std::string> out;
  for (size_t at = 0; at < list.size() && list[at]; at += out.back().size() + 1) out.push_back(list.c_str() + at);
  return out;
}

inline std::vector<std::string> enum_devices() {
  ULONG size = 0;
  if (SKF_EnumDev(TRUE, nullptr, &size) != SAR_OK) return {"<error>"};
  std::string list(size, '\x7f');
  if (SKF_EnumDev(TRUE, &list[0], &size) != SAR_OK) return {"<error>"};
  list.resize(size);
  return names_of(list);
}

inline std::string log_text() {
  return winport_test::read_file(winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/tavi_skf_csp.log");
}

// One device of an authority's provider: an encryption and a signing pair in a container each
// (or in one container with both pairs), with certificates of one CN.
struct device_keys {
  std::string cn;
  EVP_PKEY* enc = nullptr;
  EVP_PKEY* sign = nullptr;
  std::string enc_der, sign_der;
  ~device_keys() {
    EVP_PKEY_free(enc);
    EVP_PKEY_free(sign);
  }
};

// The providers, the folders and an empty configuration on the test root, once per program.
class SkfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tavi::installer::context ctx{tavi::installer::options()};
    ASSERT_TRUE(tavi::installer::install_folders(ctx)) << ctx.error();
    ASSERT_TRUE(tavi::installer::install_crypt_providers(ctx)) << ctx.error();
  }
  void SetUp() override {
    empty_my();
    write_config({});
  }

  // A device of `provider`: one container holding the signature pair and the exchange pair, two
  // certificates of `cn` issued by `ca`.
  void make_device(device_keys& d, const test_ca::authority& ca, const char* provider, const std::string& cn,
                   const std::string& container, DWORD bits = 1024, long days = 365) {
    d.cn = cn;
    d.sign = make_key(provider, container, AT_SIGNATURE, bits);
    d.enc = make_key(provider, container, AT_KEYEXCHANGE, bits);
    ASSERT_TRUE(d.sign && d.enc);
    test_ca::authority::leaf l;
    l.cn = cn;
    l.not_after_days = days;
    l.pub = d.sign;
    l.key_usage = "digitalSignature,nonRepudiation";
    l.serial = ++serial_;
    d.sign_der = ca.issue(l);
    l.pub = d.enc;
    l.key_usage = "keyEncipherment,dataEncipherment";
    l.serial = ++serial_;
    d.enc_der = ca.issue(l);
    ASSERT_TRUE(add_to_my(d.sign_der, provider, container, AT_SIGNATURE));
    ASSERT_TRUE(add_to_my(d.enc_der, provider, container, AT_KEYEXCHANGE));
  }

  long serial_ = 100;
};

}  // namespace skf_test
