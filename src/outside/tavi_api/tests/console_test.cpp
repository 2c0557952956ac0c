// The device API of a user logged on at the console, over a key root inserted: the key's server
// answers it as the key does in place; another user finds no device; when the console passes, the
// session the first user had open answers as after a removal.
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tavi_api.h"
#include "vkey/key.h"
#include "vkey/store.h"
#include "vkey_fixture.h"
#include "winport/testing.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uid_t kFirst = 64311, kSecond = 64312;
constexpr const char kSig[] = "LAB_USERCERT_SIG";
const bytes kData{'s', 'i', 'g', 'n', 'e', 'd', ' ', 'a', 't', ' ', 'c', 'o', 'n', 's'};

// argv: uid, marks folder. As the console user: opens the dual key (type 20), reads its signature
// certificate, counts a wrong PIN, logs in and signs, leaving the PKCS#7 as the mark "p7".
WINPORT_TEST_CHILD(api_signs_at_console) {
  if (!vkey_fixture::become(uid_t(std::atoi(argv[1])))) return 100;
  if (TAVI_SetDeviceType(20) != 0 || TAVI_Initialize() != 0) return 101;
  bytes cert(4096);
  unsigned len = 0;
  if (TAVI_ReadLabel(kSig, 16, 7, cert.data(), &len) != 0) return 102;
  cert.resize(len);
  if (cert != vkey_fixture::read("rsa2048_sig.der")) return 103;
  if (TAVI_Login(2, "00000000", 8) != 9) return 104;
  if (TAVI_Login(2, vkey_fixture::kUserPin, 8) != 0 || TAVI_isLogin(2) != 0) return 105;
  bytes sig(4096);
  len = 0;
  if (TAVI_Pkcs7Sign(kSig, 16, 4, cert.data(), unsigned(cert.size()), kData.data(), unsigned(kData.size()), sig.data(),
                     &len) != 0)
    return 106;
  sig.resize(len);
  return winport_test::write_new_file(std::string(argv[2]) + "/p7", std::string(sig.begin(), sig.end())) ? 0 : 107;
}

// argv: uid. As another user: no device of the type.
WINPORT_TEST_CHILD(api_finds_no_key) {
  if (!vkey_fixture::become(uid_t(std::atoi(argv[1])))) return 100;
  return TAVI_SetDeviceType(20) == 0 && TAVI_Initialize() == TAVI_ERR_NO_DEVICE ? 0 : 1;
}

// argv: uid, marks folder. Holds a session, marks "held"; once root marks "passed", the session
// answers as after a removal and no new one opens.
WINPORT_TEST_CHILD(api_session_cut) {
  if (!vkey_fixture::become(uid_t(std::atoi(argv[1])))) return 100;
  const std::string marks = argv[2];
  if (TAVI_SetDeviceType(20) != 0 || TAVI_Initialize() != 0) return 101;
  if (!vkey_fixture::mark(marks, "held") || !vkey_fixture::marked(marks, "passed")) return 102;
  unsigned len = 0;
  if (TAVI_ReadLabel(kSig, 16, 7, nullptr, &len) != TAVI_ERR_REMOVED) return 1;
  return TAVI_Initialize() == TAVI_ERR_NO_DEVICE ? 0 : 2;
}

class TaviApiConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = vkey_fixture::console_unfit(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(marks_.path().empty());
    ASSERT_TRUE(vkey_fixture::make_key("dual", "AC1"));
  }
  void TearDown() override { vkey_fixture::remove("AC1"); }
  int as(const char* child, uid_t uid, uint32_t session) {
    return vkey_fixture::run_as(child, uid, session, {marks_.path()});
  }
  winport_test::marks_folder marks_{"api-console"};
};

TEST_F(TaviApiConsole, TheConsoleUserSignsOthersFindNoKey) {
  auto first = vkey_fixture::log_on(2, kFirst, "AC1");
  ASSERT_TRUE(first);
  ASSERT_EQ(0, as("api_signs_at_console", kFirst, 2));
  // The signature verifies with the certificate, over the data.
  const std::string p7 = winport_test::read_regular_file(marks_.path() + "/p7");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(p7.data());
  std::unique_ptr<PKCS7, void (*)(PKCS7*)> sig(d2i_PKCS7(nullptr, &p, long(p7.size())), PKCS7_free);
  const bytes der = vkey_fixture::read("rsa2048_sig.der");
  const unsigned char* c = der.data();
  std::unique_ptr<X509, void (*)(X509*)> cert(d2i_X509(nullptr, &c, long(der.size())), X509_free);
  ASSERT_TRUE(sig && cert);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> signers(sk_X509_new_null(),
                                                                    [](STACK_OF(X509)* s) { sk_X509_free(s); });
  sk_X509_push(signers.get(), cert.get());
  std::unique_ptr<BIO, int (*)(BIO*)> out(BIO_new(BIO_s_mem()), BIO_free);
  ASSERT_EQ(PKCS7_verify(sig.get(), signers.get(), nullptr, nullptr, out.get(), PKCS7_NOVERIFY | PKCS7_NOINTERN), 1);
  char* got = nullptr;
  long n = BIO_get_mem_data(out.get(), &got);
  EXPECT_EQ(bytes(got, got + n), kData);
  // The wrong PIN was counted on the key.
  vkey::key k;
  vkey::pin_state ps;
  ASSERT_EQ(k.bind("AC1", 0), vkey::k_ok);
  ASSERT_EQ(k.pin_info(vkey::pin_user, ps), vkey::k_ok);
  EXPECT_EQ(ps.max_retries, 10);
  EXPECT_TRUE(ps.logged_in);
  // Nobody else, and once the console passes (the first user's session then answers as after a
  // removal), not the first user either.
  EXPECT_EQ("", vkey_fixture::only_the_console(*first, "api_finds_no_key", "api_session_cut", 3, kSecond, "AC1",
                                               marks_.path()));
}

}  // namespace
