// Session keys: wrapping under a public key, unwrapping with the container's exchange key, and
// encryption and decryption across update and final calls, checked against OpenSSL.
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "skf_fixture.h"
#include "skf_internal.h"

using namespace skf;
using namespace skf_test;

namespace {

// Decrypts with PKCS#1 v1.5 padding. The output buffer is the input's size, which equals the
// modulus size and bounds the plaintext. Any failure gives an empty vector.
std::vector<BYTE> rsa_decrypt(EVP_PKEY* k, const std::vector<BYTE>& in) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
  std::vector<BYTE> out(in.size());
  size_t n = out.size();
  bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  out.resize(ok ? n : 0);
  return out;
}

// id is the algorithm value passed to the session-key calls. A block of 0 marks a stream cipher,
// which uses no IV and no padding.
struct alg_case {
  const char* name;
  ULONG id;
  ULONG block;
  const char* cipher;  // OpenSSL's name
};

const alg_case kAlgs[] = {
    {"DES", 0x1002, 8, "DES-CBC"},
    {"3DES", 0x2002, 8, "DES-EDE3-CBC"},
    {"AES-128", 0x4001, 16, "AES-128-CBC"},
    {"RC4", 0x401, 0, "RC4"},
};

// The legacy provider is needed for DES and RC4. Loading it explicitly stops OpenSSL from loading
// the default provider on its own, so default is loaded as well. Both stay loaded for the whole
// process.
std::vector<BYTE> openssl_cipher(const alg_case& a, bool enc, const std::vector<BYTE>& key, const BYTE* iv,
                                 const std::vector<BYTE>& in) {
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  (void)legacy;
  (void)deflt;
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, a.cipher, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Reserves 32 spare bytes for the padding block that the cipher's default padding adds on
  // encryption. Any failing step gives an empty result.
  std::vector<BYTE> out(in.size() + 32);
  int n = 0, m = 0;
  bool ok = c && EVP_CipherInit_ex2(ctx, c, key.data(), a.block ? iv : nullptr, enc ? 1 : 0, nullptr) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  out.resize(ok ? static_cast<size_t>(n + m) : 0);
  return out;
}

// Fills the IV with one byte value and sets IVLen to 16 for every algorithm. OpenSSL reads only as
// many IV bytes as the cipher uses.
BLOCKCIPHERPARAM param_with_iv(BYTE fill) {
  BLOCKCIPHERPARAM p{};
  std::memset(p.IV, fill, sizeof p.IV);
  p.IVLen = 16;
  return p;
}

// Feeds `in` in the given chunk sizes through an Update function and ends with its Final.
template <class Update, class Final>
std::vector<BYTE> stream(HANDLE key, const std::vector<BYTE>& in, const std::vector<size_t>& chunks, Update update,
                         Final final) {
  std::vector<BYTE> out;
  size_t at = 0;
  // Chunk sizes repeat in a cycle. With {5, 20, 7, 33} over 100 bytes the calls take 5, 20, 7, 33,
  // 5, 20, 7 and the last 3. Empty input makes only the Final call. An empty result stands for any
  // failed call.
  for (size_t i = 0; at < in.size(); ++i) {
    size_t n = std::min(chunks[i % chunks.size()], in.size() - at);
    BYTE buf[256];
    ULONG len = sizeof buf;
    if (update(key, const_cast<BYTE*>(in.data() + at), static_cast<ULONG>(n), buf, &len) != SAR_OK) return {};
    out.insert(out.end(), buf, buf + len);
    at += n;
  }
  BYTE last[64];
  ULONG len = sizeof last;
  if (final(key, last, &len) != SAR_OK) return {};
  out.insert(out.end(), last, last + len);
  return out;
}

class Sessions : public SkfTest {
 protected:
  void SetUp() override {
    SkfTest::SetUp();
    // Creates exactly one NetCA device. Its names are rebuilt with name_digits so they match what
    // GetDeviceList produced.
    make_device(dev_keys_, ca_, kNetca, "Cipher User", "cipher-netca");
    ASSERT_EQ(1u, enum_devices().size());
    std::string digits = name_digits("NetCA", "Cipher User");
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(("NetCADev" + digits).c_str(), &dev_));
    ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev_, ("NetCAApp" + digits).c_str(), &app_));
    ASSERT_EQ(SAR_OK, SKF_OpenContainer(app_, "OCA_RSA_RSA_1024_CONTAINER", &c_));
  }
  void TearDown() override {
    if (dev_) SKF_DisConnectDev(dev_);
  }

  // A new session key wrapped under `pub`; the wrapped block in `wrapped`.
  HANDLE export_key(ULONG alg, RSAPUBLICKEYBLOB& pub, std::vector<BYTE>& wrapped) {
    HANDLE h = nullptr;
    ULONG n = 0;
    EXPECT_EQ(SAR_OK, SKF_RSAExportSessionKey(c_, alg, &pub, nullptr, &n, &h));
    wrapped.assign(n, 0);
    EXPECT_EQ(SAR_OK, SKF_RSAExportSessionKey(c_, alg, &pub, wrapped.data(), &n, &h));
    wrapped.resize(n);
    return h;
  }

  test_ca::authority ca_{"Cipher Root"};
  device_keys dev_keys_;
  DEVHANDLE dev_ = nullptr;
  HAPPLICATION app_ = nullptr;
  HCONTAINER c_ = nullptr;
};

}  // namespace

TEST_F(Sessions, WrappedKeysEncryptAsOpenSslDoes) {
  EVP_PKEY* outside = test_ca::rsa_key(2048);
  RSAPUBLICKEYBLOB pub = blob_of(outside);
  std::vector<BYTE> plain(100);
  RAND_bytes(plain.data(), 100);
  for (const auto& a : kAlgs) {
    SCOPED_TRACE(a.name);
    std::vector<BYTE> wrapped;
    HANDLE key = export_key(a.id, pub, wrapped);
    ASSERT_TRUE(key);
    // The key is wrapped under an outside 2048-bit key, so the wrapped block is one 256-byte
    // modulus.
    ASSERT_EQ(256u, wrapped.size());
    std::vector<BYTE> secret = rsa_decrypt(outside, wrapped);
    ASSERT_FALSE(secret.empty());
    BLOCKCIPHERPARAM p = param_with_iv(0x21);
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(key, p));
    std::vector<BYTE> enc = stream(key, plain, {5, 20, 7, 33}, SKF_EncryptUpdate, SKF_EncryptFinal);
    // Block ciphers always add padding. 100 bytes become 7 × 16 = 112 for a 16-byte block and 13 ×
    // 8 = 104 for an 8-byte block; RC4 stays at 100 bytes.
    ASSERT_EQ(a.block ? (100 / a.block + 1) * a.block : 100u, enc.size());
    // Decrypting with OpenSSL under the unwrapped secret and the same IV shows that the wrapped
    // bytes carry the key that encrypted the text.
    EXPECT_EQ(plain, openssl_cipher(a, false, secret, p.IV, enc));
    // The handle serves the next message; a single call gives the same text.
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(key, p));
    std::vector<BYTE> once(enc.size() + 16);
    ULONG n = 0;
    ASSERT_EQ(SAR_OK, SKF_Encrypt(key, plain.data(), 100, nullptr, &n));
    EXPECT_EQ(enc.size(), n);
    n = static_cast<ULONG>(once.size());
    ASSERT_EQ(SAR_OK, SKF_Encrypt(key, plain.data(), 100, once.data(), &n));
    once.resize(n);
    EXPECT_EQ(enc, once);
    EXPECT_EQ(SAR_OK, SKF_CloseHandle(key));
    // A second close is refused, so the first close ended the handle.
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_CloseHandle(key));
  }
  EVP_PKEY_free(outside);
}

TEST_F(Sessions, UnwrappedKeysDecryptAcrossUpdates) {
  RSAPUBLICKEYBLOB own = blob_of(dev_keys_.enc);
  std::vector<BYTE> plain(77);
  RAND_bytes(plain.data(), 77);
  for (const auto& a : kAlgs) {
    SCOPED_TRACE(a.name);
    std::vector<BYTE> wrapped;
    // The key is wrapped under the container's own encryption key, so the same container can
    // import it as a second handle.
    HANDLE sender = export_key(a.id, own, wrapped);
    HANDLE receiver = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ImportSessionKey(c_, a.id, wrapped.data(), static_cast<ULONG>(wrapped.size()), &receiver));
    BLOCKCIPHERPARAM p = param_with_iv(0x07);
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(sender, p));
    std::vector<BYTE> enc = stream(sender, plain, {13}, SKF_EncryptUpdate, SKF_EncryptFinal);
    ASSERT_FALSE(enc.empty());
    // Decrypts the same ciphertext fed one byte at a time, then in alternating 3- and 9-byte
    // pieces, then whole. Each pass starts with a new DecryptInit.
    for (std::vector<size_t> chunks : {std::vector<size_t>{1}, {3, 9}, {enc.size()}}) {
      ASSERT_EQ(SAR_OK, SKF_DecryptInit(receiver, p));
      EXPECT_EQ(plain, stream(receiver, enc, chunks, SKF_DecryptUpdate, SKF_DecryptFinal));
    }
    ASSERT_EQ(SAR_OK, SKF_DecryptInit(receiver, p));
    std::vector<BYTE> once(enc.size());
    ULONG n = static_cast<ULONG>(once.size());
    ASSERT_EQ(SAR_OK, SKF_Decrypt(receiver, enc.data(), static_cast<ULONG>(enc.size()), once.data(), &n));
    once.resize(n);
    EXPECT_EQ(plain, once);
    SKF_CloseHandle(sender);
    SKF_CloseHandle(receiver);
  }
}

TEST_F(Sessions, BlockBufferingAndShortBuffers) {
  RSAPUBLICKEYBLOB own = blob_of(dev_keys_.enc);
  std::vector<BYTE> wrapped;
  HANDLE key = export_key(0x4002, own, wrapped);
  HANDLE peer = nullptr;
  ASSERT_EQ(SAR_OK, SKF_ImportSessionKey(c_, 0x4002, wrapped.data(), static_cast<ULONG>(wrapped.size()), &peer));
  BLOCKCIPHERPARAM p = param_with_iv(0);
  BYTE in[40] = {1, 2, 3, 4, 5};
  BYTE out[64];
  ULONG n = sizeof out;

  // Five bytes stay pending; the final step pads them to one block.
  ASSERT_EQ(SAR_OK, SKF_EncryptInit(key, p));
  ASSERT_EQ(SAR_OK, SKF_EncryptUpdate(key, in, 5, out, &n));
  EXPECT_EQ(0u, n);
  n = sizeof out;
  ASSERT_EQ(SAR_OK, SKF_EncryptFinal(key, out, &n));
  ASSERT_EQ(16u, n);
  std::vector<BYTE> block(out, out + 16);

  // One block in: nothing out until the final step, which removes the padding. A room of 0 is
  // enough for a call that gives nothing.
  ASSERT_EQ(SAR_OK, SKF_DecryptInit(peer, p));
  n = 0;
  // Decryption holds back the last whole block so that the final step can strip the padding, so
  // one 16-byte block gives no output yet.
  ASSERT_EQ(SAR_OK, SKF_DecryptUpdate(peer, block.data(), 16, out, &n));
  EXPECT_EQ(0u, n);
  n = sizeof out;
  ASSERT_EQ(SAR_OK, SKF_DecryptFinal(peer, out, &n));
  EXPECT_EQ(std::vector<BYTE>(in, in + 5), std::vector<BYTE>(out, out + n));

  // Short output buffers get the size and change nothing.
  ASSERT_EQ(SAR_OK, SKF_EncryptInit(key, p));
  n = 8;
  // 40 bytes give two whole blocks (32 bytes) with 8 left pending. With room for 8, the call
  // reports the 32 it needs.
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_EncryptUpdate(key, in, 40, out, &n));
  EXPECT_EQ(32u, n);
  n = 0;
  // A room of 0 when output is due is refused as an input-length error instead of reporting the
  // size.
  EXPECT_EQ(SAR_INDATALENERR, SKF_EncryptUpdate(key, in, 40, out, &n));
  n = sizeof out;
  // The refused calls left no trace, so the same update still gives 32 bytes.
  ASSERT_EQ(SAR_OK, SKF_EncryptUpdate(key, in, 40, out, &n));
  EXPECT_EQ(32u, n);
  n = 4;
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_EncryptFinal(key, out, &n));
  EXPECT_EQ(16u, n);
  n = 4;
  // The whole message in one call, 40 bytes padded to three blocks, needs 48 bytes.
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_Encrypt(key, in, 40, out, &n));
  EXPECT_EQ(48u, n);
  n = sizeof out;
  ASSERT_EQ(SAR_OK, SKF_Encrypt(key, in, 40, out, &n));
  std::vector<BYTE> two(out, out + n);
  ASSERT_EQ(SAR_OK, SKF_DecryptInit(peer, p));
  n = 4;
  // Decrypting all 48 bytes at once reports the 40 plaintext bytes, while the update below holds
  // back the last block and needs 32.
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_Decrypt(peer, two.data(), 48, out, &n));
  EXPECT_EQ(40u, n);
  ASSERT_EQ(SAR_OK, SKF_DecryptInit(peer, p));
  n = 4;
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_DecryptUpdate(peer, two.data(), 48, out, &n));
  EXPECT_EQ(32u, n);

  // Input that never made up a block is refused at the final step, which still ends the message.
  ASSERT_EQ(SAR_OK, SKF_DecryptInit(peer, p));
  n = sizeof out;
  // 20 bytes leave 4 that never make up a block. The final step refuses them, and the next
  // DecryptInit still starts a fresh message.
  ASSERT_EQ(SAR_OK, SKF_DecryptUpdate(peer, two.data(), 20, out, &n));
  n = sizeof out;
  EXPECT_EQ(SAR_INDATALENERR, SKF_DecryptFinal(peer, out, &n));
  ASSERT_EQ(SAR_OK, SKF_DecryptInit(peer, p));
  n = sizeof out;
  ASSERT_EQ(SAR_OK, SKF_Decrypt(peer, two.data(), 48, out, &n));
  EXPECT_EQ(std::vector<BYTE>(in, in + 40), std::vector<BYTE>(out, out + n));

  // Wrapping: a buffer below the modulus, algorithms and key sizes outside the list.
  std::vector<BYTE> small(64);
  n = 64;
  HANDLE h = nullptr;
  EXPECT_EQ(SAR_INDATALENERR, SKF_RSAExportSessionKey(c_, 0x4002, &own, small.data(), &n, &h));
  // The container's own key is 1024 bits, so wrapping needs 128 bytes. A 64-byte buffer is refused
  // and told that size.
  EXPECT_EQ(128u, n);
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_RSAExportSessionKey(c_, 0x4003, &own, nullptr, &n, &h));
  RSAPUBLICKEYBLOB odd = own;
  odd.BitLen = 1536;
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_RSAExportSessionKey(c_, 0x4002, &odd, nullptr, &n, &h));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_RSAExportSessionKey(nullptr, 0x4002, &own, nullptr, &n, &h));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ImportSessionKey(c_, 0x9999, wrapped.data(), 128, &h));
  EXPECT_EQ(SAR_INDATALENERR, SKF_ImportSessionKey(c_, 0x4002, wrapped.data(), 0, &h));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ImportSessionKey(c_, 0x4002, wrapped.data(), 128, nullptr));
  // A 64-byte block does not unwrap under the container key and fails as a general error rather
  // than a parameter error.
  EXPECT_EQ(SAR_FAIL, SKF_ImportSessionKey(c_, 0x4002, small.data(), 64, &h));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_EncryptInit(c_, p));  // a container is not a key
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_EncryptFinal(key, nullptr, &n));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_DecryptUpdate(key, in, 16, nullptr, &n));
  SKF_CloseHandle(key);
  SKF_CloseHandle(peer);
}

TEST_F(Sessions, DecryptRefusesTheOtherContainersKeys) {
  // RSADecrypt never has a private key here.
  BYTE in[128] = {}, out[128];
  ULONG n = sizeof out;
  EXPECT_EQ(SAR_KEYNOTFOUNTERR, SKF_RSADecrypt(c_, in, 128, out, &n, 1));
  EXPECT_EQ(SAR_KEYNOTFOUNTERR, SKF_RSADecrypt(c_, in, 128, out, &n, 2));
  EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_RSADecrypt(c_, in, 128, out, &n, 3));
  // Zero-length input gets a length error, not the missing-key error, so the length is checked
  // before any key lookup.
  EXPECT_EQ(SAR_INDATALENERR, SKF_RSADecrypt(c_, in, 0, out, &n, 1));
}
