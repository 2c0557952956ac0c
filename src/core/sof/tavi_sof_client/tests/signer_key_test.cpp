// SOF_SignData keeps the SM2 signer's public key per application: a signature is never made with a
// stale one when the key in the slot changes (removal, another key with the same serial).
#include <cstdio>
#include <map>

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

// Two threads sign while the key in the slot is swapped under them again and again (each new
// insertion logged in from another process): every signature made verifies with the certificate
// of one of the two keys, both keys signed, and the runner ends cleanly. Built with
// -fsanitize=thread, a race in the runner's process makes its exit code 66.
TEST_P(SofSignerKey, TwoThreadsSignWhileTheKeyIsSwapped) {
  constexpr int kSwaps = 4;  // the road key, the other one, ... and the road key again
  const bytes data = of("signed by two threads while the key is swapped");
  insert_other_key();
  vkey_fixture::remove(kOther);
  Runner sof(road());
  open(sof);
  login(sof);
  Runner other(road());
  open(other);
  ASSERT_EQ(sof.start(2, "SOF_SignData", {S(kSm2), X(data), U(data.size()), Out(512), Len(512)}).rv, 0u);
  // Each key signs a few times before it is taken out, and the last one after it went in.
  size_t made = 0;
  const auto signs_again = [&] {
    const size_t before = made;
    return winport_test::wait_for([&] { return (made = sof.made()) >= before + 3; }, 60000);
  };
  std::string in = kKeyId, out = kOther;
  for (int swap = 0; swap < kSwaps; ++swap) {
    EXPECT_TRUE(signs_again()) << "swap " << swap;
    vkey_fixture::remove(in);
    EXPECT_TRUE(vkey_fixture::insert(out));
    std::swap(in, out);
    login(other);
  }
  EXPECT_TRUE(signs_again());
  const Reply r = sof.stop();
  ASSERT_TRUE(r.ok) << r.line.substr(0, 200);
  const bytes first = fixture("sm2_sig"), second = fixture("sm2_enc");
  size_t by_first = 0, by_second = 0, bad = 0;
  std::map<std::string, size_t> failures;
  for (const std::string& word : r.fields) {
    const std::string rv = word.substr(0, 8);
    if (rv != "00000000") {
      ++failures[rv];
      continue;
    }
    const bytes sig = test_bytes::from_hex(word.substr(9));
    if (sig_oracle::verifies(first, nullptr, data, sig)) ++by_first;
    else if (sig_oracle::verifies(second, nullptr, data, sig)) ++by_second;
    else ++bad;
  }
  std::string seen;
  for (const auto& f : failures) seen += " " + f.first + " x" + std::to_string(f.second);
  EXPECT_EQ(bad, 0u) << "of " << r.fields.size() << " calls;" << seen;
  EXPECT_GT(by_first, 0u);
  EXPECT_GT(by_second, 0u);
  // The failures are those of a key taken out or not yet logged in.
  for (const auto& f : failures) EXPECT_TRUE(f.first == "0B000010" || f.first == "0B000201") << seen;
  std::printf("[          ] %zu calls: %zu by the road key, %zu by the other, failures%s\n", r.fields.size(), by_first,
              by_second, seen.empty() ? " none" : seen.c_str());
  EXPECT_EQ(sof.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, SofSignerKey, ::testing::Values(Road::direct, Road::proxied), road_label);

}  // namespace
