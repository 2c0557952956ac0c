// One driver runs one table of SOF calls over every function group on a road and writes each
// step's outcome as text (results, lengths and what OpenSSL says of the outputs, never random
// bytes). The direct road's outcomes are checked against what they must be; the proxied road's
// must equal them except for the steps that reach the proxy's refused exports.
#include <openssl/evp.h>

#include <map>
#include <set>

#include "sof_calls.h"
#include "test_ca.h"

namespace {

using namespace sof_test;

using Outcomes = std::map<std::string, std::string>;

// Formats a result as eight uppercase hex digits, so 0x0B000401 reads "0B000401". Every outcome
// string starts this way, which is why the test's prefix check compares nine characters against
// "00000000 ".
std::string hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

// The driver: one runner on the road, the application open, each step recorded under its name.
class ParityDriver {
 public:
  // The runner is tied to one road for the driver's whole life, so both roads get the same calls
  // in the same order.
  explicit ParityDriver(Road road) : sof_(road) {}

  // Groups run in a fixed order: the application is opened first and finalized last. Each step
  // only records its outcome, so a failing step never stops the ones after it. Both roads
  // therefore produce maps keyed by the same step names.
  Outcomes run() {
    put("open", hex32(sof_.call("SOF_Initialize").rv));
    pin_and_login();
    certificates();
    signatures();
    messages();
    envelopes();
    files();
    xml();
    services();
    device();
    refused_on_the_proxy();
    put("finalize", hex32(sof_.call("SOF_Finalize").rv));
    return out_;
  }

 private:
  // A repeated step name would overwrite the earlier outcome. Each step needs a name of its own to
  // be counted in the proxied comparison.
  void put(const std::string& step, const std::string& outcome) { out_[step] = outcome; }
  // The comma operator records the result and then returns the stored text in one expression.
  std::string rv(const std::string& step, uint32_t v) { return put(step, hex32(v)), out_[step]; }
  // A fetched output as its result and, when it succeeded, `what` it must be.
  void fetched(const std::string& step, const std::string& fn, std::vector<sof_runner::Arg> head, const bytes& want) {
    uint32_t r = 1;
    bytes got = fetch(sof_, fn, std::move(head), &r);
    // A failed fetch keeps only its hex result, since its bytes are not compared. Success with
    // matching bytes gives "00000000 equal".
    put(step, hex32(r) + (r == 0 ? (got == want ? " equal" : " differs") : ""));
  }

  void pin_and_login() {
    const char* pin = vkey_fixture::kUserPin;
    // A right PIN first: the tries left start from the full count whatever came before.
    rv("login first", sof_.call("SOF_Login", {S(kSm2), S(pin)}).rv);
    // Ending the first session means the wrong PIN below is tried while logged out. On the direct
    // road that wrong PIN must answer 0B000401.
    rv("logout", sof_.call("SOF_Ext_Logout", {S(kSm2), U(0)}).rv);
    rv("login wrong", sof_.call("SOF_Login", {S(kSm2), S("00000000")}).rv);
    // The count comes back through the in/out length argument, read as value(0). The direct road
    // must report "00000000 9".
    Reply tries = sof_.call("SOF_GetPinRetryCount", {S(kSm2), Len(0)});
    put("retry count", hex32(tries.rv) + " " + std::to_string(tries.value(0)));
    rv("login right", sof_.call("SOF_Login", {S(kSm2), S(pin)}).rv);
    // The PIN is changed and then changed back. This leaves kUserPin valid for the later steps and
    // for other tests.
    rv("change pin", sof_.call("SOF_ChangePassWd", {S(kSm2), S(pin), S("11223344")}).rv);
    rv("change pin back", sof_.call("SOF_ChangePassWd", {S(kSm2), S("11223344"), S(pin)}).rv);
    rv("is login", sof_.call("SOF_Ext_isLogin", {S(kSm2), U(0)}).rv);
  }

  void certificates() {
    Reply users = sof_.call("SOF_GetUserList", {Out(8192), Len(8192)});
    const std::string list = users.text(0);
    // Users are counted as the number of '&' characters divided by three, using integer division.
    // Twelve '&' gives "4 users", which is what the direct road must show.
    put("user list", hex32(users.rv) + " " + std::to_string(std::count(list.begin(), list.end(), '&') / 3) + " users");
    fetched("export cert", "SOF_ExportUserCert", {S(kRsa2048)}, fixture("rsa2048_sig"));
    const bytes cert = fixture("sm2_sig");
    // 0x31 is 49 decimal, so its step is named "cert info 49" in the test's prefix check. Only the
    // result and the output size are kept for each type.
    for (uint32_t type : {8u, 0x31u, 17u}) {
      uint32_t r = 1;
      bytes info = fetch(sof_, "SOF_GetCertInfo", {X(cert), U(cert.size()), U(type)}, &r);
      put("cert info " + std::to_string(type), hex32(r) + " " + std::to_string(info.size()));
    }
    // This authority is created here, so its certificate is not a fixture. issue returns the leaf
    // as text, after which the leaf's key can be freed.
    test_ca::authority stranger("Parity Stranger");
    test_ca::authority::leaf l;
    l.cn = "Parity User";
    l.pub = test_ca::rsa_key(2048);
    const std::string untrusted = stranger.issue(l);
    EVP_PKEY_free(l.pub);
    // In order, the direct road must answer 00000000, FFFFFFFE, FFFFFFFD and FFFFFFFF for these
    // four certificates.
    const std::pair<const char*, bytes> validity[] = {{"valid", fixture("rsa2048_sig")},
                                                      {"expired", fixture("rsa2048_sig_expired")},
                                                      {"revoked", fixture("rsa2048_enc")},
                                                      {"untrusted", bytes(untrusted.begin(), untrusted.end())}};
    for (const auto& v : validity)
      rv(std::string("validate ") + v.first, sof_.call("SOF_ValidateCert", {X(v.second), U(v.second.size())}).rv);
  }

  void signatures() {
    const bytes data = of("parity data");
    const struct {
      const char* container;
      const char* cert;
      const EVP_MD* (*md)();
    } signers[] = {{kRsa1024, "rsa1024_sig", EVP_sha1}, {kRsa2048, "rsa2048_sig", EVP_sha256}, {kSm2, "sm2_sig", EVP_sm3}};
    for (const auto& s : signers) {
      uint32_t r = 1;
      const bytes sig = sign(sof_, s.container, data, &r);
      const bytes cert = fixture(s.cert);
      const uint32_t v =
          sof_.call("SOF_VerifySignedData", {X(cert), U(cert.size()), X(data), U(data.size()), X(sig), U(sig.size())}).rv;
      // The signature is judged twice: by OpenSSL through the oracle, and by SOF_VerifySignedData.
      // A signature that only the library accepts still shows "oracle 0".
      put(std::string("sign ") + s.container,
          hex32(r) + " oracle " + std::to_string(sig_oracle::verifies(cert, s.md(), data, sig)) + " verify " + hex32(v));
    }
  }

  void messages() {
    const bytes data = of("parity message");
    const struct {
      uint32_t flag;
      const char* container;
      const char* cert;
      bytes input;
    } cases[] = {{0, kRsa2048, "rsa2048_sig", data},
                 {1, kRsa2048, "rsa2048_sig", data},
                 {2, kRsa2048, "rsa2048_sig", digest(EVP_sha256(), data)},
                 {0, kSm2, "sm2_sig", data},
                 {1, kSm2, "sm2_sig", data}};
    for (const auto& c : cases) {
      uint32_t r = 1;
      const bytes msg = fetch(sof_, "SOF_SignMessage", {U(c.flag), S(c.container), X(c.input), U(c.input.size())}, &r);
      // Flag 0 messages are verified with a null content and length 0. Flags 1 and 2 are verified
      // against the original data, even where flag 2 signed its SHA-256 digest.
      const bool carries = c.flag == 0;
      const uint32_t v = sof_.call("SOF_VerifySignedMessage", {X(msg), U(msg.size()), carries ? Null() : X(data),
                                                               U(carries ? 0 : data.size())})
                             .rv;
      uint32_t ir = 1;
      // The bytes returned for info type 2 must equal the signer's certificate fixture for the
      // step to read "equal".
      const bytes signer = fetch(sof_, "SOF_GetInfoFromSignedMessage", {X(msg), U(msg.size()), U(2)}, &ir);
      put("message " + std::to_string(c.flag) + " " + c.container,
          hex32(r) + " verify " + hex32(v) + " signer " + hex32(ir) + (signer == fixture(c.cert) ? " equal" : " differs"));
    }
  }

  void envelopes() {
    const bytes plain = of("parity envelope");
    for (uint32_t type : {1u, 2u}) {
      // The envelope type stays set in the runner's session. That is why files() sets it again
      // before its own calls.
      sof_.call("SOF_Ext_SetEnvelopType", {U(type)});
      for (const auto& r : {std::make_pair(kRsa2048, "rsa2048_enc"), std::make_pair(kSm2, "sm2_enc")}) {
        const bytes cert = fixture(r.second);
        uint32_t er = 1, dr = 1;
        const bytes env = fetch(sof_, "SOF_EncryptData", {X(cert), U(cert.size()), X(plain), U(plain.size())}, &er);
        // The envelope is opened in the container that matches the encryption certificate, then
        // compared with the plain text.
        const bytes back = fetch(sof_, "SOF_DecryptData", {S(r.first), X(env), U(env.size())}, &dr);
        put("envelope " + std::to_string(type) + " " + r.first,
            hex32(er) + " " + hex32(dr) + (back == plain ? " equal" : " differs"));
      }
    }
  }

  void files() {
    // 5000 bytes of 0x42 are written to a temporary file and sealed with each envelope type.
    const bytes content(5000, 0x42);
    const std::string in = temp_file("parity_in.bin", content), root = winport_test::test_root();
    const bytes cert = fixture("rsa1024_enc");
    for (uint32_t type : {2u, 1u}) {
      sof_.call("SOF_Ext_SetEnvelopType", {U(type)});
      const std::string sealed = root + "/parity_sealed" + std::to_string(type), back = sealed + ".back";
      const uint32_t e = sof_.call("SOF_EncryptFile", {X(cert), U(cert.size()), S(in), S(sealed)}).rv;
      const uint32_t d = sof_.call("SOF_DecryptFile", {S(kRsa1024), S(sealed), S(back)}).rv;
      put("envelope file " + std::to_string(type), hex32(e) + " " + hex32(d) + (file_bytes(back) == content ? " equal" : " differs"));
    }
    // Type 2 is restored after the loop, because the type set last would otherwise carry over into
    // the calls that follow.
    sof_.call("SOF_Ext_SetEnvelopType", {U(2)});
    // Verification takes its algorithm from the second list entry, T_RSA_1024_CONTAINER's.
    for (const auto& s : {std::make_pair(kRsa1024, "rsa1024_sig")}) {
      // The signature is returned directly into a 512-byte buffer. out(0) is cut at the length the
      // call writes back.
      Reply sig = sof_.call("SOF_SignFile", {S(s.first), S(in), Out(512), Len(512)});
      const bytes cert_bytes = fixture(s.second), value = sig.out(0);
      const uint32_t v = sof_.call("SOF_VerifySignedFile", {X(cert_bytes), U(cert_bytes.size()), S(in), X(value),
                                                            U(value.size())})
                             .rv;
      put(std::string("sign file ") + s.first, hex32(sig.rv) + " verify " + hex32(v));
    }
  }

  void xml() {
    const bytes doc = of("<doc><item>parity</item></doc>");
    uint32_t r = 1;
    const bytes signed_doc = fetch(sof_, "SOF_SignDataXML", {S(kRsa2048), X(doc), U(doc.size())}, &r);
    const uint32_t v = sof_.call("SOF_VerifySignedDataXML", {X(signed_doc), U(signed_doc.size())}).rv;
    uint32_t ir = 1;
    const bytes signer = fetch(sof_, "SOF_GetXMLSignatureInfo", {X(signed_doc), U(signed_doc.size()), U(4)}, &ir);
    // Only the size of the type 4 info is recorded, not its bytes.
    put("xml", hex32(r) + " verify " + hex32(v) + " info " + hex32(ir) + " " + std::to_string(signer.size()));
  }

  void services() {
    // The bytes are random: the result alone.
    rv("random", sof_.call("SOF_GenRandom", {U(24), Bin(24)}).rv);
    const bytes cert = fixture("sm2_sig"), data = of("parity digest"), id = of("1234567812345678");
    uint32_t r = 1;
    // The bytes returned for info type 8 serve as the key both for SOF_Ext_HashData and for the
    // oracle's SM2 digest.
    const bytes key = fetch(sof_, "SOF_GetCertInfo", {X(cert), U(cert.size()), U(8)}, &r);
    Reply z = sof_.call("SOF_Ext_HashData",
                        {U(1), X(data), U(data.size()), X(key), U(key.size()), X(id), U(id.size()), Out(64), Len(64)});
    put("hash with z", hex32(z.rv) + (z.out(0) == sig_oracle::sm2_digest(key, data) ? " oracle" : " differs"));
    fetched("base64 encode", "SOF_Base64Encode", {X(data), U(data.size())}, of("cGFyaXR5IGRpZ2VzdA=="));
    // The length 20 is the length of the Base64 text. Decoding that text must give back the data
    // that was encoded above.
    fetched("base64 decode", "SOF_Ext_Base64Decode", {X(of("cGFyaXR5IGRpZ2VzdA==")), U(20)}, data);
    const bytes stamp = fetch(sof_, "SOF_Ext_TspGetStamp", {S(kRsa2048), X(data), U(data.size())}, &r);
    const bytes tsa = tsa_cert();
    uint32_t vr = 1;
    const bytes time =
        fetch(sof_, "SOF_Ext_TspVerifyStamp", {X(data), U(data.size()), X(stamp), U(stamp.size()), X(tsa), U(tsa.size())}, &vr);
    // Only the size of the returned time is kept; the direct road must give 15.
    put("stamp", hex32(r) + " verify " + hex32(vr) + " " + std::to_string(time.size()));
  }

  void device() {
    for (uint32_t type : {0x201u, 0x205u, 0x208u, 0x20Cu}) {
      Reply info = sof_.call("SOF_GetDeviceInfo", {S(kSm2), U(type), Out(8192), Len(8192)});
      // The device text is recorded whole. Types 0x201 and 0x205 are compared exactly; 0x208 and
      // 0x20C are only checked to succeed.
      put("device info " + hex32(type), hex32(info.rv) + " " + info.text(0));
    }
  }

  // The exports the proxy refuses: real on the direct road, 0x0B000001 through the proxy.
  void refused_on_the_proxy() {
    const bytes data = of("refused on the proxy"), hash = digest(EVP_sha256(), data), cert = fixture("rsa2048_sig");
    uint32_t r = 1;
    // Only a SHA-256 hash is signed, yet the oracle checks the signature over the data with
    // SHA-256. Through the proxy this step must read "0B000001 oracle 0".
    const bytes sig = fetch(sof_, "SOF_Ext_SignHash", {S(kRsa2048), U(4), X(hash), U(hash.size())}, &r);
    put("sign hash", hex32(r) + " oracle " + std::to_string(sig_oracle::verifies(cert, EVP_sha256(), data, sig)));
    // sign() produces a known-good signature over the data, used to test verification from the
    // hash alone.
    const bytes good = sign(sof_, kRsa2048, data);
    rv("verify signed hash",
       sof_.call("SOF_Ext_VerifySignedHash", {X(cert), U(cert.size()), X(hash), U(hash.size()), X(good), U(good.size())}).rv);
    const bytes msg = fetch(sof_, "SOF_SignMessage", {U(1), S(kRsa2048), X(data), U(data.size())}, &r);
    rv("ext verify message", sof_.call("SOF_Ext_VerifySignedMessage", {X(msg), U(msg.size()), X(hash), U(hash.size())}).rv);
    const bytes sm2_msg = fetch(sof_, "SOF_SignMessage", {U(0), S(kSm2), X(data), U(data.size())}, &r);
    // No length query here: the output pointer is required.
    rv("replace oid", sof_.call("SOF_Ext_ReplaceSM2Pkcs7SignedOID",
                                {U(0), X(sm2_msg), U(sm2_msg.size()), Out(4096), Len(4096)}).rv);
    const std::string path = temp_file("parity_stamp.bin", data);
    const bytes stamp = fetch(sof_, "SOF_Ext_TspGetFileStamp", {S(kRsa2048), S(path), U(path.size())}, &r);
    const bytes tsa = tsa_cert();
    // The returned time is discarded. Only r, which each fetch above overwrites, is recorded as
    // this step's outcome.
    fetch(sof_, "SOF_Ext_TspVerifyFileStamp",
          {S(path), U(path.size()), X(stamp), U(stamp.size()), X(tsa), U(tsa.size())}, &r);
    rv("verify file stamp", r);
  }

  // One runner per driver. It is started with the road passed to the constructor.
  Runner sof_;
  // Outcomes keyed by step name. run() returns a copy of this map.
  Outcomes out_;
};

// What the direct road must give.
const Outcomes& expected_direct() {
  // The lambda runs once, on the first call, and the map is reused afterwards.
  static const Outcomes want = [] {
    Outcomes w;
    const std::string ok = "00000000";
    w["open"] = ok;
    w["login wrong"] = "0B000401";
    w["retry count"] = ok + " 9";
    for (const char* s : {"login first", "logout", "login right", "change pin", "change pin back", "is login", "finalize"}) w[s] = ok;
    w["user list"] = ok + " 4 users";
    w["export cert"] = ok + " equal";
    w["validate valid"] = ok;
    w["validate expired"] = "FFFFFFFE";
    w["validate revoked"] = "FFFFFFFD";
    w["validate untrusted"] = "FFFFFFFF";
    for (const char* c : {kRsa1024, kRsa2048, kSm2}) w[std::string("sign ") + c] = ok + " oracle 1 verify " + ok;
    // These keys are written as literals. They match the driver's keys only while the container
    // constants hold exactly these strings.
    for (const char* m : {"message 0 T_RSA_2048_CONTAINER", "message 1 T_RSA_2048_CONTAINER",
                          "message 2 T_RSA_2048_CONTAINER", "message 0 T_SM2_CONTAINER", "message 1 T_SM2_CONTAINER"})
      w[m] = ok + " verify " + ok + " signer " + ok + " equal";
    for (const char* e : {"envelope 1 T_RSA_2048_CONTAINER", "envelope 1 T_SM2_CONTAINER", "envelope 2 T_RSA_2048_CONTAINER",
                          "envelope 2 T_SM2_CONTAINER"})
      w[e] = ok + " " + ok + " equal";
    // Chained assignment gives both file envelope types the same expected outcome.
    w["envelope file 1"] = w["envelope file 2"] = ok + " " + ok + " equal";
    w["sign file T_RSA_1024_CONTAINER"] = ok + " verify " + ok;
    w["random"] = ok;
    w["hash with z"] = ok + " oracle";
    w["base64 encode"] = w["base64 decode"] = ok + " equal";
    w["stamp"] = ok + " verify " + ok + " 15";
    w["device info 00000201"] = ok + " USB Smart Card";
    w["device info 00000205"] = ok + " 2.10";
    w["sign hash"] = ok + " oracle 1";
    for (const char* s : {"verify signed hash", "ext verify message", "replace oid", "verify file stamp"}) w[s] = ok;
    return w;
  }();
  return want;
}

// The steps whose proxied outcome is the proxy's refusal, mapped to 0x0B000001.
const std::map<std::string, std::string>& proxied_differences() {
  // "sign hash" differs in two parts: the refusal code, and the oracle's verdict on the empty
  // signature.
  static const std::map<std::string, std::string> d = {
      {"sign hash", "0B000001 oracle 0"},
      {"verify signed hash", "0B000001"},
      {"ext verify message", "0B000001"},
      {"replace oid", "0B000001"},
      {"verify file stamp", "0B000001"},
  };
  return d;
}

class SofParity : public SofTest {};

TEST_F(SofParity, EveryFunctionGroupOnBothRoads) {
  const Outcomes direct = ParityDriver(Road::direct).run();
  // Every expected step must exist in the direct outcomes and match exactly. Steps not listed are
  // checked only by the prefix loop below.
  for (const auto& w : expected_direct()) {
    auto it = direct.find(w.first);
    ASSERT_NE(it, direct.end()) << w.first;
    EXPECT_EQ(it->second, w.second) << w.first;
  }
  // These outcomes vary between environments, so only success followed by a field is required.
  for (const char* s : {"xml", "cert info 8", "cert info 49", "cert info 17", "device info 00000208", "device info 0000020C"})
    EXPECT_EQ(direct.at(s).compare(0, 9, "00000000 "), 0) << s << ": " << direct.at(s);
  // Every step named as a proxied difference must really exist in the direct outcomes.
  for (const auto& d : proxied_differences()) EXPECT_EQ(direct.count(d.first), 1u) << d.first;
#ifdef TAVI_HAVE_ADAPTER_SERVICE
  // A fresh key is inserted and the adapter service is started before the proxied driver runs.
  insert_fresh_key();
  AdapterService::ensure_running();
  const Outcomes proxied = ParityDriver(Road::proxied).run();
  // The same steps run on both roads, so any difference in size means a step went missing or
  // gained an extra name.
  ASSERT_EQ(proxied.size(), direct.size());
  for (const auto& d : direct) {
    auto diff = proxied_differences().find(d.first);
    // Outside the refused steps, each proxied outcome must equal the direct one exactly.
    EXPECT_EQ(proxied.at(d.first), diff == proxied_differences().end() ? d.second : diff->second) << d.first;
  }
#else
  // Without the adapter service, only the direct road is checked. The test is then reported as
  // skipped.
  GTEST_SKIP() << "the adapter service is not part of this build; the proxied road was not run";
#endif
}

}  // namespace
