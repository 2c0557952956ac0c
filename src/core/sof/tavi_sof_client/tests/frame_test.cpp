// The library frame: settings, version, the lazy open and its failures, Finalize and unload, the
// log and the argument checks.
#include <cstdio>

#include "sof_fixture.h"

namespace {

using namespace sof_test;

bool log_has(const std::string& text) { return winport_test::read_file(log_path()).find(text) != std::string::npos; }

TEST_F(SofTest, SettingsAndTheirDefaults) {
  Runner sof(Road::direct);
  EXPECT_EQ(sof.call("SOF_GetEncryptMethod").rv, 0x2002u);  // a fresh process
  for (uint32_t method : {0u, 16u, 7u}) {
    EXPECT_EQ(sof.call("SOF_SetSignMethod", {U(method)}).rv, 0u);
    EXPECT_EQ(sof.call("SOF_GetSignMethod").rv, 0x10004u) << method;
  }
  EXPECT_EQ(sof.call("SOF_SetEncryptMethod", {U(0x12)}).rv, 0u);
  EXPECT_EQ(sof.call("SOF_GetEncryptMethod").rv, 0x12u);
  EXPECT_EQ(sof.call("SOF_Ext_SetEnvelopType", {U(7)}).rv, 0u);
  // The SAF side supports no configuration; SOF still answers 0.
  EXPECT_EQ(sof.call("SOF_Config", {U(1), X({1, 0, 0, 0}), U(4)}).rv, 0u);
  EXPECT_EQ(sof.call("SOF_Config", {U(2), S("abc"), U(3)}).rv, 0u);
}

// Base64 input is on after SetSignMethod(16) or an encrypt method with bit 0x10, off after
// SetSignMethod(17): the same RSA signature (PKCS#1 v1.5 is deterministic) comes from the text.
TEST_F(SofTest, Base64InputFollowsTheSettings) {
  Runner sof(Road::direct);
  ASSERT_EQ(sof.call("SOF_Initialize").rv, 0u);
  ASSERT_EQ(sof.call("SOF_Login", {S(kRsa2048), S(vkey_fixture::kUserPin)}).rv, 0u);
  const bytes plain = of("signed as Base64 input"), text = of("c2lnbmVkIGFzIEJhc2U2NCBpbnB1dA==");
  bytes expected = sign(sof, kRsa2048, plain);
  ASSERT_FALSE(expected.empty());
  sof.call("SOF_SetSignMethod", {U(16)});
  EXPECT_EQ(sign(sof, kRsa2048, text), expected);
  sof.call("SOF_SetSignMethod", {U(17)});
  EXPECT_NE(sign(sof, kRsa2048, text), expected);
  sof.call("SOF_SetEncryptMethod", {U(0x12)});
  EXPECT_EQ(sign(sof, kRsa2048, text), expected);
  // Bad Base64 fails in the decoder; an empty input is passed on undecoded.
  uint32_t rv = 0;
  sign(sof, kRsa2048, of("@@not base64@@"), &rv);
  EXPECT_EQ(rv, 0x0B000201u);
  EXPECT_TRUE(log_has("\"SAF_Base64_Decode NULL for out length\" 0x02000201"));
  bytes empty_sig = sign(sof, kRsa2048, bytes(), &rv);
  EXPECT_EQ(rv, 0u);
  sof.call("SOF_SetEncryptMethod", {U(0x2002)});
  EXPECT_EQ(sign(sof, kRsa2048, bytes()), empty_sig);
}

TEST_F(SofTest, Version) {
  Runner sof(Road::direct);
  EXPECT_EQ(sof.call("SOF_GetVersion", {Out(255), U(255)}).rv, 0x0B000200u);
  EXPECT_TRUE(log_has("buffer size uBufferSize is too small, expect 256 but 255 was given!"));
  Reply r = sof.call("SOF_GetVersion", {Out(256), U(256)});
  EXPECT_EQ(r.rv, 0u);
  EXPECT_EQ(r.text(0), "1.0.1");  // the SAF version word 0x01000001
  EXPECT_EQ(sof.call("SOF_GetVersion", {Null(), U(256)}).rv, 0x0B000403u);
  EXPECT_TRUE(log_has("szVersion is null!"));
}

TEST_F(SofTest, NullArgumentsAreNamedInTheLog) {
  Runner sof(Road::direct);
  const struct {
    const char* fn;
    std::vector<sof_runner::Arg> args;
    const char* name;
  } cases[] = {
      {"SOF_SignData", {S(kSm2), Null(), U(0), Null(), Len(0)}, "pInData is null!"},
      {"SOF_SignData", {S(kSm2), X({1}), U(1), Null(), Null()}, "pSignedDataLen is null!"},
      {"SOF_VerifySignedData", {Null(), U(0), X({1}), U(1), X({1}), U(1)}, "pSignCert is null!"},
      {"SOF_ExportUserCert", {Null(), Null(), Len(0)}, "szContainerName is null!"},
      {"SOF_GetCertInfo", {X({1}), U(1), U(8), Null(), Null()}, "pCertInfoLen is null!"},
      {"SOF_GetCertInfoByOid", {X({1}), U(1), Null(), Null(), Len(0)}, "szOID is null!"},
      {"SOF_GetCertAlg", {X({1}), U(1), Null()}, "pAlgType is null!"},
      {"SOF_SignFile", {S(kSm2), Null(), Null(), Len(0)}, "pszInFilePath is null!"},
      {"SOF_GetXMLSignatureInfo", {Null(), U(0), U(1), Null(), Len(0)}, "pSignedData is null!"},
      {"SOF_Login", {S(kSm2), Null()}, "szPassWord is null!"},
      {"SOF_GetUserList", {Out(16), Null()}, "pUserListLen is null!"},
  };
  for (const auto& c : cases) {
    Reply r = sof.call(c.fn, c.args);
    EXPECT_EQ(r.rv, 0x0B000403u) << c.fn << " " << r.line;
    EXPECT_TRUE(log_has(c.name)) << c.name;
  }
  EXPECT_EQ(sof.call("SOF_Login", {S(kSm2), S("")}).rv, 0x0B000201u);
  EXPECT_TRUE(log_has("string szPassWord is empty!"));
}

// A failed open keeps no handle and the next call tries again; calls that do not open use the
// handle as it is.
TEST_F(SofTest, FailedOpenIsRetried) {
  const std::string cfg = config_dir() + "/reh_hwj_shzme.cli", aside = cfg + ".aside";
  ASSERT_EQ(std::rename(cfg.c_str(), aside.c_str()), 0);
  Runner sof(Road::direct);
  EXPECT_EQ(sof.call("SOF_Initialize").rv, 0x0B000001u);
  EXPECT_TRUE(log_has("SI_Initialize -> SAF_Initialize, saf_rv = 0x02000003"));
  EXPECT_EQ(sof.call("SOF_GetUserList", {Out(8192), Len(8192)}).rv, 0x0B000005u);
  EXPECT_TRUE(log_has("SOF_GetUserList -> SAF_Initialize, saf_rv = 0x02000003"));
  // SignData goes on after its failed open: SAF answers the null handle.
  EXPECT_EQ(sof.call("SOF_SignData", {S(kRsa2048), X({1}), U(1), Out(512), Len(512)}).rv, 0x0B000011u);
  EXPECT_EQ(sof.call("SOF_ExportUserCert", {S(kSm2), Null(), Len(0)}).rv, 0x0B000201u);
  EXPECT_TRUE(log_has("\"NULL==g_hAppHandle\" 0x02000201"));
  ASSERT_EQ(std::rename(aside.c_str(), cfg.c_str()), 0);
  EXPECT_EQ(sof.call("SOF_Initialize").rv, 0u);
  EXPECT_EQ(sof.call("SOF_ExportUserCert", {S(kSm2), Null(), Len(0)}).rv, 0u);
}

TEST_F(SofTest, FinalizeAndUnloadCloseTheApplication) {
  size_t before = journal("SAF_Finalize").size();
  {
    Runner sof(Road::direct);
    EXPECT_EQ(sof.call("SOF_Finalize").rv, 0u);  // nothing open: no SAF call
    EXPECT_EQ(sof.call("SOF_Initialize").rv, 0u);
    EXPECT_EQ(sof.call("SOF_Initialize").rv, 0u);  // reused, not opened twice
    EXPECT_EQ(sof.call("SOF_Finalize").rv, 0u);
    EXPECT_EQ(sof.call("SOF_Finalize").rv, 0u);
    EXPECT_EQ(journal("SAF_Finalize").size(), before + 1);
    EXPECT_EQ(sof.call("SOF_ExportUserCert", {S(kSm2), Null(), Len(0)}).rv, 0x0B000201u);
    // After a close the next lazy open opens a new application, which unloading closes.
    EXPECT_EQ(sof.call("SOF_GetUserList", {Null(), Len(0)}).value(0), 8192u);  // no open for the size
    EXPECT_EQ(sof.call("SOF_GetUserList", {Out(8192), Len(8192)}).rv, 0u);
    EXPECT_EQ(sof.finish(), 0);
  }
  auto finals = journal("SAF_Finalize");
  ASSERT_EQ(finals.size(), before + 2);
  EXPECT_EQ(finals.back().result, 0);
}

TEST_F(SofTest, LogLinesCarryTheHeader) {
  Runner sof(Road::direct);
  sof.call("SOF_GetCertAlg", {X({0x30, 0x03, 0x02, 0x01, 0x01}), U(5), Len(0)});
  std::string log = winport_test::read_file(log_path());
  // level tag, local time, source file and line, then the message
  EXPECT_NE(log.find("[ERR]"), std::string::npos);
  EXPECT_NE(log.find("certificates.cpp"), std::string::npos);
  EXPECT_NE(log.find("\"Do_GetCertPublicKeyStruAndAlgoType\" 0xFFFFFD42 \n"), std::string::npos);
}

}  // namespace
