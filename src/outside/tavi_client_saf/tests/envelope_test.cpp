// Envelopes and public-key encryption: RSA envelopes against OpenSSL's CMS both ways, SM2
// envelopes opened by hand (OpenSSL's TLV parser, EVP_PKEY_decrypt and SM4), the envelope files.
#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include "evp_oracle.h"
#include "saf_fixture.h"

namespace {

using namespace saf_test;

// Container names on the fixture keys. RSA envelopes are opened through kRsa and SM2 envelopes
// through kSm2.
constexpr const char* kRsa = "RSA_2048_CONTAINER";
constexpr const char* kSm2 = "SM2_CONTAINER";

// OpenSSL's CMS_decrypt with a fixture key pair; empty when it fails.
bytes cms_decrypt(const bytes& env, const char* key_pem, const char* cert_der) {
  // A failure to parse or to decrypt leaves plain empty, and the tests compare that against the
  // expected data.
  EVP_PKEY* key = fixture_key(key_pem);
  X509* cert = fixture_cert(cert_der);
  const unsigned char* p = env.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, long(env.size()));
  BIO* out = BIO_new(BIO_s_mem());
  bytes plain;
  // CMS_BINARY keeps the content byte for byte, with no translation of text line endings.
  if (cms && CMS_decrypt(cms, key, cert, nullptr, out, CMS_BINARY) == 1) {
    char* d = nullptr;
    long n = BIO_get_mem_data(out, &d);
    plain.assign(d, d + n);
  }
  BIO_free(out);
  CMS_ContentInfo_free(cms);
  X509_free(cert);
  EVP_PKEY_free(key);
  return plain;
}

// OpenSSL's CMS_encrypt to a fixture certificate with 3DES; by subject key identifier or by issuer
// and serial number.
bytes cms_encrypt(const bytes& data, const char* cert_der, bool key_id) {
  // After the push the stack owns cert, so sk_X509_pop_free at the end frees it as well.
  X509* cert = fixture_cert(cert_der);
  STACK_OF(X509)* to = sk_X509_new_null();
  sk_X509_push(to, cert);
  BIO* in = BIO_new_mem_buf(data.data(), int(data.size()));
  // CMS_USE_KEYID names the recipient by subject key identifier, which the test calls version 2;
  // without it the recipient is named by issuer and serial.
  CMS_ContentInfo* cms = CMS_encrypt(to, in, EVP_des_ede3_cbc(), CMS_BINARY | (key_id ? CMS_USE_KEYID : 0));
  unsigned char* der = nullptr;
  int n = cms ? i2d_CMS_ContentInfo(cms, &der) : 0;
  // A failed encryption leaves n at 0 and gives an empty result.
  bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  sk_X509_pop_free(to, X509_free);
  return out;
}

// The elements inside a constructed element's content, by OpenSSL's own TLV parser.
struct tlv {
  int tag = 0, cls = 0;
  bytes content;
};
// Returns the tag, class and content octets of each direct child, without descending.
// ASN1_get_object sets bit 0x80 on a parse error, which ends the walk with the children found so
// far. Otherwise each step moves past the header (q - p) plus the content length.
std::vector<tlv> children(const bytes& content) {
  std::vector<tlv> out;
  const unsigned char* p = content.data();
  long left = long(content.size());
  while (left > 0) {
    const unsigned char* q = p;
    long len = 0;
    tlv t;
    if (ASN1_get_object(&q, &len, &t.tag, &t.cls, left) & 0x80) break;
    t.content.assign(q, q + len);
    out.push_back(t);
    left -= long(q - p) + len;
    p = q + len;
  }
  return out;
}

// Opens an SM2 envelope without the stand-in: the session key with EVP_PKEY_decrypt and the fixture
// key, then SM4 in the mode the algorithm names.
bytes open_sm2_by_hand(const bytes& env, std::string* content_type = nullptr) {
  // Each children() call peels one level, from ContentInfo through the [0] wrapper into
  // EnvelopedData. .at() throws when a level is missing, which fails the test.
  auto info = children(children(env).at(0).content);             // contentType, [0]
  auto enveloped = children(children(info.at(1).content).at(0).content);  // version, recipients, content
  // The fields of the first recipient in the recipient set.
  auto ktri = children(children(enveloped.at(1).content).at(0).content);
  auto content = children(enveloped.at(2).content);  // type, algorithm, [0] ciphertext
  auto alg = children(content.at(1).content);
  // A KeyTransRecipientInfo holds version, recipient id, key algorithm and encrypted key in that
  // order, so index 3 is the wrapped session key.
  const bytes& wrapped = ktri.at(3).content;
  if (content_type) {
    ASN1_OBJECT* o = nullptr;
    // The OID content is rewrapped with tag 0x06 and a one-byte length so d2i_ASN1_OBJECT can
    // parse it; OBJ_obj2txt with 1 gives dotted numbers.
    bytes der = {0x06, uint8_t(info.at(0).content.size())};
    der.insert(der.end(), info.at(0).content.begin(), info.at(0).content.end());
    const unsigned char* p = der.data();
    o = d2i_ASN1_OBJECT(nullptr, &p, long(der.size()));
    char text[64];
    OBJ_obj2txt(text, sizeof text, o, 1);
    *content_type = text;
    ASN1_OBJECT_free(o);
  }
  EVP_PKEY* key = fixture_key("sm2_enc.key.pem");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // 64 bytes of room for the decrypted session key; n then becomes its real length.
  bytes session(64);
  size_t n = session.size();
  bool ok = EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_decrypt(ctx, session.data(), &n, wrapped.data(), wrapped.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return bytes();
  session.resize(n);
  // An OCTET STRING after the algorithm OID is taken as the IV for CBC; without one the content is
  // decrypted as ECB.
  bool cbc = alg.size() > 1 && alg[1].tag == V_ASN1_OCTET_STRING;
  return evp_oracle::crypt(cbc ? "SM4-CBC" : "SM4-ECB", false, session, cbc ? alg[1].content : bytes(),
                           content.at(2).content);
}

// seal and unseal call the encoder or decoder whose number is in id, and any other number goes to
// the SAF_Ext_CMS form. rv is passed on to fetch.
class SafEnvelope : public SafTest {
 protected:
  bytes seal(SAF_UINT id, const bytes& data, const bytes& cert, SAF_UINT sym, SAF_UINT param, SAF_UINT* rv = nullptr) {
    return fetch(
        [&](uint8_t* o, SAF_UINT* n) {
          SAF_UINT d = SAF_UINT(data.size()), c = SAF_UINT(cert.size());
          if (id == 153) return SAF_Pkcs7_EncodeEnvelopedData(app_, data.data(), d, cert.data(), c, sym, o, n);
          if (id == 158) return SAF_SM2_EncodeEnvelopedData(app_, data.data(), d, cert.data(), c, sym, o, n);
          return SAF_Ext_CMS_EncodeEnvelopedData(app_, data.data(), d, cert.data(), c, param, sym, o, n);
        },
        rv);
  }
  // The usage defaults to 1; the test passes 2 to name the signature pair. The CMS decoder takes
  // no usage argument.
  bytes unseal(SAF_UINT id, const char* cont, const bytes& env, SAF_UINT* rv = nullptr, SAF_UINT usage = 1) {
    return fetch(
        [&](uint8_t* o, SAF_UINT* n) {
          SAF_UINT e = SAF_UINT(env.size());
          if (id == 154) return SAF_Pkcs7_DecodeEnvelopedData(app_, u8(cont), ulen(cont), usage, env.data(), e, o, n);
          if (id == 159) return SAF_SM2_DecodeEnvelopedData(app_, u8(cont), ulen(cont), usage, env.data(), e, o, n);
          return SAF_Ext_CMS_DecodeEnvelopedData(app_, u8(cont), ulen(cont), env.data(), e, o, n);
        },
        rv);
  }
  std::string temp(const std::string& name) { return winport_test::test_root() + "/Temp/" + name; }
};

// Each row seals with one encoder and opens with one decoder, in some rows crossing the PKCS#7 and
// CMS forms. Envelopes whose sym is not 0x401 are also opened by OpenSSL's CMS_decrypt.
TEST_F(SafEnvelope, RsaEnvelopesOpenWithOpenSslAndTheOtherWayRound) {
  key("rsa2048", "EV1");
  open();
  ASSERT_EQ(login(), SAR_OK);
  const bytes data = of(std::string(1000, 'p') + " private terms"), cert = vkey_fixture::read("rsa2048_enc.der");
  struct row {
    SAF_UINT encoder, sym, param, decoder;
  };
  for (const row& r : {row{153, 0x2002, 0, 154}, row{194, 0x2002, 0x10000, 195}, row{194, 0x10402, 0x10000, 154},
                       row{194, 0x401, 0x10000, 195}}) {
    SCOPED_TRACE(std::to_string(r.encoder) + " " + std::to_string(r.sym));
    bytes env = seal(r.encoder, data, cert, r.sym, r.param);
    if (r.sym != 0x401) {
      EXPECT_EQ(cms_decrypt(env, "rsa2048_enc.key.pem", "rsa2048_enc.der"), data);
    }
    EXPECT_EQ(unseal(r.decoder, kRsa, env), data);
  }
  // OpenSSL's envelopes: by issuer and serial (version 0) and by key identifier (version 2).
  bytes v0 = cms_encrypt(data, "rsa2048_enc.der", false), v2 = cms_encrypt(data, "rsa2048_enc.der", true);
  EXPECT_EQ(unseal(154, kRsa, v0), data);
  EXPECT_EQ(unseal(154, kRsa, v2), data);
  EXPECT_EQ(unseal(195, kRsa, v2), data);
  SAF_UINT rv = 0;
  unseal(195, kRsa, v0, &rv);
  EXPECT_EQ(rv, SAR_IndataErr);  // the CMS reader opens version 2 only

  // An envelope for another key: no recipient names this container's certificate.
  bytes other = seal(194, data, vkey_fixture::read("rsa1024_enc.der"), 0x2002, 0x10000);
  unseal(195, kRsa, other, &rv);
  EXPECT_EQ(rv, SAR_DecryptErr);
  unseal(154, kRsa, v0, &rv, 2);  // the signature pair is not the recipient
  EXPECT_EQ(rv, SAR_DecryptErr);
  // A changed ciphertext byte fails the padding or the content.
  bytes changed = v2;
  // The last byte lies inside the encrypted content. The test accepts either a reported decryption
  // error or output that differs from the data.
  changed[changed.size() - 1] ^= 0x01;
  bytes got = unseal(154, kRsa, changed, &rv);
  EXPECT_TRUE(rv == SAR_DecryptErr || got != data);
}

// For each sym value, the GM/T envelope must open by hand and through the library and carry the
// GM/T content type. The CMS form must carry the PKCS#7 enveloped type and is refused by the GM/T
// reader. After that, any mismatch between form, parameter and recipient key is refused.
TEST_F(SafEnvelope, Sm2EnvelopesOpenByHand) {
  key("sm2", "EV2");
  open();
  ASSERT_EQ(login(), SAR_OK);
  const bytes data = of("SM2 envelope content, more than one block long"), cert = vkey_fixture::read("sm2_enc.der");
  std::string type;
  for (SAF_UINT sym : {0x401u, 0x402u}) {
    bytes env = seal(158, data, cert, sym, 0);
    EXPECT_EQ(open_sm2_by_hand(env, &type), data) << sym;
    EXPECT_EQ(type, "1.2.156.10197.6.1.4.2.3");
    EXPECT_EQ(unseal(159, kSm2, env), data) << sym;
  }
  // With param 0x20100 the CMS encoder takes this SM2 certificate; 0x10000 is refused with it
  // below, and 0x30000 is not supported.
  bytes cms = seal(194, data, cert, 0x402, 0x20100);
  EXPECT_EQ(open_sm2_by_hand(cms, &type), data);
  EXPECT_EQ(type, "1.2.840.113549.1.7.3");
  EXPECT_EQ(unseal(195, kSm2, cms), data);
  SAF_UINT rv = 0;
  unseal(159, kSm2, cms, &rv);
  EXPECT_EQ(rv, SAR_IndataErr);  // the GM/T reader wants GM/T content types
  // The forms and the recipient's key must agree.
  seal(153, data, cert, 0x2002, 0, &rv);
  EXPECT_EQ(rv, SAR_AlgoTypeErr);
  seal(158, data, vkey_fixture::read("rsa2048_enc.der"), 0x402, 0, &rv);
  EXPECT_EQ(rv, SAR_AlgoTypeErr);
  seal(194, data, cert, 0x402, 0x10000, &rv);
  EXPECT_EQ(rv, SAR_AlgoTypeErr);
  seal(194, data, cert, 0x402, 0x30000, &rv);
  EXPECT_EQ(rv, SAR_NotSupportYetErr);
  seal(158, data, cert, 0x403, 0, &rv);
  EXPECT_EQ(rv, SAR_NotSupportYetErr);
  unseal(154, kSm2, cms, &rv);
  EXPECT_EQ(rv, SAR_AlgoTypeErr);
}

// The RSA call wraps the 16-byte secret into 256 bytes, one 2048-bit block, which OpenSSL's PKCS#1
// v1.5 decryption with the fixture key opens. For both ECC algorithm values, EVP_PKEY_decrypt with
// the SM2 key must give the secret back.
TEST_F(SafEnvelope, PublicKeyEncryptionToACertificate) {
  const bytes secret = of("sixteen byte key"), rsa = vkey_fixture::read("rsa2048_enc.der");
  const bytes sm2 = vkey_fixture::read("sm2_enc.der");
  bytes wrapped = fetch([&](uint8_t* o, SAF_UINT* n) {
    return SAF_RsaPublicKeyEncByCert(rsa.data(), SAF_UINT(rsa.size()), secret.data(), SAF_UINT(secret.size()), o, n);
  });
  EXPECT_EQ(wrapped.size(), 256u);
  EVP_PKEY* key = fixture_key("rsa2048_enc.key.pem");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bytes plain(256);
  size_t n = plain.size();
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &n, wrapped.data(), wrapped.size()), 1);
  EXPECT_EQ(bytes(plain.begin(), plain.begin() + n), secret);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);

  for (SAF_UINT alg : {0x20100u, 0x20800u}) {
    wrapped = fetch([&](uint8_t* o, SAF_UINT* len) {
      return SAF_EccPublicKeyEncByCert(sm2.data(), SAF_UINT(sm2.size()), alg, secret.data(), SAF_UINT(secret.size()), o,
                                       len);
    });
    key = fixture_key("sm2_enc.key.pem");
    ctx = EVP_PKEY_CTX_new(key, nullptr);
    n = plain.size();
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &n, wrapped.data(), wrapped.size()), 1);
    EXPECT_EQ(bytes(plain.begin(), plain.begin() + n), secret);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
  }
  SAF_UINT len = 0;
  // 246 bytes is one more than PKCS#1 v1.5 padding leaves in a 256-byte block (256 - 11 = 245).
  const bytes too_long(246, 'x');
  // Each call gets a certificate of the wrong key type for the function, and the cross-type calls
  // are refused by type.
  EXPECT_EQ(SAF_RsaPublicKeyEncByCert(sm2.data(), SAF_UINT(sm2.size()), secret.data(), 16, nullptr, &len),
            SAR_AlgoTypeErr);
  EXPECT_EQ(SAF_RsaPublicKeyEncByCert(rsa.data(), SAF_UINT(rsa.size()), too_long.data(), 246, nullptr, &len),
            SAR_IndataErr);
  EXPECT_EQ(SAF_EccPublicKeyEncByCert(rsa.data(), SAF_UINT(rsa.size()), 0x20100, secret.data(), 16, nullptr, &len),
            SAR_AlgoTypeErr);
  EXPECT_EQ(SAF_EccPublicKeyEncByCert(sm2.data(), SAF_UINT(sm2.size()), 0x10000, secret.data(), 16, nullptr, &len),
            SAR_NotSupportYetErr);
  // A zero-length secret is bad input.
  EXPECT_EQ(SAF_EccPublicKeyEncByCert(sm2.data(), SAF_UINT(sm2.size()), 0x20100, secret.data(), 0, nullptr, &len),
            SAR_IndataErr);
}

// Seals a file of more than 70000 bytes whose name holds non-ASCII characters and a space, with
// names given in ANSI code page form. The sealed file must start with the 8-byte TAVIENV1 magic,
// followed by a CMS envelope that OpenSSL opens, and must decrypt back to the plain text.
TEST_F(SafEnvelope, EnvelopeFilesAndTheForeignForm) {
  key("rsa2048", "EV3");
  open();
  ASSERT_EQ(login(), SAR_OK);
  const std::string plain = std::string(70000, 'f') + "end of file", in = acp(temp("清单 in.txt"));
  const std::string sealed = acp(temp("sealed.env")), opened = acp(temp("opened.txt"));
  winport_test::write_file(temp("清单 in.txt"), plain);
  const bytes cert = vkey_fixture::read("rsa2048_enc.der");
  // out_name is a copy, so the comparison after the call shows whether the library wrote into the
  // name buffer.
  auto encode = [&](const std::string& from, const std::string& to, SAF_UINT sym) {
    std::string out_name = to;  // the caller's buffer stays as it was
    SAF_UINT rv = SAF_Ext_EncodeEnvelopedFile(app_, u8(from.c_str()), SAF_ULONG(from.size()), cert.data(),
                                              SAF_UINT(cert.size()), sym, 1, reinterpret_cast<uint8_t*>(&out_name[0]),
                                              SAF_ULONG(out_name.size()));
    EXPECT_EQ(out_name, to);
    return rv;
  };
  auto decode = [&](const std::string& from, const std::string& to) {
    return SAF_Ext_DecodeEnvelopedFile(app_, u8(kRsa), ulen(kRsa), 1, 1, u8(from.c_str()), SAF_ULONG(from.size()),
                                       reinterpret_cast<uint8_t*>(const_cast<char*>(to.c_str())), SAF_ULONG(to.size()));
  };
  ASSERT_EQ(encode(in, sealed, 0x2002), SAR_OK);
  // The ANSI-form name is turned back into a native path before reading.
  std::string file = winport_test::read_file(winport::path_from_acp(sealed.c_str()));
  ASSERT_EQ(file.compare(0, 8, "TAVIENV1"), 0);
  // After the magic: a CMS envelope OpenSSL opens.
  EXPECT_EQ(cms_decrypt(bytes(file.begin() + 8, file.end()), "rsa2048_enc.key.pem", "rsa2048_enc.der"), of(plain));
  ASSERT_EQ(decode(sealed, opened), SAR_OK);
  EXPECT_EQ(winport_test::read_file(winport::path_from_acp(opened.c_str())), plain);

  // A plain CMS envelope file is not in the library's form: the caller's own road starts.
  const std::string foreign = temp("foreign.env");
  bytes env = cms_encrypt(of(plain), "rsa2048_enc.der", true);
  winport_test::write_file(foreign, std::string(env.begin(), env.end()));
  // An envelope without the magic gets its own envelope-file error, which is distinct from the
  // error for a missing file.
  EXPECT_EQ(decode(foreign, opened), SAR_EnvelopeFileErr);
  EXPECT_EQ(decode(temp("missing.env"), opened), SAR_FileErr);
  EXPECT_EQ(encode(temp("missing.txt"), sealed, 0x2002), SAR_FileErr);
  EXPECT_EQ(encode(in, sealed, 0x999), SAR_NotSupportYetErr);
  // A file of 2 GiB is past what the file functions take (sparse: nothing is written).
  const std::string huge = temp("huge.bin");
  // ftruncate to 1 << 31 = 2147483648 bytes sets the size without writing data, and the encoder
  // must refuse that file with a file error.
  int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t(1) << 31), 0);
  ::close(fd);
  EXPECT_EQ(encode(huge, sealed, 0x2002), SAR_FileErr);
  ::unlink(huge.c_str());
}

}  // namespace
