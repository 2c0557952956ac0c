// The device library in a program of the user at the console, over a key root inserted: PIN tries
// counted on the key and the raw RSA operation made in the key's server; another user's calls
// answer that no key is there; once the console passes, so do the first user's.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "realcsp/dal_abi.h"
#include "vkey/key.h"
#include "vkey/store.h"
#include "vkey_fixture.h"
#include "winport/testing.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uid_t kFirst = 64331, kSecond = 64332;
constexpr int32_t kNoKey = -101;

// The library as the provider core loads it, and its table.
struct table {
  TAVI_DAL_FUNCTION_LIST entries = {};
  int32_t loaded = -1;
  table() {
    void* h = dlopen((winport_test::build_lib_dir() + "/libtavi_dal_vkey.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    auto get = h ? reinterpret_cast<TAVI_DAL_GetFunctionList_t>(dlsym(h, TAVI_DAL_GET_FUNCTION_LIST_NAME)) : nullptr;
    if (get) loaded = get(&entries);
  }
  template <class T>
  T at(int index) {
    return reinterpret_cast<T>(entries[index]);
  }
  int32_t login(const char* pin) { return at<TAVI_DAL_Login_t>(TAVI_DAL_IDX_Login)(TAVI_DAL_PIN_USER, pin, 8); }
};

// The test key is RSA-2048: every buffer of a raw operation is this size.
constexpr uint32_t kModulusBytes = 256;

// argv: uid, marks folder, public id, private id. As the console user: a wrong PIN (the tries left
// are checked), the login, and the private operation on the value 2 as the mark "raw".
WINPORT_TEST_CHILD(dal_at_console) {
  if (!vkey_fixture::become(uid_t(std::atoi(argv[1])))) return 100;
  table t;
  if (t.loaded != 0) return 101;
  if (t.login("00000000") != 9 || t.login(vkey_fixture::kUserPin) != 0) return 102;
  bytes n(512);
  uint32_t bits = 0;
  if (t.at<TAVI_DAL_GetPublicKey_t>(TAVI_DAL_IDX_GetPublicKey)(uint32_t(std::atoi(argv[3])), n.data(), &bits) != 0 ||
      bits != kModulusBytes * 8)
    return 103;
  bytes in(kModulusBytes, 0), out(kModulusBytes);
  in.back() = 2;
  uint32_t got = 0;
  if (t.at<TAVI_DAL_RsaPrivateKeyRaw_t>(TAVI_DAL_IDX_RsaPrivateKeyRaw)(uint32_t(std::atoi(argv[4])), in.data(),
                                                                       uint32_t(in.size()), out.data(), &got) != 0)
    return 104;
  return winport_test::write_new_file(std::string(argv[2]) + "/raw", std::string(out.begin(), out.begin() + got))
             ? 0
             : 105;
}

// argv: uid. As another user: the table is there, its calls find no key.
WINPORT_TEST_CHILD(dal_finds_no_key) {
  if (!vkey_fixture::become(uid_t(std::atoi(argv[1])))) return 100;
  table t;
  return t.loaded == 0 && t.login(vkey_fixture::kUserPin) == kNoKey ? 0 : 1;
}

// argv: uid, marks folder. Bound and logged in; marks "held"; once root marks "passed", its calls
// answer that no key is there.
WINPORT_TEST_CHILD(dal_cut) {
  if (!vkey_fixture::become(uid_t(std::atoi(argv[1])))) return 100;
  const std::string marks = argv[2];
  table t;
  if (t.loaded != 0 || t.login(vkey_fixture::kUserPin) != 0) return 101;
  if (!vkey_fixture::mark(marks, "held") || !vkey_fixture::marked(marks, "passed")) return 102;
  int32_t state = 0;
  return t.at<TAVI_DAL_IsLogin_t>(TAVI_DAL_IDX_IsLogin)(TAVI_DAL_PIN_USER, &state) == kNoKey ? 0 : 1;
}

class DalConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = vkey_fixture::console_unfit(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(marks_.path().empty());
    ASSERT_TRUE(vkey_fixture::make_key("rsa2048", "DC1"));
  }
  void TearDown() override { vkey_fixture::remove("DC1"); }
  int as(const char* child, uid_t uid, uint32_t session, std::vector<std::string> more = {}) {
    more.insert(more.begin(), marks_.path());
    return vkey_fixture::run_as(child, uid, session, more);
  }
  winport_test::marks_folder marks_{"dal-console"};
};

TEST_F(DalConsole, TheConsoleUserUsesTheKeysPairOthersFindNoKey) {
  vkey::key k;
  vkey::keypair_info pair;
  ASSERT_EQ(k.bind("DC1", 0), vkey::k_ok);
  ASSERT_EQ(k.pair_of_label("LAB_USERCERT_SIG", 4, pair), vkey::k_ok);
  ASSERT_EQ(pair.bits, int(kModulusBytes * 8));
  auto first = vkey_fixture::log_on(2, kFirst, "DC1");
  ASSERT_TRUE(first);
  ASSERT_EQ(0, as("dal_at_console", kFirst, 2, {std::to_string(pair.pub_id), std::to_string(pair.priv_id)}));
  // The raw result, raised to the public exponent, gives the value back.
  const std::string raw = winport_test::read_regular_file(marks_.path() + "/raw");
  const unsigned char* p = pair.spki.data();
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pub(d2i_PUBKEY(nullptr, &p, long(pair.spki.size())), EVP_PKEY_free);
  ASSERT_TRUE(pub);
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(pub.get(), nullptr), EVP_PKEY_CTX_free);
  bytes back(kModulusBytes);
  size_t n = back.size();
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
  const auto* in = reinterpret_cast<const unsigned char*>(raw.data());
  ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), back.data(), &n, in, raw.size()), 1);
  bytes two(kModulusBytes, 0);
  two.back() = 2;
  EXPECT_EQ(back, two);
  // Nobody else, and once the console passes, not the first user either.
  EXPECT_EQ("", vkey_fixture::only_the_console(*first, "dal_finds_no_key", "dal_cut", 3, kSecond, "DC1",
                                               marks_.path()));
}

}  // namespace
