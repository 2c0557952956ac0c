// SOF_SignData keeps the SM2 signer's public key per application: a signature is never made with a
// stale one when the key in the slot changes (removal, another key with the same serial).
#include "sof_fixture.h"

namespace {

using namespace sof_test;

constexpr const char* kOther = "SOFOTHER";

class SofSignerKey : public SofRoadTest {
 protected:
  void TearDown() override {
    vkey_fixture::remove(kOther);
    vkey_fixture::run({"delete", kOther});
  }
  // Another key with the road key's serial: its SM2 container signs with the fixture's SM2
  // encryption key.
  void insert_other_key() {
    vkey::key_info road;
    ASSERT_EQ(vkey::load_key(kKeyId, road), vkey::ok);
    vkey_fixture::run({"delete", kOther});
    ASSERT_TRUE(vkey_fixture::create_key("sm2_other", kOther, road.serial));
    ASSERT_TRUE(vkey_fixture::insert(kOther));
  }
};

TEST_P(SofSignerKey, FollowsTheKeyInTheSlot) {
  const bytes data = of("signed by whichever key is in the slot");
  Runner sof(road());
  open(sof);
  login(sof);
  EXPECT_TRUE(sig_oracle::verifies(fixture("sm2_sig"), nullptr, data, sign(sof, kSm2, data)));
  EXPECT_TRUE(sig_oracle::verifies(fixture("sm2_sig"), nullptr, data, sign(sof, kSm2, data)));
  vkey_fixture::remove(kKeyId);
  uint32_t rv = 0;
  EXPECT_TRUE(sign(sof, kSm2, data, &rv).empty());
  EXPECT_NE(rv, 0u);
  insert_other_key();
  // The new insertion is logged out; after the login the application's list names the new
  // certificate once read again, and the signature is the new key's.
  sign(sof, kSm2, data, &rv);
  EXPECT_EQ(rv, kNotLoggedIn);
  login(sof);
  ASSERT_EQ(sof.call("SOF_GetUserList", {Out(8192), Len(8192)}).rv, 0u);
  bytes sig = sign(sof, kSm2, data);
  EXPECT_TRUE(sig_oracle::verifies(fixture("sm2_enc"), nullptr, data, sig));
  EXPECT_FALSE(sig_oracle::verifies(fixture("sm2_sig"), nullptr, data, sig));
  // A new application sees the new certificate from its start.
  Runner fresh(road());
  open(fresh);
  EXPECT_TRUE(sig_oracle::verifies(fixture("sm2_enc"), nullptr, data, sign(fresh, kSm2, data)));
}

// The key removed while logged in: the next signature, RSA or SM2, finds no key on either road.
TEST_P(SofSignerKey, ARemovedKeyIsNoKey) {
  const bytes data = of("signed while the key is taken out");
  Runner sof(road());
  open(sof);
  login(sof);
  uint32_t rv = 1;
  for (const char* container : {kSm2, kRsa2048}) {
    EXPECT_FALSE(sign(sof, container, data, &rv).empty()) << container;
    EXPECT_EQ(rv, 0u) << container;
  }
  vkey_fixture::remove(kKeyId);
  for (const char* container : {kSm2, kRsa2048}) {
    EXPECT_TRUE(sign(sof, container, data, &rv).empty()) << container;
    EXPECT_EQ(rv, 0x0B000010u) << container;
  }
}

// Another key put in under the open application is the one SOF takes its certificate from at its
// next use, without the list being asked for: the signature verifies with the new certificate.
TEST_P(SofSignerKey, AKeyPutInIsTheOneItsCertificateComesFrom) {
  Runner sof(road());
  open(sof);
  const auto exported = [&] { return sof.call("SOF_ExportUserCert", {S(kSm2), Bin(4096), Len(4096)}).out(0); };
  EXPECT_EQ(exported(), fixture("sm2_sig"));
  vkey_fixture::remove(kKeyId);
  insert_other_key();
  login(sof);
  const bytes data = of("signed by the key that was put in");
  EXPECT_TRUE(sig_oracle::verifies(fixture("sm2_enc"), nullptr, data, sign(sof, kSm2, data)));
  EXPECT_EQ(exported(), fixture("sm2_enc"));
}

INSTANTIATE_TEST_SUITE_P(Roads, SofSignerKey, ::testing::Values(Road::direct, Road::proxied), road_label);

}  // namespace
