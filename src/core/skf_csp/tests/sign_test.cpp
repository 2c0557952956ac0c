// Signatures through the providers, software verification with the blob's own exponent, the
// raw public-key operation and random bytes.
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>

#include "skf_fixture.h"
#include "skf_internal.h"
#include "winport/registry.h"

using namespace skf;
using namespace skf_test;

namespace {

// These are the DigestInfo prefixes digest_info puts before a SHA-1 or SHA-256 hash. 15+20 = 35
// bytes and 19+32 = 51 bytes are the DigestInfo lengths used below.
const BYTE kSha1Prefix[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const BYTE kSha256Prefix[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

std::vector<BYTE> digest_info(const EVP_MD* md, const std::string& data) {
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), h, &n, md, nullptr);
  std::vector<BYTE> out;
  // The prefix is chosen by comparing the digest pointer. Any digest other than SHA-256 gets the
  // SHA-1 prefix, so only SHA-1 and SHA-256 give a matching DigestInfo.
  if (md == EVP_sha256())
    out.assign(kSha256Prefix, kSha256Prefix + sizeof kSha256Prefix);
  else
    out.assign(kSha1Prefix, kSha1Prefix + sizeof kSha1Prefix);
  out.insert(out.end(), h, h + n);
  return out;
}

// OpenSSL's verdict on a PKCS #1 v1.5 signature over a DigestInfo.
bool openssl_verifies(EVP_PKEY* k, const std::vector<BYTE>& info, const std::vector<BYTE>& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
  // No digest is set on the context, so OpenSSL checks the recovered block against the DigestInfo
  // bytes as given. A null ctx short-circuits to false.
  bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), info.data(), info.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// A raw private-key operation (no padding) with an OpenSSL key.
std::vector<BYTE> raw_private(EVP_PKEY* k, const std::vector<BYTE>& block) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
  // The output is sized to the modulus and never shrunk by n, so callers always get a full-length
  // block. The input must itself be a full block below the modulus.
  std::vector<BYTE> out(static_cast<size_t>(EVP_PKEY_get_size(k)));
  size_t n = out.size();
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  EVP_PKEY_sign(ctx, out.data(), &n, block.data(), block.size());
  EVP_PKEY_CTX_free(ctx);
  return out;
}

class Signing : public SkfTest {
 protected:
  // The destructor disconnects only if the connect succeeded, so a failed open leaves nothing to
  // clean up.
  struct opened {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER c = nullptr;
    ~opened() {
      if (dev) SKF_DisConnectDev(dev);
    }
  };

  // The ASSERT_ macros here return from this helper only. After a failure the caller keeps running
  // with whatever handles were set.
  void open(opened& o, const std::string& prefix, const std::string& cn, const std::string& container) {
    std::string digits = name_digits(prefix, cn);
    ASSERT_EQ(SAR_OK, SKF_ConnectDev((prefix + "Dev" + digits).c_str(), &o.dev));
    ASSERT_EQ(SAR_OK, SKF_OpenApplication(o.dev, (prefix + "App" + digits).c_str(), &o.app));
    ASSERT_EQ(SAR_OK, SKF_OpenContainer(o.app, container.c_str(), &o.c));
  }

  // Asks for the size with a null buffer, then signs. On a failed size query it returns an empty
  // vector, with *rv holding the error.
  std::vector<BYTE> sign(HCONTAINER c, std::vector<BYTE> in, ULONG* rv) {
    ULONG n = 0;
    *rv = SKF_RSASignData(c, in.data(), static_cast<ULONG>(in.size()), nullptr, &n);
    if (*rv != SAR_OK) return {};
    std::vector<BYTE> sig(n);
    *rv = SKF_RSASignData(c, in.data(), static_cast<ULONG>(in.size()), sig.data(), &n);
    sig.resize(n);
    return sig;
  }
};

}  // namespace

TEST_F(Signing, SignaturesThroughTheProviderVerifyInOpenSsl) {
  test_ca::authority ca("Some Root");
  device_keys d;
  make_device(d, ca, kNetca, "Signer", "sign-netca");
  ASSERT_EQ(1u, enum_devices().size());
  opened o;
  open(o, "NetCA", "Signer", "OCA_RSA_RSA_1024_CONTAINER");
  RSAPUBLICKEYBLOB pub = blob_of(d.sign);
  for (const EVP_MD* md : {EVP_sha256(), EVP_sha1()}) {
    std::vector<BYTE> info = digest_info(md, "the data");
    ULONG rv = 0;
    std::vector<BYTE> sig = sign(o.c, info, &rv);
    ASSERT_EQ(SAR_OK, rv);
    // A 1024-bit key gives a 128-byte signature.
    ASSERT_EQ(128u, sig.size());
    EXPECT_TRUE(openssl_verifies(d.sign, info, sig));
    EXPECT_FALSE(openssl_verifies(d.enc, info, sig));  // made with the signing pair
    EXPECT_EQ(SAR_OK, SKF_RSAVerify(o.dev, &pub, info.data(), static_cast<ULONG>(info.size()), sig.data(), 128));
    // Flipping a bit of the hash makes SKF_RSAVerify report SAR_HASHNOTEQUALERR rather than a
    // generic failure.
    info.back() ^= 1;
    EXPECT_EQ(SAR_HASHNOTEQUALERR,
              SKF_RSAVerify(o.dev, &pub, info.data(), static_cast<ULONG>(info.size()), sig.data(), 128));
  }
  // A bare 20-byte value is a SHA-1 hash, signed with its DigestInfo.
  std::vector<BYTE> bare(20, 0x5A);
  ULONG rv = 0;
  std::vector<BYTE> sig = sign(o.c, bare, &rv);
  ASSERT_EQ(SAR_OK, rv);
  // The library is expected to sign kSha1Prefix followed by the 20 bytes, 35 bytes in all, so the
  // test builds the same block for OpenSSL.
  std::vector<BYTE> info(15 + bare.size());
  std::copy(kSha1Prefix, kSha1Prefix + 15, info.begin());
  std::copy(bare.begin(), bare.end(), info.begin() + 15);
  EXPECT_TRUE(openssl_verifies(d.sign, info, sig));
  // 19 bytes, or a 32-byte value without prefix, are not a SHA-1 hash.
  sign(o.c, std::vector<BYTE>(19, 1), &rv);
  EXPECT_EQ(SAR_FAIL, rv);
  EXPECT_NE(std::string::npos, log_text().find("Wrong length of input hash value! Input:[19] Expect:[20]"));
  // 32 bytes without a prefix are not taken as a SHA-256 hash, so only the 20-byte length gets a
  // prefix added.
  sign(o.c, std::vector<BYTE>(32, 1), &rv);
  EXPECT_EQ(SAR_FAIL, rv);

  // A short buffer gets the size; nothing is signed.
  BYTE small[64];
  ULONG n = sizeof small;
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_RSASignData(o.c, bare.data(), 20, small, &n));
  // A 64-byte buffer is too small for a 128-byte signature, and n is set to 128.
  EXPECT_EQ(128u, n);
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_RSASignData(nullptr, bare.data(), 20, small, &n));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_RSASignData(o.c, bare.data(), 20, small, nullptr));
  EXPECT_EQ(SAR_INDATALENERR, SKF_RSASignData(o.c, bare.data(), 0, small, &n));
}

TEST_F(Signing, MicrosoftSha256GoesThroughTheAesProvider) {
  test_ca::authority ca("Listed Root");
  write_config({ca.der()});
  EVP_PKEY* k = make_key(kMsEnhanced, "ms-sign", AT_SIGNATURE);
  test_ca::authority::leaf l;
  l.cn = "Ms Signer";
  l.pub = k;
  l.key_usage = "digitalSignature";
  ASSERT_TRUE(add_to_my(ca.issue(l), kMsEnhanced, "ms-sign", AT_SIGNATURE));
  ASSERT_EQ(1u, enum_devices().size());
  opened o;
  open(o, "", "Ms Signer", "PFX_RSA_RSA_1024_CONTAINER");
  std::vector<BYTE> sha256 = digest_info(EVP_sha256(), "x"), sha1 = digest_info(EVP_sha1(), "x");
  ULONG rv = 0;
  EXPECT_TRUE(openssl_verifies(k, sha256, sign(o.c, sha256, &rv)));
  EXPECT_EQ(SAR_OK, rv);

  // Without the AES provider only SHA-256 fails; on Windows 5.1 its prototype name serves.
  const char* aes = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\"
                    "Microsoft Enhanced RSA and AES Cryptographic Provider";
  // After the AES provider's registry key is deleted, a SHA-256 sign fails with the logged acquire
  // error, while SHA-1 still signs.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_LOCAL_MACHINE, aes));
  sign(o.c, sha256, &rv);
  EXPECT_EQ(SAR_FAIL, rv);
  EXPECT_NE(std::string::npos, log_text().find("SKF_RSASignData->CryptAcquireContextW[0x80090019]")) << log_text();
  EXPECT_TRUE(openssl_verifies(k, sha1, sign(o.c, sha1, &rv)));
  HKEY cv = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                                           nullptr, 0, KEY_ALL_ACCESS, nullptr, &cv, nullptr));
  // Reporting version 5.1 makes SHA-256 sign again through the other provider name. The version is
  // then set back to 10.0 and the providers reinstalled, leaving the registry as later tests
  // expect.
  DWORD five = 5, one = 1, ten = 10, zero = 0;
  RegSetValueExA(cv, "CurrentMajorVersionNumber", 0, REG_DWORD, reinterpret_cast<BYTE*>(&five), 4);
  RegSetValueExA(cv, "CurrentMinorVersionNumber", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
  EXPECT_TRUE(openssl_verifies(k, sha256, sign(o.c, sha256, &rv)));
  RegSetValueExA(cv, "CurrentMajorVersionNumber", 0, REG_DWORD, reinterpret_cast<BYTE*>(&ten), 4);
  RegSetValueExA(cv, "CurrentMinorVersionNumber", 0, REG_DWORD, reinterpret_cast<BYTE*>(&zero), 4);
  RegCloseKey(cv);
  tavi::installer::context ctx{tavi::installer::options()};
  ASSERT_TRUE(tavi::installer::install_crypt_providers(ctx)) << ctx.error();
  EVP_PKEY_free(k);
}

TEST_F(Signing, MicrosoftSha256SignaturesAreReported) {
  // Action 19 starts switched off: tavi_ua rereads the switches only while an action is off.
  tavi::installer::options opt;
  // The action switch string starts all off, so a sign only logs the refusal code -18 and writes
  // no record.
  opt.action_switch = "0";
  tavi::installer::context ctx{opt};
  ASSERT_TRUE(tavi::installer::install_product_registry(ctx) && tavi::installer::install_neighbour_registry(ctx) &&
              tavi::installer::install_soft_info(ctx))
      << ctx.error();
  std::string records = winport::special_folder(CSIDL_COMMON_APPDATA) + "/Tuaa/acts/actions_v2.txt";
  test_ca::authority ca("Listed Root");
  write_config({ca.der()});
  EVP_PKEY* k = make_key(kMsStrong, "ms-report", AT_SIGNATURE);
  test_ca::authority::leaf l;
  l.cn = "Reported";
  l.pub = k;
  l.key_usage = "digitalSignature";
  ASSERT_TRUE(add_to_my(ca.issue(l), kMsStrong, "ms-report", AT_SIGNATURE));
  EVP_PKEY_free(k);
  device_keys netca;
  make_device(netca, ca, kNetca, "Not Reported", "netca-report");
  ASSERT_EQ(2u, enum_devices().size());
  opened ms, other;
  open(ms, "", "Reported", "PFX_RSA_RSA_1024_CONTAINER");
  open(other, "NetCA", "Not Reported", "OCA_RSA_RSA_1024_CONTAINER");
  std::vector<BYTE> sha256 = digest_info(EVP_sha256(), "reported"), sha1 = digest_info(EVP_sha1(), "reported");

  // Switched off, the signature still succeeds; the refusal is only logged.
  ULONG rv = 0;
  sign(ms.c, sha256, &rv);
  EXPECT_EQ(SAR_OK, rv);
  EXPECT_EQ("", winport_test::read_file(records));
  EXPECT_NE(std::string::npos, log_text().find("SKF_RSASignData->tvua_add_sign_action urv = -18")) << log_text();

  // 19 characters with a final '1' switch on action 19. The ",19," checked below appears in the
  // record.
  opt.action_switch = "0000000000000000001";
  tavi::installer::context on{opt};
  ASSERT_TRUE(tavi::installer::install_neighbour_registry(on)) << on.error();
  std::vector<BYTE> sig = sign(ms.c, sha256, &rv);
  ASSERT_EQ(SAR_OK, rv);
  std::string text = winport_test::read_file(records);
  auto b64 = [](const BYTE* p, size_t n) {
    // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a NUL, so the buffer is
    // 4*ceil(n/3)+1 and is cut to the returned length. For a 32-byte hash that is 45, cut to 44.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), p, static_cast<int>(n))));
    return out;
  };
  // The record ends with fixed fields, the Base64 of the 32 hash bytes after the 19-byte prefix,
  // and the Base64 of the signature.
  std::string tail = ",0,null,CryptSignHash_SKF,null,1,4," + b64(sha256.data() + 19, 32) + "," +
                     b64(sig.data(), sig.size());
  ASSERT_NE(std::string::npos, text.find(tail)) << text;
  EXPECT_NE(std::string::npos, text.find(",19,")) << text;
  // SHA-1, another provider's key, or the container's option bit: no further record.
  sign(ms.c, sha1, &rv);
  sign(other.c, sha256, &rv);
  ASSERT_EQ(SAR_OK, SKF_Ext_SetContainerOption(ms.c, SKF_OPTION_NO_SIGN_RECORD));
  sign(ms.c, sha256, &rv);
  EXPECT_EQ(SAR_OK, rv);
  // The file is unchanged after a SHA-1 sign, a sign with the kNetca key, and a sign with the
  // option bit set, so none of them is reported.
  EXPECT_EQ(text, winport_test::read_file(records));
}

TEST(SoftwareRsa, VerificationUsesTheBlobsExponent) {
  EVP_PKEY* k3 = nullptr;
  {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM* e = BN_new();
    // An exponent of 3 differs from the common 65537, so a verifier that ignored the blob's
    // exponent would fail here.
    BN_set_word(e, 3);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e);
    EVP_PKEY_keygen(ctx, &k3);
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
  }
  ASSERT_TRUE(k3);
  RSAPUBLICKEYBLOB pub = blob_of(k3);
  // The exponent sits in four bytes, low byte last. Setting bytes 1 and 3 to 1 gives 0x00010001,
  // which is 65537.
  EXPECT_EQ(3, pub.PublicExponent[3]);
  std::vector<BYTE> info = digest_info(EVP_sha256(), "data");
  std::vector<BYTE> block(256, 0xFF);
  block[0] = 0;
  block[1] = 1;
  // This builds a type-1 block: 00 01, FF filler, a 00 separator at index 256-51-1 = 204, then the
  // 51-byte DigestInfo.
  block[256 - info.size() - 1] = 0;
  std::copy(info.begin(), info.end(), block.end() - static_cast<long>(info.size()));
  std::vector<BYTE> sig = raw_private(k3, block);
  EXPECT_EQ(SAR_OK, SKF_RSAVerify(nullptr, &pub, info.data(), static_cast<ULONG>(info.size()), sig.data(), 256));
  RSAPUBLICKEYBLOB wrong_e = pub;
  wrong_e.PublicExponent[1] = 1;
  wrong_e.PublicExponent[3] = 1;  // 65537
  EXPECT_NE(SAR_OK, SKF_RSAVerify(nullptr, &wrong_e, info.data(), static_cast<ULONG>(info.size()), sig.data(), 256));

  // Padding without 0xFF bytes (0, 1, 0, data) verifies; a block without a separator does not.
  std::vector<BYTE> data(253, 0x42);
  // 00 01 00 followed by 253 data bytes fills all 256 bytes with no FF filler at all.
  std::vector<BYTE> tight(3 + data.size());
  tight[1] = 1;
  std::copy(data.begin(), data.end(), tight.begin() + 3);
  sig = raw_private(k3, tight);
  EXPECT_EQ(SAR_OK, SKF_RSAVerify(nullptr, &pub, data.data(), 253, sig.data(), 256));
  std::vector<BYTE> no_sep(256, 0xFF);
  no_sep[0] = 0;
  no_sep[1] = 1;
  sig = raw_private(k3, no_sep);
  // With no 00 separator and with a type-2 block, the padding check fails with SAR_RSAENCERR.
  EXPECT_EQ(SAR_RSAENCERR, SKF_RSAVerify(nullptr, &pub, data.data(), 1, sig.data(), 256));
  std::vector<BYTE> type2 = block;
  type2[1] = 2;
  sig = raw_private(k3, type2);
  EXPECT_EQ(SAR_RSAENCERR, SKF_RSAVerify(nullptr, &pub, info.data(), static_cast<ULONG>(info.size()), sig.data(), 256));

  // Lengths and arguments.
  RSAPUBLICKEYBLOB odd = pub;
  // A 1536-bit blob expects 192-byte signatures, so 256 bytes is refused. A 128-byte signature for
  // the 2048-bit key, and zero-length data, are refused too.
  odd.BitLen = 1536;
  EXPECT_EQ(SAR_INDATALENERR, SKF_RSAVerify(nullptr, &odd, info.data(), 51, sig.data(), 256));
  EXPECT_EQ(SAR_INDATALENERR, SKF_RSAVerify(nullptr, &pub, info.data(), 51, sig.data(), 128));
  EXPECT_EQ(SAR_INDATALENERR, SKF_RSAVerify(nullptr, &pub, info.data(), 0, sig.data(), 256));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_RSAVerify(nullptr, nullptr, info.data(), 51, sig.data(), 256));

  // The raw operation is the public operation without padding.
  std::vector<BYTE> in(256);
  RAND_bytes(in.data(), 256);
  // A zero top byte keeps the input below the 2048-bit modulus, whose top bit is set.
  in[0] = 0;
  BYTE out[256];
  ULONG n = 0;
  // A null output buffer only reports the 256-byte size.
  EXPECT_EQ(SAR_OK, SKF_ExtRSAPubKeyOperation(nullptr, &pub, in.data(), 256, nullptr, &n));
  EXPECT_EQ(256u, n);
  n = 255;
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_ExtRSAPubKeyOperation(nullptr, &pub, in.data(), 256, out, &n));
  EXPECT_EQ(256u, n);
  ASSERT_EQ(SAR_OK, SKF_ExtRSAPubKeyOperation(nullptr, &pub, in.data(), 256, out, &n));
  // Applying the private raw operation to the output recovers the input, which shows no padding
  // was added or removed.
  EXPECT_EQ(in, raw_private(k3, std::vector<BYTE>(out, out + 256)));
  EXPECT_EQ(SAR_INDATALENERR, SKF_ExtRSAPubKeyOperation(nullptr, &pub, in.data(), 128, out, &n));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ExtRSAPubKeyOperation(nullptr, &pub, in.data(), 256, out, nullptr));
  // All-FF bytes are not below the modulus, and the call refuses them with SAR_RSAENCERR.
  std::vector<BYTE> too_big(256, 0xFF);  // not below the modulus
  EXPECT_EQ(SAR_RSAENCERR, SKF_ExtRSAPubKeyOperation(nullptr, &pub, too_big.data(), 256, out, &n));
  EVP_PKEY_free(k3);
}

TEST_F(Signing, RandomBytesComeFromTheDevicesProvider) {
  test_ca::authority ca("Some Root");
  device_keys d;
  make_device(d, ca, kBjca, "Random User", "rand-bjca");
  ASSERT_EQ(1u, enum_devices().size());
  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SAR_OK, SKF_ConnectDev(("BJCADev" + name_digits("BJCA", "Random User")).c_str(), &dev));
  BYTE a[32] = {}, b[32] = {};
  EXPECT_EQ(SAR_OK, SKF_GenRandom(dev, a, sizeof a));
  EXPECT_EQ(SAR_OK, SKF_GenRandom(dev, b, sizeof b));
  // Two 32-byte draws are equal with negligible probability, so equal buffers mean the bytes were
  // not filled.
  EXPECT_NE(0, std::memcmp(a, b, sizeof a));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GenRandom(dev, nullptr, 4));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GenRandom(nullptr, a, 4));
  SKF_DisConnectDev(dev);
}
