// One program linked against the SOF library signs with SM2 on the road its library path chooses:
// initialise, log in, sign; OpenSSL checks the signature on its own, SOF verifies it, and no log
// under the machine root holds the PIN afterwards.
#include <filesystem>

#include "sof_fixture.h"

namespace {

using namespace sof_test;

// Every log under the machine root, with the SM2 user ID (which holds the test PIN twice) cut out.
std::string logs_without_user_id() {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(winport_test::test_root()))
    if (e.is_regular_file() && e.path().extension() == ".log") all += winport_test::read_file(e.path().string());
  for (size_t at; (at = all.find("1234567812345678")) != std::string::npos;) all.erase(at, 16);
  return all;
}

class SofRoad : public SofRoadTest {};

TEST_P(SofRoad, SignsWithSm2AndOpenSslAgrees) {
  Runner sof(road());
  ASSERT_EQ(sof.call("SOF_Initialize").rv, 0u);
  ASSERT_EQ(sof.call("SOF_Login", {S(kSm2), S(vkey_fixture::kUserPin)}).rv, 0u);
  const bytes data = of("payload signed through the SOF library"), cert = fixture("sm2_sig");
  uint32_t rv = 1;
  const bytes sig = sign(sof, kSm2, data, &rv);
  ASSERT_EQ(rv, 0u);
  EXPECT_TRUE(sig_oracle::verifies(cert, EVP_sm3(), data, sig));
  bytes changed = data;
  changed[0] ^= 0x20;
  EXPECT_FALSE(sig_oracle::verifies(cert, EVP_sm3(), changed, sig));
  EXPECT_EQ(sof.call("SOF_VerifySignedData", {X(cert), U(cert.size()), X(data), U(data.size()), X(sig), U(sig.size())}).rv,
            0u);
  EXPECT_EQ(sof.call("SOF_Finalize").rv, 0u);
  EXPECT_EQ(sof.finish(), 0);
  // A wrong PIN is refused and logged by its result only.
  Runner again(road());
  ASSERT_EQ(again.call("SOF_Initialize").rv, 0u);
  EXPECT_NE(again.call("SOF_Login", {S(kSm2), S("87654321")}).rv, 0u);
  EXPECT_EQ(again.finish(), 0);
  const std::string logs = logs_without_user_id();
  EXPECT_NE(logs.find("SAF_Login"), std::string::npos);  // the failed login was logged
  EXPECT_EQ(logs.find(vkey_fixture::kUserPin), std::string::npos);
  EXPECT_EQ(logs.find("87654321"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Roads, SofRoad, ::testing::Values(Road::direct), road_label);

}  // namespace
