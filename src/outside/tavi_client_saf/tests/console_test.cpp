// The SAF library loaded by a program of the user at the console (the direct road), over a key
// root inserted: the list, the login and an SM2 signature, made in the key's server; another user
// sees no key; once the console passes, the first user's application answers as after a removal.
#include <openssl/evp.h>

#include "saf_fixture.h"

namespace {

using namespace saf_test;

constexpr uid_t kFirst = 64321, kSecond = 64322;
const char kSm2[] = "SM2_CONTAINER";

// argv: uid, marks folder. As the console user: the key's four certificates, the login and an SM2
// signature of the digest 5A..5A (its DER as the mark "sig").
WINPORT_TEST_CHILD(saf_signs_at_console) {
  if (!vkey_fixture::become(uid_t(std::atoi(argv[1])))) return 100;
  SAF_HANDLE app = nullptr;
  if (SAF_Initialize(&app, kCfg) != SAR_OK) return 101;
  UserCertList users;
  if (SAF_EnumCertificates(app, &users) != SAR_OK || users.certCount != 4) return 102;
  SAF_UINT remain = 0;
  if (SAF_Login(app, 1, u8("X"), 1, u8(vkey_fixture::kUserPin), 8, &remain) != SAR_OK) return 103;
  uint8_t e[32], sig[80];
  std::memset(e, 0x5A, sizeof e);
  SAF_UINT n = sizeof sig;
  if (SAF_EccSign(app, u8(kSm2), ulen(kSm2), 0x20200, e, 32, sig, &n) != SAR_OK) return 104;
  SAF_Finalize(app);
  return winport_test::write_new_file(std::string(argv[2]) + "/sig", std::string(sig, sig + n)) ? 0 : 105;
}

// argv: uid. As another user: an application with no certificate, and no key to log in to.
WINPORT_TEST_CHILD(saf_finds_no_key) {
  if (!vkey_fixture::become(uid_t(std::atoi(argv[1])))) return 100;
  SAF_HANDLE app = nullptr;
  if (SAF_Initialize(&app, kCfg) != SAR_OK) return 101;
  UserCertList users;
  SAF_UINT remain = 0;
  bool none = SAF_EnumCertificates(app, &users) == SAR_OK && users.certCount == 0 &&
              SAF_Login(app, 1, u8("X"), 1, u8(vkey_fixture::kUserPin), 8, &remain) == SAR_NoKeyErr;
  SAF_Finalize(app);
  return none ? 0 : 1;
}

// argv: uid, marks folder. Holds an application logged in; marks "held"; once root marks "passed",
// signing answers that no key is there.
WINPORT_TEST_CHILD(saf_app_cut) {
  if (!vkey_fixture::become(uid_t(std::atoi(argv[1])))) return 100;
  const std::string marks = argv[2];
  SAF_HANDLE app = nullptr;
  SAF_UINT remain = 0;
  if (SAF_Initialize(&app, kCfg) != SAR_OK ||
      SAF_Login(app, 1, u8("X"), 1, u8(vkey_fixture::kUserPin), 8, &remain) != SAR_OK)
    return 101;
  if (!vkey_fixture::mark(marks, "held") || !vkey_fixture::marked(marks, "passed")) return 102;
  uint8_t e[32] = {1}, sig[80];
  SAF_UINT n = sizeof sig;
  SAF_UINT r = SAF_EccSign(app, u8(kSm2), ulen(kSm2), 0x20200, e, 32, sig, &n);
  SAF_Finalize(app);
  return r == SAR_NoKeyErr ? 0 : 1;
}

class SafConsole : public SafTest {
 protected:
  void SetUp() override {
    if (const std::string why = vkey_fixture::console_unfit(); !why.empty()) GTEST_SKIP() << why;
    SafTest::SetUp();
    ASSERT_FALSE(marks_.path().empty());
    key("dual", "SC1");
  }
  int as(const char* child, uid_t uid, uint32_t session) {
    return vkey_fixture::run_as(child, uid, session, {marks_.path()});
  }
  winport_test::marks_folder marks_{"saf-console"};
};

TEST_F(SafConsole, TheConsoleUserSignsOnTheDirectRoadOthersSeeNoKey) {
  auto first = vkey_fixture::log_on(2, kFirst, "SC1");
  ASSERT_TRUE(first);
  ASSERT_EQ(0, as("saf_signs_at_console", kFirst, 2));
  const std::string sig = winport_test::read_regular_file(marks_.path() + "/sig");
  EVP_PKEY* pub = cert_key(vkey_fixture::read("sm2_sig.der"));
  ASSERT_NE(pub, nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
  const bytes e(32, 0x5A);
  EXPECT_EQ(EVP_PKEY_verify_init(ctx), 1);
  const auto* der = reinterpret_cast<const unsigned char*>(sig.data());
  EXPECT_EQ(EVP_PKEY_verify(ctx, der, sig.size(), e.data(), e.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  // Nobody else, and once the console passes, not the first user either.
  EXPECT_EQ("", vkey_fixture::only_the_console(*first, "saf_finds_no_key", "saf_app_cut", 3, kSecond, "SC1",
                                               marks_.path()));
}

}  // namespace
