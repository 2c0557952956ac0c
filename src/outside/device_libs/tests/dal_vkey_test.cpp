// The device library stand-in on its own: its binding, the entries the provider core does not
// reach through its layer (unused entries, generation at given ids), presence and call faults.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "realcsp/dal_abi.h"
#include "vkey/key.h"
#include "vkey/store.h"
#include "vkey_fixture.h"
#include "winport/fs.h"
#include "winport/testing.h"

namespace {

using bytes = std::vector<uint8_t>;

// One loaded copy of the library under its own file name (with a sidecar binding file when
// `type` is not negative), and its function table.
class library {
 public:
  library(const std::string& name, int type) {
    path_ = winport::root() + "/" + name;
    std::filesystem::copy_file(winport_test::build_lib_dir() + "/libtavi_dal_vkey.so", path_,
                               std::filesystem::copy_options::overwrite_existing);
    if (type >= 0) winport_test::write_file(path_ + ".ini", "device_type=" + std::to_string(type) + "\n");
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  ~library() {
    if (handle_) dlclose(handle_);
  }
  int32_t load() {
    auto get = reinterpret_cast<TAVI_DAL_GetFunctionList_t>(dlsym(handle_, TAVI_DAL_GET_FUNCTION_LIST_NAME));
    return get ? get(&table_) : -12345;
  }
  template <class T>
  T at(int index) {
    return reinterpret_cast<T>(table_[index]);
  }

 private:
  std::string path_;
  void* handle_ = nullptr;
  TAVI_DAL_FUNCTION_LIST table_ = {};
};

int calls(const std::string& id, const std::string& op, std::string* summary = nullptr) {
  vkey::store s;
  if (s.open(id) != vkey::ok) return -1;
  int n = 0;
  for (const auto& e : s.read_journal())
    if (e.face == "dal" && e.op == op) {
      ++n;
      if (summary) *summary = e.summary;
    }
  return n;
}

void add_fault(const std::string& id, const std::string& op, vkey::call_fault::kind action, int64_t arg) {
  vkey::store s;
  ASSERT_EQ(s.open(id), vkey::ok);
  vkey::call_rule r;
  r.face = "dal", r.op = op, r.fault.action = action, r.fault.arg = arg;
  ASSERT_EQ(s.add_call_fault(r), vkey::ok);
}

int32_t login(library& lib) {
  return lib.at<TAVI_DAL_Login_t>(TAVI_DAL_IDX_Login)(TAVI_DAL_PIN_USER, vkey_fixture::kUserPin, 8);
}

class DalVkey : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("WINPORT_HIDRAW", "0", 1); }
  void TearDown() override {
    for (auto& k : vkey::list_keys()) {
      if (k.present) vkey::remove_key(k.id);
      vkey::delete_key(k.id);
    }
  }
};

}  // namespace

// Without a sidecar file the first present key; with one, the first of its device type.
TEST_F(DalVkey, BindsByTheSidecarType) {
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  ASSERT_TRUE(vkey_fixture::make_key("mobile", "M1"));
  library any("libdal_any.so", -1), mobile("libdal_mobile.so", 12), none("libdal_none.so", 77);
  ASSERT_EQ(any.load(), 0);
  ASSERT_EQ(mobile.load(), 0);
  EXPECT_EQ(calls("K1", "TAVI_DAL_GetFunctionList"), 1);
  EXPECT_EQ(calls("M1", "TAVI_DAL_GetFunctionList"), 1);
  // Logged in on M1 only.
  EXPECT_EQ(login(mobile), 0);
  int32_t state = 5;
  EXPECT_EQ(any.at<TAVI_DAL_IsLogin_t>(TAVI_DAL_IDX_IsLogin)(TAVI_DAL_PIN_USER, &state), 0);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(mobile.at<TAVI_DAL_IsLogin_t>(TAVI_DAL_IDX_IsLogin)(TAVI_DAL_PIN_USER, &state), 0);
  EXPECT_EQ(state, 1);
  // No key of the type: the table is filled and every call answers -101.
  ASSERT_EQ(none.load(), 0);
  uint8_t b[2];
  EXPECT_EQ(none.at<TAVI_DAL_ReadGlobalInfoFile_t>(TAVI_DAL_IDX_ReadGlobalInfoFile)(0, 2, b), -101);
}

// A removal fails every later call; a new load binds the key of the new insertion.
TEST_F(DalVkey, PresenceAndRebinding) {
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  library lib("libdal_presence.so", -1);
  ASSERT_EQ(lib.load(), 0);
  uint8_t b[8];
  auto read = lib.at<TAVI_DAL_ReadGlobalInfoFile_t>(TAVI_DAL_IDX_ReadGlobalInfoFile);
  EXPECT_EQ(read(0, 8, b), 0);
  EXPECT_EQ(read(60, 8, b), -207);
  ASSERT_TRUE(vkey_fixture::remove("K1"));
  EXPECT_EQ(read(0, 8, b), -101);
  ASSERT_TRUE(vkey_fixture::insert("K1"));
  EXPECT_EQ(read(0, 8, b), -101);  // another insertion
  ASSERT_EQ(lib.load(), 0);
  EXPECT_EQ(lib.at<TAVI_DAL_ReadGlobalInfoFile_t>(TAVI_DAL_IDX_ReadGlobalInfoFile)(0, 8, b), 0);
}

// Entries the key does not have answer -9 and name their index in the journal; the table call
// and the random numbers take the key's call faults.
TEST_F(DalVkey, UnusedEntriesAndFaults) {
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  library lib("libdal_faults.so", -1);
  ASSERT_EQ(lib.load(), 0);
  EXPECT_EQ(lib.at<int32_t (*)()>(2)(), -9);
  std::string summary;
  EXPECT_EQ(calls("K1", "TAVI_DAL_Unsupported", &summary), 1);
  EXPECT_EQ(summary, "index=2");
  add_fault("K1", "TAVI_DAL_GenRand", vkey::call_fault::output, 90);
  bytes r(16, 0);
  EXPECT_EQ(lib.at<TAVI_DAL_GenRand_t>(TAVI_DAL_IDX_GenRand)(16, r.data()), 0);
  EXPECT_EQ(r, bytes(16, 90));
  EXPECT_EQ(lib.at<TAVI_DAL_GenRand_t>(TAVI_DAL_IDX_GenRand)(16, r.data()), 0);
  EXPECT_NE(r, bytes(16, 90));
  add_fault("K1", "TAVI_DAL_GetFunctionList", vkey::call_fault::fail, -3);
  EXPECT_EQ(lib.load(), -3);
  EXPECT_EQ(lib.load(), 0);
}

// Generation at the ids a container keeps: a fresh pair of the size asked, at the same ids.
TEST_F(DalVkey, GenerateAtGivenIds) {
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  vkey::key k;
  vkey::keypair_info before, after;
  ASSERT_EQ(k.bind("K1", 0), vkey::k_ok);
  ASSERT_EQ(k.pair_of_label("LAB_USERCERT_ENC", 5, before), vkey::k_ok);
  library lib("libdal_gen.so", -1);
  ASSERT_EQ(lib.load(), 0);
  auto at = lib.at<TAVI_DAL_GenRsaKeyPairAt_t>(TAVI_DAL_IDX_GenRsaKeyPairAt);
  EXPECT_EQ(at(2048, before.pub_id, before.priv_id), -301);  // not logged in
  ASSERT_EQ(login(lib), 0);
  EXPECT_EQ(at(2048, before.pub_id, before.pub_id), -302);
  EXPECT_EQ(at(2047, before.pub_id, before.priv_id), -304);
  ASSERT_EQ(at(2048, before.pub_id, before.priv_id), 0);
  ASSERT_EQ(k.pair_of_label("LAB_USERCERT_ENC", 5, after), vkey::k_ok);
  EXPECT_EQ(after.pub_id, before.pub_id);
  EXPECT_EQ(after.priv_id, before.priv_id);
  EXPECT_EQ(after.bits, 2048);
  EXPECT_NE(after.spki, before.spki);
  // The private key at those ids is the new one: raw RSA inverts the public operation.
  uint8_t modulus[512];
  uint32_t bits = 0;
  ASSERT_EQ(lib.at<TAVI_DAL_GetPublicKey_t>(TAVI_DAL_IDX_GetPublicKey)(after.pub_id, modulus, &bits), 0);
  EXPECT_EQ(bits, 2048u);
  bytes in(256, 0x33), out(256), back(256);
  uint32_t n = 0;
  auto raw = lib.at<TAVI_DAL_RsaPrivateKeyRaw_t>(TAVI_DAL_IDX_RsaPrivateKeyRaw);
  ASSERT_EQ(raw(after.priv_id, in.data(), 256, out.data(), &n), 0);
  const unsigned char* p = after.spki.data();
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pub(d2i_PUBKEY(nullptr, &p, long(after.spki.size())), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> c(EVP_PKEY_CTX_new(pub.get(), nullptr), EVP_PKEY_CTX_free);
  size_t m = back.size();
  ASSERT_EQ(EVP_PKEY_encrypt_init(c.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_NO_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_encrypt(c.get(), back.data(), &m, out.data(), out.size()), 1);
  EXPECT_EQ(back, in);
  // Inputs of another length, or not below the modulus, are refused.
  EXPECT_EQ(raw(after.priv_id, in.data(), 255, out.data(), &n), -304);
  bytes high(256, 0xFF);
  EXPECT_EQ(raw(after.priv_id, high.data(), 256, out.data(), &n), -304);
}

// Import from the parts: under new ids, over the pair at given ids, and refused without the login,
// for parts that do not make one pair, or over ids that hold none.
TEST_F(DalVkey, ImportsPairsFromTheirParts) {
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
  struct part {
    const char* name;
    size_t size;
  } names[] = {{OSSL_PKEY_PARAM_RSA_N, TAVI_DAL_RSA_N_BYTES},         {OSSL_PKEY_PARAM_RSA_E, TAVI_DAL_RSA_E_BYTES},
               {OSSL_PKEY_PARAM_RSA_D, TAVI_DAL_RSA_N_BYTES},         {OSSL_PKEY_PARAM_RSA_FACTOR1, TAVI_DAL_RSA_HALF_BYTES},
               {OSSL_PKEY_PARAM_RSA_FACTOR2, TAVI_DAL_RSA_HALF_BYTES}, {OSSL_PKEY_PARAM_RSA_EXPONENT1, TAVI_DAL_RSA_HALF_BYTES},
               {OSSL_PKEY_PARAM_RSA_EXPONENT2, TAVI_DAL_RSA_HALF_BYTES}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, TAVI_DAL_RSA_HALF_BYTES}};
  std::vector<bytes> parts;
  for (const auto& n : names) {
    BIGNUM* v = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), n.name, &v), 1);
    parts.emplace_back(n.size);
    BN_bn2binpad(v, parts.back().data(), int(n.size));
    BN_free(v);
  }
  library lib("libdal_import.so", -1);
  ASSERT_EQ(lib.load(), 0);
  auto import = [&](uint32_t replace, uint32_t* pub, uint32_t* priv) {
    return lib.at<TAVI_DAL_ImportRsaKeyPair_t>(TAVI_DAL_IDX_ImportRsaKeyPair)(
        replace, pub, priv, parts[0].data(), parts[1].data(), parts[2].data(), parts[3].data(), parts[4].data(),
        parts[5].data(), parts[6].data(), parts[7].data());
  };
  uint32_t pub = 0, priv = 0;
  EXPECT_EQ(import(0, &pub, &priv), -301);  // not logged in
  ASSERT_EQ(login(lib), 0);
  ASSERT_EQ(import(0, &pub, &priv), 0);
  vkey::key k;
  vkey::keypair_info info, enc;
  ASSERT_EQ(k.bind("K1", 0), vkey::k_ok);
  ASSERT_EQ(k.pair_info(uint16_t(pub), info), vkey::k_ok);
  EXPECT_EQ(info.priv_id, priv);
  unsigned char* spki = nullptr;
  const int n = i2d_PUBKEY(key.get(), &spki);
  const bytes expected(spki, spki + n);
  OPENSSL_free(spki);
  EXPECT_EQ(info.spki, expected);
  // Over the exchange pair of a container: same ids, the imported key.
  ASSERT_EQ(k.pair_of_label("LAB_USERCERT_ENC", 5, enc), vkey::k_ok);
  uint32_t at_pub = enc.pub_id, at_priv = enc.priv_id;
  ASSERT_EQ(import(1, &at_pub, &at_priv), 0);
  EXPECT_EQ(at_pub, enc.pub_id);
  ASSERT_EQ(k.pair_info(uint16_t(enc.pub_id), info), vkey::k_ok);
  EXPECT_EQ(info.spki, expected);
  uint32_t none = 999, none2 = 1000;
  EXPECT_EQ(import(1, &none, &none2), -302);
  parts[2][200] ^= 1;  // d no longer matches
  EXPECT_EQ(import(0, &pub, &priv), -304);
}
