// Keys decoded for a login: SAF_EccSign keeps using the key in the slot under the login in force,
// never one held from before a logout, a failed login (here or in another process), a removal or
// the insertion of another key with the same serial.
#include <sys/wait.h>
#include <unistd.h>

#include "saf_fixture.h"
#include "vkey/key.h"

namespace {

using namespace saf_test;

constexpr const char* kCont = "T_SM2_CONTAINER";

class SafHeldKey : public SafTest {
 protected:
  // SAF_EccSign over a fixed e; the signature, empty on failure (the result goes to `rv`).
  bytes sign(SAF_UINT* rv) {
    bytes sig(72);
    SAF_UINT n = SAF_UINT(sig.size());
    *rv = SAF_EccSign(app_, u8(kCont), ulen(kCont), 0x20200, e_.data(), SAF_UINT(e_.size()), sig.data(), &n);
    sig.resize(*rv == SAR_OK ? n : 0);
    return sig;
  }
  // Whether the certificate's key made `sig` over e.
  bool signed_by(const std::string& cert, const bytes& sig) {
    EVP_PKEY* k = sig_oracle::cert_key(vkey_fixture::read(cert));
    EVP_PKEY_CTX* ctx = k ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
    bool ok = ctx && !sig.empty() && EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_verify(ctx, sig.data(), sig.size(), e_.data(), e_.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(k);
    return ok;
  }
  SAF_UINT remaining() {
    SAF_ULONG n = 0;
    EXPECT_EQ(SAF_GetPinRetryCount(app_, u8(kCont), ulen(kCont), 1, &n), SAR_OK);
    return n;
  }
  // Another process bound to the key's current insertion runs `op` on it; its result.
  int in_child(const std::string& id, int (*op)(vkey::key&)) {
    vkey::key_info info;
    if (vkey::load_key(id, info) != vkey::ok) return -1000;
    pid_t pid = ::fork();
    if (pid == 0) {
      vkey::key k;
      int r = k.bind(id, info.insert_gen);
      ::_exit(r == vkey::k_ok ? op(k) + 128 : 0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 0) return -1000;
    return WEXITSTATUS(status) - 128;
  }
  const bytes e_ = bytes(32, 0x3C);
};

int logout(vkey::key& k) { return k.logout(vkey::pin_user); }
int login_right(vkey::key& k) { return k.login(vkey::pin_user, u8(vkey_fixture::kUserPin), 8); }
int login_wrong(vkey::key& k) { return k.login(vkey::pin_user, u8("00000000"), 8); }

TEST_F(SafHeldKey, EndsWithTheLoginHereAndAWrongPinStillCounts) {
  key("road", "HK1");
  open();
  SAF_UINT rv = 0;
  ASSERT_EQ(login(), SAR_OK);
  EXPECT_TRUE(signed_by("sm2_sig.der", sign(&rv)));
  EXPECT_TRUE(signed_by("sm2_sig.der", sign(&rv)));  // the held key
  ASSERT_EQ(SAF_Logout(app_, 1), SAR_OK);
  EXPECT_TRUE(sign(&rv).empty());
  EXPECT_EQ(rv, SAR_NotLoginErr);
  // A wrong PIN after the logout costs a try, as before any key was held.
  EXPECT_EQ(login("00000000"), SAR_PinErr);
  EXPECT_EQ(remaining(), 9u);
  sign(&rv);
  EXPECT_EQ(rv, SAR_NotLoginErr);
  ASSERT_EQ(login(), SAR_OK);
  EXPECT_EQ(remaining(), 10u);
  EXPECT_TRUE(signed_by("sm2_sig.der", sign(&rv)));
}

TEST_F(SafHeldKey, AnotherProcessEndsTheLogin) {
  key("road", "HK2");
  open();
  SAF_UINT rv = 0;
  ASSERT_EQ(login(), SAR_OK);
  ASSERT_TRUE(signed_by("sm2_sig.der", sign(&rv)));
  // A logout elsewhere: this process's held key is not used.
  ASSERT_EQ(in_child("HK2", logout), vkey::k_ok);
  sign(&rv);
  EXPECT_EQ(rv, SAR_NotLoginErr);
  // A login elsewhere is the key's login: signing goes on, with a key read for it.
  ASSERT_EQ(in_child("HK2", login_right), vkey::k_ok);
  EXPECT_TRUE(signed_by("sm2_sig.der", sign(&rv)));
  // A wrong PIN elsewhere ends the login and costs exactly one try.
  ASSERT_EQ(in_child("HK2", login_wrong), 9);
  sign(&rv);
  EXPECT_EQ(rv, SAR_NotLoginErr);
  EXPECT_EQ(remaining(), 9u);
}

TEST_F(SafHeldKey, RemovalAndAnotherKeyWithTheSameSerial) {
  ASSERT_TRUE(vkey_fixture::create_key("road", "HK3", "SAMESERIAL"));
  ASSERT_TRUE(vkey_fixture::insert("HK3"));
  open();
  SAF_UINT rv = 0;
  ASSERT_EQ(login(), SAR_OK);
  ASSERT_TRUE(signed_by("sm2_sig.der", sign(&rv)));
  ASSERT_TRUE(vkey_fixture::remove("HK3"));
  EXPECT_TRUE(sign(&rv).empty());
  EXPECT_EQ(rv, SAR_NoKeyErr);
  // The same container on another key with the same serial, whose signature pair is the
  // fixture's SM2 encryption key.
  ASSERT_TRUE(vkey_fixture::create_key("sm2_other", "HK4", "SAMESERIAL"));
  ASSERT_TRUE(vkey_fixture::insert("HK4"));
  sign(&rv);
  EXPECT_EQ(rv, SAR_NotLoginErr);  // a new insertion is logged out
  ASSERT_EQ(login(), SAR_OK);
  bytes sig = sign(&rv);
  EXPECT_TRUE(signed_by("sm2_enc.der", sig));
  EXPECT_FALSE(signed_by("sm2_sig.der", sig));
  // The first key back in the slot (after the other one) signs with its own pair again.
  ASSERT_TRUE(vkey_fixture::remove("HK4"));
  ASSERT_TRUE(vkey_fixture::insert("HK3"));
  ASSERT_EQ(login(), SAR_OK);
  EXPECT_TRUE(signed_by("sm2_sig.der", sign(&rv)));
}

}  // namespace
