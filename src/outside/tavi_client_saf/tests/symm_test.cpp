// Symmetric keys: session keys made for a public key and opened with a container's exchange pair,
// one-shot and streamed encryption checked by OpenSSL's ciphers, objects that end with their
// application, and symmetric file encryption.
#include <sys/stat.h>

#include "evp_oracle.h"
#include "saf_fixture.h"

namespace {

using namespace saf_test;

// One cipher as the tests drive it: the SAF algorithm code, OpenSSL's cipher name for the oracle,
// and the key and IV lengths in bytes, where an IV length of 0 means no IV.
struct cipher_row {
  SAF_UINT id;
  const char* evp;
  size_t key_len, iv_len;
};
// SM4-CBC takes a 16-byte IV and 3DES-CBC an 8-byte one. 3DES's 24-byte key holds three 8-byte
// keys.
const cipher_row kCiphers[] = {{0x401, "SM4-ECB", 16, 0}, {0x402, "SM4-CBC", 16, 16}, {0x2002, "DES-EDE3-CBC", 24, 8}};

class SafSymmetric : public SafTest {
 protected:
  // The tests pass enc as 1 for an encrypting object and 0 for a decrypting one, and 2 is refused
  // as bad input. The handle comes back through h, and the result goes to rv or is expected to be
  // SAR_OK.
  SAF_HANDLE key_object(const char* cont, const bytes& iv, SAF_UINT enc, SAF_UINT alg, SAF_UINT* rv = nullptr) {
    SAF_HANDLE h = nullptr;
    SAF_UINT r = SAF_CreateSymmKeyObj(app_, &h, u8(cont), ulen(cont), iv.data(), SAF_UINT(iv.size()), enc, alg);
    if (rv) *rv = r;
    else EXPECT_EQ(r, SAR_OK);
    return h;
  }
  bytes point_of(const char* cert_name) {
    bytes cert = vkey_fixture::read(cert_name);
    // fetch queries the length with a null buffer first, then reads item 8 into a buffer one byte
    // larger and trims it.
    return fetch([&](uint8_t* o, SAF_UINT* n) {
      return SAF_GetCertificateInfo(app_, cert.data(), SAF_UINT(cert.size()), 8, o, n);
    });
  }
  // The session key inside a wrapped key, opened with the fixture's private key.
  static bytes unwrap(const bytes& wrapped, const char* key_pem, bool rsa) {
    EVP_PKEY* key = fixture_key(key_pem);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bytes out(512);
    size_t n = out.size();
    // Padding 1 is OpenSSL's RSA_PKCS1_PADDING and is set only for RSA; SM2 decryption runs with
    // the key's defaults.
    bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && (!rsa || EVP_PKEY_CTX_set_rsa_padding(ctx, 1) == 1) &&
              EVP_PKEY_decrypt(ctx, out.data(), &n, wrapped.data(), wrapped.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    // Any failed step returns an empty key, which then fails the session-length assertion.
    out.resize(ok ? n : 0);
    return out;
  }
  // Wraps a one-input SAF call in fetch's query-then-fill convention, so every call returns its
  // output trimmed.
  static bytes run(SAF_UINT (*f)(SAF_HANDLE, const uint8_t*, SAF_UINT, uint8_t*, SAF_UINT*), SAF_HANDLE h,
                   const bytes& in, SAF_UINT* rv = nullptr) {
    return fetch([&](uint8_t* o, SAF_UINT* n) { return f(h, in.data(), SAF_UINT(in.size()), o, n); }, rv);
  }
  static bytes final_of(SAF_UINT (*f)(SAF_HANDLE, uint8_t*, SAF_UINT*), SAF_HANDLE h, SAF_UINT* rv = nullptr) {
    return fetch([&](uint8_t* o, SAF_UINT* n) { return f(h, o, n); }, rv);
  }
};

TEST_F(SafSymmetric, SessionKeysTravelUnderTheExchangeKey) {
  key("dual", "SY1");
  open();
  ASSERT_EQ(login(), SAR_OK);
  const bytes data = of(std::string(100, 's') + " the message"), iv16(16, 0x61), iv8(8, 0x62);
  struct pair_row {
    const char* cont;
    const char* cert;
    const char* key_pem;
    bool rsa;
  };
  for (const pair_row& p : {pair_row{"SM2_CONTAINER", "sm2_enc.der", "sm2_enc.key.pem", false},
                            pair_row{"RSA_2048_CONTAINER", "rsa2048_enc.der", "rsa2048_enc.key.pem", true}}) {
    for (const cipher_row& c : kCiphers) {
      SCOPED_TRACE(std::string(p.cont) + " " + c.evp);
      const bytes iv = c.iv_len == 16 ? iv16 : c.iv_len == 8 ? iv8 : bytes();
      // The decrypting object gets the same code with 0x10000 added and still opens what the
      // encrypting object wraps.
      SAF_HANDLE enc = key_object(p.cont, iv, 1, c.id), dec = key_object(p.cont, iv, 0, c.id | 0x10000);
      bytes pub = point_of(p.cert);
      SAF_HANDLE to = nullptr, from = nullptr;
      // SAF_GenerateKeyWithEPK makes a session key, returns it wrapped for pub, and gives its
      // handle through to. fetch's first call only queries the length.
      bytes wrapped = fetch([&](uint8_t* o, SAF_UINT* n) {
        return SAF_GenerateKeyWithEPK(enc, pub.data(), SAF_UINT(pub.size()), o, n, &to);
      });
      ASSERT_NE(to, nullptr);
      // Importing through the decrypting object opens the wrapped key with the container's
      // exchange private key, giving the handle from.
      ASSERT_EQ(SAF_ImportEncedKey(dec, wrapped.data(), SAF_UINT(wrapped.size()), &from), SAR_OK);
      // The fixture's PEM private key reveals the session key, so OpenSSL can encrypt the message
      // with it independently.
      const bytes session = unwrap(wrapped, p.key_pem, p.rsa);
      ASSERT_EQ(session.size(), c.key_len);
      // One shot, checked by OpenSSL, and opened by the other handle.
      bytes sealed = run(SAF_SymmEncrypt, to, data);
      EXPECT_EQ(sealed, evp_oracle::crypt(c.evp, true, session, iv, data));
      EXPECT_EQ(run(SAF_SymmDecrypt, from, sealed), data);
      // Streamed in uneven pieces: the same bytes.
      bytes streamed;
      // The 112-byte message goes in as 16 pieces of 7 bytes, none of them aligned to a cipher
      // block.
      for (size_t at = 0; at < data.size(); at += 7) {
        bytes piece(data.begin() + at, data.begin() + std::min(data.size(), at + 7));
        bytes out = run(SAF_SymmEncryptUpdate, to, piece);
        streamed.insert(streamed.end(), out.begin(), out.end());
      }
      bytes tail = final_of(SAF_SymmEncryptFinal, to);
      streamed.insert(streamed.end(), tail.begin(), tail.end());
      EXPECT_EQ(streamed, sealed);
      // Decryption is fed 20 bytes and then the rest, again off block boundaries.
      bytes opened = run(SAF_SymmDecryptUpdate, from, bytes(sealed.begin(), sealed.begin() + 20));
      bytes rest = run(SAF_SymmDecryptUpdate, from, bytes(sealed.begin() + 20, sealed.end()));
      opened.insert(opened.end(), rest.begin(), rest.end());
      tail = final_of(SAF_SymmDecryptFinal, from);
      opened.insert(opened.end(), tail.begin(), tail.end());
      EXPECT_EQ(opened, data);
      // After a final block the stream starts again from the key and IV: the same message seals alike.
      bytes again = run(SAF_SymmEncryptUpdate, to, data);
      tail = final_of(SAF_SymmEncryptFinal, to);
      again.insert(again.end(), tail.begin(), tail.end());
      EXPECT_EQ(again, sealed);
      // A handle works in its own direction only.
      SAF_UINT rv = 0;
      // The encrypting handle refuses to decrypt, and the decrypting one refuses to encrypt, each
      // with SAR_IndataErr.
      run(SAF_SymmDecrypt, to, sealed, &rv);
      EXPECT_EQ(rv, SAR_IndataErr);
      run(SAF_SymmEncryptUpdate, from, data, &rv);
      EXPECT_EQ(rv, SAR_IndataErr);
      EXPECT_EQ(SAF_DestroyKeyHandle(to), SAR_OK);
      // Destroying the same handle a second time reports SAR_ObjErr.
      EXPECT_EQ(SAF_DestroyKeyHandle(to), SAR_ObjErr);
      EXPECT_EQ(SAF_DestroyKeyHandle(from), SAR_OK);
      EXPECT_EQ(SAF_DestroySymmKeyObj(enc), SAR_OK);
      EXPECT_EQ(SAF_DestroySymmKeyObj(dec), SAR_OK);
    }
  }
}

TEST_F(SafSymmetric, ObjectsAreCheckedAndEndWithTheirApplication) {
  key("sm2", "SY2");
  open();
  const bytes iv(16, 1);
  SAF_UINT rv = 0;
  // 0x403 is not a cipher the object accepts.
  key_object("SM2_CONTAINER", iv, 1, 0x403, &rv);
  EXPECT_EQ(rv, SAR_NotSupportYetErr);
  key_object("SM2_CONTAINER", bytes(8, 1), 1, 0x402, &rv);
  EXPECT_EQ(rv, SAR_IndataErr);  // an IV of another length
  key_object("SM2_CONTAINER", iv, 2, 0x402, &rv);
  EXPECT_EQ(rv, SAR_IndataErr);
  // The sm2 profile's key has no container by this name.
  key_object("RSA_2048_CONTAINER", iv, 1, 0x402, &rv);
  EXPECT_EQ(rv, SAR_NotFoundErr);
  // An ECB object with no IV, created for direction 0, is still used below to make wrapped keys.
  SAF_HANDLE obj = key_object("SM2_CONTAINER", bytes(), 0, 0x401);
  // A length query makes no key; a wrapped key needs the login to open.
  bytes pub = point_of("sm2_enc.der");
  SAF_HANDLE h = nullptr;
  SAF_UINT n = 0;
  ASSERT_EQ(SAF_GenerateKeyWithEPK(obj, pub.data(), 65, nullptr, &n, &h), SAR_OK);
  EXPECT_EQ(h, nullptr);
  bytes wrapped(n);
  ASSERT_EQ(SAF_GenerateKeyWithEPK(obj, pub.data(), 65, wrapped.data(), &n, &h), SAR_OK);
  wrapped.resize(n);
  SAF_HANDLE opened = nullptr;
  // Making a wrapped key needed no login, but opening one does.
  EXPECT_EQ(SAF_ImportEncedKey(obj, wrapped.data(), n, &opened), SAR_NotLoginErr);
  ASSERT_EQ(login(), SAR_OK);
  // Flipping the last byte makes the unwrap fail, and opened stays null.
  wrapped.back() ^= 0x01;
  EXPECT_EQ(SAF_ImportEncedKey(obj, wrapped.data(), n, &opened), SAR_DecryptErr);
  EXPECT_EQ(opened, nullptr);
  // "junk" is not a 65-byte public key, and it is refused even on a length query.
  EXPECT_EQ(SAF_GenerateKeyWithEPK(obj, u8("junk"), 4, nullptr, &n, &h), SAR_IndataErr);
  // SAF_Finalize ends the application's symmetric-key objects and key handles.
  ASSERT_EQ(SAF_Finalize(app_), SAR_OK);
  // app_ is cleared so that TearDown does not finalize the application again.
  app_ = nullptr;
  EXPECT_EQ(SAF_DestroySymmKeyObj(obj), SAR_ObjErr);
  // h, the key made by the second call, ended with the application too.
  EXPECT_EQ(SAF_DestroyKeyHandle(h), SAR_ObjErr);
}

TEST_F(SafSymmetric, FilesEncryptWithTheGivenKey) {
  const std::string dir = winport_test::test_root() + "/Temp/";
  const std::string plain = std::string(200000, 'q') + "tail";
  winport_test::write_file(dir + "plain.bin", plain);
  // Both names go as full paths with their byte lengths, and the output name is passed as a
  // writable buffer.
  auto file = [&](bool encrypt, SAF_ULONG option, const bytes& key, const bytes& iv, const std::string& in,
                  const std::string& out) {
    std::string a = dir + in, b = dir + out;
    auto f = encrypt ? SAF_Ext_SymmEncryptFile : SAF_Ext_SymmDecryptFile;
    return f(option, key.data(), SAF_ULONG(key.size()), iv.data(), SAF_ULONG(iv.size()), u8(a.c_str()),
             SAF_ULONG(a.size()), reinterpret_cast<uint8_t*>(&b[0]), SAF_ULONG(b.size()));
  };
  for (const cipher_row& c : kCiphers) {
    SCOPED_TRACE(c.evp);
    const bytes key(c.key_len, 0x5A), iv(c.iv_len, 0x33);
    ASSERT_EQ(file(true, c.id, key, iv, "plain.bin", "sealed.bin"), SAR_OK);
    std::string sealed = winport_test::read_file(dir + "sealed.bin");
    // The file's ciphertext equals OpenSSL's one-shot encryption of the whole content, padding
    // included.
    EXPECT_EQ(of(sealed), evp_oracle::crypt(c.evp, true, key, iv, of(plain)));
    ASSERT_EQ(file(false, c.id, key, iv, "sealed.bin", "opened.bin"), SAR_OK);
    EXPECT_EQ(winport_test::read_file(dir + "opened.bin"), plain);
  }
  const bytes key(16, 0x5A), iv(16, 0x33);
  // A 15-byte SM4 key is refused, and so is a CBC call without an IV.
  EXPECT_EQ(file(true, 0x402, bytes(15, 1), iv, "plain.bin", "x.bin"), SAR_IndataErr);
  EXPECT_EQ(file(true, 0x402, key, bytes(), "plain.bin", "x.bin"), SAR_IndataErr);
  EXPECT_EQ(file(true, 0x777, key, iv, "plain.bin", "x.bin"), SAR_NotSupportYetErr);
  EXPECT_EQ(file(true, 0x402, key, iv, "none.bin", "x.bin"), SAR_FileErr);
  EXPECT_EQ(file(true, 0x402, key, iv, "plain.bin", "plain.bin"), SAR_FileErr);  // would destroy its input
  EXPECT_EQ(winport_test::read_file(dir + "plain.bin"), plain);
  // A wrong key fails on the padding, and no half-made output is left.
  ASSERT_EQ(file(true, 0x402, key, iv, "plain.bin", "sealed.bin"), SAR_OK);
  // A key of 0x5B bytes in place of 0x5A fails on the padding check.
  EXPECT_EQ(file(false, 0x402, bytes(16, 0x5B), iv, "sealed.bin", "wrong.bin"), SAR_DecryptErr);
  struct stat st;
  // The failing stat shows that wrong.bin was never left behind.
  EXPECT_NE(::stat((dir + "wrong.bin").c_str(), &st), 0);
}

}  // namespace
