// Every ISofClient method, called by name through IDispatch and through the vtable by the script
// host in small, on an installed machine with the road key: results, outputs and last results.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "b64_text.h"
#include "com_client.h"
#include "sof_calls.h"
#include "winport/text.h"

namespace {

using namespace sof_test;
using com_client::b64;


// Runs every ISofClient method through one client process, by IDispatch or by the vtable as the
// test parameter says, as seven groups of rows played in order. Rows share state in two ways:
// saved_ carries a result's text to later rows that name it with "$", and the key keeps its login,
// PIN and data between calls. So signing depends on the device group's login, and a PIN change is
// undone by the next row. Each row checks the HRESULT, the result and the last result; file
// outputs are compared after all rows.
const std::string kBase64 = "re:s:[A-Za-z0-9+/]+=*";
const std::string kUtcTime = "re:s:[0-9]{14}Z";
// Results a method leaves as they came: the vtable caller sees its seed, a script host the
// automation layer's zero.
const std::string kUnsetLong = "unset|i:0";
const std::string kUnsetBool = "unset|b:0";
constexpr const char* kOk = "00000000";
constexpr const char* kArgErr = "0B000201";

// One call: its arguments ("$name" is an earlier row's saved text), the result wanted ("re:" a
// pattern, "a|b" a for the vtable and b for IDispatch), the last result wanted, and a name to save
// the result's text under.
struct Row {
  std::string method;
  std::vector<std::string> args;
  // Compared by matches() after run() has picked the vtable or the IDispatch side of an "a|b"
  // value.
  std::string result;
  std::string last;
  // Empty saves nothing; otherwise the result's text is stored under this name for later "$name"
  // arguments.
  std::string save;
};

// A "re:" value is matched with regex_match, so the pattern has to cover the whole result, "s:"
// prefix included; any other value must be equal.
bool matches(const std::string& want, const std::string& got) {
  if (want.compare(0, 3, "re:") == 0) return std::regex_match(got, std::regex(want.substr(3)));
  return want == got;
}

// The bool parameter picks the caller: false calls by name through IDispatch, true through the
// vtable.
class SofComMethods : public SofTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool vtable() const { return GetParam(); }

  void run(com_client::Client& client, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      std::vector<std::string> args;
      // Only an argument longer than "$" alone is a reference; a name never saved makes at()
      // throw, which fails the test.
      for (const std::string& a : row.args) args.push_back(a.size() > 1 && a[0] == '$' ? saved_.at(a.substr(1)) : a);
      com_client::Reply r = client.call(row.method, args);
      std::string want = row.result;
      const size_t bar = want.find('|');
      // Split only outside patterns, where '|' is alternation: kUnsetLong gives "unset" to the
      // vtable caller and "i:0" to IDispatch.
      if (bar != std::string::npos && want.compare(0, 3, "re:") != 0)
        want = vtable() ? want.substr(0, bar) : want.substr(bar + 1);
      // The HRESULT is S_OK in every row, failing SOF calls included; failures show only in the
      // result and the last result.
      EXPECT_EQ("00000000", r.hr) << row.method << ": " << r.line;
      EXPECT_TRUE(matches(want, r.result)) << row.method << " wants " << want << ", got " << r.line;
      EXPECT_EQ(row.last, r.last) << row.method << ": " << r.line;
      // A result that is not text, such as "null" or "i:0", saves empty text, which a later "$"
      // argument then passes on.
      if (!row.save.empty()) saved_[row.save] = r.result.compare(0, 2, "s:") == 0 ? r.result.substr(2) : "";
    }
  }

  // Kept for the whole test, so a name saved in one group stays usable in the later ones.
  std::map<std::string, std::string> saved_;
};

TEST_P(SofComMethods, EveryMethodWithItsResultAndLastResult) {
  // One child process serves all groups, so the state left by earlier rows carries into later
  // ones.
  com_client::Client client(vtable());
  const std::string pin = vkey_fixture::kUserPin;
  const std::string data = "COM signs these bytes";
  const std::string sig_cert = b64(fixture("sm2_sig")), enc_cert = b64(fixture("sm2_enc"));
  // The data in a file, for the rows that sign, hash, encrypt and stamp files.
  const std::string path = temp_file("com_data.bin", of(data));
  const std::string root = winport_test::test_root();
  const std::string xml = "<order id=\"7\"><item>key</item></order>";
  const std::string cn = common_name_utf8("sm2_sig");

  // Starts before SOF_Initialize, where the last result is already 0. The refusal of
  // SOF_ValidateCert is still the last result after SOF_GetVersion, and the sign method set as 1
  // reads back as 65540.
  const std::vector<Row> frame = {
      {"SOF_GetLastError", {}, "i:0", kOk},
      {"SOF_Initialize", {}, "i:0", kOk},
      {"SOF_ValidateCert", {""}, "i:-6", kArgErr},
      // The version comes whatever the result and leaves the last result alone.
      {"SOF_GetVersion", {}, "re:s:[0-9]+\\.[0-9]+\\.[0-9]+", kArgErr},
      {"SOF_SetSignMethod", {"i:1"}, "i:0", kOk},
      {"SOF_GetSignMethod", {}, "i:65540", kOk},
      {"SOF_SetEncryptMethod", {"i:8194"}, "i:0", kOk},
      {"SOF_GetEncryptMethod", {}, "i:8194", kOk},
      {"SOF_Ext_SetEnvelopType", {"i:2"}, "i:0", kOk},
      {"SOF_Config", {"i:1", "i:5"}, "i:0", kOk},
      {"SOF_Config", {"i:2", "s:abc"}, "i:0", kOk},
      {"SOF_ValidateCert", {"n:"}, "i:-6", kArgErr},
      // Another type calls nothing: the last result stays.
      {"SOF_Config", {"i:2", "h:5"}, kUnsetLong, kArgErr},
  };
  // 184549889 is 0x0B000201, the same code as the last result, so SOF_ValidateCert puts the
  // failing library code in its result.
  const std::vector<Row> certificates = {
      {"SOF_GetUserList", {}, "re:s:.*\\|\\|T_SM2_CONTAINER&&&.*", kOk},
      {"SOF_ExportUserCert", {kSm2}, "s:" + sig_cert, kOk},
      {"SOF_ExportExChangeUserCert", {kSm2}, "s:" + enc_cert, kOk},
      {"SOF_ExportUserCert", {""}, "null", kArgErr},
      {"SOF_ExportExChangeUserCert", {"NO_SUCH_CONTAINER"}, "null", "0B000002"},
      {"SOF_GetCertInfo", {sig_cert, "i:8"}, kBase64, kOk},
      {"SOF_GetCertInfo", {sig_cert, "i:49"}, "s:" + cn, kOk},
      {"SOF_GetCertInfo", {"n:", "i:49"}, "null", kArgErr},
      {"SOF_GetCertInfoByOid", {sig_cert, "1.2.3.4"}, "null", "0B000002"},
      {"SOF_GetCertInfoByOid", {sig_cert, ""}, "null", kArgErr},
      {"SOF_ValidateCert", {sig_cert}, "i:0", kOk},
      // Text that is not Base64 reaches the SOF function as no bytes.
      {"SOF_ValidateCert", {"!!!"}, "i:184549889", "0B000201"},
  };
  // Order matters: one wrong PIN leaves 9 retries, the login with the right PIN then serves the
  // later groups, and the two SOF_ChangePassWd rows put the PIN back. The data written at type 1,
  // index 44, offset 100 is what the next SOF_Ext_ReadUsrDataFile row reads; 184549378 is
  // 0x0B000002.
  const std::vector<Row> device = {
      {"SOF_Ext_EnumDevice", {}, "re:s:.+", kOk},
      {"SOF_GetDeviceInfo", {kSm2, "i:513"}, "s:USB Smart Card", kOk},
      {"SOF_GetDeviceInfo", {"", "i:513"}, "null", kArgErr},
      {"SOF_Ext_GetDeviceType", {}, "i:16", kOk},
      {"SOF_GetPinRetryCount", {kSm2}, "re:i:[1-9][0-9]*", kOk},
      {"SOF_Login", {kSm2, "00000000"}, "b:0", "0B000401"},
      {"SOF_GetPinRetryCount", {kSm2}, "i:9", kOk},
      // A container the key does not hold: -1, and the code through the last result.
      {"SOF_GetPinRetryCount", {"NO_SUCH_CONTAINER"}, "i:-1", "0B000310"},
      {"SOF_Ext_isLogin", {kSm2, "i:1"}, "b:0", "0B000201"},
      {"SOF_Login", {kSm2, ""}, "b:0", kArgErr},
      {"SOF_UserLogin", {kSm2, "i:1", pin}, "b:0", kArgErr},
      {"SOF_UserLogin", {kSm2, "i:16777216", pin}, "b:-1", kOk},
      {"SOF_Login", {kSm2, pin}, "b:-1", kOk},
      {"SOF_Ext_isLogin", {kSm2, "i:1"}, "b:-1", kOk},
      {"SOF_ChangePassWd", {kSm2, pin, "87654321"}, "b:-1", kOk},
      {"SOF_ChangePassWd", {kSm2, "87654321", pin}, "b:-1", kOk},
      {"SOF_ChangePassWd", {kSm2, pin, "n:"}, "b:0", kArgErr},
      {"SOF_Ext_ReadLabel", {kSm2, "CA_CERT", "i:9"}, "s:" + b64(fixture("ca_public1")), kOk},
      {"SOF_Ext_ReadLabel", {kSm2, "NO_LABEL", "i:9"}, "null", "0B000310"},
      {"SOF_Ext_WriteUsrDataFile", {kSm2, pin, "i:1", "i:44", "i:100", b64(data)}, "i:0", kOk},
      {"SOF_Ext_WriteUsrDataFile", {kSm2, pin, "i:1", "i:44", "i:100", "not*base64!"}, "i:184549889", kArgErr},
      {"SOF_Ext_WriteUsrDataFile", {kSm2, "", "i:1", "i:44", "i:100", b64(data)}, kUnsetLong, kArgErr},
      {"SOF_Ext_ReadUsrDataFile", {kSm2, "i:1", "i:44", "i:100", "i:" + std::to_string(data.size())}, "s:" + b64(data),
       kOk},
      // A negative length allocates nothing.
      {"SOF_Ext_ReadUsrDataFile", {kSm2, "i:1", "i:44", "i:100", "i:-1"}, "null", kArgErr},
      // The key takes no control commands; the result reaches plRetVal as well.
      {"SOF_Ext_Control", {"", "name", "command"}, "i:184549378", "0B000002"},
      {"SOF_Ext_Control", {kSm2, "", "command"}, kUnsetLong, kArgErr},
  };
  // Needs the device group's login. The saved SM2 signature "sig" is also given to the RSA file
  // check, where it fails with 0B000308.
  const std::vector<Row> signatures = {
      {"SOF_SignData", {kSm2, data}, kBase64, kOk, "sig"},
      {"SOF_VerifySignedData", {sig_cert, data, "$sig"}, "b:-1", kOk},
      {"SOF_VerifySignedData", {sig_cert, "other", "$sig"}, "b:0", "0B000308"},
      {"SOF_VerifySignedData", {sig_cert, data, ""}, "b:0", kArgErr},
      // File signatures are checked with the algorithm of the key's second container (RSA 1,024).
      {"SOF_SignFile", {kRsa1024, path}, kBase64, kOk, "file_sig"},
      {"SOF_VerifySignedFile", {b64(fixture("rsa1024_sig")), path, "$file_sig"}, "b:-1", kOk},
      {"SOF_VerifySignedFile", {b64(fixture("rsa1024_sig")), path, "$sig"}, "b:0", "0B000308"},
      {"SOF_SignDataXML", {kSm2, xml}, "re:s:.*<SignatureValue>.*", kOk, "xml"},
      {"SOF_VerifySignedDataXML", {"$xml"}, "b:-1", kOk},
      {"SOF_GetXMLSignatureInfo", {"$xml", "i:1"}, "s:" + xml, kOk},
      {"SOF_GetXMLSignatureInfo", {"$xml", "i:99"}, "null", "0B000002"},
      {"SOF_VerifySignedDataXML", {""}, "b:0", kArgErr},
      {"SOF_SignMessage", {"i:0", kSm2, data}, kBase64, kOk, "message"},
      {"SOF_VerifySignedMessage", {"$message", "n:"}, "b:-1", kOk},
      {"SOF_VerifySignedMessage", {"$message", data}, "b:-1", kOk},
      {"SOF_VerifySignedMessage", {"$message", "other"}, "b:0", "0B000308"},
      {"SOF_GetInfoFromSignedMessage", {"$message", "i:1"}, "s:" + data, kOk},
      {"SOF_GetInfoFromSignedMessage", {"$message", "i:2"}, "s:" + sig_cert, kOk},
      {"SOF_GetInfoFromSignedMessage", {"", "i:2"}, "null", kArgErr},
  };
  // The decrypted files these rows write are compared with the data only once all groups have run;
  // the symmetric rows use a 16-byte option and a 16-byte key.
  const std::vector<Row> envelopes = {
      {"SOF_EncryptData", {enc_cert, data}, kBase64, kOk, "envelope"},
      {"SOF_DecryptData", {kSm2, "$envelope"}, "s:" + data, kOk},
      {"SOF_DecryptData", {kSm2, ""}, "null", kArgErr},
      {"SOF_EncryptFile", {enc_cert, path, root + "/com_data.enc"}, "b:-1", kOk},
      {"SOF_DecryptFile", {kSm2, root + "/com_data.enc", root + "/com_data.dec"}, "b:-1", kOk},
      {"SOF_DecryptFile", {kSm2, root + "/missing.enc", ""}, "b:0", kArgErr},
      {"SOF_Ext_SymmEncryptFile", {"i:1026", b64(bytes(16, 0x22)), b64(bytes(16, 0x11)), path, root + "/com_symm.enc"},
       "b:-1", kOk},
      {"SOF_Ext_SymmDecryptFile", {"i:1026", b64(bytes(16, 0x22)), b64(bytes(16, 0x11)), root + "/com_symm.enc",
                                   root + "/com_symm.dec"},
       "b:-1", kOk},
      // The option must be present, even when empty.
      {"SOF_Ext_SymmEncryptFile", {"i:1026", "n:", b64(bytes(16, 0x11)), path, root + "/com_symm.enc"}, "b:0", kArgErr},
  };
  // SOF_GenRandom lengths count bytes: 16 make 24 Base64 characters, the last two '=', and 6,000,
  // a multiple of three, make exactly 8,000 with no padding. Hashes are checked against OpenSSL's
  // digest of the same data.
  const std::vector<Row> services = {
      {"SOF_GenRandom", {"i:16"}, "re:s:[A-Za-z0-9+/]{22}==", kOk},
      {"SOF_GenRandom", {"i:-5"}, "null", kArgErr},
      // 6,000 bytes are encoded into 8,400 bytes of room.
      {"SOF_GenRandom", {"i:6000"}, "re:s:[A-Za-z0-9+/]{8000}", kOk},
      {"SOF_Ext_HashData", {"i:1", b64(data), "", ""}, "s:" + b64(digest(EVP_sm3(), of(data))), kOk},
      {"SOF_Ext_HashData", {"i:1", "", "", ""}, "null", kArgErr},
      {"SOF_Ext_HashFile", {"i:4", "n:", "n:", path}, "s:" + b64(digest(EVP_sha256(), of(data))), kOk},
      {"SOF_Ext_HashFile", {"i:1", "", "1234567812345678", path}, "null", kArgErr},
      {"SOF_Ext_Base64Encode", {"abc"}, "s:YWJj", kOk},
      // Decoded bytes end at their first zero byte.
      {"SOF_Ext_Base64Decode", {"YQBi"}, "s:a", kOk},
      {"SOF_Ext_Base64Decode", {""}, "null", kArgErr},
      {"SOF_Ext_TspGetTime", {}, kBase64, kOk},
      {"SOF_Ext_TspGetStamp", {kRsa2048, data}, kBase64, kOk, "stamp"},
      {"SOF_Ext_TspVerifyStamp", {data, "$stamp", b64(tsa_cert())}, kBase64, kOk},
      {"SOF_Ext_TspVerifyStamp", {"other", "$stamp", b64(tsa_cert())}, "null", "0B000308"},
      {"SOF_Ext_TspGetFileStamp", {kRsa2048, path}, kBase64, kOk, "file_stamp"},
      {"SOF_Ext_TspVerifyFileStamp", {path, "$file_stamp", b64(tsa_cert())}, kBase64, kOk},
      {"SOF_Ext_TspGetStamp", {kRsa2048, ""}, "null", kArgErr},
      {"SOF_Ext_GM_Tsp_GetTime", {}, kUtcTime, kOk},
      {"SOF_Ext_GM_Tsp_SealTimeStamp", {"i:1", data, "b:0"}, "re:s:.+", kOk, "gm_stamp"},
      {"SOF_Ext_GM_Tsp_SealTimeStamp", {"i:1", b64(data), "b:1"}, "re:s:.+", kOk},
      {"SOF_Ext_GM_Tsp_VerifyTimeStamp", {data, "b:0", "$gm_stamp", b64(tsa_cert())}, kUtcTime, kOk},
      {"SOF_Ext_GM_Tsp_VerifyTimeStamp", {b64(data), "b:1", "$gm_stamp", b64(tsa_cert())}, kUtcTime, kOk},
      // An empty certificate passes as empty text, which the verification needs.
      {"SOF_Ext_GM_Tsp_VerifyTimeStamp", {data, "b:0", "$gm_stamp", ""}, "null", "0B000001"},
      {"SOF_Ext_GM_Tsp_VerifyTimeStamp", {"changed", "b:0", "$gm_stamp", b64(tsa_cert())}, "null", "0B000001"},
      {"SOF_Ext_GM_Tsp_SealTimeStamp", {"i:2", data, "b:0"}, "null", "0B000001"},
      {"SOF_Ext_GM_Tsp_SealTimeStamp", {"i:1", "", "b:0"}, "null", kArgErr},
  };
  // Kept last, since SOF_Finalize closes the session and the row after it sees the key fail.
  const std::vector<Row> closing = {
      {"SOF_Ext_Logout", {kSm2, "i:1"}, "i:0", kOk},
      {"SOF_Ext_isLogin", {kSm2, "i:1"}, "b:0", "0B000201"},
      {"SOF_Ext_Logout", {"", "i:1"}, kUnsetLong, kArgErr},
      {"SOF_Finalize", {}, "i:0", kOk},
      // A failing call gives -1, and its code through the last result.
      {"SOF_GetPinRetryCount", {kSm2}, "i:-1", "0B000011"},
  };
  // Groups run in this order because later ones rely on the login and saved results of earlier
  // ones.
  for (const auto* rows : {&frame, &certificates, &device, &signatures, &envelopes, &services, &closing})
    run(client, *rows);
  // run() checks only replies, so the decrypted files are compared here, after the rows that wrote
  // them.
  EXPECT_EQ(file_bytes(root + "/com_data.dec"), of(data));
  EXPECT_EQ(file_bytes(root + "/com_symm.dec"), of(data));
  // A nonzero exit code of the client process fails the test.
  EXPECT_EQ(0, client.finish());
}

// Runs the whole table twice, named "dispatch" for false and "vtable" for true.
INSTANTIATE_TEST_SUITE_P(Callers, SofComMethods, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "vtable" : "dispatch");
                         });

}  // namespace
