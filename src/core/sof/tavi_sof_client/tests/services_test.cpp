// Random bytes, digests, Base64 and time stamps on each road, with OpenSSL as the oracle of the
// digests.
#include <regex>
#include <set>

#include "sof_calls.h"

namespace {

using namespace sof_test;

// The whole text must be fourteen digits followed by a single Z.
bool is_utc_time(const bytes& text) {
  return std::regex_match(std::string(text.begin(), text.end()), std::regex("[0-9]{14}Z"));
}

class SofServices : public SofRoadTest {
 protected:
  // An absent key or identifier is sent as null with length 0. room sets both the buffer and the
  // in/out length, so a caller can check what a failing call leaves in the length.
  Reply hash(Runner& sof, uint32_t alg, const bytes& data, const bytes* key, const char* id, uint32_t room = 64) {
    const std::string ident = id ? id : "";
    return sof.call("SOF_Ext_HashData", {U(alg), X(data), U(data.size()), key ? X(*key) : Null(), U(key ? key->size() : 0),
                                         id ? X(of(ident)) : Null(), U(ident.size()), Out(room), Len(room)});
  }
};

TEST_P(SofServices, RandomBytes) {
  Runner sof(road());
  // Three draws that all look alike would be a broken generator.
  std::set<std::string> draws;
  for (int i = 0; i < 3; ++i) {
    Reply r = sof.call("SOF_GenRandom", {U(32), Bin(32)});
    ASSERT_EQ(r.rv, 0u);
    EXPECT_EQ(r.out(0).size(), 32u);
    // fields[0] holds the raw hex of the output. Three draws must give at least two distinct
    // values.
    draws.insert(r.fields[0]);
  }
  EXPECT_GT(draws.size(), 1u);
  // A null output buffer must be refused with 0x0B000403.
  EXPECT_EQ(sof.call("SOF_GenRandom", {U(32), Null()}).rv, 0x0B000403u);
}

TEST_P(SofServices, DigestsWithAndWithoutTheZValue) {
  Runner sof(road());
  open(sof);
  const bytes data = of("digest me");
  struct Case {
    uint32_t alg;
    const EVP_MD* (*md)();
  };
  // Algorithm codes 1, 2 and 4 are paired here with SM3, SHA-1 and SHA-256. The returned length
  // must equal the digest's size.
  for (const Case& c : {Case{1, EVP_sm3}, Case{2, EVP_sha1}, Case{4, EVP_sha256}}) {
    Reply r = hash(sof, c.alg, data, nullptr, nullptr);
    ASSERT_EQ(r.rv, 0u) << c.alg;
    EXPECT_EQ(r.out(0), digest(c.md(), data)) << c.alg;
    EXPECT_EQ(r.value(1), uint32_t(EVP_MD_size(c.md())));
  }
  // SM3 with the Z value of the signer's key and the default identifier: what SM2 signs.
  const bytes cert = fixture("sm2_sig");
  uint32_t rv = 1;
  // The bytes returned for info type 8 become the key input for the Z-value digest.
  const bytes key = fetch(sof, "SOF_GetCertInfo", {X(cert), U(cert.size()), U(8)}, &rv);
  ASSERT_EQ(rv, 0u);
  Reply z = hash(sof, 1, data, &key, "1234567812345678");
  ASSERT_EQ(z.rv, 0u);
  EXPECT_EQ(z.out(0), sig_oracle::sm2_digest(key, data));
  EXPECT_EQ(z.value(1), 32u);
  // A failing digest leaves the length as it was.
  Reply bad = hash(sof, 99, data, nullptr, nullptr, 48);
  EXPECT_EQ(bad.rv, 0x0B000002u);
  EXPECT_EQ(bad.value(1), 48u);
  // A file's digest, read by the SAF side.
  const std::string path = temp_file("sof_hash.bin", data);
  // The data comes from the file at path. No key or identifier is given, so the plain SM3 digest
  // is expected.
  Reply f = sof.call("SOF_Ext_HashFile", {U(1), Null(), U(0), Null(), U(0), S(path), U(0), Out(64), Len(64)});
  ASSERT_EQ(f.rv, 0u);
  EXPECT_EQ(f.out(0), digest(EVP_sm3(), data));
  // This time the key and the 16-byte identifier are given. Only the digest is compared, against
  // the oracle's SM2 digest.
  f = sof.call("SOF_Ext_HashFile", {U(1), X(key), U(key.size()), X(of("1234567812345678")), U(16), S(path), U(0), Out(64),
                                    Len(64)});
  EXPECT_EQ(f.out(0), sig_oracle::sm2_digest(key, data));
}

TEST_P(SofServices, Base64BothWays) {
  Runner sof(road());
  // The input includes a NUL and a 0xFF byte, so the text form is not cut short and high bytes are
  // carried.
  const bytes data = {0x00, 0xFF, 0x10, 'S', 'O', 'F'};
  const bytes text = of("AP8QU09G");
  for (const char* pair : {"SOF_Base64", "SOF_Ext_Base64"}) {
    const std::string enc = std::string(pair) + "Encode", dec = std::string(pair) + "Decode";
    uint32_t rv = 1;
    EXPECT_EQ(fetch(sof, enc, {X(data), U(data.size())}, &rv), text) << pair;
    EXPECT_EQ(rv, 0u);
    EXPECT_EQ(fetch(sof, dec, {X(text), U(text.size())}, &rv), data) << pair;
    EXPECT_EQ(rv, 0u);
    // "A*==" contains a character outside the Base64 alphabet and must be refused with 0x0B000201.
    fetch(sof, dec, {X(of("A*==")), U(4)}, &rv);
    EXPECT_EQ(rv, 0x0B000201u) << pair;
    // A 2-byte output buffer is too small for the decoded data and must yield 0x0B000200.
    EXPECT_EQ(sof.call(dec, {X(text), U(text.size()), Out(2), Len(2)}).rv, 0x0B000200u) << pair;
    EXPECT_EQ(sof.call(enc, {Null(), U(0), Null(), Len(0)}).rv, 0x0B000403u) << pair;
  }
}

TEST_P(SofServices, TimeStampsOfDataAndFiles) {
  Runner sof(road());
  open(sof);
  const bytes data = of("stamped data"), cert = tsa_cert();
  ASSERT_FALSE(cert.empty());
  uint32_t rv = 1;
  EXPECT_TRUE(is_utc_time(fetch(sof, "SOF_Ext_TspGetTime", {}, &rv)));
  const bytes stamp = fetch(sof, "SOF_Ext_TspGetStamp", {S(kRsa2048), X(data), U(data.size())}, &rv);
  ASSERT_EQ(rv, 0u);
  auto verify = [&](const bytes& d, const bytes& s) {
    return fetch(sof, "SOF_Ext_TspVerifyStamp", {X(d), U(d.size()), X(s), U(s.size()), X(cert), U(cert.size())}, &rv);
  };
  EXPECT_TRUE(is_utc_time(verify(data, stamp)));
  EXPECT_EQ(rv, 0u);
  // Verifying the stamp against different data must answer 0x0B000308.
  verify(of("other data"), stamp);
  EXPECT_EQ(rv, 0x0B000308u);
  // An unknown container must answer 0x0B000310.
  fetch(sof, "SOF_Ext_TspGetStamp", {S("NO_SUCH_CONTAINER"), X(data), U(data.size())}, &rv);
  EXPECT_EQ(rv, 0x0B000310u);
  // A file's stamp; the path length is passed as given.
  const std::string path = temp_file("sof_stamped.bin", data);
  const bytes file_stamp = fetch(sof, "SOF_Ext_TspGetFileStamp", {S(kRsa2048), S(path), U(path.size())}, &rv);
  ASSERT_EQ(rv, 0u);
  EXPECT_TRUE(is_utc_time(verify(data, file_stamp)));
  // The file-stamp check runs only on the direct road. This suite is instantiated for the direct
  // road alone.
  if (road() == Road::direct) {
    const bytes t = fetch(sof, "SOF_Ext_TspVerifyFileStamp",
                          {S(path), U(path.size()), X(file_stamp), U(file_stamp.size()), X(cert), U(cert.size())}, &rv);
    EXPECT_EQ(rv, 0u);
    EXPECT_TRUE(is_utc_time(t));
  }
}

TEST_P(SofServices, GmTimeStampsOpenTheApplicationFirst) {
  Runner sof(road());  // not opened: the GM functions open it themselves
  const bytes data = of("GM stamped data"), cert = tsa_cert();
  uint32_t rv = 1;
  EXPECT_TRUE(is_utc_time(fetch(sof, "SOF_Ext_GM_Tsp_GetTime", {}, &rv)));
  const bytes stamp = fetch(sof, "SOF_Ext_GM_Tsp_SealTimeStamp", {U(1), X(data), U(data.size())}, &rv);
  ASSERT_EQ(rv, 0u);
  // The TSA certificate is passed to the GM verifier as Base64 text produced by SOF's own encoder.
  const bytes cert_text = fetch(sof, "SOF_Base64Encode", {X(cert), U(cert.size())}, &rv);
  auto verify = [&](const bytes& d) {
    return fetch(sof, "SOF_Ext_GM_Tsp_VerifyTimeStamp",
                 {X(d), U(d.size()), X(stamp), U(stamp.size()), X(cert_text), U(cert_text.size())}, &rv);
  };
  EXPECT_TRUE(is_utc_time(verify(data)));
  EXPECT_EQ(rv, 0u);
  verify(of("changed"));
  EXPECT_EQ(rv, 0x0B000308u);
  // Seal type 2 must be refused with 0x0B000002.
  fetch(sof, "SOF_Ext_GM_Tsp_SealTimeStamp", {U(2), X(data), U(data.size())}, &rv);
  EXPECT_EQ(rv, 0x0B000002u);
}

INSTANTIATE_TEST_SUITE_P(Roads, SofServices, ::testing::Values(Road::direct), road_label);

// Without a configuration the application cannot be opened: the GM functions stop there (a SAF
// call with no application would answer 0x0B000011).
TEST_F(SofTest, GmTimeStampWithoutAnApplication) {
  const std::string config = config_dir() + "/reh_hwj_shzme.cli", kept = config + ".kept";
  // The configuration file is moved aside so the runner starts without it. The ASSERT stops the
  // test before any call if the rename fails.
  ASSERT_EQ(::rename(config.c_str(), kept.c_str()), 0);
  Runner sof(Road::direct);
  const bytes data = of("x");
  EXPECT_EQ(sof.call("SOF_Ext_GM_Tsp_SealTimeStamp", {U(1), X(data), U(1), Null(), Len(0)}).rv, 0x0B000001u);
  EXPECT_EQ(sof.call("SOF_Ext_GM_Tsp_GetTime", {Null(), Len(0)}).rv, 0x0B000001u);
  sof.finish();
  ::rename(kept.c_str(), config.c_str());
  const std::string log = winport_test::read_file(log_path());
  // The log must show that GetTime reached SI_Initialize and stopped at that point.
  EXPECT_NE(log.find("SOF_Ext_GM_Tsp_GetTime -> SI_Initialize, rv = "), std::string::npos);
}

}  // namespace
