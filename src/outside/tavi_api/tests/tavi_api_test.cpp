// The device API over inserted simulated keys made from the fixture profiles.
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tavi_api.h"
#include "vkey/key.h"
#include "vkey/store.h"
#include "vkey_fixture.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

using bytes = std::vector<uint8_t>;

// Both label names are 16 characters long, which is why many calls below pass the literal 16 as
// the name length instead of measuring it.
const char kSig[] = "LAB_USERCERT_SIG";
const char kEnc[] = "LAB_USERCERT_ENC";

// Each test runs against keys it inserts itself; TearDown closes the API session and removes every
// key still present, so no test sees another test's key.
class TaviApi : public ::testing::Test {
 protected:
  // Finalizing first closes the session while its key is still inserted. The loop then removes
  // only keys marked present, which leaves the store with nothing inserted for the next test.
  void TearDown() override {
    TAVI_Finalize();
    for (auto& k : vkey::list_keys())
      if (k.present) vkey::remove_key(k.id);
  }
  // A new key from a fixture profile, inserted (alone) and opened for its device type.
  std::string open(const std::string& profile, int type = 16) {
    // Reusing TearDown here is what makes the new key the only one inserted. It also drops any
    // session from an earlier open() in the same test.
    TearDown();
    // The counter lives for the whole process, so ids never repeat across tests. For example, the
    // third call with "rsa2048" yields "rsa204_3", and "no_sn" (shorter than six characters)
    // yields "no_sn_" plus the count.
    static int n = 0;
    std::string id = profile.substr(0, 6) + "_" + std::to_string(++n);
    // EXPECT rather than ASSERT is used because gtest's fatal assertions only compile in functions
    // returning void. A failed step is recorded, and open() still returns the id.
    EXPECT_TRUE(vkey_fixture::make_key(profile, id));
    EXPECT_EQ(TAVI_SetDeviceType(type), 0);
    EXPECT_EQ(TAVI_Initialize(), 0);
    return id;
  }
  // The helper returns the label's bytes on success and an empty vector on any failure; callers
  // that need the reason pass code. The name length is measured with strlen, so the empty name
  // below is sent as length 0.
  bytes label(const char* name, int kind, int* code = nullptr) {
    bytes buf(8192);
    unsigned len = 0;
    // len is 0 on entry, so no capacity is given. The fault test later relies on the API then
    // stopping at 8192 bytes, the size of this buffer.
    int r = TAVI_ReadLabel(name, int(std::strlen(name)), kind, buf.data(), &len);
    if (code) *code = r;
    // Trimming to zero on failure lets EXPECT_EQ comparisons against file bytes fail plainly
    // instead of matching stale buffer contents.
    buf.resize(r == 0 ? len : 0);
    return buf;
  }
};

// The -1 length makes the conversion include the wide terminator. Because out starts zeroed, a
// failed conversion returns an empty string, and the result can never exceed 255 bytes.
std::string cp936(const wchar_t* w) {
  char out[256] = {0};
  WideCharToMultiByte(936, 0, w, -1, out, sizeof out, nullptr, nullptr);
  return out;
}

TEST_F(TaviApi, SessionFollowsTheDeviceTypeAndTheInsertion) {
  EXPECT_EQ(TAVI_Finalize(), 0);  // nothing open
  unsigned len = 0;
  // Before any Initialize there is no session, so reads report TAVI_ERR_NOT_OPEN rather than a
  // missing device or label.
  EXPECT_EQ(TAVI_ReadLabel(kSig, 16, 7, nullptr, &len), TAVI_ERR_NOT_OPEN);
  EXPECT_EQ(TAVI_SetDeviceType(0), TAVI_ERR_NO_DEVICE);
  ASSERT_TRUE(vkey_fixture::make_key("dual", "D1"));  // type 20
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "R1"));  // type 16
  // Setting a type that no inserted key has still succeeds; the miss only shows at Initialize.
  // Type 0, by contrast, is refused at SetDeviceType itself.
  EXPECT_EQ(TAVI_SetDeviceType(45), 0);
  EXPECT_EQ(TAVI_Initialize(), TAVI_ERR_NO_DEVICE);
  // With both a type-20 and a type-16 key inserted, type 16 selects R1, which is why the label
  // read is the rsa1024 certificate.
  ASSERT_EQ(TAVI_SetDeviceType(16), 0);
  ASSERT_EQ(TAVI_Initialize(), 0);
  EXPECT_EQ(label(kSig, 7), vkey_fixture::read("rsa1024_sig.der"));
  // Removal, and a new insertion of the same key, fail the session that was bound before.
  ASSERT_TRUE(vkey_fixture::remove("R1"));
  int code = 0;
  label(kSig, 7, &code);
  EXPECT_EQ(code, TAVI_ERR_REMOVED);
  ASSERT_TRUE(vkey_fixture::insert("R1"));
  label(kSig, 7, &code);
  EXPECT_EQ(code, TAVI_ERR_REMOVED);
  // Only a fresh Initialize binds the reinserted key again; the old session stays failed.
  ASSERT_EQ(TAVI_Initialize(), 0);
  label(kSig, 7, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(TAVI_Finalize(), 0);
  // After Finalize even Logout reports TAVI_ERR_NOT_OPEN, so Finalize ends the session itself, not
  // just the login.
  EXPECT_EQ(TAVI_Logout(), TAVI_ERR_NOT_OPEN);
}

// The device API and the device library's class-3 file read give the same certificate bytes.
TEST_F(TaviApi, LabelBytesAreTheStoresLabelFileBytes) {
  std::string id = open("rsa2048");
  bytes via_api = label(kEnc, 8);
  ASSERT_FALSE(via_api.empty());
  vkey::key k;
  ASSERT_EQ(k.bind(id, 0), vkey::k_ok);
  vkey::label_record rec;
  ASSERT_EQ(k.find_label(kEnc, 8, rec), vkey::k_ok);
  // The class-3 record holds six bytes, then the label's text, then its value. For kEnc, whose
  // text is 16 bytes, the certificate starts at offset 22.
  bytes file(6 + rec.text.size() + rec.value.size());
  ASSERT_EQ(k.read_dal_file(3, rec.number, 0, uint32_t(file.size()), file.data()), vkey::k_ok);
  EXPECT_EQ(bytes(file.begin() + 6 + long(rec.text.size()), file.end()), via_api);
  EXPECT_EQ(via_api, vkey_fixture::read("rsa2048_enc.der"));
}

TEST_F(TaviApi, LabelsAndTheSizeConvention) {
  open("rsa2048");
  int code = 0;
  // The rsa2048 profile has no such label yet; the empty name read next fails the same way.
  label("LAB_OPERATORID", 3, &code);
  EXPECT_EQ(code, TAVI_ERR_NO_LABEL);
  label("", 0, &code);
  EXPECT_EQ(code, TAVI_ERR_NO_LABEL);
  // 14 is the length of "LAB_OPERATORID". The fourth argument 0 gives a label that reads back,
  // while 2 below gives one that reads as TAVI_ERR_WRITE_ONLY.
  ASSERT_EQ(TAVI_WriteLabel("LAB_OPERATORID", 14, 3, 0, reinterpret_cast<const unsigned char*>("OP-1"), 4), 0);
  EXPECT_EQ(label("LAB_OPERATORID", 3), (bytes{'O', 'P', '-', '1'}));
  ASSERT_EQ(TAVI_WriteLabel("HIDDEN", 6, 3, 2, reinterpret_cast<const unsigned char*>("x"), 1), 0);
  label("HIDDEN", 3, &code);
  EXPECT_EQ(code, TAVI_ERR_WRITE_ONLY);
  ASSERT_EQ(TAVI_DeleteLabel("LAB_OPERATORID", 14, 3), 0);
  // A second delete of the same label reports it missing rather than succeeding again.
  EXPECT_EQ(TAVI_DeleteLabel("LAB_OPERATORID", 14, 3), TAVI_ERR_NO_LABEL);
  // A null buffer asks for the length; a short one gets -210 and the length, and nothing written.
  unsigned len = 0;
  ASSERT_EQ(TAVI_ReadLabel(kSig, 16, 7, nullptr, &len), 0);
  size_t size = vkey_fixture::read("rsa2048_sig.der").size();
  EXPECT_EQ(len, size);
  // The 0xEE fill lets the check below prove that a short buffer receives no bytes at all.
  bytes small(100, 0xEE);
  len = 100;
  EXPECT_EQ(TAVI_ReadLabel(kSig, 16, 7, small.data(), &len), TAVI_ERR_BUFFER);
  EXPECT_EQ(len, size);
  EXPECT_EQ(small, bytes(100, 0xEE));
}

TEST_F(TaviApi, DataFilesFillExactlyTheLengthAsked) {
  std::string id = open("rsa2048");
  // Starting from 0xFF makes the check on byte 1023 show that the API zero-filled the whole 1024
  // bytes asked for, not just the id and its terminator.
  bytes sn(1024, 0xFF);
  ASSERT_EQ(TAVI_ReadUsrDataFile(65514, 1, 0, 1024, sn.data()), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sn.data())), id);
  EXPECT_EQ(sn[1023], 0);
  bytes big(25601);
  // File 57 holds 25600 bytes: a read of exactly that much succeeds, and one byte more is refused
  // with TAVI_ERR_PAST_END.
  EXPECT_EQ(TAVI_ReadUsrDataFile(57, 1, 0, 25600, big.data()), 0);
  EXPECT_EQ(TAVI_ReadUsrDataFile(57, 1, 0, 25601, big.data()), TAVI_ERR_PAST_END);
  EXPECT_EQ(TAVI_ReadUsrDataFile(16, 1, 0, 4096, big.data()), 0);  // the full profile's files
  EXPECT_EQ(TAVI_ReadUsrDataFile(99, 1, 0, 1, big.data()), TAVI_ERR_NO_FILE);
  // The write at offset 10 is read back over the same range, so offsets apply the same way on both
  // calls.
  ASSERT_EQ(TAVI_WriteUsrDataFile(44, 1, 10, 3, reinterpret_cast<const unsigned char*>("abc")), 0);
  ASSERT_EQ(TAVI_ReadUsrDataFile(44, 1, 10, 3, big.data()), 0);
  EXPECT_EQ(std::memcmp(big.data(), "abc", 3), 0);
  TAVI_Finalize();
  open("no_sn");
  // 0xFFEA is 65514, the same file read above. The no_sn profile fills it with "NO_SN", and the
  // bare profile has no such file at all.
  ASSERT_EQ(TAVI_ReadUsrDataFile(0xFFEA, 1, 0, 1024, sn.data()), 0);
  EXPECT_EQ(std::memcmp(sn.data(), "NO_SN", 5), 0);
  TAVI_Finalize();
  open("bare");
  EXPECT_EQ(TAVI_ReadUsrDataFile(0xFFEA, 1, 0, 1024, sn.data()), TAVI_ERR_NO_FILE);
}

// The helper returns the item text on success and an empty string otherwise. len starts at 0, and
// the text is cut to the length the API reports.
std::string item(const bytes& der, int which, int* code = nullptr) {
  char text[4096];
  unsigned len = 0;
  int r = TAVI_GetCertificateInfo(der.data(), unsigned(der.size()), which, text, &len);
  if (code) *code = r;
  return r == 0 ? std::string(text, len) : "";
}

// The helper always asks with the fixed arguments 2 and 0, and returns the value as text on
// success or empty on failure.
std::string oid(const char* which, const bytes& der, int* code = nullptr) {
  unsigned char v[32];
  unsigned len = 0;
  int r = TAVI_GetInfoByOID(der.data(), unsigned(der.size()), 2, which, int(std::strlen(which)), 0, v, &len);
  if (code) *code = r;
  return r == 0 ? std::string(reinterpret_cast<char*>(v), len) : "";
}

// Pure functions: no session needed.
TEST_F(TaviApi, CertificateItemsAndIdentifierValues) {
  bytes sm2 = vkey_fixture::read("sm2_sig.der");
  // Item 3 is the subject as comma-separated text, with the common name in code page 936. That is
  // why the expected name goes through cp936.
  EXPECT_EQ(item(sm2, 3), "C=CN, S=Guangdong, L=Shenzhen, O=TAVI Test, CN=" + cp936(L"测试用户"));
  std::string pk = item(sm2, 8);
  EXPECT_EQ(pk.size(), 130u);
  EXPECT_EQ(pk.substr(0, 2), "04");
  int code = 0;
  item(sm2, 5, &code);
  EXPECT_EQ(code, TAVI_ERR_UNSUPPORTED);
  item(vkey_fixture::read("undecodable.der"), 8, &code);
  EXPECT_EQ(code, TAVI_ERR_BAD_DATA);

  bytes rsa = vkey_fixture::read("rsa2048_sig.der");
  // Only the value prefixes are checked.
  EXPECT_EQ(oid("1.2.86.21.1.1", rsa).substr(0, 2), "TV");
  EXPECT_EQ(oid("1.2.86.21.1.3", rsa).substr(0, 4), "SF44");
  // A certificate lacking that extension reports TAVI_ERR_NO_EXTENSION, not an empty value.
  oid("1.2.86.21.1.3", vkey_fixture::read("rsa2048_sig_no13.der"), &code);
  EXPECT_EQ(code, TAVI_ERR_NO_EXTENSION);
  // The value lookup is the information lookup, and sets the length also with 0 on entry.
  unsigned char v[32];
  unsigned len = 0;
  // 13 is the length of "1.2.86.21.1.3".
  ASSERT_EQ(TAVI_GetValueByOID(rsa.data(), unsigned(rsa.size()), 2, "1.2.86.21.1.3", 13, 0, v, &len), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(v), len), oid("1.2.86.21.1.3", rsa));
}

TEST_F(TaviApi, Base64BothWays) {
  const unsigned char data[] = {0x00, 0xFF, 0x10, 0x20};
  char text[16];
  // Here len carries the buffer's capacity in and the written length out.
  unsigned len = sizeof text;
  ASSERT_EQ(TAVI_Base64Encode(data, 4, text, &len), 0);
  // Four bytes make two 3-byte groups, the second holding one byte, so the output is 8 characters
  // ending in two pad signs.
  EXPECT_EQ(std::string(text, len), "AP8QIA==");
  unsigned char back[16];
  unsigned blen = sizeof back;
  ASSERT_EQ(TAVI_Base64Decode(text, len, back, &blen), 0);
  EXPECT_EQ(bytes(back, back + blen), bytes(data, data + 4));
  len = 0;  // no ceiling: a capacity of 0
  EXPECT_EQ(TAVI_Base64Encode(data, 4, text, &len), TAVI_ERR_BUFFER);
  // On TAVI_ERR_BUFFER the length needed is reported, here the 8 characters of the full encoding.
  EXPECT_EQ(len, 8u);
  blen = sizeof back;
  // The '*' is outside the Base64 alphabet, so decoding fails with TAVI_ERR_BAD_DATA.
  EXPECT_EQ(TAVI_Base64Decode("A*==", 4, back, &blen), TAVI_ERR_BAD_DATA);
}

TEST_F(TaviApi, PinLoginChangeAndLock) {
  open("rsa1024");
  // TAVI_isLogin answers 1 when not logged in and 0 when logged in, the reverse of a truth value.
  EXPECT_EQ(TAVI_isLogin(2), 1);
  EXPECT_EQ(TAVI_Login(2, "99999999", 8), 9);
  EXPECT_EQ(TAVI_Login(2, vkey_fixture::kUserPin, 8), 0);
  EXPECT_EQ(TAVI_isLogin(2), 0);
  EXPECT_EQ(TAVI_Logout(), 0);
  EXPECT_EQ(TAVI_isLogin(2), 1);
  EXPECT_EQ(TAVI_ChangePin(2, vkey_fixture::kUserPin, 8, "123", 3), TAVI_ERR_PIN_RULE);
  // The correct login at 326 restored the count, so this wrong old PIN again leaves 9.
  EXPECT_EQ(TAVI_ChangePin(2, "99999999", 8, "87654321", 8), 9);
  EXPECT_EQ(TAVI_ChangePin(2, vkey_fixture::kUserPin, 8, "87654321", 8), 0);
  EXPECT_EQ(TAVI_isLogin(2), 0);  // a change logs in
  // The change at 332 restored the count to 10. Nine wrong tries then return 9 down to 1, and the
  // tenth locks. After that, even the new correct PIN gets TAVI_ERR_LOCKED.
  for (int left = 9; left > 0; --left) EXPECT_EQ(TAVI_Login(2, "11111111", 8), left);
  EXPECT_EQ(TAVI_Login(2, "11111111", 8), TAVI_ERR_LOCKED);
  EXPECT_EQ(TAVI_Login(2, "87654321", 8), TAVI_ERR_LOCKED);
}

// Exits with 0 after `argv[1]` wrong logins that each returned a count of tries left.
WINPORT_TEST_CHILD(wrong_logins) {
  ::setenv("WINPORT_HIDRAW", "0", 1);
  // Exit codes 2 and 3 tell setup failure from a failed count. A locked or failing login (a result
  // of 0 or below) ends the loop. The final exit code is Finalize's result.
  if (TAVI_SetDeviceType(16) != 0 || TAVI_Initialize() != 0) return 2;
  for (int i = 0; i < std::atoi(argv[1]); ++i)
    if (TAVI_Login(2, "00000000", 8) <= 0) return 3;
  return TAVI_Finalize();
}

// Two children make four wrong logins each, so the count falls from 10 by 8 to 2. One more wrong
// login from the parent then leaves 1.
TEST_F(TaviApi, WrongPinsFromTwoProcessesCostOneTryEach) {
  std::string id = open("rsa1024");
  auto a = winport_test::spawn_child("wrong_logins", {"4"});
  auto b = winport_test::spawn_child("wrong_logins", {"4"});
  EXPECT_EQ(winport_test::wait_child(a, 60000), 0);
  EXPECT_EQ(winport_test::wait_child(b, 60000), 0);
  vkey::key k;
  ASSERT_EQ(k.bind(id, 0), vkey::k_ok);
  vkey::pin_state ps;
  ASSERT_EQ(k.pin_info(vkey::pin_user, ps), vkey::k_ok);
  EXPECT_EQ(ps.remaining, 2);
  EXPECT_EQ(TAVI_Login(2, "00000000", 8), 1);
}

// The array also holds a terminator, but every call passes 14, so only "TAVI_TEST_DATA" is signed
// or sealed.
const unsigned char kTestData[] = "TAVI_TEST_DATA";

// The key test tool's PKCS#7 items against the rsa1024 key.
TEST_F(TaviApi, Pkcs7SignVerifySealOpen) {
  open("rsa1024");
  bytes sig_cert = label(kSig, 7), enc_cert = label(kEnc, 8);
  unsigned char sig[4096];
  unsigned slen = 0;
  // Signing needs a logged-in user PIN; the session alone is not enough.
  EXPECT_EQ(TAVI_Pkcs7Sign(kSig, 16, 4, sig_cert.data(), unsigned(sig_cert.size()), kTestData, 14, sig, &slen),
            TAVI_ERR_NOT_LOGGED_IN);
  ASSERT_EQ(TAVI_Login(2, vkey_fixture::kUserPin, 8), 0);
  slen = 0;
  ASSERT_EQ(TAVI_Pkcs7Sign(kSig, 16, 4, sig_cert.data(), unsigned(sig_cert.size()), kTestData, 14, sig, &slen), 0);
  unsigned char data[2048] = {0};
  std::memcpy(data, kTestData, 14);
  unsigned dlen = 14;
  EXPECT_EQ(TAVI_Pkcs7Verify(sig_cert.data(), unsigned(sig_cert.size()), sig, slen, data, &dlen), 0);
  // Flipping one bit of the data makes the same signature fail with TAVI_ERR_BAD_DATA.
  data[0] ^= 1;
  EXPECT_EQ(TAVI_Pkcs7Verify(sig_cert.data(), unsigned(sig_cert.size()), sig, slen, data, &dlen), TAVI_ERR_BAD_DATA);
  // OpenSSL reads the same signature, with SHA-256 and the signing certificate.
  const unsigned char* p = sig;
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, long(slen));
  ASSERT_NE(p7, nullptr);
  // Only the first signer is examined; its digest algorithm must be SHA-256.
  auto* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
  X509_ALGOR* md = nullptr;
  PKCS7_SIGNER_INFO_get0_algs(si, nullptr, &md, nullptr);
  EXPECT_EQ(OBJ_obj2nid(md->algorithm), NID_sha256);
  PKCS7_free(p7);
  // The encryption certificate is not the signing pair's.
  EXPECT_EQ(TAVI_Pkcs7Sign(kSig, 16, 4, enc_cert.data(), unsigned(enc_cert.size()), kTestData, 14, sig, &slen),
            TAVI_ERR_BAD_DATA);

  unsigned char env[4096];
  unsigned elen = 0;
  // Algorithm 101 is accepted and 102 is refused below. The envelope is opened with the private
  // key behind the kEnc label.
  ASSERT_EQ(TAVI_SealPkcs7Envelope(enc_cert.data(), unsigned(enc_cert.size()), 101, kTestData, 14, env, &elen), 0);
  unsigned char plain[2048];
  unsigned plen = 0;
  ASSERT_EQ(TAVI_OpenPkcs7Envelope(kEnc, 16, 5, env, elen, plain, &plen), 0);
  EXPECT_EQ(bytes(plain, plain + plen), bytes(kTestData, kTestData + 14));
  EXPECT_EQ(TAVI_SealPkcs7Envelope(enc_cert.data(), unsigned(enc_cert.size()), 102, kTestData, 14, env, &elen),
            TAVI_ERR_UNSUPPORTED);
  EXPECT_EQ(TAVI_Logout(), 0);
  // Opening needs the user login again after Logout, while sealing uses only the certificate.
  EXPECT_EQ(TAVI_OpenPkcs7Envelope(kEnc, 16, 5, env, elen, plain, &plen), TAVI_ERR_NOT_LOGGED_IN);
}

TEST_F(TaviApi, Sm2KeysHaveNoPkcs7) {
  open("sm2");
  ASSERT_EQ(TAVI_Login(2, vkey_fixture::kUserPin, 8), 0);
  bytes cert = label(kSig, 7);
  unsigned char sig[4096];
  unsigned slen = 0;
  EXPECT_EQ(TAVI_Pkcs7Sign(kSig, 16, 4, cert.data(), unsigned(cert.size()), kTestData, 14, sig, &slen),
            TAVI_ERR_UNSUPPORTED);
  bytes spki(1024);
  unsigned len = 0;
  // The public key comes back as DER SubjectPublicKeyInfo, compared byte for byte with OpenSSL's
  // encoding of the certificate's key.
  ASSERT_EQ(TAVI_GetPubLicKey(kSig, 16, 4, spki.data(), &len), 0);
  spki.resize(len);
  const unsigned char* p = cert.data();
  X509* x = d2i_X509(nullptr, &p, long(cert.size()));
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(X509_get0_pubkey(x), &der);
  EXPECT_EQ(spki, bytes(der, der + n));
  OPENSSL_free(der);
  X509_free(x);
}

// After PIN changes and signatures, no PIN byte is in the store's files or the journal.
TEST_F(TaviApi, NoPinBytesInTheStoreOrTheJournal) {
  std::string id = open("rsa1024");
  const char* pins[] = {"Qx7!pinA", "Wz9#pinB"};
  ASSERT_EQ(TAVI_ChangePin(2, vkey_fixture::kUserPin, 8, pins[0], 8), 0);
  ASSERT_EQ(TAVI_ChangePin(2, pins[0], 8, pins[1], 8), 0);
  // After two changes the first new PIN is wrong and costs one try, leaving 9.
  EXPECT_EQ(TAVI_Login(2, pins[0], 8), 9);
  ASSERT_EQ(TAVI_Login(2, pins[1], 8), 0);
  bytes cert = label(kSig, 7);
  unsigned char sig[4096];
  unsigned slen = 0;
  ASSERT_EQ(TAVI_Pkcs7Sign(kSig, 16, 4, cert.data(), unsigned(cert.size()), kTestData, 14, sig, &slen), 0);
  std::string journal;
  ASSERT_EQ(vkey_fixture::run({"journal", id}, "", &journal), 0);
  // The journal records PIN lengths and the result but not the PINs; the search below checks that
  // none of them appear.
  EXPECT_NE(journal.find("TAVI_ChangePin type=2 old=8 new=8 -> 0"), std::string::npos) << journal;
  std::string dir = vkey::keys_dir() + "/" + id + "/";
  // The journal, the database file and its -wal companion are joined so that one search per PIN
  // covers all three.
  std::string files = journal + winport_test::read_file(dir + "key.db") + winport_test::read_file(dir + "key.db-wal");
  for (const char* pin : {pins[0], pins[1], vkey_fixture::kUserPin}) EXPECT_EQ(files.find(pin), std::string::npos) << pin;
}

TEST_F(TaviApi, CallFaultsReachTheCaller) {
  std::string id = open("rsa2048");
  // A failure code, a removal during the call, and a reported length beyond the buffer.
  ASSERT_TRUE(vkey_fixture::add_fault(id, {"--op", "TAVI_ReadLabel", "--action", "fail", "--arg", "-204"}));
  int code = 0;
  label(kSig, 7, &code);
  EXPECT_EQ(code, TAVI_ERR_NO_LABEL);
  label(kSig, 7, &code);
  EXPECT_EQ(code, 0);
  // The reported length of 8193 is one past the 8192-byte ceiling; the 16 trailing 0xEE bytes show
  // nothing was written beyond it.
  ASSERT_TRUE(vkey_fixture::add_fault(id, {"--face", "api", "--op", "TAVI_ReadLabel", "--action", "output",
                                           "--arg", "8193"}));
  bytes buf(8192 + 16, 0xEE);
  unsigned len = 0;
  ASSERT_EQ(TAVI_ReadLabel(kSig, 16, 7, buf.data(), &len), 0);
  EXPECT_EQ(len, 8193u);
  EXPECT_EQ(bytes(buf.begin() + 8192, buf.end()), bytes(16, 0xEE));  // nothing past the ceiling
  // A removal during the call fails it with TAVI_ERR_REMOVED and leaves the key marked not present
  // in the store.
  ASSERT_TRUE(vkey_fixture::add_fault(id, {"--op", "TAVI_ReadUsrDataFile", "--action", "remove"}));
  EXPECT_EQ(TAVI_ReadUsrDataFile(57, 1, 0, 16, buf.data()), TAVI_ERR_REMOVED);
  vkey::key_info info;
  ASSERT_EQ(vkey::load_key(id, info), vkey::ok);
  EXPECT_FALSE(info.present);
}

TEST_F(TaviApi, CertificatesVerifyAgainstTheirCa) {
  // Each row names a certificate fixture, a CA fixture (both read as name.der) and the code
  // TAVI_VerifyCert must return for that pairing.
  struct row {
    const char *cert, *ca;
    int code;
  } rows[] = {
      {"rsa1024_sig", "ca_norvale", 0},          {"rsa2048_enc", "ca_public1", 0},
      {"sm2_enc", "ca_certora", 0},              {"rsa_by_sm2ca_sig", "ca_certora", 0},
      {"rsa2048_sig", "ca_norvale", TAVI_ERR_BAD_DATA}, {"undecodable", "ca_public1", TAVI_ERR_BAD_DATA},
  };
  for (const auto& r : rows) {
    bytes c = vkey_fixture::read(std::string(r.cert) + ".der"), ca = vkey_fixture::read(std::string(r.ca) + ".der");
    EXPECT_EQ(TAVI_VerifyCert(ca.data(), unsigned(ca.size()), c.data(), unsigned(c.size())), r.code) << r.cert;
  }
}

TEST_F(TaviApi, FunctionsTheKeyDoesNotHave) {
  unsigned len = 0;
  // No session is opened: these calls report TAVI_ERR_UNSUPPORTED even with null or dummy
  // arguments.
  EXPECT_EQ(TAVI_ReadFixLenData(nullptr, &len), TAVI_ERR_UNSUPPORTED);
  EXPECT_EQ(TAVI_OpkiVerifyData(nullptr, 0, nullptr, 0, nullptr, 0, 0, 0), TAVI_ERR_UNSUPPORTED);
  EXPECT_EQ(TAVI_ValidateCertFromCA("x", 1, 0, nullptr, 0), TAVI_ERR_UNSUPPORTED);
  EXPECT_EQ(TAVI_CreateDeleteApplication(1, 1), TAVI_ERR_UNSUPPORTED);
  EXPECT_EQ(TAVI_ValidateRsaKeyPairFromCA("x", 1), TAVI_ERR_UNSUPPORTED);
  EXPECT_EQ(TAVI_ImportRsaKeyPairCA(kSig, 16, 7, "x", 1), TAVI_ERR_UNSUPPORTED);
  EXPECT_EQ(TAVI_FormatDevice("a", 1, "b", 1), TAVI_ERR_UNSUPPORTED);
}

// Every fixture certificate parses, chains to its CA and has the expected item-8 length.
TEST_F(TaviApi, FixtureWalk) {
  std::ifstream list(vkey_fixture::dir() + "/fixtures.txt");
  std::string name, ca;
  int item8 = 0, count = 0;
  // Each line gives a fixture name, its issuer name and its item-8 length. An issuer of "-" means
  // the certificate is checked against itself, and a length of 0 marks an entry that must fail to
  // decode. Reading stops at the first line that does not parse.
  while (list >> name >> ca >> item8) {
    ++count;
    bytes der = vkey_fixture::read(name + ".der");
    int code = 0;
    std::string text = item(der, 8, &code);
    if (item8 == 0) {
      EXPECT_EQ(code, TAVI_ERR_BAD_DATA) << name;
      continue;
    }
    EXPECT_EQ(int(text.size()), item8) << name;
    EXPECT_LE(der.size(), 4096u) << name;
    bytes issuer = vkey_fixture::read((ca == "-" ? name : ca) + ".der");
    EXPECT_EQ(TAVI_VerifyCert(issuer.data(), unsigned(issuer.size()), der.data(), unsigned(der.size())), 0) << name;
    // The outside oracle agrees.
    const unsigned char* p = der.data();
    const unsigned char* q = issuer.data();
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    X509* c = d2i_X509(nullptr, &q, long(issuer.size()));
    ASSERT_TRUE(x && c) << name;
    // An SM2 authority signs with the standard user ID of GM/T 0009.
    if (EVP_PKEY_is_a(X509_get0_pubkey(c), "SM2")) {
      ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>("1234567812345678"), 16);
      // The set0 call hands id to x, so X509_free(x) releases it too.
      X509_set0_distinguishing_id(x, id);
    }
    EXPECT_EQ(X509_verify(x, X509_get0_pubkey(c)), 1) << name;
    X509_free(x);
    X509_free(c);
  }
  EXPECT_EQ(count, 24);  // three CAs, eighteen leaves, the card twins, the undecodable blob
}

}  // namespace
