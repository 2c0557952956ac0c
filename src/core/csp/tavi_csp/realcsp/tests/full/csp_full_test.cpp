// The suite's CryptoAPI provider as applications reach it: CryptAcquireContext with the provider's
// name goes through winport's dispatch to the registered image, which loads the installed provider
// core; the core reaches simulated keys through the device library. Each scenario runs in a child
// process (the core's device state is the process's); the child answers the PIN through the
// core's PIN-entry hook and catches the message boxes, the parent reads the key's state.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "csp_pin_fixture.h"
#include "dal_journal.h"
#include "installer/installer.h"
#include "realcsp/devkeyfull.h"
#include "realcsp/handshake.h"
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
