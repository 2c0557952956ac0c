// The device-API wrappers over inserted simulated keys (libtavi_api over the fixture profiles).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "tavi_api.h"
#include "tavi_api_cpp.h"
#include "velora/xlog.h"
#include "vkey_fixture.h"
#include "winport/testing.h"

namespace {

// Each test builds one simulated key from a profile, selects device type 16 and initializes the
// library. `TearDown` finalizes the library and removes the key.
class TviWrappers : public ::testing::Test {
 protected:
  void TearDown() override {
    TAVI_Finalize();
    if (!id_.empty()) vkey_fixture::remove(id_);
  }
  // A key of the profile, inserted alone and opened (type 16).
  void open(const std::string& profile) {
    // A second `open` in the same test first finalizes and removes the previous key, so only one
    // key is ever inserted.
    if (!id_.empty()) TearDown();
    // The counter is shared by all tests, so each key gets a new id (W1, W2, …) and no removed id
    // is reused.
    static int n = 0;
    id_ = "W" + std::to_string(++n);
    ASSERT_TRUE(vkey_fixture::make_key(profile, id_));
    ASSERT_EQ(TAVI_SetDeviceType(16), 0);
    ASSERT_EQ(TAVI_Initialize(), 0);
  }
  // Installs a fault on this key for the named device function. The tests use action "fail" with a
  // return code and "output" with a reported length.
  bool fault(const std::string& op, const std::string& action, const std::string& arg) {
    return vkey_fixture::add_fault(id_, {"--op", op, "--action", action, "--arg", arg});
  }
  // Reads the key's call journal through the fixture tool. The tests search it for entries of the
  // form "function args -> code".
  std::string journal() {
    std::string out;
    vkey_fixture::run({"journal", id_}, "", &out);
    return out;
  }
  std::string id_;
};

// Copies a fixture file into an `xbuffer`; its size is narrowed to `uint32_t`.
xbuffer fixture(const std::string& name) {
  auto b = vkey_fixture::read(name);
  xbuffer x;
  x.assign(b.data(), uint32_t(b.size()));
  return x;
}

// Runs `f` and returns the exception it raised; fails the test when it raised none.
velora::exception raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const velora::exception& e) {
    return e;
  }
  ADD_FAILURE() << "no exception";
  // The failure has already been recorded. An exception with message "none" is returned so callers
  // can still read its fields.
  return velora::exception("", "", 0, 0, 0, "none");
}

// Numbers 1, 10 and 11 share the name LAB_USERCERT_ENC with types 8, 5 and 48, and 3 and 12 share
// LAB_USERCERT_SIG. 0, 8, 9, 13 and -1 give the empty name and type 0.
TEST(TviLabels, TableGivesNamesAndTypes) {
  struct row {
    int number;
    const char* name;
    int type;
  } rows[] = {{1, "LAB_USERCERT_ENC", 8},  {2, "LAB_USERCERT_ENC_SN", 3}, {3, "LAB_USERCERT_SIG", 7},
              {4, "LAB_USERCERT_SIG_SN", 3}, {5, "CA_CERT", 9},           {6, "LAB_DISAID", 3},
              {7, "LAB_OPERATORID", 3},     {10, "LAB_USERCERT_ENC", 5},  {11, "LAB_USERCERT_ENC", 48},
              {12, "LAB_USERCERT_SIG", 47}, {0, "", 0},                   {8, "", 0},
              {9, "", 0},                   {13, "", 0},                  {-1, "", 0}};
  for (const auto& r : rows) {
    char name[32];
    // Starting at 99 makes the test fail if the call leaves `type` unset.
    int type = 99;
    TVH_GetLabelName(r.number, name, &type);
    EXPECT_STREQ(name, r.name) << r.number;
    EXPECT_EQ(type, r.type) << r.number;
  }
}

// An empty `op` means no fault is installed and the function's own failure is expected.
struct wrapper_row {
  const char* op;  // the device-API function that fails with -77
  std::function<void()> call;
  const char* function;
  const char* message;
};

// Each wrapper turns a device code into its exception: file, function, category, code, message.
TEST_F(TviWrappers, EveryWrapperRaisesItsMessage) {
  open("rsa2048");
  // `out` has 64 bytes; "QUJD" is the Base64 input for the decode rows.
  xbuffer cert = fixture("rsa2048_sig.der"), ca = fixture("ca_public1.der"), out(64), text("QUJD");
  std::string s = "abc";
  wrapper_row rows[] = {
      {"TAVI_Finalize", [] { TVH_FinalizeEx(); }, "TVH_FinalizeEx", "TAVI_Finalize"},
      {"TAVI_Login", [] { TVH_LoginEx(2, "12345678"); }, "TVH_LoginEx", "TAVI_Login loginType:2"},
      {"TAVI_Login", [] { TVH_LoginEx(1, std::string("88888888")); }, "TVH_LoginEx", "TAVI_Login loginType:1"},
      {"TAVI_Logout", [] { TVH_LoginOutEx(); }, "TVH_LoginOutEx", "TAVI_Logout"},
      {"TAVI_ChangePin", [] { TVH_ChanngPinEx("12345678", "87654321"); }, "TVH_ChanngPinEx",
       "TAVI_ChangePin loginType:2"},
      {"TAVI_Base64Encode", [&] { TVH_Base64EncodeEx(cert); }, "TVH_Base64EncodeEx", "TAVI_Base64Encode"},
      {"TAVI_Base64Encode", [&] { TVH_Base64EncodeEx("ab", 2); }, "TVH_Base64EncodeEx", "TAVI_Base64Encode"},
      {"TAVI_Base64Decode", [&] { TVH_Base64DecodeEx(text, out); }, "TVH_Base64DecodeEx", "TAVI_Base64Decode"},
      {"TAVI_Base64Decode", [&] { TVH_Base64DecodeEx(std::string("QUJD"), out); }, "TVH_Base64DecodeEx",
       "TAVI_Base64Decode"},
      {"TAVI_ReadLabel", [&] { TVH_ReadLableEx(3, out); }, "TVH_ReadLableEx", "TAVI_ReadLabel:[LAB_USERCERT_SIG]"},
      {"TAVI_WriteLabel", [&] { TVH_WriteLableEx(7, cert, 0); }, "TVH_WriteLableEx", "TAVI_WriteLabel:[LAB_OPERATORID]"},
      {"TAVI_WriteLabel", [&] { TVH_WriteLableEx(6, s, 0); }, "TVH_WriteLableEx", "TAVI_WriteLabel:[LAB_DISAID]"},
      {"TAVI_DeleteLabel", [] { TVH_DeleteLableEx(6); }, "TVH_DeleteLableEx",
       "TAVI_DeleteLabel:lbName=LAB_DISAID iLbType=3"},
      {"TAVI_WriteUsrDataFile", [&] { TVH_WriteUserDataFileEx(44, out); }, "TVH_WriteUserDataFileEx",
       "TAVI_WriteUsrDataFile:filetype:0x2c"},
      {"TAVI_VerifyCert", [&] { TVH_VerifyCertEx(cert, ca); }, "TVH_VerifyCertEx", "TAVI_VerifyCert"},
      {"TAVI_VerifyCert", [&] { TVH_VerifyCertCAEx(cert, ca); }, "TVH_VerifyCertCAEx", "TAVI_VerifyCert"},
      {"TAVI_GetPubLicKey", [&] { TVH_ReadPublicKeyEx(out); }, "TVH_ReadPublicKeyEx", "TAVI_GetPubLicKey"},
      {"TAVI_OpenPkcs7Envelope", [&] { TVH_OpenPkcs7EnvelopeEx("LAB_USERCERT_ENC", 5, cert, out); },
       "TVH_OpenPkcs7EnvelopeEx", "TAVI_OpenPkcs7Envelope"},
      {"TAVI_GetInfoByOID", [&] { TVH_GetValueByOIDEx(cert, out); }, "TVH_GetValueByOIDEx", "TAVI_GetInfoByOID"},
      // The functions the simulated key lacks fail with their own code (-9) and need no fault.
      {"", [&] { TVH_ReadFixLenDataEx(out); }, "TVH_ReadFixLenDataEx", "TAVI_ReadFixLenData"},
      {"", [&] { TVH_OpkiVerifyDataEx(s, s, s, 1, 2); }, "TVH_OpkiVerifyDataEx", "TAVI_OpkiVerifyData"},
      {"", [&] { TVH_ValidateCertFromCAEx(s, 1, cert); }, "TVH_ValidateCertFromCAEx", "TAVI_ValidateCertFromCA"},
      {"", [] { TVH_CreateApplicationEx(1); }, "TVH_CreateApplicationEx", "TAVI_CreateDeleteApplication"},
      {"", [] { TVH_DeleteApplicationEx(1); }, "TVH_DeleteApplicationEx", "TAVI_CreateDeleteApplication"},
      {"", [&] { TVH_ValidateRsaKeyPairFromCA(s); }, "TVH_ValidateRsaKeyPairFromCA", "TAVI_ValidateRsaKeyPairFromCA"},
      {"", [&] { TVH_ImportRsaKeyPairCA(3, s); }, "TVH_ImportRsaKeyPairCA", "TAVI_ImportRsaKeyPairCA"},
      {"", [] { TVH_FormatDeviceEx("a", "b"); }, "TVH_FormatDeviceEx", "TAVI_FormatDevice"},
  };
  for (const auto& r : rows) {
    // The library is reopened before each row because an earlier row, such as the `TVH_FinalizeEx`
    // one, may have closed the session. A failed reopen ends the test.
    if (TAVI_Initialize() != 0) FAIL() << "cannot reopen before " << r.function;
    if (*r.op) {
      // The named function returns -77, which the wrapper must carry into the exception's code.
      ASSERT_TRUE(fault(r.op, "fail", "-77"));
    }
    velora::exception e = raised(r.call);
    EXPECT_EQ(e.file, "tavi_api_cpp") << r.function;
    EXPECT_EQ(e.function, r.function);
    EXPECT_EQ(e.category, velora::xcat_device) << r.function;
    // Rows without a fault expect `TAVI_ERR_UNSUPPORTED`, the code the simulated key gives for
    // functions it lacks.
    EXPECT_EQ(e.code(), *r.op ? -77 : TAVI_ERR_UNSUPPORTED) << r.function;
    EXPECT_STREQ(e.message, r.message) << r.function;
  }
  // Opening: the type, then the key.
  velora::exception e = raised([] { TVH_InitializeEx(0); });
  EXPECT_STREQ(e.message, "TAVI_SetDeviceType:0");
  EXPECT_EQ(e.code(), TAVI_ERR_NO_DEVICE);
  // With the valid type 16, the failure comes from initialize instead.
  ASSERT_TRUE(fault("TAVI_Initialize", "fail", "-77"));
  e = raised([] { TVH_InitializeEx(16); });
  EXPECT_STREQ(e.message, "TAVI_Initialize");
  EXPECT_EQ(e.code(), -77);
}

// Label numbers outside the table pass the empty name and type 0; the table drives the operator
// label probe.
TEST_F(TviWrappers, LabelNumbersAndTheOperatorLabel) {
  open("rsa2048");
  for (int number : {0, 8, 9, 13}) {
    xbuffer out;
    velora::exception e = raised([&] { TVH_ReadLableEx(number, out); });
    EXPECT_STREQ(e.message, "TAVI_ReadLabel:[]");
    EXPECT_EQ(e.code(), TAVI_ERR_NO_LABEL);
  }
  // The journal shows the library really was called with the empty name and kind 0.
  EXPECT_NE(journal().find("TAVI_ReadLabel name= kind=0 -> -204"), std::string::npos);
  // The probe gives 1 while label 7 is missing and 2 once it holds a value.
  EXPECT_EQ(TVH_HasOperatorLabel(), 1);
  TVH_WriteLableEx(7, std::string("OPERATOR-01"), 0);
  EXPECT_EQ(TVH_HasOperatorLabel(), 2);
  xbuffer op;
  TVH_ReadLableEx(7, op);
  EXPECT_EQ(std::string(op.c_str()), "OPERATOR-01");
  ASSERT_TRUE(fault("TAVI_ReadLabel", "fail", "-5"));
  // A failing read makes the probe raise with the library's code instead of answering 1 or 2.
  EXPECT_EQ(raised([] { TVH_HasOperatorLabel(); }).code(), -5);
}

TEST_F(TviWrappers, LabelValueSizes) {
  open("rsa2048");
  xbuffer out;
  out.assign("keep");
  TVH_WriteLableEx(6, std::string(), 0);  // an empty LAB_DISAID now wins
  TVH_ReadLableEx(6, out);
  // Reading the empty value leaves the earlier contents "keep" in place.
  EXPECT_STREQ(out.c_str(), "keep");
  TVH_WriteLableEx(7, std::string(8192, 'v'), 0);
  TVH_ReadLableEx(7, out);
  EXPECT_EQ(out.length(), 8192u);
  // The buffer grows to exactly the 8,192 bytes read, with no spare capacity.
  EXPECT_EQ(out.capacity(), 8192u);
  // The library reporting 8,193 bytes: overflow, code 0, and the output keeps its old contents.
  ASSERT_TRUE(fault("TAVI_ReadLabel", "output", "8193"));
  out.assign("old");
  velora::exception e = raised([&] { TVH_ReadLableEx(7, out); });
  EXPECT_STREQ(e.message, "xbuffer overflow, buffer size: 8192, write length:8193");
  EXPECT_EQ(e.code(), 0);
  EXPECT_STREQ(out.c_str(), "old");
  // Label 3 (LAB_USERCERT_SIG) holds the same bytes as the fixture's signing certificate.
  xbuffer cert = fixture("rsa2048_sig.der");
  TVH_ReadLableEx(3, out);
  EXPECT_EQ(out.length(), cert.length());
  EXPECT_EQ(std::memcmp(out.data(), cert.data(), cert.length()), 0);
}

TEST_F(TviWrappers, CertificateTexts) {
  open("sm2");
  std::string text = "unchanged";
  // An undecodable certificate raises nothing and leaves the text as it was.
  TVH_GetCertInfoText(fixture("undecodable.der"), text);
  EXPECT_EQ(text, "unchanged");
  TVH_GetCertInfoText(fixture("rsa1024_sig.der"), text);
  EXPECT_EQ(text.size(), 280u);
  TVH_GetCertInfoText(fixture("sm2_enc.der"), text);
  EXPECT_EQ(text.size(), 130u);
  std::wstring w;
  TVH_GetCertInfoTextW(fixture("sm2_sig.der"), w);
  EXPECT_EQ(w, L"C=CN, S=Guangdong, L=Shenzhen, O=TAVI Test, CN=测试用户");
  // An item of exactly 4,096 bytes comes back whole; a longer reported length as the empty text.
  ASSERT_TRUE(fault("TAVI_GetCertificateInfo", "output", "4096"));
  TVH_GetCertInfoText(fixture("rsa2048_sig.der"), text);
  EXPECT_EQ(text.size(), 4096u);
  ASSERT_TRUE(fault("TAVI_GetCertificateInfo", "output", "4097"));
  TVH_GetCertInfoText(fixture("rsa2048_sig.der"), text);
  // A reported length of 4,097, one past the limit, yields the empty text.
  EXPECT_EQ(text, "");
}

TEST(TviOidText, JoinsTheTwoValues) {
  // Pure functions: no session needed.
  std::wstring both = TVH_GetCertOidText(fixture("rsa2048_sig.der"));
  // The first value starts with "TV", and the second value, starting "SF44", follows it.
  EXPECT_EQ(both.substr(0, 2), L"TV");
  EXPECT_NE(both.find(L"SF44"), std::wstring::npos);
  std::wstring second = TVH_GetCertOidText(fixture("rsa2048_sig_no11.der"));
  EXPECT_EQ(second.substr(0, 4), L"SF44");
  // Without the first extension, only the second value is returned: 12 characters starting "SF44".
  EXPECT_EQ(second.size(), 12u);
  // Without the second extension, the call raises `TAVI_ERR_NO_EXTENSION`.
  velora::exception e = raised([] { TVH_GetCertOidText(fixture("rsa2048_sig_no13.der")); });
  EXPECT_STREQ(e.message, "TAVI_GetInfoByOID");
  EXPECT_EQ(e.code(), TAVI_ERR_NO_EXTENSION);
}

TEST_F(TviWrappers, PinChangeCodesAndBase64) {
  open("rsa2048");
  // A wrong old PIN gives code 9, and a one-character new PIN breaks the PIN rule. Only the third
  // change succeeds, and login then works with the new PIN.
  EXPECT_EQ(raised([] { TVH_ChanngPinEx("00000000", "87654321"); }).code(), 9);
  EXPECT_EQ(raised([] { TVH_ChanngPinEx("12345678", "1"); }).code(), TAVI_ERR_PIN_RULE);
  TVH_ChanngPinEx("12345678", "87654321");
  TVH_LoginEx(2, std::string("87654321"));
  TVH_LoginOutEx();
  // Standard Base64: 3 bytes encode to 4 characters. Decoding them back gives length 3.
  EXPECT_EQ(TVH_Base64EncodeEx("ABC", 3), "QUJD");
  xbuffer out(16);
  TVH_Base64DecodeEx(std::string("QUJD"), out);
  EXPECT_EQ(out.length(), 3u);
  EXPECT_EQ(std::memcmp(out.data(), "ABC", 3), 0);
}

TEST_F(TviWrappers, DataFilesAndPublicKeyProbe) {
  open("rsa1024");
  xbuffer file(25600);
  // A buffer of exactly 25,600 bytes is filled whole. One byte more is past the end, gives
  // `TAVI_ERR_PAST_END` and leaves the length at 0.
  EXPECT_TRUE(TVH_ReadUserDataFile(57, file));
  EXPECT_EQ(file.length(), 25600u);
  xbuffer big(25601);
  EXPECT_EQ(TVH_ReadUserDataFileCode(57, big), TAVI_ERR_PAST_END);
  EXPECT_EQ(big.length(), 0u);
  xbuffer sn(1024);
  std::memset(sn.data(), 'x', 1024);
  TVH_WriteUserDataFileEx(44, sn);
  // Writing the 1,024-byte file keeps the buffer's length.
  EXPECT_EQ(sn.length(), 1024u);
  xbuffer value(32);
  EXPECT_EQ(TVH_GetValueByOID(fixture("rsa1024_sig.der"), value), 0);
  EXPECT_EQ(std::string(value.c_str()).substr(0, 2), "TV");
  // The certificate verifies against the norvale CA; against public1 it gives `TAVI_ERR_BAD_DATA`.
  EXPECT_TRUE(TVH_VerifyCert(fixture("rsa1024_sig.der"), fixture("ca_norvale.der")));
  EXPECT_EQ(TVH_VerifyCertCode(fixture("rsa1024_sig.der"), fixture("ca_public1.der")), TAVI_ERR_BAD_DATA);
  // The probes run after `TAVI_Finalize`. Only 16, the type of the inserted key, answers true.
  TAVI_Finalize();
  EXPECT_FALSE(TVH_ProbePublicKey(-1));
  EXPECT_FALSE(TVH_ProbePublicKey(45));
  EXPECT_FALSE(TVH_ProbePublicKey(20));  // no key of that type
  EXPECT_TRUE(TVH_ProbePublicKey(16));
}

// The guard pairs initialize and finalize; a failing finalize raises at a normal end and is only
// logged while another exception unwinds.
TEST_F(TviWrappers, ScopeGuardNeverThrowsWhileUnwinding) {
  open("rsa2048");
  {
    // The scope initializes type 16 and finalizes on exit; the journal shows the finalize returned
    // 0.
    TvhApiScope scope(16);
    xbuffer out;
    TVH_ReadLableEx(3, out);
  }
  std::string j = journal();
  EXPECT_NE(j.find("TAVI_Finalize  -> 0"), std::string::npos) << j;
  ASSERT_TRUE(fault("TAVI_Finalize", "fail", "-66"));
  // A failing finalize at a normal scope end raises with the finalize code.
  velora::exception e = raised([] { TvhApiScope scope(16); });
  EXPECT_STREQ(e.message, "TAVI_Finalize");
  EXPECT_EQ(e.code(), -66);
  ASSERT_TRUE(fault("TAVI_Finalize", "fail", "-66"));
  // The log is redirected to a file so the finalize failure during unwinding can be found
  // afterwards.
  xlog_close();
  const std::string log = winport_test::test_root() + "/Temp/guard.log";
  xlog_set_file(0, log.c_str());
  // Finalize fails again while the `runtime_error` unwinds. The guard only logs it, since a second
  // exception thrown from a destructor during unwinding would terminate the program.
  try {
    TvhApiScope scope(16);
    throw std::runtime_error("work failed");
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "work failed");  // the first exception arrives; the program lives on
  }
  xlog_close();
  EXPECT_NE(winport_test::read_file(log).find("TAVI_Finalize"), std::string::npos);
  // Even though the finalize failed, the session is closed, so logout reports `TAVI_ERR_NOT_OPEN`.
  EXPECT_EQ(TAVI_Logout(), TAVI_ERR_NOT_OPEN);  // and the session was released
}

}  // namespace
