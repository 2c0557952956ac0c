// The output convention on every output of the library: a null buffer asks for the length, a short
// buffer gives SAR_IndataLenErr with the needed length and stays untouched, enough room succeeds.
#include <functional>

#include "saf_fixture.h"

namespace {

using namespace saf_test;

// One output under test: call takes the output buffer and the in/out length, and the loop below
// runs it with a null buffer, one byte short, exact room and a null length.
struct output_case {
  std::string name;
  std::function<SAF_UINT(uint8_t*, SAF_UINT*)> call;
  bool exact = true;    // SM2 signatures and ciphertexts need room for their longest DER form
  SAF_UINT longest = 0;  // not exact: the length a query answers, when it is fixed
};

class SafConvention : public SafTest {};

TEST_F(SafConvention, EveryOutputFollowsTheSizeQueryConvention) {
  config_spec spec;
  // Configures ca_norvale as a CA, which gives the GetCaCertificate case at index 0 one to return.
  spec.cas = {"ca_norvale"};
  write_config(spec);
  // A key and a login let the signing, decrypting and label cases run.
  key("dual", "CV1");
  open();
  ASSERT_EQ(login(), SAR_OK);
  const bytes cert = vkey_fixture::read("sm2_sig.der"), data = of("convention data");
  const std::string file = winport_test::test_root() + "/Temp/convention.txt";
  winport_test::write_file(file, "file content");
  // These three objects keep state between calls; the end of the test checks that the repeated
  // calls did not disturb the encoder.
  SAF_HANDLE enc = nullptr, dec = nullptr, hash = nullptr;
  ASSERT_EQ(SAF_Base64_CreateBase64Obj(&enc), SAR_OK);
  ASSERT_EQ(SAF_Base64_CreateBase64Obj(&dec), SAR_OK);
  ASSERT_EQ(SAF_CreateHashObj(&hash, 4, nullptr, 0, nullptr, 0), SAR_OK);
  const bytes hash32(32, 7);
  const bytes rsa_sig = vkey_fixture::read("rsa2048_sig.der"), rsa_enc = vkey_fixture::read("rsa2048_enc.der");
  const bytes sm2_enc = vkey_fixture::read("sm2_enc.der");
  bytes envelope(2048), message(2048);
  SAF_UINT len = SAF_UINT(envelope.size());
  // An envelope and a signed message are made up front so the decode and OID-replace cases have
  // real input; each is trimmed to its written length.
  ASSERT_EQ(SAF_Ext_CMS_EncodeEnvelopedData(app_, data.data(), SAF_UINT(data.size()), rsa_enc.data(),
                                            SAF_UINT(rsa_enc.size()), 0x10000, 0x402, envelope.data(), &len),
            SAR_OK);
  envelope.resize(len);
  len = SAF_UINT(message.size());
  ASSERT_EQ(SAF_Pkcs7_EncodeSignedData(app_, u8("RSA_2048_CONTAINER"), 18, 2, rsa_sig.data(), SAF_UINT(rsa_sig.size()),
                                       4, data.data(), SAF_UINT(data.size()), message.data(), &len),
            SAR_OK);
  message.resize(len);
  SAF_HANDLE symm = nullptr, session = nullptr;
  // The session key comes from GenerateKeyWithEPK under the SM2 encryption certificate's public
  // key (type 8), and it feeds the symmetric encryption cases.
  ASSERT_EQ(SAF_CreateSymmKeyObj(app_, &symm, u8("SM2_CONTAINER"), 13, hash32.data(), 16, 1, 0x402), SAR_OK);
  bytes wrapped(256);
  bytes pub(1024);
  len = SAF_UINT(pub.size());
  ASSERT_EQ(SAF_GetCertificateInfo(app_, sm2_enc.data(), SAF_UINT(sm2_enc.size()), 8, pub.data(), &len), SAR_OK);
  SAF_UINT wlen = SAF_UINT(wrapped.size());
  ASSERT_EQ(SAF_GenerateKeyWithEPK(symm, pub.data(), len, wrapped.data(), &wlen, &session), SAR_OK);
  auto c = [](const char* s) { return u8(s); };
  // Every lambda captures by reference, so the buffers and handles above must live until the loop
  // ends.
  std::vector<output_case> cases = {
      {"GetRootCaCertificate", [&](uint8_t* o, SAF_UINT* n) { return SAF_GetRootCaCertificate(app_, 1, o, n); }},
      {"GetCaCertificate", [&](uint8_t* o, SAF_UINT* n) { return SAF_GetCaCertificate(app_, 0, o, n); }},
      {"GetCertificateInfo",
       [&](uint8_t* o, SAF_UINT* n) { return SAF_GetCertificateInfo(app_, cert.data(), SAF_UINT(cert.size()), 7, o, n); }},
      {"GetExtTypeInfo",
       [&](uint8_t* o, SAF_UINT* n) {
         return SAF_GetExtTypeInfo(app_, cert.data(), SAF_UINT(cert.size()), 26, nullptr, 0, o, n);
       }},
      {"Base64_Encode", [&](uint8_t* o, SAF_UINT* n) { return SAF_Base64_Encode(data.data(), 10, o, n); }},
      {"Base64_Decode", [&](uint8_t* o, SAF_UINT* n) { return SAF_Base64_Decode(c("QUJDREVGRw=="), 12, o, n); }},
      {"Base64_EncodeUpdate", [&](uint8_t* o, SAF_UINT* n) { return SAF_Base64_EncodeUpdate(enc, c("abcd"), 4, o, n); }},
      {"Base64_EncodeFinal", [&](uint8_t* o, SAF_UINT* n) { return SAF_Base64_EncodeFinal(enc, o, n); }},
      {"Base64_DecodeUpdate", [&](uint8_t* o, SAF_UINT* n) { return SAF_Base64_DecodeUpdate(dec, c("YWJjZA"), 6, o, n); }},
      {"Base64_DecodeFinal", [&](uint8_t* o, SAF_UINT* n) { return SAF_Base64_DecodeFinal(dec, o, n); }},
      {"Hash",
       [&](uint8_t* o, SAF_UINT* n) {
         return SAF_Hash(1, data.data(), SAF_UINT(data.size()), cert.data(), 0, nullptr, 0, o, n);
       }},
      {"HashFinal", [&](uint8_t* o, SAF_UINT* n) { return SAF_HashFinal(hash, o, n); }},
      {"Ext_HashFile",
       [&](uint8_t* o, SAF_UINT* n) {
         return SAF_Ext_HashFile(2, nullptr, 0, nullptr, 0, c(file.c_str()), SAF_ULONG(file.size()), o, n);
       }},
      {"RsaSign",
       [&](uint8_t* o, SAF_UINT* n) {
         return SAF_RsaSign(app_, c("RSA_2048_CONTAINER"), 18, 4, data.data(), SAF_UINT(data.size()), o, n);
       }},
      {"RsaSignFile",
       [&](uint8_t* o, SAF_UINT* n) { return SAF_RsaSignFile(app_, c("RSA_2048_CONTAINER"), 18, 4, file.c_str(), o, n); }},
      {"Ext_RsaSignHash",
       [&](uint8_t* o, SAF_UINT* n) {
         return SAF_Ext_RsaSignHash(app_, c("RSA_2048_CONTAINER"), 18, 4, hash32.data(), 32, o, n);
       }},
      {"Ext_HashSign RSA",
       [&](uint8_t* o, SAF_UINT* n) {
         return SAF_Ext_HashSign(app_, c("RSA_2048_CONTAINER"), 18, 10, 4, hash32.data(), 32, o, n);
       }},
      {"Ext_SignFile RSA",
       [&](uint8_t* o, SAF_UINT* n) {
         return SAF_Ext_SignFile(app_, c("RSA_2048_CONTAINER"), 18, 4, nullptr, 0, c(file.c_str()),
                                 SAF_ULONG(file.size()), o, n);
       }},
      {"EccSign", [&](uint8_t* o, SAF_UINT* n) { return SAF_EccSign(app_, c("SM2_CONTAINER"), 13, 0x20200, hash32.data(), 32, o, n); },
       false, 72},
      {"Ext_HashSign SM2",
       [&](uint8_t* o, SAF_UINT* n) {
         return SAF_Ext_HashSign(app_, c("SM2_CONTAINER"), 13, 40, 1, hash32.data(), 32, o, n);
       },
       false, 72},
      {"Ext_SignFile SM2",
       [&](uint8_t* o, SAF_UINT* n) {
         return SAF_Ext_SignFile(app_, c("SM2_CONTAINER"), 13, 1, c(kId), 16, c(file.c_str()), SAF_ULONG(file.size()),
                                 o, n);
       },
       false, 72},
      {"Ext_EnumDevice", [&](uint8_t* o, SAF_UINT* n) { return SAF_Ext_EnumDevice(app_, o, n); }},
      {"Pkcs7_EncodeSignedData",
       [&](uint8_t* o, SAF_UINT* n) {
         return SAF_Pkcs7_EncodeSignedData(app_, c("RSA_2048_CONTAINER"), 18, 2, rsa_sig.data(),
                                           SAF_UINT(rsa_sig.size()), 4, data.data(), SAF_UINT(data.size()), o, n);
       }},
      {"Ext_SM2_EncodeSignedData",
       [&](uint8_t* o, SAF_UINT* n) {
         return SAF_Ext_SM2_EncodeSignedData(app_, c("SM2_CONTAINER"), 13, 2, cert.data(), SAF_UINT(cert.size()), 1,
                                             nullptr, 1, data.data(), SAF_UINT(data.size()), o, n);
       },
       false},
      {"Pkcs7_EncodeDigestedData",
       [&](uint8_t* o, SAF_UINT* n) { return SAF_Pkcs7_EncodeDigestedData(app_, 1, data.data(), 8, o, n); }},
      {"Pkcs7_EncodeEnvelopedData",
       [&](uint8_t* o, SAF_UINT* n) {
         return SAF_Pkcs7_EncodeEnvelopedData(app_, data.data(), SAF_UINT(data.size()), rsa_enc.data(),
                                              SAF_UINT(rsa_enc.size()), 0x2002, o, n);
       }},
      {"SM2_EncodeEnvelopedData",
       [&](uint8_t* o, SAF_UINT* n) {
         return SAF_SM2_EncodeEnvelopedData(app_, data.data(), SAF_UINT(data.size()), sm2_enc.data(),
                                            SAF_UINT(sm2_enc.size()), 0x402, o, n);
       },
       false},
      {"Ext_CMS_DecodeEnvelopedData",
       [&](uint8_t* o, SAF_UINT* n) {
         return SAF_Ext_CMS_DecodeEnvelopedData(app_, c("RSA_2048_CONTAINER"), 18, envelope.data(),
                                                SAF_UINT(envelope.size()), o, n);
       }},
      {"RsaPublicKeyEncByCert",
       [&](uint8_t* o, SAF_UINT* n) {
         return SAF_RsaPublicKeyEncByCert(rsa_enc.data(), SAF_UINT(rsa_enc.size()), data.data(), 16, o, n);
       }},
      {"EccPublicKeyEncByCert",
       [&](uint8_t* o, SAF_UINT* n) {
         return SAF_EccPublicKeyEncByCert(sm2_enc.data(), SAF_UINT(sm2_enc.size()), 0x20100, data.data(), 16, o, n);
       },
       false},
      {"SymmEncrypt", [&](uint8_t* o, SAF_UINT* n) { return SAF_SymmEncrypt(session, data.data(), 5, o, n); }},
      {"SymmEncryptUpdate",
       [&](uint8_t* o, SAF_UINT* n) { return SAF_SymmEncryptUpdate(session, hash32.data(), 32, o, n); }},
      {"Ext_ReadLabel",
       [&](uint8_t* o, SAF_UINT* n) { return SAF_Ext_ReadLabel(app_, nullptr, 0, c("LAB_DISAID"), 10, 3, o, n); }},
      {"Ext_XMLSign",
       [&](uint8_t* o, SAF_UINT* n) {
         return SAF_Ext_XMLSign(app_, 0, c("SM2_CONTAINER"), 13, 40, cert.data(), SAF_UINT(cert.size()), 1,
                                data.data(), SAF_UINT(data.size()), o, n);
       },
       false},  // the SM2 signature's Base64 text is shorter when its DER form is
      {"Ext_ReplaceSM2Pkcs7SignedOID",
       [&](uint8_t* o, SAF_UINT* n) {
         return SAF_Ext_ReplaceSM2Pkcs7SignedOID(1, message.data(), SAF_UINT(message.size()), o, n);
       }},
      {"Ext_TspGetTime", [&](uint8_t* o, SAF_UINT* n) { return SAF_Ext_TspGetTime(o, n); }},
  };
  for (const auto& t : cases) {
    SAF_UINT need = 12345;
    // A null buffer asks for the length and must succeed with a nonzero need.
    ASSERT_EQ(t.call(nullptr, &need), SAR_OK) << t.name;
    ASSERT_GT(need, 0u) << t.name;
    // Non-exact cases with a fixed length, the SM2 signatures here, must answer exactly that
    // length, 72.
    if (!t.exact && t.longest) {
      EXPECT_EQ(need, t.longest) << t.name;
    }
    // 16 spare bytes of 0xEE expose any write, both in the short call and past the reported
    // length.
    bytes buf(need + 16, 0xEE);
    // One byte short: with need 72, n is 71, the call must give SAR_IndataLenErr, set n back to 72
    // and leave all 88 bytes at 0xEE.
    SAF_UINT n = need - 1;
    EXPECT_EQ(t.call(buf.data(), &n), SAR_IndataLenErr) << t.name;
    EXPECT_EQ(n, need) << t.name;
    EXPECT_EQ(buf, bytes(need + 16, 0xEE)) << t.name << ": a short buffer is not written";
    n = need;
    ASSERT_EQ(t.call(buf.data(), &n), SAR_OK) << t.name;
    // Exact outputs fill the length; others may fall up to 8 bytes short, so with need 72 any SM2
    // signature from 64 to 72 bytes passes.
    EXPECT_TRUE(t.exact ? n == need : n <= need && n + 8 >= need) << t.name << ": " << n;
    // buf[need] is the first spare byte, which stays 0xEE even when the output uses all of need.
    EXPECT_EQ(buf[need], 0xEE) << t.name << ": nothing past the length";
    // A null length pointer is an input error even with a valid buffer.
    EXPECT_EQ(t.call(buf.data(), nullptr), SAR_IndataErr) << t.name;
  }
  // The stateful outputs kept their state through the queries.
  uint8_t out[8];
  SAF_UINT n = sizeof out;
  // The Base64 of "ab" alone is "YWI=", so any input the encoder still held from the calls in the
  // loop would change the text.
  ASSERT_EQ(SAF_Base64_EncodeUpdate(enc, c("ab"), 2, out, &n), SAR_OK);
  n = sizeof out;
  ASSERT_EQ(SAF_Base64_EncodeFinal(enc, out, &n), SAR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), "YWI=");
  SAF_Base64_DestroyBase64Obj(enc);
  SAF_Base64_DestroyBase64Obj(dec);
  SAF_DestroyHashObj(hash);
  // The session key is released before the symmetric object it was generated from.
  SAF_DestroyKeyHandle(session);
  SAF_DestroySymmKeyObj(symm);
}

}  // namespace
