// The SAF view of the key: list order, the device record, and private-key operations that agree
// with the certificates the other faces read (coherence across faces).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "vkey/saf.h"
#include "vkey/store.h"
#include "vkey_fixture.h"

namespace {

using vkey::bytes;

const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

struct pkey_holder {
  EVP_PKEY* k = nullptr;
  ~pkey_holder() { EVP_PKEY_free(k); }
};

// The public key of a fixture certificate.
void cert_key(const bytes& der, pkey_holder& out) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  ASSERT_NE(x, nullptr);
  out.k = X509_get_pubkey(x);
  X509_free(x);
}

class VkeySafView : public ::testing::Test {
 protected:
  // A key from a fixture profile, inserted, and bound for that insertion (a login holds for one).
  void bind(const std::string& profile, const std::string& id) {
    ASSERT_TRUE(vkey_fixture::make_key(profile, id));
    vkey::key_info info;
    ASSERT_EQ(vkey::load_key(id, info), vkey::ok);
    ASSERT_EQ(k_.bind(id, info.insert_gen), vkey::k_ok);
  }
  void TearDown() override {
    for (auto& k : vkey::list_keys())
      if (k.present) vkey::remove_key(k.id);
  }
  vkey::container_row container(const std::string& name) {
    vkey::container_row row;
    EXPECT_EQ(vkey::saf_find_container(k_, name, row), vkey::k_ok);
    return row;
  }
  vkey::key k_;
};

TEST_F(VkeySafView, ListsFollowTheRowsExchangeCertificateFirst) {
  bind("dual", "SV1");
  std::vector<vkey::saf_cert_entry> certs;
  ASSERT_EQ(vkey::saf_certificates(k_, certs), vkey::k_ok);
  ASSERT_EQ(certs.size(), 4u);
  const std::pair<const char*, const char*> want[] = {{"RSA_2048_CONTAINER", "rsa2048_enc.der"},
                                                      {"RSA_2048_CONTAINER", "rsa2048_sig.der"},
                                                      {"SM2_CONTAINER", "sm2_enc.der"},
                                                      {"SM2_CONTAINER", "sm2_sig.der"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(certs[i].container, want[i].first);
    EXPECT_EQ(certs[i].usage, i % 2 ? vkey::usage_signature : vkey::usage_exchange);
    EXPECT_EQ(certs[i].alg_code, i < 2 ? 10 : 40);
    EXPECT_EQ(certs[i].der, vkey_fixture::read(want[i].second)) << i;
  }
  std::vector<vkey::saf_container_entry> containers;
  ASSERT_EQ(vkey::saf_container_list(k_, containers), vkey::k_ok);
  ASSERT_EQ(containers.size(), 2u);
  EXPECT_EQ(containers[1].name, "SM2_CONTAINER");
  EXPECT_EQ(containers[1].usages, 3u);
  // The entry's name is a prefix of the given one.
  vkey::container_row row;
  EXPECT_EQ(vkey::saf_find_container(k_, "SM2_CONTAINER_X", row), vkey::k_ok);
  EXPECT_EQ(row.name, "SM2_CONTAINER");
  EXPECT_EQ(vkey::saf_find_container(k_, "SM2_CONTAIN", row), vkey::k_label_absent);
}

TEST_F(VkeySafView, SignaturesNeedTheLoginAndVerifyWithTheListedCertificate) {
  bind("dual", "SV2");
  bytes e(32, 0x5A), sig;
  vkey::container_row sm2 = container("SM2_CONTAINER");
  EXPECT_EQ(vkey::saf_sign(k_, sm2, vkey::usage_signature, e, sig), vkey::k_not_logged_in);
  ASSERT_EQ(k_.login(vkey::pin_user, u8(vkey_fixture::kUserPin), 8), vkey::k_ok);
  ASSERT_EQ(vkey::saf_sign(k_, sm2, vkey::usage_signature, e, sig), vkey::k_ok);
  pkey_holder pub;
  cert_key(vkey_fixture::read("sm2_sig.der"), pub);
  EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(pub.k, nullptr);
  EXPECT_EQ(EVP_PKEY_verify_init(v), 1);
  EXPECT_EQ(EVP_PKEY_verify(v, sig.data(), sig.size(), e.data(), e.size()), 1);
  EVP_PKEY_CTX_free(v);
  EXPECT_EQ(vkey::saf_sign(k_, sm2, vkey::usage_signature, bytes(20, 1), sig), vkey::k_bad_data);  // e is 32 bytes

  // RSA: the block is signed with type 1 padding; recovering it with the certificate gives it back.
  bytes block = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
  block.resize(block.size() + 20, 0x11);
  ASSERT_EQ(vkey::saf_sign(k_, container("RSA_2048_CONTAINER"), vkey::usage_signature, block, sig), vkey::k_ok);
  ASSERT_EQ(sig.size(), 256u);
  pkey_holder rsa;
  cert_key(vkey_fixture::read("rsa2048_sig.der"), rsa);
  EVP_PKEY_CTX* r = EVP_PKEY_CTX_new(rsa.k, nullptr);
  bytes back(256);
  size_t n = back.size();
  EXPECT_EQ(EVP_PKEY_verify_recover_init(r), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(r, RSA_PKCS1_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_verify_recover(r, back.data(), &n, sig.data(), sig.size()), 1);
  back.resize(n);
  EXPECT_EQ(back, block);
  EVP_PKEY_CTX_free(r);
}

// What is encrypted to the list's encryption certificate opens with the pair that the container
// row names, which is the ("LAB_USERCERT_ENC", 15) pair the device library uses too.
TEST_F(VkeySafView, EncryptionCertificateOpensWithTheRowsExchangePair) {
  bind("rsa2048", "SV3");
  ASSERT_EQ(k_.login(vkey::pin_user, u8(vkey_fixture::kUserPin), 8), vkey::k_ok);
  vkey::container_row row = container("RSA_2048_CONTAINER");
  vkey::keypair_info by_row, by_label;
  ASSERT_EQ(vkey::saf_pair(k_, row, vkey::usage_exchange, by_row), vkey::k_ok);
  ASSERT_EQ(k_.pair_of_label("LAB_USERCERT_ENC", 5, by_label), vkey::k_ok);
  EXPECT_EQ(by_row.pub_id, by_label.pub_id);

  pkey_holder pub;
  cert_key(vkey_fixture::read("rsa2048_enc.der"), pub);
  const bytes secret = {'s', 'e', 's', 's', 'i', 'o', 'n', '-', 'k', 'e', 'y'};
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pub.k, nullptr);
  bytes ct(256);
  size_t n = ct.size();
  ASSERT_EQ(EVP_PKEY_encrypt_init(c), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_encrypt(c, ct.data(), &n, secret.data(), secret.size()), 1);
  EVP_PKEY_CTX_free(c);
  bytes plain;
  ASSERT_EQ(vkey::saf_decrypt(k_, row, vkey::usage_exchange, ct, plain), vkey::k_ok);
  EXPECT_EQ(plain, secret);
  // The signature pair is another key: it cannot open it.
  EXPECT_EQ(vkey::saf_decrypt(k_, row, vkey::usage_signature, ct, plain), vkey::k_bad_data);
}

TEST_F(VkeySafView, Sm2CiphertextOpensWithTheExchangePair) {
  bind("sm2", "SV4");
  ASSERT_EQ(k_.login(vkey::pin_user, u8(vkey_fixture::kUserPin), 8), vkey::k_ok);
  pkey_holder pub;
  cert_key(vkey_fixture::read("sm2_enc.der"), pub);
  const bytes secret(16, 0x42);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pub.k, nullptr);
  size_t n = 0;
  ASSERT_EQ(EVP_PKEY_encrypt_init(c), 1);
  ASSERT_EQ(EVP_PKEY_encrypt(c, nullptr, &n, secret.data(), secret.size()), 1);
  bytes ct(n);
  ASSERT_EQ(EVP_PKEY_encrypt(c, ct.data(), &n, secret.data(), secret.size()), 1);
  ct.resize(n);
  EVP_PKEY_CTX_free(c);
  bytes plain;
  ASSERT_EQ(vkey::saf_decrypt(k_, container("SM2_CONTAINER"), vkey::usage_exchange, ct, plain), vkey::k_ok);
  EXPECT_EQ(plain, secret);
}

TEST_F(VkeySafView, DeviceRecordAndRemoval) {
  bind("rsa1024", "SV5");
  vkey::device_info d;
  ASSERT_EQ(vkey::saf_device_info(k_, d), vkey::k_ok);
  EXPECT_EQ(d.serial, "SV5");
  EXPECT_EQ(d.hw_version[0], 2);
  EXPECT_EQ(d.hw_version[1], 10);
  EXPECT_EQ(d.total_space, 1u << 20);
  uint64_t used = 0;
  ASSERT_EQ(k_.used_space(used), vkey::k_ok);
  EXPECT_EQ(d.free_space, d.total_space - used);
  // A face bound to an insertion fails once the key is gone.
  ASSERT_TRUE(vkey_fixture::remove("SV5"));
  std::vector<vkey::saf_cert_entry> certs;
  EXPECT_EQ(vkey::saf_certificates(k_, certs), vkey::k_no_key);
  EXPECT_EQ(vkey::saf_device_info(k_, d), vkey::k_no_key);
}

}  // namespace
