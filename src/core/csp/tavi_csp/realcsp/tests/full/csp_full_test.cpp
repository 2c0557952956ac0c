// The suite's CryptoAPI provider as applications reach it: CryptAcquireContext with the provider's
// name goes through winport's dispatch to the registered image, which loads the installed provider
// core; the core reaches simulated keys through the device library. Each scenario runs in a child
// process (the core's device state is the process's); the child answers the PIN through the
// core's PIN-entry hook and catches the message boxes, the parent reads the key's state.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "csp_pin_fixture.h"
#include "pfx_fixture.h"
#include "dal_journal.h"
#include "installer/installer.h"
#include "realcsp/devkeyfull.h"
#include "realcsp/handshake.h"
#include "test_ca.h"
#include "test_bytes.h"
#include "vkey/key.h"
#include "vkey/store.h"
#include "vkey_fixture.h"
#include "winport/crypt.h"
#include "winport/fs.h"
#include "winport/testing.h"
#include "winport/ui.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr const char* kSuite = CSP_PROVIDER_NAME;

// A failed requirement in a child: reported on standard error, the line as exit code.
#define REQUIRE(cond)                                                                                    \
  do {                                                                                                   \
    if (!(cond)) {                                                                                       \
      std::fprintf(stderr, "child: %s failed at line %d (error 0x%08X)\n", #cond, __LINE__, GetLastError()); \
      return __LINE__ % 200 + 1;                                                                         \
    }                                                                                                    \
  } while (0)

std::string system_dir() { return winport::special_folder(CSIDL_SYSTEM); }

using csp_pin_fixture::hook_pin;
using csp_pin_fixture::pin_answer;

// Message boxes of the child, in order.
std::vector<std::wstring>& boxes() {
  static std::vector<std::wstring> b;
  return b;
}

void catch_boxes() {
  winport::set_message_box_hook([](HWND, const std::wstring& text, const std::wstring& caption, UINT) {
    boxes().push_back(caption + L"|" + text);
    return IDOK;
  });
}

bool acquire(HCRYPTPROV* p, const char* container, DWORD flags = 0) {
  return CryptAcquireContextA(p, container, kSuite, PROV_RSA_FULL, flags) != FALSE;
}

bytes key_param(HCRYPTKEY k, DWORD param) {
  DWORD n = 0;
  if (!CryptGetKeyParam(k, param, nullptr, &n, 0)) return {};
  bytes b(n);
  if (!CryptGetKeyParam(k, param, b.data(), &n, 0)) return {};
  b.resize(n);
  return b;
}

uint32_t key_u32(HCRYPTKEY k, DWORD param) {
  bytes b = key_param(k, param);
  uint32_t v = 0xFFFFFFFF;
  if (b.size() == 4) std::memcpy(&v, b.data(), 4);
  return v;
}

// The certificate of the container's pair `spec`, read through KP_CERTIFICATE.
bytes certificate_of(HCRYPTPROV p, DWORD spec) {
  HCRYPTKEY k = 0;
  if (!CryptGetUserKey(p, spec, &k)) return {};
  bytes cert = key_param(k, KP_CERTIFICATE);
  CryptDestroyKey(k);
  return cert;
}

uint32_t bits_of(HCRYPTPROV p, DWORD spec) {
  HCRYPTKEY k = 0;
  if (!CryptGetUserKey(p, spec, &k)) return 0;
  uint32_t bits = key_u32(k, KP_BLOCKLEN);
  CryptDestroyKey(k);
  return bits;
}

bool fails_with(BOOL result, HRESULT error) { return !result && GetLastError() == DWORD(error); }

}  // namespace

// ---- children

// Containers of a profile key: the first open takes over the labels (asking the PIN once), then
// each container answers its own pair and certificate.
WINPORT_TEST_CHILD(open_containers) {
  pin_answer a{vkey_fixture::kUserPin};
  REQUIRE(hook_pin(&a));
  HCRYPTPROV p = 0;
  REQUIRE(acquire(&p, "LAB_USERCERT_SIG") && p != 0);
  REQUIRE(a.calls == 1);
  REQUIRE(certificate_of(p, AT_SIGNATURE) == vkey_fixture::read("rsa1024_sig.der"));
  REQUIRE(bits_of(p, AT_SIGNATURE) == 1024);
  HCRYPTKEY k = 0;
  REQUIRE(fails_with(CryptGetUserKey(p, AT_KEYEXCHANGE, &k), NTE_NO_KEY));
  REQUIRE(CryptReleaseContext(p, 0));
  REQUIRE(acquire(&p, "LAB_USERCERT_ENC"));
  REQUIRE(certificate_of(p, AT_KEYEXCHANGE) == vkey_fixture::read("rsa1024_enc.der"));
  REQUIRE(CryptReleaseContext(p, 0));
  p = 7;
  REQUIRE(fails_with(acquire(&p, "NO_SUCH_CONTAINER"), NTE_BAD_KEYSET) && p == 0);
  REQUIRE(a.calls == 1);
  return 0;
}

// No key: a container cannot be opened, a verify context still can; a key removed under an open
// context fails the next device operation.
WINPORT_TEST_CHILD(without_key) {
  pin_answer a{vkey_fixture::kUserPin};
  REQUIRE(hook_pin(&a));
  HCRYPTPROV p = 7;
  if (argc > 1) {
    REQUIRE(acquire(&p, "LAB_USERCERT_SIG"));
    REQUIRE(vkey_fixture::remove(argv[1]));
    HCRYPTKEY k = 0;
    REQUIRE(fails_with(CryptGetUserKey(p, AT_SIGNATURE, &k), NTE_NO_KEY));
    REQUIRE(CryptReleaseContext(p, 0));
  }
  REQUIRE(fails_with(acquire(&p, "LAB_USERCERT_SIG"), NTE_BAD_FLAGS) && p == 0);
  REQUIRE(acquire(&p, "LAB_USERCERT_SIG", CRYPT_VERIFYCONTEXT));
  HCRYPTKEY des = 0;
  REQUIRE(fails_with(CryptGenKey(p, CALG_DES, 0, &des), NTE_FAIL));
  REQUIRE(CryptReleaseContext(p, 0));
  return 0;
}

// argv[1]: "wrong", "cancel" or "right"; the open's result and the message box are checked here.
WINPORT_TEST_CHILD(pin_answers) {
  const std::string mode = argv[1];
  pin_answer a{mode == "wrong" ? "00000000" : vkey_fixture::kUserPin, mode == "cancel"};
  REQUIRE(hook_pin(&a));
  catch_boxes();
  HCRYPTPROV p = 0;
  if (mode == "right") {
    REQUIRE(acquire(&p, "LAB_USERCERT_SIG") && boxes().empty());
    return CryptReleaseContext(p, 0) ? 0 : 2;
  }
  REQUIRE(fails_with(acquire(&p, "LAB_USERCERT_SIG"), NTE_BAD_FLAGS));
  REQUIRE(a.calls == 1 && boxes().size() == 1);
  const std::wstring expected = mode == "wrong" ? L"检查密码错，还有 9 次重试机会" : L"检查密码错";
  REQUIRE(boxes()[0] == L"DU RUD Ora Doveravad|" + expected);
  return 0;
}

// New, open, delete and new again, by name and without one.
WINPORT_TEST_CHILD(keysets) {
  pin_answer a{vkey_fixture::kUserPin};
  REQUIRE(hook_pin(&a));
  HCRYPTPROV p = 0;
  REQUIRE(acquire(&p, "X", CRYPT_NEWKEYSET) && p != 0);
  REQUIRE(CryptReleaseContext(p, 0));
  REQUIRE(fails_with(acquire(&p, "X", CRYPT_NEWKEYSET), NTE_FAIL) && p == 0);
  REQUIRE(acquire(&p, "X"));
  HCRYPTKEY k = 0;
  REQUIRE(fails_with(CryptGetUserKey(p, AT_SIGNATURE, &k), NTE_NO_KEY));
  REQUIRE(CryptReleaseContext(p, 0));
  p = 7;
  REQUIRE(acquire(&p, "X", CRYPT_DELETEKEYSET) && p == 0);
  REQUIRE(fails_with(acquire(&p, "X"), NTE_BAD_KEYSET));
  REQUIRE(fails_with(acquire(&p, "X", CRYPT_DELETEKEYSET), NTE_BAD_FLAGS));
  REQUIRE(acquire(&p, "X", CRYPT_NEWKEYSET));
  REQUIRE(CryptReleaseContext(p, 0));
  REQUIRE(acquire(&p, nullptr, CRYPT_NEWKEYSET));
  REQUIRE(CryptReleaseContext(p, 0));
  REQUIRE(acquire(&p, nullptr));
  REQUIRE(CryptReleaseContext(p, 0));
  REQUIRE(a.calls == 1);  // the key stays logged in
  return 0;
}

// Verify contexts read no container; silent contexts refuse user-protected keys but still ask
// for the PIN.
WINPORT_TEST_CHILD(verify_and_silent) {
  pin_answer a{vkey_fixture::kUserPin};
  REQUIRE(hook_pin(&a));
  HCRYPTPROV p = 0;
  REQUIRE(acquire(&p, "UNKNOWN", CRYPT_VERIFYCONTEXT));
  HCRYPTKEY k = 0;
  REQUIRE(fails_with(CryptGenKey(p, AT_SIGNATURE, 0, &k), NTE_PERM));
  REQUIRE(CryptGenKey(p, CALG_DES, CRYPT_CREATE_SALT, &k));
  REQUIRE(key_u32(k, KP_KEYLEN) == 64 && key_param(k, KP_SALT).size() == 8);
  REQUIRE(CryptDestroyKey(k));
  REQUIRE(CryptGenKey(p, CALG_RC2, 40u << 16, &k));
  REQUIRE(key_u32(k, KP_KEYLEN) == 40 && key_u32(k, KP_EFFECTIVE_KEYLEN) == 128);
  REQUIRE(CryptDestroyKey(k));
  REQUIRE(CryptReleaseContext(p, 0));
  REQUIRE(a.calls == 0);
  REQUIRE(acquire(&p, "S", CRYPT_NEWKEYSET | CRYPT_SILENT));
  REQUIRE(a.calls == 1);
  REQUIRE(fails_with(CryptGenKey(p, AT_SIGNATURE, CRYPT_USER_PROTECTED, &k), NTE_FAIL));
  REQUIRE(CryptReleaseContext(p, 0));
  return 0;
}

// Pairs made on the key; a second one of the same kind is made again at the same ids, so the key
// and the record agree on its size.
WINPORT_TEST_CHILD(generate) {
  pin_answer a{vkey_fixture::kUserPin};
  REQUIRE(hook_pin(&a));
  HCRYPTPROV p = 0;
  REQUIRE(acquire(&p, "G", CRYPT_NEWKEYSET));
  HCRYPTKEY k = 0;
  REQUIRE(fails_with(CryptGenKey(p, AT_SIGNATURE, 768u << 16, &k), NTE_BAD_FLAGS));
  REQUIRE(CryptGenKey(p, AT_SIGNATURE, 2048u << 16, &k));
  REQUIRE(key_u32(k, KP_BLOCKLEN) == 2048 && key_u32(k, KP_ALGID) == AT_SIGNATURE);
  REQUIRE(CryptDestroyKey(k));
  REQUIRE(bits_of(p, AT_SIGNATURE) == 2048);
  REQUIRE(CryptGenKey(p, AT_SIGNATURE, 0, &k));
  REQUIRE(key_u32(k, KP_BLOCKLEN) == 1024);
  REQUIRE(CryptDestroyKey(k));
  REQUIRE(CryptGenKey(p, AT_KEYEXCHANGE, 0, &k));
  REQUIRE(CryptDestroyKey(k));
  REQUIRE(CryptReleaseContext(p, 0));
  // The record on the key says the same.
  REQUIRE(acquire(&p, "G"));
  REQUIRE(bits_of(p, AT_SIGNATURE) == 1024 && bits_of(p, AT_KEYEXCHANGE) == 1024);
  REQUIRE(CryptReleaseContext(p, 0));
  return 0;
}

// KP_CERTIFICATE writes a certificate in the short and the long DER length form and reads it back.
WINPORT_TEST_CHILD(certificates) {
  pin_answer a{vkey_fixture::kUserPin};
  REQUIRE(hook_pin(&a));
  HCRYPTPROV p = 0;
  REQUIRE(acquire(&p, "C", CRYPT_NEWKEYSET));
  HCRYPTKEY k = 0;
  REQUIRE(CryptGenKey(p, AT_KEYEXCHANGE, 0, &k));
  const bytes short_form = {0x30, 0x05, 0x02, 0x03, 0x01, 0x00, 0x01};
  REQUIRE(CryptSetKeyParam(k, KP_CERTIFICATE, short_form.data(), 0));
  REQUIRE(key_param(k, KP_CERTIFICATE) == short_form);
  const bytes long_form = vkey_fixture::read("rsa1024_enc.der");
  REQUIRE(long_form.size() > 255 && long_form[1] == 0x82);
  REQUIRE(CryptSetKeyParam(k, KP_CERTIFICATE, long_form.data(), 0));
  REQUIRE(key_param(k, KP_CERTIFICATE) == long_form);
  // Certificates above 3,984 bytes are refused before the key is touched.
  bytes too_long(3990, 0);
  too_long[0] = 0x30, too_long[1] = 0x82, too_long[2] = 0x0F, too_long[3] = 0x8D;
  REQUIRE(fails_with(CryptSetKeyParam(k, KP_CERTIFICATE, too_long.data(), 0), NTE_BAD_DATA));
  REQUIRE(fails_with(CryptGetUserKey(p, AT_SIGNATURE, &k), NTE_NO_KEY));
  HCRYPTKEY des = 0;
  REQUIRE(CryptGenKey(p, CALG_DES, 0, &des));
  REQUIRE(fails_with(CryptSetKeyParam(des, KP_CERTIFICATE, short_form.data(), 0), NTE_FAIL));
  REQUIRE(CryptReleaseContext(p, 0));
  REQUIRE(acquire(&p, "C"));
  REQUIRE(certificate_of(p, AT_KEYEXCHANGE) == long_form);
  REQUIRE(CryptReleaseContext(p, 0));
  return 0;
}

// Mobile mode: the device-side name drops "_MOBILE", and no PIN is asked.
WINPORT_TEST_CHILD(mobile) {
  pin_answer a{vkey_fixture::kUserPin};
  REQUIRE(hook_pin(&a));
  HCRYPTPROV p = 0;
  REQUIRE(acquire(&p, "M_MOBILE", CRYPT_NEWKEYSET));
  REQUIRE(CryptReleaseContext(p, 0));
  REQUIRE(acquire(&p, "M_MOBILE_B"));
  REQUIRE(CryptReleaseContext(p, 0));
  REQUIRE(a.calls == 0);
  return 0;
}

// The core's handshake answers the shared setting's token; argv[1] is the token expected, or
// "refused" when the image must refuse the core.
WINPORT_TEST_CHILD(handshake) {
  HCRYPTPROV p = 0;
  if (std::strcmp(argv[1], "refused") == 0) {
    REQUIRE(fails_with(acquire(&p, nullptr, CRYPT_VERIFYCONTEXT), NTE_PROVIDER_DLL_FAIL) && p == 0);
    return 0;
  }
  void* core = dlopen((system_dir() + "/libtavi_csp_full.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  auto verify = core ? reinterpret_cast<int (*)(char*)>(dlsym(core, "DevKeyFullVerifyModule")) : nullptr;
  REQUIRE(verify);
  char token[16];
  std::memset(token, 0x55, sizeof token);
  REQUIRE(verify(token) == 1 && std::strcmp(token, argv[1]) == 0 && token[9] == 0x55);
  REQUIRE(acquire(&p, nullptr, CRYPT_VERIFYCONTEXT));
  REQUIRE(CryptReleaseContext(p, 0));
  return 0;
}

// Without a hook the core runs the dialog program beside it; argv[1]: the open's expected result.
WINPORT_TEST_CHILD(dialog_program) {
  catch_boxes();
  HCRYPTPROV p = 0;
  const bool ok = acquire(&p, "D", CRYPT_NEWKEYSET);
  if (std::strcmp(argv[1], "ok") == 0) {
    REQUIRE(ok && boxes().empty());
    return 0;
  }
  REQUIRE(!ok && GetLastError() == DWORD(NTE_FAIL) && boxes().size() == 1);
  if (argv[1][0] == 'w') REQUIRE(boxes()[0] == L"DU RUD Ora Doveravad|检查密码错，还有 9 次重试机会");
  else REQUIRE(boxes()[0] == L"DU RUD Ora Doveravad|检查密码错");
  return 0;
}

// A record the core cannot read is passed over by searches and stops deletions; argv[1] "full"
// expects a full key.
WINPORT_TEST_CHILD(records) {
  pin_answer a{vkey_fixture::kUserPin};
  REQUIRE(hook_pin(&a));
  HCRYPTPROV p = 0;
  const std::string step = argv[1];
  if (step == "first") {
    REQUIRE(acquire(&p, "A", CRYPT_NEWKEYSET));
    return CryptReleaseContext(p, 0) ? 0 : 2;
  }
  if (step == "unreadable") {
    REQUIRE(fails_with(acquire(&p, "A"), NTE_BAD_KEYSET));
    REQUIRE(acquire(&p, "A", CRYPT_NEWKEYSET));
    REQUIRE(CryptReleaseContext(p, 0));
    REQUIRE(fails_with(acquire(&p, "A", CRYPT_DELETEKEYSET), NTE_BAD_FLAGS));
    return 0;
  }
  REQUIRE(fails_with(acquire(&p, "B", CRYPT_NEWKEYSET), NTE_FAIL));
  return 0;
}

// A card device: certificates are labels, the exchange one rebuilt from the field set.
WINPORT_TEST_CHILD(card) {
  pin_answer a{vkey_fixture::kUserPin};
  REQUIRE(hook_pin(&a));
  HCRYPTPROV p = 0;
  REQUIRE(acquire(&p, "LAB_USERCERT_ENC"));
  REQUIRE(certificate_of(p, AT_KEYEXCHANGE) == vkey_fixture::read("card_enc.der"));
  REQUIRE(CryptReleaseContext(p, 0));
  REQUIRE(acquire(&p, "LAB_USERCERT_SIG"));
  REQUIRE(certificate_of(p, AT_SIGNATURE) == vkey_fixture::read("card_sig.der"));
  REQUIRE(CryptReleaseContext(p, 0));
  return 0;
}

// ---- signatures, blobs, encryption, parameters and the PFX import

namespace {

// The hash object of `alg` over data.
HCRYPTHASH hash_of(HCRYPTPROV p, ALG_ID alg, const std::string& data) {
  HCRYPTHASH h = 0;
  if (!CryptCreateHash(p, alg, 0, 0, &h)) return 0;
  if (!CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size()), 0)) return 0;
  return h;
}

// A signature in CryptoAPI's order (empty when refused).
bytes sign_hash(HCRYPTHASH h, DWORD spec, DWORD flags = 0) {
  DWORD n = 0;
  if (!CryptSignHashA(h, spec, nullptr, flags, nullptr, &n)) return {};
  bytes sig(n);
  if (!CryptSignHashA(h, spec, nullptr, flags, sig.data(), &n)) return {};
  sig.resize(n);
  return sig;
}

bytes reversed(bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

using pkey_ptr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

pkey_ptr key_of_certificate(const bytes& der) {
  const unsigned char* q = der.data();
  X509* x = d2i_X509(nullptr, &q, long(der.size()));
  pkey_ptr k(x ? X509_get_pubkey(x) : nullptr, EVP_PKEY_free);
  X509_free(x);
  return k;
}

// OpenSSL's check of a CryptoAPI-order signature over data.
bool openssl_verifies(EVP_PKEY* key, const EVP_MD* md, const std::string& data, const bytes& sig) {
  const bytes be = reversed(sig);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = key && c && EVP_DigestVerifyInit(c, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(c, be.data(), be.size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(c);
  return ok;
}

// What the public key recovers from a CryptoAPI-order signature (PKCS #1 type 1 removed).
bytes openssl_recovers(EVP_PKEY* key, const bytes& sig) {
  const bytes be = reversed(sig);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
  bytes out(512);
  size_t n = out.size();
  if (!c || EVP_PKEY_verify_recover_init(c) != 1 || EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_verify_recover(c, out.data(), &n, be.data(), be.size()) != 1)
    n = 0;
  EVP_PKEY_CTX_free(c);
  out.resize(n);
  return out;
}

// The PUBLICKEYBLOB of an OpenSSL key.
bytes public_blob(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  const uint32_t bits = uint32_t(EVP_PKEY_get_bits(key));
  bytes blob = {PUBLICKEYBLOB, 2, 0, 0, 0x00, 0xA4, 0, 0, 'R', 'S', 'A', '1'};
  for (uint32_t v : {bits, 65537u})
    for (int i = 0; i < 4; ++i) blob.push_back(uint8_t(v >> (8 * i)));
  bytes modulus(bits / 8);
  BN_bn2binpad(n, modulus.data(), int(modulus.size()));
  BN_free(n);
  blob.insert(blob.end(), modulus.rbegin(), modulus.rend());
  return blob;
}

bytes openssl_pkcs1(EVP_PKEY* key, bool encrypt, const bytes& in) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
  bytes out(512);
  size_t n = out.size();
  bool ok = c && (encrypt ? EVP_PKEY_encrypt_init(c) : EVP_PKEY_decrypt_init(c)) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
            (encrypt ? EVP_PKEY_encrypt(c, out.data(), &n, in.data(), in.size())
                     : EVP_PKEY_decrypt(c, out.data(), &n, in.data(), in.size())) == 1;
  EVP_PKEY_CTX_free(c);
  out.resize(ok ? n : 0);
  return out;
}

// Triple DES CBC with a zero IV (the provider's new keys start so), PKCS #5 padding.
bytes openssl_3des(const bytes& key, bool encrypt, const bytes& in) {
  const uint8_t iv[8] = {};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  bytes out(in.size() + 16);
  int n = 0, tail = 0;
  bool ok = EVP_CipherInit_ex(c, EVP_des_ede3_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(c, out.data(), &n, in.data(), int(in.size())) == 1 &&
            EVP_CipherFinal_ex(c, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(c);
  out.resize(ok ? size_t(n + tail) : 0);
  return out;
}

std::string as_text(const bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// argv[1]: the key's bits. Both pairs sign with MD5, SHA-1 and SHA-256; OpenSSL verifies against
// the pair's certificate, and so does the provider.
WINPORT_TEST_CHILD(signatures) {
  pin_answer a{vkey_fixture::kUserPin};
  REQUIRE(hook_pin(&a));
  const DWORD bits = DWORD(std::atoi(argv[1]));
  const std::string message = "signed by the key";
  struct pair_case {
    const char* container;
    DWORD spec;
  } pairs[] = {{"LAB_USERCERT_SIG", AT_SIGNATURE}, {"LAB_USERCERT_ENC", AT_KEYEXCHANGE}};
  struct hash_case {
    ALG_ID alg;
    const EVP_MD* md;
  } hashes[] = {{CALG_MD5, EVP_md5()}, {CALG_SHA1, EVP_sha1()}, {CALG_SHA_256, EVP_sha256()}};
  for (const auto& pc : pairs) {
    HCRYPTPROV p = 0;
    REQUIRE(acquire(&p, pc.container));
    pkey_ptr cert_key = key_of_certificate(certificate_of(p, pc.spec));
    REQUIRE(cert_key);
    HCRYPTKEY user = 0;
    REQUIRE(CryptGetUserKey(p, pc.spec, &user));
    for (const auto& hc : hashes) {
      HCRYPTHASH h = hash_of(p, hc.alg, message);
      REQUIRE(h);
      // The length protocol first.
      DWORD n = 0;
      REQUIRE(CryptSignHashA(h, pc.spec, nullptr, 0, nullptr, &n) && n == bits / 8);
      bytes sig(n);
      n = 16;
      REQUIRE(fails_with(CryptSignHashA(h, pc.spec, nullptr, 0, sig.data(), &n), ERROR_MORE_DATA) && n == bits / 8);
      sig = sign_hash(h, pc.spec);
      REQUIRE(sig.size() == bits / 8);
      REQUIRE(openssl_verifies(cert_key.get(), hc.md, message, sig));
      REQUIRE(CryptVerifySignatureA(h, sig.data(), DWORD(sig.size()), user, nullptr, 0));
      // Another message's hash does not match; a damaged signature does not open.
      HCRYPTHASH other = hash_of(p, hc.alg, message + ".");
      REQUIRE(fails_with(CryptVerifySignatureA(other, sig.data(), DWORD(sig.size()), user, nullptr, 0),
                         NTE_BAD_SIGNATURE));
      sig[5] ^= 1;
      REQUIRE(fails_with(CryptVerifySignatureA(h, sig.data(), DWORD(sig.size()), user, nullptr, 0), NTE_FAIL));
      REQUIRE(CryptDestroyHash(h) && CryptDestroyHash(other));
    }
    // CRYPT_NOHASHOID signs the bare value.
    HCRYPTHASH h = hash_of(p, CALG_SHA1, message);
    const bytes sig = sign_hash(h, pc.spec, CRYPT_NOHASHOID);
    bytes value(20);
    unsigned vn = 0;
    EVP_Digest(message.data(), message.size(), value.data(), &vn, EVP_sha1(), nullptr);
    REQUIRE(openssl_recovers(cert_key.get(), sig) == value);
    REQUIRE(CryptVerifySignatureA(h, sig.data(), DWORD(sig.size()), user, nullptr, CRYPT_NOHASHOID));
    REQUIRE(CryptDestroyHash(h));
    // The other kind of pair is not in this container.
    h = hash_of(p, CALG_SHA1, message);
    DWORD n = 7;
    REQUIRE(fails_with(CryptSignHashA(h, pc.spec == AT_SIGNATURE ? AT_KEYEXCHANGE : AT_SIGNATURE, nullptr, 0, nullptr, &n),
                       NTE_FAIL) && n == 0);
    REQUIRE(CryptDestroyHash(h));
    REQUIRE(CryptDestroyKey(user));
    REQUIRE(CryptReleaseContext(p, 0));
  }
  return 0;
}

// A key whose signing certificate has expired refuses to sign, with NTE_FAIL.
WINPORT_TEST_CHILD(expired_signer) {
  pin_answer a{vkey_fixture::kUserPin};
  REQUIRE(hook_pin(&a));
  HCRYPTPROV p = 0;
  REQUIRE(acquire(&p, "LAB_USERCERT_ENC"));
  HCRYPTHASH h = hash_of(p, CALG_SHA1, "x");
  DWORD n = 99;
  REQUIRE(fails_with(CryptSignHashA(h, AT_KEYEXCHANGE, nullptr, 0, nullptr, &n), NTE_FAIL) && n == 99);
  REQUIRE(CryptDestroyHash(h));
  REQUIRE(CryptReleaseContext(p, 0));
  return 0;
}

// Session keys wrapped for an OpenSSL key unwrap there; keys OpenSSL wraps for the key's
// exchange certificate unwrap on the key; public keys cross as PUBLICKEYBLOBs.
WINPORT_TEST_CHILD(session_blobs) {
  pin_answer a{vkey_fixture::kUserPin};
  REQUIRE(hook_pin(&a));
  HCRYPTPROV p = 0;
  REQUIRE(acquire(&p, "LAB_USERCERT_ENC"));
  pkey_ptr theirs(EVP_RSA_gen(1024), EVP_PKEY_free);
  const bytes their_blob = public_blob(theirs.get());
  HCRYPTKEY pub = 0, session = 0;
  REQUIRE(CryptImportKey(p, their_blob.data(), DWORD(their_blob.size()), 0, 0, &pub));
  REQUIRE(CryptGenKey(p, CALG_3DES, CRYPT_EXPORTABLE, &session));
  DWORD n = 0;
  REQUIRE(CryptExportKey(session, pub, SIMPLEBLOB, 0, nullptr, &n) && n == 140);
  bytes blob(n);
  n = 100;
  REQUIRE(fails_with(CryptExportKey(session, pub, SIMPLEBLOB, 0, blob.data(), &n), ERROR_MORE_DATA) && n == 140);
  REQUIRE(CryptExportKey(session, pub, SIMPLEBLOB, 0, blob.data(), &n) && n == 140);
  const bytes header = {SIMPLEBLOB, 2, 0, 0, 0x03, 0x66, 0, 0, 0x00, 0xA4, 0, 0};
  REQUIRE(bytes(blob.begin(), blob.begin() + 12) == header);
  const bytes key = openssl_pkcs1(theirs.get(), false, reversed(bytes(blob.begin() + 12, blob.end())));
  REQUIRE(key.size() == 24);
  bytes data(64, 0);
  const std::string text = "carried by a wrapped key";
  std::memcpy(data.data(), text.data(), text.size());
  n = DWORD(text.size());
  REQUIRE(CryptEncrypt(session, 0, TRUE, 0, data.data(), &n, DWORD(data.size())));
  REQUIRE(as_text(openssl_3des(key, false, bytes(data.begin(), data.begin() + n))) == text);
  // A 1,024-bit RC2 key does not fit a 1,024-bit wrap.
  HCRYPTKEY rc2 = 0;
  REQUIRE(CryptGenKey(p, CALG_RC2, 1024u << 16, &rc2));
  n = DWORD(blob.size());
  REQUIRE(fails_with(CryptExportKey(rc2, pub, SIMPLEBLOB, 0, blob.data(), &n), NTE_FAIL) && n == 0);

  // The reverse: OpenSSL wraps for the exchange certificate.
  pkey_ptr exchange = key_of_certificate(certificate_of(p, AT_KEYEXCHANGE));
  const bytes their_key = test_bytes::filler(24, 3);
  bytes simple = {SIMPLEBLOB, 2, 0, 0, 0x03, 0x66, 0, 0, 0x00, 0xA4, 0, 0};
  const bytes wrapped = reversed(openssl_pkcs1(exchange.get(), true, their_key));
  simple.insert(simple.end(), wrapped.begin(), wrapped.end());
  HCRYPTKEY imported = 0;
  REQUIRE(CryptImportKey(p, simple.data(), DWORD(simple.size()), 0, 0, &imported));
  REQUIRE(key_u32(imported, KP_KEYLEN) == 192);
  bytes secret = openssl_3des(their_key, true, bytes(text.begin(), text.end()));
  n = DWORD(secret.size());
  REQUIRE(CryptDecrypt(imported, 0, TRUE, 0, secret.data(), &n));
  REQUIRE(as_text(bytes(secret.begin(), secret.begin() + n)) == text);
  // Two-key triple DES always has 128 bits.
  simple[4] = 0x09;
  HCRYPTKEY two = 0;
  REQUIRE(CryptImportKey(p, simple.data(), DWORD(simple.size()), 0, 0, &two) && key_u32(two, KP_KEYLEN) == 128);
  // Blobs shorter than their key are refused before the key is asked.
  REQUIRE(fails_with(CryptImportKey(p, simple.data(), 12 + 100, 0, 0, &two), NTE_BAD_DATA));
  bytes big = their_blob;
  big[13] = 0x20;  // 8,192 bits
  REQUIRE(fails_with(CryptImportKey(p, big.data(), DWORD(big.size()), 0, 0, &two), NTE_BAD_DATA));
  REQUIRE(fails_with(CryptImportKey(p, their_blob.data(), 20 + 100, 0, 0, &two), NTE_BAD_DATA));

  // The exchange pair's public key leaves as a PUBLICKEYBLOB that matches its certificate.
  HCRYPTKEY user = 0;
  REQUIRE(CryptGetUserKey(p, AT_KEYEXCHANGE, &user));
  n = 0;
  REQUIRE(CryptExportKey(user, 0, PUBLICKEYBLOB, 0, nullptr, &n) && n == 148);
  bytes ours(n);
  REQUIRE(CryptExportKey(user, 0, PUBLICKEYBLOB, 0, ours.data(), &n));
  REQUIRE(ours == public_blob(exchange.get()));
  REQUIRE(fails_with(CryptExportKey(user, 0, PRIVATEKEYBLOB, 0, ours.data(), &n), NTE_BAD_TYPE) && n == 0);
  for (HCRYPTKEY k : {pub, session, rc2, imported, two, user}) REQUIRE(CryptDestroyKey(k));
  REQUIRE(CryptReleaseContext(p, 0));
  return 0;
}

// Session ciphers with the length protocol, RSA encryption in software and decryption on the key,
// random numbers.
WINPORT_TEST_CHILD(encryption) {
  pin_answer a{vkey_fixture::kUserPin};
  REQUIRE(hook_pin(&a));
  HCRYPTPROV p = 0;
  REQUIRE(acquire(&p, "LAB_USERCERT_ENC"));
  HCRYPTKEY des = 0;
  REQUIRE(CryptGenKey(p, CALG_3DES, 0, &des));
  const bytes plain = test_bytes::filler(100, 9);
  bytes data = plain;
  data.resize(104);
  DWORD n = 100;
  REQUIRE(fails_with(CryptEncrypt(des, 0, TRUE, 0, data.data(), &n, 100), ERROR_MORE_DATA) && n == 104);
  n = 100;
  REQUIRE(CryptEncrypt(des, 0, TRUE, 0, data.data(), &n, 104) && n == 104);
  REQUIRE(CryptDecrypt(des, 0, TRUE, 0, data.data(), &n) && n == 100);
  REQUIRE(bytes(data.begin(), data.begin() + 100) == plain);
  const DWORD cfb = 4;
  REQUIRE(CryptSetKeyParam(des, KP_MODE, reinterpret_cast<const BYTE*>(&cfb), 0));
  n = 100;
  REQUIRE(fails_with(CryptEncrypt(des, 0, TRUE, 0, data.data(), &n, 104), NTE_FAIL));

  // RSA: encrypted with the public half in software, decrypted by the key; a hash sees the plaintext.
  HCRYPTKEY user = 0;
  REQUIRE(CryptGetUserKey(p, AT_KEYEXCHANGE, &user));
  bytes block(128, 0);
  std::memcpy(block.data(), plain.data(), 20);
  n = 20;
  REQUIRE(CryptEncrypt(user, 0, TRUE, 0, nullptr, &n, 0) && n == 128);
  n = 20;
  REQUIRE(CryptEncrypt(user, 0, TRUE, 0, block.data(), &n, 128) && n == 128);
  HCRYPTHASH h = 0;
  REQUIRE(CryptCreateHash(p, CALG_SHA1, 0, 0, &h));
  REQUIRE(CryptDecrypt(user, h, TRUE, 0, block.data(), &n) && n == 20);
  REQUIRE(bytes(block.begin(), block.begin() + 20) == bytes(plain.begin(), plain.begin() + 20));
  bytes value(20), expected(20);
  DWORD vn = 20;
  unsigned en = 0;
  REQUIRE(CryptGetHashParam(h, HP_HASHVAL, value.data(), &vn, 0));
  EVP_Digest(plain.data(), 20, expected.data(), &en, EVP_sha1(), nullptr);
  REQUIRE(value == expected);
  n = 127;
  REQUIRE(fails_with(CryptDecrypt(user, 0, TRUE, 0, block.data(), &n), NTE_FAIL));
  n = 118;
  REQUIRE(fails_with(CryptEncrypt(user, 0, TRUE, 0, block.data(), &n, 128), NTE_BAD_LEN));
  // A 2,048-bit public key from a blob asks for a 256-byte buffer.
  pkey_ptr theirs(EVP_RSA_gen(2048), EVP_PKEY_free);
  const bytes blob = public_blob(theirs.get());
  HCRYPTKEY pub = 0;
  REQUIRE(CryptImportKey(p, blob.data(), DWORD(blob.size()), 0, 0, &pub));
  n = 30;
  REQUIRE(CryptEncrypt(pub, 0, TRUE, 0, nullptr, &n, 0) && n == 256);
  bytes big(256, 0);
  std::memcpy(big.data(), plain.data(), 30);
  n = 30;
  REQUIRE(CryptEncrypt(pub, 0, TRUE, 0, big.data(), &n, 256) && n == 256);
  REQUIRE(openssl_pkcs1(theirs.get(), false, reversed(big)) == bytes(plain.begin(), plain.begin() + 30));

  bytes random(32, 0);
  REQUIRE(CryptGenRandom(p, 32, random.data()) && random != bytes(32, 0));
  for (HCRYPTKEY k : {des, user, pub}) REQUIRE(CryptDestroyKey(k));
  REQUIRE(CryptDestroyHash(h));
  REQUIRE(CryptReleaseContext(p, 0));
  return 0;
}

// The provider's parameters: names and numbers, both algorithm enumerations and the containers
// with the length protocol.
WINPORT_TEST_CHILD(parameters) {
  pin_answer a{vkey_fixture::kUserPin};
  REQUIRE(hook_pin(&a));
  HCRYPTPROV p = 0;
  REQUIRE(acquire(&p, "LAB_USERCERT_SIG"));
  char text[300];
  DWORD n = 0;
  REQUIRE(CryptGetProvParam(p, PP_NAME, nullptr, &n, 0) && n == std::strlen(kSuite) + 1);
  n = 5;
  REQUIRE(fails_with(CryptGetProvParam(p, PP_NAME, reinterpret_cast<BYTE*>(text), &n, 0), ERROR_MORE_DATA));
  n = sizeof text;
  REQUIRE(CryptGetProvParam(p, PP_NAME, reinterpret_cast<BYTE*>(text), &n, 0) && std::string(text) == kSuite);
  n = sizeof text;
  REQUIRE(CryptGetProvParam(p, PP_CONTAINER, reinterpret_cast<BYTE*>(text), &n, 0) &&
          std::string(text) == "LAB_USERCERT_SIG");
  struct u32_case {
    DWORD param;
    uint32_t value;
  } numbers[] = {{PP_IMPTYPE, 1}, {PP_VERSION, 0x100}, {PP_PROVTYPE, 1}, {PP_KEYSET_TYPE, 0}, {PP_KEYSPEC, 3}};
  for (const auto& c : numbers) {
    uint32_t v = 0;
    n = sizeof v;
    REQUIRE(CryptGetProvParam(p, c.param, reinterpret_cast<BYTE*>(&v), &n, 0) && v == c.value && n == 4);
  }
  n = 77;
  REQUIRE(CryptGetProvParam(p, PP_USE_HARDWARE_RNG, nullptr, &n, 0) && n == 77);
  REQUIRE(fails_with(CryptGetProvParam(p, 7, reinterpret_cast<BYTE*>(text), &n, 0), NTE_BAD_TYPE) && n == 0);

  // PP_ENUMALGS: 11 rows from CRYPT_FIRST, then the end, then row 1 again.
  const char* names[] = {"MD2", "MD5", "SHA-1", "SHA-256", "RSA_SIGN", "RSA_KEYX",
                         "RC2", "RC4", "DES", "3DES_KEY168", "3DES_KEY112"};
  PROV_ENUMALGS row;
  n = 15;
  REQUIRE(fails_with(CryptGetProvParam(p, PP_ENUMALGS, reinterpret_cast<BYTE*>(&row), &n, CRYPT_FIRST),
                     ERROR_MORE_DATA) && n == 32);
  for (int i = 0; i < 11; ++i) {
    n = i == 0 ? 16 : sizeof row;
    REQUIRE(CryptGetProvParam(p, PP_ENUMALGS, reinterpret_cast<BYTE*>(&row), &n, i == 0 ? CRYPT_FIRST : 0) && n == 32);
    REQUIRE(std::string(row.szName) == names[i] && row.dwNameLen == std::strlen(names[i]) + 1);
  }
  n = sizeof row;
  REQUIRE(fails_with(CryptGetProvParam(p, PP_ENUMALGS, reinterpret_cast<BYTE*>(&row), &n, 0), ERROR_NO_MORE_ITEMS) &&
          n == 0);
  n = sizeof row;
  REQUIRE(CryptGetProvParam(p, PP_ENUMALGS, reinterpret_cast<BYTE*>(&row), &n, 0) && row.aiAlgid == CALG_MD2);
  PROV_ENUMALGS_EX ex;
  n = 87;
  REQUIRE(fails_with(CryptGetProvParam(p, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&ex), &n, CRYPT_FIRST),
                     ERROR_MORE_DATA) && n == 88);
  int rows = 0;
  for (DWORD flags = CRYPT_FIRST;; flags = 0, ++rows) {
    n = sizeof ex;
    if (!CryptGetProvParam(p, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&ex), &n, flags)) break;
    REQUIRE(n == 88 && std::string(ex.szName) == names[rows]);
    if (ex.aiAlgid == CALG_SHA_256) REQUIRE(std::string(ex.szLongName) == "Secure Hash Algorithm (SHA-256)");
  }
  REQUIRE(rows == 11 && GetLastError() == ERROR_NO_MORE_ITEMS);

  // PP_ENUMCONTAINERS begins with CRYPT_FIRST and keeps to the caller's buffer.
  n = sizeof text;
  REQUIRE(fails_with(CryptGetProvParam(p, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(text), &n, 0),
                     ERROR_NO_MORE_ITEMS));
  n = 0;
  REQUIRE(CryptGetProvParam(p, PP_ENUMCONTAINERS, nullptr, &n, CRYPT_FIRST) && n == 260);
  n = 4;
  REQUIRE(fails_with(CryptGetProvParam(p, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(text), &n, 0), ERROR_MORE_DATA) &&
          n == 260);
  std::vector<std::string> listed;
  for (;;) {
    n = sizeof text;
    if (!CryptGetProvParam(p, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(text), &n, 0)) break;
    REQUIRE(n == 260);
    listed.push_back(text);
  }
  REQUIRE(GetLastError() == ERROR_NO_MORE_ITEMS);
  REQUIRE(listed == (std::vector<std::string>{"LAB_USERCERT_SIG", "LAB_USERCERT_ENC"}));
  REQUIRE(CryptReleaseContext(p, 0));
  return 0;
}

namespace {

// A PFX of a fresh key (bits, e) with its certificate, as parameter 500.
struct pfx_case {
  pkey_ptr key{nullptr, EVP_PKEY_free};
  bytes cert;
  bytes param;
  pfx_case(int bits, unsigned e = 65537, const pfx_fixture::options& o = {}, const std::string& password = "pfx-pw") {
    key.reset(pfx_fixture::rsa_key(bits, e));
    test_ca::authority ca("PFX CA");
    const std::string der = ca.issue({"PFX holder", key.get()});
    cert.assign(der.begin(), der.end());
    param = pfx_fixture::param500(password, pfx_fixture::make(key.get(), der, password, o));
  }
};

}  // namespace

// A PFX's pair goes into the exchange slot (new, then over the pair), signs, and is refused when
// its MAC is cut, empty or wrong, its key's exponent is 3 or its password too long.
WINPORT_TEST_CHILD(pfx_import) {
  pin_answer a{vkey_fixture::kUserPin};
  REQUIRE(hook_pin(&a));
  HCRYPTPROV p = 0;
  REQUIRE(acquire(&p, "LAB_USERCERT_SIG"));
  HCRYPTKEY k = 0;
  REQUIRE(fails_with(CryptGetUserKey(p, AT_KEYEXCHANGE, &k), NTE_NO_KEY));
  for (int bits : {1024, 2048}) {
    pfx_case c(bits);
    REQUIRE(CryptSetProvParam(p, 500, c.param.data(), 0));
    REQUIRE(certificate_of(p, AT_KEYEXCHANGE) == c.cert);
    REQUIRE(bits_of(p, AT_KEYEXCHANGE) == DWORD(bits));
    HCRYPTHASH h = hash_of(p, CALG_SHA_256, "signed by the imported key");
    const bytes sig = sign_hash(h, AT_KEYEXCHANGE);
    REQUIRE(sig.size() == size_t(bits / 8));
    REQUIRE(openssl_verifies(c.key.get(), EVP_sha256(), "signed by the imported key", sig));
    REQUIRE(CryptDestroyHash(h));
  }
  // The record on the key keeps the import.
  REQUIRE(CryptReleaseContext(p, 0));
  REQUIRE(acquire(&p, "LAB_USERCERT_SIG"));
  REQUIRE(bits_of(p, AT_KEYEXCHANGE) == 2048);

  pfx_fixture::options cut, empty;
  cut.mac_length = 12;
  empty.mac_length = 0;
  pfx_case refused[] = {pfx_case(1024, 65537, cut), pfx_case(1024, 65537, empty), pfx_case(1024, 3)};
  for (auto& c : refused) REQUIRE(fails_with(CryptSetProvParam(p, 500, c.param.data(), 0), NTE_FAIL));
  pfx_case wrong(1024);
  wrong.param[1] ^= 1;  // the password's first character
  REQUIRE(fails_with(CryptSetProvParam(p, 500, wrong.param.data(), 0), NTE_FAIL));
  bytes long_password(200, 'a');
  long_password[0] = 65;
  REQUIRE(fails_with(CryptSetProvParam(p, 500, long_password.data(), 0), NTE_FAIL));
  // Nothing of the refused files reached the container.
  REQUIRE(bits_of(p, AT_KEYEXCHANGE) == 2048);
  REQUIRE(CryptReleaseContext(p, 0));
  return 0;
}

// One SHA-256 signature by the signature pair, for the user-action record.
WINPORT_TEST_CHILD(recorded_signature) {
  pin_answer a{vkey_fixture::kUserPin};
  REQUIRE(hook_pin(&a));
  HCRYPTPROV p = 0;
  REQUIRE(acquire(&p, "LAB_USERCERT_SIG"));
  HCRYPTHASH h = hash_of(p, CALG_SHA_256, "recorded");
  REQUIRE(sign_hash(h, AT_SIGNATURE).size() == 128);
  REQUIRE(CryptDestroyHash(h) && CryptReleaseContext(p, 0));
  return 0;
}

// A card device signs: the gate reads the signing certificate from its label's value.
WINPORT_TEST_CHILD(card_signature) {
  pin_answer a{vkey_fixture::kUserPin};
  REQUIRE(hook_pin(&a));
  HCRYPTPROV p = 0;
  REQUIRE(acquire(&p, "LAB_USERCERT_SIG"));
  HCRYPTHASH h = hash_of(p, CALG_SHA1, "signed on a card");
  const bytes sig = sign_hash(h, AT_SIGNATURE);
  pkey_ptr key = key_of_certificate(vkey_fixture::read("card_sig.der"));
  REQUIRE(openssl_verifies(key.get(), EVP_sha1(), "signed on a card", sig));
  REQUIRE(CryptDestroyHash(h) && CryptReleaseContext(p, 0));
  return 0;
}

// ---- the tests

namespace {

class CspFull : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("WINPORT_HIDRAW", "0", 1);
    vkey::set_daemon_path(winport_test::build_bin_dir() + "/vkeyd");
    tavi::installer::context ctx{tavi::installer::options{}};
    ASSERT_TRUE(tavi::installer::install_folders(ctx) && tavi::installer::install_neighbour_registry(ctx) &&
                tavi::installer::install_device_table(ctx) && tavi::installer::install_device_libraries(ctx) &&
                tavi::installer::install_crypt_providers(ctx))
        << ctx.error();
    ASSERT_TRUE(winport::make_dirs(winport::drive_path("c:\\tavicsp"), 0755));
  }
  void TearDown() override {
    for (auto& k : vkey::list_keys()) {
      if (k.present) vkey::remove_key(k.id);
      vkey::delete_key(k.id);
    }
  }
  static std::unique_ptr<vkey::key> bound(const std::string& id) {
    auto k = std::make_unique<vkey::key>();
    EXPECT_EQ(vkey::k_ok, k->bind(id, 0));
    return k;
  }
  static int calls(const std::string& id, const std::string& op) { return dal_journal::calls(id, op); }
  static uint32_t global16(const std::string& id, uint32_t offset) {
    uint8_t b[2] = {0xFF, 0xFF};
    EXPECT_EQ(vkey::k_ok, bound(id)->read_global(offset, 2, b));
    return uint32_t(b[0]) << 8 | b[1];
  }
  static int remaining(const std::string& id) {
    vkey::pin_state st;
    EXPECT_EQ(vkey::k_ok, bound(id)->pin_info(vkey::pin_user, st));
    return st.remaining;
  }
};

}  // namespace

TEST_F(CspFull, OpensTheContainersOfAnInsertedKey) {
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  EXPECT_EQ(0, winport_test::run_child("open_containers"));
  // The scan made a record per label text and cleared the new-key mark.
  EXPECT_EQ(2u, global16("K1", 0));
  uint8_t mark = 0xFF;
  ASSERT_EQ(vkey::k_ok, bound("K1")->read_global(6, 1, &mark));
  EXPECT_EQ(0, mark);
  EXPECT_EQ(1, calls("K1", "TAVI_DAL_Login"));
}

TEST_F(CspFull, FailsCleanlyWithoutTheKey) {
  EXPECT_EQ(0, winport_test::run_child("without_key"));
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  EXPECT_EQ(0, winport_test::run_child("without_key", {"K1"}));
}

// A wrong PIN costs one try; a cancelled dialog none; the right one restores the counter.
TEST_F(CspFull, WrongPinLowersTheCounterOnce) {
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  EXPECT_EQ(0, winport_test::run_child("pin_answers", {"wrong"}));
  EXPECT_EQ(9, remaining("K1"));
  EXPECT_EQ(1, calls("K1", "TAVI_DAL_Login"));
  EXPECT_EQ(0, winport_test::run_child("pin_answers", {"cancel"}));
  EXPECT_EQ(9, remaining("K1"));
  EXPECT_EQ(1, calls("K1", "TAVI_DAL_Login"));
  EXPECT_EQ(0, winport_test::run_child("pin_answers", {"right"}));
  EXPECT_EQ(10, remaining("K1"));
  // The PIN reaches neither the core's log nor the key's journal.
  EXPECT_EQ(std::string::npos,
            winport_test::read_file(winport::drive_path(CSP_LOG_PATH)).find(vkey_fixture::kUserPin));
  vkey::store s;
  ASSERT_EQ(vkey::ok, s.open("K1"));
  for (const auto& e : s.read_journal()) EXPECT_EQ(std::string::npos, e.summary.find(vkey_fixture::kUserPin));
}

TEST_F(CspFull, NewAndDeletedKeysets) {
  ASSERT_TRUE(vkey_fixture::make_key("bare", "B1"));
  EXPECT_EQ(0, winport_test::run_child("keysets"));
  // X, X again and DefaultContainer: the deleted number is not used again.
  EXPECT_EQ(3u, global16("B1", 0));
  uint8_t word[2] = {0xFF, 0xFF};
  ASSERT_EQ(vkey::k_ok, bound("B1")->read_dal_file(1, 0, 0, 2, word));
  EXPECT_EQ(0, word[0] | word[1]);
}

TEST_F(CspFull, VerifyContextsAndSilentContexts) {
  ASSERT_TRUE(vkey_fixture::make_key("bare", "B1"));
  EXPECT_EQ(0, winport_test::run_child("verify_and_silent"));
  EXPECT_EQ(1, calls("B1", "TAVI_DAL_Login"));
  EXPECT_EQ(3, calls("B1", "TAVI_DAL_GenRand"));
}

TEST_F(CspFull, GeneratesPairsAndMakesThemAgainAtTheirIds) {
  ASSERT_TRUE(vkey_fixture::make_key("bare", "B1"));
  EXPECT_EQ(0, winport_test::run_child("generate"));
  auto k = bound("B1");
  std::vector<vkey::keypair_info> pairs;
  ASSERT_EQ(vkey::k_ok, k->pairs_of_label("G", 4, pairs));
  ASSERT_EQ(2u, pairs.size());  // announced twice, with the same ids
  EXPECT_EQ(pairs[0].pub_id, pairs[1].pub_id);
  EXPECT_EQ(pairs[0].priv_id, pairs[1].priv_id);
  EXPECT_EQ(1024, pairs[0].bits);
  vkey::keypair_info exch;
  ASSERT_EQ(vkey::k_ok, k->pair_of_label("G", 5, exch));
  EXPECT_NE(exch.pub_id, pairs[0].pub_id);
  EXPECT_EQ(1, calls("B1", "TAVI_DAL_GenRsaKeyPairAt"));
  EXPECT_EQ(2, calls("B1", "TAVI_DAL_GenRsaKeyPair"));
}

TEST_F(CspFull, CertificatesInShortAndLongForm) {
  ASSERT_TRUE(vkey_fixture::make_key("bare", "B1"));
  EXPECT_EQ(0, winport_test::run_child("certificates"));
  vkey::bytes value;
  ASSERT_EQ(vkey::k_ok, bound("B1")->read_label("C", 8, value));
  EXPECT_EQ(vkey_fixture::read("rsa1024_enc.der"), value);
}

TEST_F(CspFull, MobileModeAsksNoPin) {
  ASSERT_TRUE(vkey_fixture::make_key("mobile", "M1"));
  EXPECT_EQ(0, winport_test::run_child("mobile"));
  EXPECT_EQ(0, calls("M1", "TAVI_DAL_Login"));
  EXPECT_EQ(0, calls("M1", "TAVI_DAL_IsLogin"));
}

// The token comes from the shared setting: the built-in one, another valid one, or a malformed
// one that makes the image refuse the core.
TEST_F(CspFull, HandshakeTokenFromTheSetting) {
  const std::string ini = system_dir() + "/" + realcsp::kHandshakeFile;
  const std::string installed = winport_test::read_file(ini);
  char builtin[9];
  realcsp::default_handshake_token(builtin);
  EXPECT_EQ("[handshake]\r\ntoken=" + std::string(builtin) + "\r\n", installed);
  EXPECT_EQ(0, winport_test::run_child("handshake", {builtin}));
  winport_test::write_file(ini, "[handshake]\ntoken = Custom01\n");
  EXPECT_EQ(0, winport_test::run_child("handshake", {"Custom01"}));
  winport_test::write_file(ini, "[handshake]\ntoken=short\n");
  EXPECT_EQ(0, winport_test::run_child("handshake", {"refused"}));
  ::unlink(ini.c_str());
  EXPECT_EQ(0, winport_test::run_child("handshake", {builtin}));
  winport_test::write_file(ini, installed);
}

// The dialog program's answer reaches the core through a pipe, cut to 31 bytes; a cancelled or
// missing dialog counts as Cancel.
TEST_F(CspFull, DialogProgramAnswers) {
  ASSERT_TRUE(vkey_fixture::make_key("bare", "B1"));
  const std::string program = system_dir() + "/tavi_csp_pin";
  const std::string installed = winport_test::read_file(program);
  const std::string dialog = winport_test::read_file(winport_test::build_bin_dir() + "/../tests/csp_pin/tavi_csp_pin");
  ASSERT_FALSE(dialog.empty());
  ::unlink(program.c_str());
  winport_test::write_file(program, dialog);
  ASSERT_EQ(0, ::chmod(program.c_str(), 0755));
  EXPECT_EQ(0, winport_test::run_child("dialog_program", {"cancel"}, {"TAVI_PIN_DOUBLE=cancel"}));
  EXPECT_EQ(0, calls("B1", "TAVI_DAL_Login"));
  const std::string long_pin = std::string(vkey_fixture::kUserPin) + std::string(32, '9');
  EXPECT_EQ(0, winport_test::run_child("dialog_program", {"wrong"}, {"TAVI_PIN_DOUBLE=ok:" + long_pin}));
  vkey::store s;
  ASSERT_EQ(vkey::ok, s.open("B1"));
  std::string login;
  for (const auto& e : s.read_journal())
    if (e.op == "TAVI_DAL_Login") login = e.summary;
  EXPECT_EQ("type=2 len=31", login);
  EXPECT_EQ(0, winport_test::run_child("dialog_program", {"ok"},
                                       {std::string("TAVI_PIN_DOUBLE=ok:") + vkey_fixture::kUserPin}));
  ::unlink(program.c_str());
  ASSERT_TRUE(vkey_fixture::remove("B1"));
  ASSERT_TRUE(vkey_fixture::insert("B1"));  // logged out
  EXPECT_EQ(0, winport_test::run_child("dialog_program", {"cancel"}));
  if (!installed.empty()) {
    winport_test::write_file(program, installed);
    ::chmod(program.c_str(), 0755);
  }
}

// Searches pass over a record that cannot be read; deletions stop at it; a full key refuses the
// next container and its number stays consumed.
TEST_F(CspFull, UnreadableRecordsAndAFullKey) {
  ASSERT_TRUE(vkey_fixture::make_key("bare", "B1"));
  EXPECT_EQ(0, winport_test::run_child("records", {"first"}));
  auto k = bound("B1");
  const uint8_t long_name[4] = {130, 0, 0, 0};
  ASSERT_EQ(vkey::k_ok, k->write_dal_file(1, 0, 2 + 4, long_name, 4));
  EXPECT_EQ(0, winport_test::run_child("records", {"unreadable"}));
  EXPECT_EQ(2u, global16("B1", 0));
  const uint8_t counter[2] = {0, 129};
  ASSERT_EQ(vkey::k_ok, k->write_global(0, counter, 2));
  EXPECT_EQ(0, winport_test::run_child("records", {"full"}));
  EXPECT_EQ(130u, global16("B1", 0));
}

TEST_F(CspFull, CardDeviceCertificates) {
  ASSERT_TRUE(vkey_fixture::make_key("card", "C1"));
  EXPECT_EQ(0, winport_test::run_child("card"));
}

TEST_F(CspFull, HashValuesMatchOpenSSL) {
  HCRYPTPROV p = 0;
  ASSERT_TRUE(acquire(&p, nullptr, CRYPT_VERIFYCONTEXT));
  const bytes data = test_bytes::filler(4096 + 5, 11);
  struct hash_case {
    ALG_ID alg;
    const EVP_MD* md;
  } cases[] = {{CALG_MD5, EVP_md5()}, {CALG_SHA1, EVP_sha1()}, {CALG_SHA_256, EVP_sha256()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(p, c.alg, 0, 0, &h));
    ASSERT_TRUE(CryptHashData(h, data.data(), 100, 0));
    ASSERT_TRUE(CryptHashData(h, data.data() + 100, DWORD(data.size() - 100), 0));
    bytes expected(EVP_MAX_MD_SIZE), got(64);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), expected.data(), &n, c.md, nullptr);
    expected.resize(n);
    DWORD len = DWORD(got.size());
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, got.data(), &len, 0));
    got.resize(len);
    EXPECT_EQ(expected, got);
    EXPECT_TRUE(CryptDestroyHash(h));
  }
  EXPECT_TRUE(CryptReleaseContext(p, 0));
}

// Signatures by the key's RSA-1024 and RSA-2048 pairs verify with OpenSSL against their certificates.
TEST_F(CspFull, SignaturesVerifyWithOpenSSL) {
  for (const char* profile : {"rsa1024", "rsa2048"}) {
    SCOPED_TRACE(profile);
    ASSERT_TRUE(vkey_fixture::make_key(profile, "S1"));
    EXPECT_EQ(0, winport_test::run_child("signatures", {profile + 3}));
    TearDown();
  }
}

TEST_F(CspFull, CardDeviceSigns) {
  ASSERT_TRUE(vkey_fixture::make_key("card", "C1"));
  EXPECT_EQ(0, winport_test::run_child("card_signature"));
}

TEST_F(CspFull, ExpiredSigningCertificateRefusesSignatures) {
  ASSERT_TRUE(vkey_fixture::make_key("expired", "E1"));
  EXPECT_EQ(0, winport_test::run_child("expired_signer"));
  EXPECT_EQ(0, calls("E1", "TAVI_DAL_RsaPrivateKeyRaw"));
}

TEST_F(CspFull, SessionKeysCrossAsBlobs) {
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  EXPECT_EQ(0, winport_test::run_child("session_blobs"));
}

TEST_F(CspFull, EncryptionDecryptionAndRandomNumbers) {
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  EXPECT_EQ(0, winport_test::run_child("encryption"));
}

TEST_F(CspFull, ProviderParameters) {
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  EXPECT_EQ(0, winport_test::run_child("parameters"));
}

TEST_F(CspFull, PfxImportIntoTheExchangeSlot) {
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  // Two RSA imports through the key: minutes on a loaded machine.
  EXPECT_EQ(0, winport_test::run_child("pfx_import", {}, {}, 180000));
  // Both imports reached the key, the second over the first.
  EXPECT_EQ(2, calls("K1", "TAVI_DAL_ImportRsaKeyPair"));
}

// With action 19 on, each signature is reported: the certificate's serial number, SHA-256 as
// algorithm 4 and its 32-byte value.
TEST_F(CspFull, SignaturesAreReportedAsUserActions) {
  tavi::installer::context ctx{tavi::installer::options{}};
  ASSERT_TRUE(tavi::installer::install_product_registry(ctx) && tavi::installer::install_soft_info(ctx)) << ctx.error();
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  EXPECT_EQ(0, winport_test::run_child("recorded_signature"));
  const std::string records = winport_test::read_file(winport::special_folder(CSIDL_COMMON_APPDATA) +
                                                      "/Tuaa/acts/actions_v2.txt");
  const size_t at = records.find(",CryptSignHash,");
  ASSERT_NE(std::string::npos, at) << records;
  std::vector<std::string> fields;
  std::string rest = records.substr(at + 15, records.find('\n', at) - at - 15);
  for (size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1))
    fields.push_back(rest.substr(0, comma));
  fields.push_back(rest);
  ASSERT_EQ(5u, fields.size()) << records;
  const bytes cert = vkey_fixture::read("rsa1024_sig.der");
  const unsigned char* q = cert.data();
  X509* x = d2i_X509(nullptr, &q, long(cert.size()));
  ASSERT_NE(nullptr, x);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get_serialNumber(x), nullptr);
  char* hex = BN_bn2hex(serial);
  std::string expected = hex;
  if (expected.size() % 2) expected = "0" + expected;
  OPENSSL_free(hex);
  BN_free(serial);
  X509_free(x);
  EXPECT_EQ(expected, fields[0].substr(fields[0].size() - expected.size()));
  EXPECT_EQ("1", fields[1]);
  EXPECT_EQ("4", fields[2]);
  bytes hash(64);
  EXPECT_EQ(33, EVP_DecodeBlock(hash.data(), reinterpret_cast<const unsigned char*>(fields[3].data()),
                                int(fields[3].size())));  // 32 bytes and one of Base64's padding
}
