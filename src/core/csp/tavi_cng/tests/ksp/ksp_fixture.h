// Shared pieces of the key storage provider's tests: the installed module (CryptoAPI providers, SAF
// configuration, CNG registration) reached through winport's NCrypt calls, simulated keys, a PIN
// source in place of the dialog and a message-box hook, and OpenSSL checks of signatures.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "installer/installer.h"
#include "tests/cng_fixture.h"
#include "vkey/store.h"
#include "vkey_fixture.h"
#include "winport/cng.h"
#include "winport/crypt.h"
#include "winport/fs.h"
#include "winport/text.h"
#include "winport/ui.h"

namespace ksp_test {

using bytes = std::vector<uint8_t>;
using cng_test::kMainName;
using cng_test::kMobileName;

// The PIN the dialog would give: `cancel` ends it with Cancel. `calls` counts the dialogs shown.
struct pin_script {
  std::string pin = vkey_fixture::kUserPin;
  bool cancel = false;
  int calls = 0;
};

inline int scripted_pin(void* user, char* pin, uint32_t room) {
  auto* s = static_cast<pin_script*>(user);
  ++s->calls;
  if (s->cancel) return 0;
  std::strncpy(pin, s->pin.c_str(), room - 1);
  return 1;
}

inline std::string system_image() { return winport::special_folder(CSIDL_SYSTEM) + "/libtavi_cng.so"; }

// The module's key storage table, for entries winport's NCrypt has no call for.
inline NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table() {
  void* dl = ::dlopen(system_image().c_str(), RTLD_NOW | RTLD_NOLOAD);
  auto get = dl ? reinterpret_cast<GetKeyStorageInterfaceFn>(::dlsym(dl, "GetKeyStorageInterface")) : nullptr;
  NCRYPT_KEY_STORAGE_FUNCTION_TABLE* t = nullptr;
  if (get) get(kMainName, &t, 0);
  if (dl) ::dlclose(dl);
  return t;
}

class KspTest : public ::testing::Test {
 protected:
  // Once per program: the module stays loaded from the system folder.
  static void SetUpTestSuite() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    // Every trace line of the module, so the tests see what it logs.
    cng_test::make_data_folder();
    winport::make_dirs(winport::drive_path("c:\\tavi_cng_log"));
    tavi::installer::context ctx{tavi::installer::options()};
    ASSERT_TRUE(tavi::installer::install_folders(ctx)) << ctx.error();
    ASSERT_TRUE(tavi::installer::install_crypt_providers(ctx)) << ctx.error();
    ASSERT_TRUE(tavi::installer::install_saf_config(ctx)) << ctx.error();
    ASSERT_TRUE(tavi::installer::install_cng_providers(ctx)) << ctx.error();
  }

  void SetUp() override {
    void* dl = ::dlopen(system_image().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, dl);
    set_pin_entry_ = reinterpret_cast<set_pin_entry_fn>(::dlsym(dl, "TAVI_KSP_SetPinEntry"));
    ::dlclose(dl);
    ASSERT_NE(nullptr, set_pin_entry_);
    set_pin_entry_(scripted_pin, &pin_);
    winport::set_message_box_hook([this](HWND, const std::wstring& text, const std::wstring& caption, UINT type) {
      boxes_.push_back({text, caption, type});
      return IDOK;
    });
  }

  void TearDown() override {
    for (NCRYPT_KEY_HANDLE k : keys_) NCryptFreeObject(k);
    for (NCRYPT_PROV_HANDLE p : providers_) NCryptFreeObject(p);
    set_pin_entry_(nullptr, nullptr);
    winport::set_message_box_hook(nullptr);
    for (auto& k : vkey::list_keys())
      if (k.present) vkey_fixture::remove(k.id);
  }

  // A fresh key from a fixture profile, inserted (each test's keys have ids of their own).
  void key(const std::string& profile) {
    static int made = 0;
    key_id_ = "KSP" + std::to_string(++made);
    ASSERT_TRUE(vkey_fixture::make_key(profile, key_id_));
  }

  NCRYPT_PROV_HANDLE provider(const wchar_t* name = kMainName) {
    NCRYPT_PROV_HANDLE p = 0;
    EXPECT_EQ(ERROR_SUCCESS, NCryptOpenStorageProvider(&p, name, 0));
    if (p) providers_.push_back(p);
    return p;
  }

  NCRYPT_KEY_HANDLE open_key(NCRYPT_PROV_HANDLE p, const wchar_t* name = L"LAB_USERCERT_SIG", DWORD spec = AT_SIGNATURE) {
    NCRYPT_KEY_HANDLE k = 0;
    EXPECT_EQ(ERROR_SUCCESS, NCryptOpenKey(p, &k, name, spec, 0));
    if (k) keys_.push_back(k);
    return k;
  }

  SECURITY_STATUS sign(NCRYPT_KEY_HANDLE k, const bytes& hash, bytes& sig) {
    DWORD n = 0;
    sig.assign(512, 0);
    SECURITY_STATUS st = NCryptSignHash(k, nullptr, const_cast<PBYTE>(hash.data()), DWORD(hash.size()), sig.data(),
                                        DWORD(sig.size()), &n, NCRYPT_PAD_PKCS1_FLAG);
    sig.resize(st == ERROR_SUCCESS ? n : 0);
    return st;
  }

  static SECURITY_STATUS select(NCRYPT_PROV_HANDLE p, const std::string& container) {
    return NCryptSetProperty(p, L"Select Container", reinterpret_cast<PBYTE>(const_cast<char*>(container.data())),
                             DWORD(container.size()), 0);
  }

  // The SAF library's calls on the test's key, by name.
  int saf_calls(const std::string& op) const {
    vkey::store s;
    if (s.open(key_id_) != vkey::ok) return -1;
    int n = 0;
    for (const auto& e : s.read_journal()) n += e.op == op;
    return n;
  }

  struct box {
    std::wstring text, caption;
    UINT type;
  };
  using set_pin_entry_fn = void (*)(int (*)(void*, char*, uint32_t), void*);
  set_pin_entry_fn set_pin_entry_ = nullptr;
  pin_script pin_;
  std::vector<box> boxes_;
  std::vector<NCRYPT_PROV_HANDLE> providers_;
  std::vector<NCRYPT_KEY_HANDLE> keys_;
  std::string key_id_;
};

inline bytes digest(const EVP_MD* md, const std::string& data) {
  bytes out(EVP_MD_size(md));
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

// The public key of a fixture certificate; the caller frees it.
inline EVP_PKEY* fixture_key(const std::string& cert) {
  const bytes der = vkey_fixture::read(cert);
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  EVP_PKEY* k = x ? X509_get_pubkey(x) : nullptr;
  X509_free(x);
  return k;
}

// OpenSSL's check of a signature over a ready hash: RSA PKCS#1 v1.5 with `md`, or SM2 with the
// hash as e (left-padded to 32 bytes).
inline bool openssl_verifies(const std::string& cert, const EVP_MD* md, const bytes& hash, const bytes& sig) {
  EVP_PKEY* k = fixture_key(cert);
  EVP_PKEY_CTX* ctx = k ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
  bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1;
  bytes tbs = hash;
  if (ok && EVP_PKEY_is_a(k, "SM2")) {
    tbs.insert(tbs.begin(), 32 - hash.size(), 0);
  } else if (ok) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
  }
  ok = ok && EVP_PKEY_verify(ctx, sig.data(), sig.size(), tbs.data(), tbs.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(k);
  return ok;
}

inline size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace ksp_test
