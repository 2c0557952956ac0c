// Signed messages: the stand-in's PKCS#7 messages checked by OpenSSL's CMS, OpenSSL's messages
// (with and without signed attributes) checked through the stand-in as a caller does, GM/T 0010
// messages checked against the fixture key, and the readers' refusals.
#include <openssl/cms.h>
#include <openssl/pkcs7.h>

#include <algorithm>

#include "saf_fixture.h"

namespace {

using namespace saf_test;

// Signing through either container uses its signature pair, usage 2.
constexpr const char* kRsa = "RSA_2048_CONTAINER";
constexpr const char* kSm2 = "SM2_CONTAINER";

// Always 32 bytes. It serves as detached type-2 input and as the expected digest inside signed
// attributes.
bytes sha256(const bytes& d) {
  bytes out(32);
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// OpenSSL's CMS check of a message (no chain check); the content a detached message needs comes
// in `detached`. The content it verified goes to `content`.
bool cms_verifies(const bytes& msg, const bytes* detached, bytes* content = nullptr) {
  // A parse failure gives false. CMS_NO_SIGNER_CERT_VERIFY checks only the signature, not the
  // chain. dcont is null for an attached message, so the content must then be inside.
  const unsigned char* p = msg.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, long(msg.size()));
  BIO* dcont = detached ? BIO_new_mem_buf(detached->data(), int(detached->size())) : nullptr;
  BIO* out = BIO_new(BIO_s_mem());
  bool ok = cms && CMS_verify(cms, nullptr, nullptr, dcont, out, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
  if (ok && content) {
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    content->assign(data, data + n);
  }
  BIO_free(out);
  BIO_free(dcont);
  CMS_ContentInfo_free(cms);
  return ok;
}

// OpenSSL signs: RSA-2048 fixture key, SHA-256, attached; with or without signed attributes.
bytes openssl_message(const bytes& data, bool attributes) {
  // CMS_NOATTR has OpenSSL sign the content directly. Without it, the signature covers the signed
  // attributes, which hold the content digest.
  EVP_PKEY* key = fixture_key("rsa2048_sig.key.pem");
  X509* cert = fixture_cert("rsa2048_sig.der");
  BIO* in = BIO_new_mem_buf(data.data(), int(data.size()));
  CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, in, CMS_BINARY | (attributes ? 0 : CMS_NOATTR));
  unsigned char* der = nullptr;
  int n = cms ? i2d_CMS_ContentInfo(cms, &der) : 0;
  bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// sign picks the GM/T or PKCS#7 Ext encoder by gm, with the matching container and signature
// certificate. decode calls a reader twice: first with null buffers to learn the lengths, then
// with buffers of those sizes.
class SafMessage : public SafTest {
 protected:
  // SAF_Ext_Pkcs7_EncodeSignedData / SAF_Ext_SM2_EncodeSignedData with the container's signature
  // certificate.
  bytes sign(bool gm, SAF_UINT type, SAF_UINT alg, const bytes& data, SAF_UINT* rv = nullptr,
             const BLOB_LIST* extra = nullptr) {
    const char* cont = gm ? kSm2 : kRsa;
    bytes cert = vkey_fixture::read(gm ? "sm2_sig.der" : "rsa2048_sig.der");
    auto f = gm ? SAF_Ext_SM2_EncodeSignedData : SAF_Ext_Pkcs7_EncodeSignedData;
    return fetch(
        [&](uint8_t* o, SAF_UINT* n) {
          // Usage 2 is the signature pair. extra loses its const only because the SAF signature
          // takes a mutable BLOB_LIST.
          return f(app_, u8(cont), ulen(cont), 2, cert.data(), SAF_UINT(cert.size()), alg,
                   const_cast<BLOB_LIST*>(extra), type, data.data(), SAF_UINT(data.size()), o, n);
        },
        rv);
  }
  struct parts {
    SAF_UINT rv = 0, alg = 0;
    bytes cert, content, sig;
  };
  // A failure of the length query is returned as it is; otherwise the second call fills
  // certificate, content and signature, and both calls write alg.
  parts decode(bool gm_reader, const bytes& msg) {
    parts p;
    auto f = gm_reader ? SAF_SM2_DecodeSignedData : SAF_Pkcs7_DecodeSignedData;
    SAF_UINT c = 0, d = 0, s = 0;
    p.rv = f(app_, msg.data(), SAF_UINT(msg.size()), nullptr, &c, &p.alg, nullptr, &d, nullptr, &s);
    if (p.rv != SAR_OK) return p;
    p.cert.resize(c), p.content.resize(d), p.sig.resize(s);
    p.rv = f(app_, msg.data(), SAF_UINT(msg.size()), p.cert.data(), &c, &p.alg, p.content.data(), &d, p.sig.data(), &s);
    return p;
  }
  struct content_record {
    // optional and alg start at 7, so the tests can see whether the reader overwrote them.
    SAF_UINT rv = 0, optional = 7, alg = 7;
    bytes covered, digest;
  };
  // 4096 and 128 bytes bound the signed attributes and the digest. On failure both vectors are
  // emptied.
  content_record read_content(const bytes& msg) {
    content_record r;
    r.covered.resize(4096), r.digest.resize(128);
    SAF_UINT n = 4096, m = 128;
    r.rv = SAF_Ext_Pkcs7_ReadContentData(app_, msg.data(), SAF_UINT(msg.size()), &r.optional, &r.alg,
                                         r.covered.data(), &n, r.digest.data(), &m);
    r.covered.resize(r.rv == SAR_OK ? n : 0), r.digest.resize(r.rv == SAR_OK ? m : 0);
    return r;
  }
};

// The attached message must pass OpenSSL's CMS check and give back the data, and a changed
// signature byte must fail. Detached messages of type 1 (over the data) and type 2 (over its
// SHA-256) must both verify against the data itself, and fail with changed or missing content.
TEST_F(SafMessage, RsaMessagesVerifyWithOpenSslCms) {
  key("rsa2048", "MS1");
  open();
  ASSERT_EQ(login(), SAR_OK);
  const bytes data = of("pay 500 yuan to the account 6222 0200"), cert = vkey_fixture::read("rsa2048_sig.der");
  bytes changed = data;
  changed[4] ^= 0x01;

  bytes attached = fetch([&](uint8_t* o, SAF_UINT* n) {
    return SAF_Pkcs7_EncodeSignedData(app_, u8(kRsa), ulen(kRsa), 2, cert.data(), SAF_UINT(cert.size()), 4,
                                      data.data(), SAF_UINT(data.size()), o, n);
  });
  bytes content;
  EXPECT_TRUE(cms_verifies(attached, nullptr, &content));
  EXPECT_EQ(content, data);
  bytes broken = attached;
  broken[broken.size() - 10] ^= 0x01;  // inside the signature value
  EXPECT_FALSE(cms_verifies(broken, nullptr));

  // Detached, over the data and over its ready digest: the verifier supplies the data.
  for (SAF_UINT type : {1u, 2u}) {
    // For type 2 the caller passes sha256(data), yet the verifier is still given the full data.
    bytes msg = sign(false, type, 4, type == 2 ? sha256(data) : data);
    EXPECT_TRUE(cms_verifies(msg, &data)) << type;
    EXPECT_FALSE(cms_verifies(msg, &changed)) << type;
    EXPECT_FALSE(cms_verifies(msg, nullptr)) << type << ": no content inside";
  }
  // Signed attributes are not written: the reader reports none.
  content_record r = read_content(attached);
  ASSERT_EQ(r.rv, SAR_OK);
  // Without signed attributes, optional is 0, alg still reports 4, and both outputs are empty.
  EXPECT_EQ(r.optional, 0u);
  EXPECT_EQ(r.alg, 4u);
  EXPECT_TRUE(r.covered.empty());
  EXPECT_TRUE(r.digest.empty());
}

// For OpenSSL messages without and with attributes, the reader returns the signer certificate, the
// content and algorithm 4, and read_content reports optional 1 only when attributes are present.
// The signature then checks through SAF_VerifySignByCert over the attributes or over the content.
TEST_F(SafMessage, OpenSslMessagesVerifyThroughTheStandIn) {
  key("rsa2048", "MS2");
  open();
  const bytes data = of("a message OpenSSL signed"), cert = vkey_fixture::read("rsa2048_sig.der");
  for (bool attributes : {false, true}) {
    SCOPED_TRACE(attributes ? "with signed attributes" : "without signed attributes");
    bytes msg = openssl_message(data, attributes);
    ASSERT_FALSE(msg.empty());
    parts p = decode(false, msg);
    ASSERT_EQ(p.rv, SAR_OK);
    EXPECT_EQ(p.cert, cert);
    EXPECT_EQ(p.content, data);
    EXPECT_EQ(p.alg, 4u);
    content_record r = read_content(msg);
    ASSERT_EQ(r.rv, SAR_OK);
    EXPECT_EQ(r.optional, attributes ? 1u : 0u);
    bytes changed = data;
    changed[0] ^= 0x20;
    // As a caller checks: the signature over the attributes and their digest of the content, or
    // the signature over the content itself.
    const bytes& covered = attributes ? r.covered : data;
    auto verify = [&](const bytes& signed_bytes) {
      return SAF_VerifySignByCert(p.alg, p.cert.data(), SAF_UINT(p.cert.size()), signed_bytes.data(),
                                  SAF_UINT(signed_bytes.size()), p.sig.data(), SAF_UINT(p.sig.size()));
    };
    EXPECT_EQ(verify(covered), SAR_OK);
    if (attributes) {
      EXPECT_EQ(r.covered[0], 0x31);  // the attributes as the SET that was signed
      EXPECT_EQ(r.alg, 4u);
      // The digest in the attributes is the SHA-256 of the content, which a caller compares with
      // its own digest of the data.
      EXPECT_EQ(r.digest, sha256(data));
      EXPECT_NE(r.digest, sha256(changed));
      bytes attrs = r.covered;
      // Changing the last byte of the attributes must break the signature over them.
      attrs.back() ^= 0x01;
      EXPECT_EQ(verify(attrs), SAR_VerifyErr);
    } else {
      EXPECT_TRUE(r.covered.empty());
      EXPECT_EQ(verify(changed), SAR_VerifyErr);
    }
  }
}

// The SM2 encoders write GM/T 0010 messages that only the SM2 reader accepts. Each signature
// verifies over the data with OpenSSL and with SAF_VerifySignByCert, and the OID replacement turns
// the message into PKCS#7 and back without loss.
TEST_F(SafMessage, Sm2MessagesCarryAnSm2SignatureOverZAndTheContent) {
  key("sm2", "MS3");
  open();
  ASSERT_EQ(login(), SAR_OK);
  const bytes data = of("SM2 signed message body"), cert = vkey_fixture::read("sm2_sig.der");
  bytes attached = fetch([&](uint8_t* o, SAF_UINT* n) {
    return SAF_SM2_EncodeSignedData(app_, u8(kSm2), ulen(kSm2), 2, cert.data(), SAF_UINT(cert.size()), 1, data.data(),
                                    SAF_UINT(data.size()), o, n);
  });
  // The Ext encoder with type 1 gives a detached message, whose decoded content is empty.
  bytes detached = sign(true, 1, 1, data);
  // The PKCS#7 reader leaves GM/T 0010 messages to the SM2 reader.
  EXPECT_EQ(decode(false, attached).rv, SAR_IndataErr);
  parts a = decode(true, attached), d = decode(true, detached);
  ASSERT_EQ(a.rv, SAR_OK);
  ASSERT_EQ(d.rv, SAR_OK);
  EXPECT_EQ(a.content, data);
  EXPECT_TRUE(d.content.empty());
  EXPECT_EQ(a.cert, cert);
  EXPECT_EQ(a.alg, 1u);
  EXPECT_LT(a.sig.size(), 128u);  // how a caller tells an SM2 message
  bytes changed = data;
  changed.back() ^= 0x01;
  // OpenSSL is given no ID here (nullptr), and SAF_VerifySignByCert uses algorithm 1. A change in
  // the last byte of the data must fail.
  for (const bytes& sig : {a.sig, d.sig}) {
    EXPECT_TRUE(openssl_verifies(cert, nullptr, data, sig));
    EXPECT_FALSE(openssl_verifies(cert, nullptr, changed, sig));
    EXPECT_EQ(SAF_VerifySignByCert(1, cert.data(), SAF_UINT(cert.size()), data.data(), SAF_UINT(data.size()),
                                   sig.data(), SAF_UINT(sig.size())),
              SAR_OK);
  }
  // The content types move to PKCS#7 and back, lengths re-encoded.
  bytes p7 = fetch([&](uint8_t* o, SAF_UINT* n) {
    return SAF_Ext_ReplaceSM2Pkcs7SignedOID(0, attached.data(), SAF_UINT(attached.size()), o, n);
  });
  EXPECT_EQ(p7.size() + 2, attached.size());  // each PKCS#7 type is one octet shorter
  parts q = decode(false, p7);
  ASSERT_EQ(q.rv, SAR_OK);
  EXPECT_EQ(q.content, data);
  EXPECT_EQ(q.sig, a.sig);
  const unsigned char* pp = p7.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &pp, long(p7.size()));
  ASSERT_NE(cms, nullptr);
  // OpenSSL must now read the outer type as signedData and the inner one as data.
  EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(cms)), NID_pkcs7_signed);
  EXPECT_EQ(OBJ_obj2nid(CMS_get0_eContentType(cms)), NID_pkcs7_data);
  CMS_ContentInfo_free(cms);
  bytes back = fetch(
      [&](uint8_t* o, SAF_UINT* n) { return SAF_Ext_ReplaceSM2Pkcs7SignedOID(1, p7.data(), SAF_UINT(p7.size()), o, n); });
  // Mode 1 must restore the original GM/T bytes exactly.
  EXPECT_EQ(back, attached);
  SAF_UINT n = 0;
  // Mode 2 is not supported, and plain data that is not a signed message is bad input.
  EXPECT_EQ(SAF_Ext_ReplaceSM2Pkcs7SignedOID(2, p7.data(), SAF_UINT(p7.size()), nullptr, &n), SAR_NotSupportYetErr);
  EXPECT_EQ(SAF_Ext_ReplaceSM2Pkcs7SignedOID(0, data.data(), SAF_UINT(data.size()), nullptr, &n), SAR_IndataErr);
}

// Entry 0 of the extra list is empty and entry 1 holds a CA certificate, so the message must carry
// two certificates, the signer's and the CA's. A non-certificate in entry 0 makes signing fail. A
// digested-data message must hold the SHA-256 of the data and name SHA-256.
TEST_F(SafMessage, ExtraCertificatesAndDigestedData) {
  key("rsa2048", "MS4");
  open();
  ASSERT_EQ(login(), SAR_OK);
  const bytes data = of("with the chain"), ca = vkey_fixture::read("ca_public1.der");
  BLOB_LIST extra;
  // Zeroing the list leaves unused entries with a null pointer and length 0.
  std::memset(&extra, 0, sizeof extra);
  extra.count = 2;
  extra.ptr[1] = const_cast<uint8_t*>(ca.data());  // entry 0 is empty and left out
  extra.len[1] = SAF_UINT(ca.size());
  bytes msg = sign(false, 1, 2, data, nullptr, &extra);
  EXPECT_TRUE(cms_verifies(msg, &data));
  const unsigned char* p = msg.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, long(msg.size()));
  STACK_OF(X509)* certs = CMS_get1_certs(cms);
  // The signer's certificate plus the one extra; the empty entry adds nothing.
  EXPECT_EQ(sk_X509_num(certs), 2);
  sk_X509_pop_free(certs, X509_free);
  CMS_ContentInfo_free(cms);
  bytes junk = of("not a certificate");
  extra.ptr[0] = junk.data(), extra.len[0] = SAF_UINT(junk.size());
  SAF_UINT rv = 0;
  sign(false, 1, 2, data, &rv, &extra);
  EXPECT_EQ(rv, SAR_IndataErr);

  bytes digested = fetch([&](uint8_t* o, SAF_UINT* n) {
    return SAF_Pkcs7_EncodeDigestedData(app_, 4, data.data(), SAF_UINT(data.size()), o, n);
  });
  p = digested.data();
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, long(digested.size()));
  ASSERT_NE(p7, nullptr);
  ASSERT_TRUE(PKCS7_type_is_digest(p7));
  const ASN1_OCTET_STRING* d = p7->d.digest->digest;
  EXPECT_EQ(bytes(d->data, d->data + d->length), sha256(data));
  EXPECT_EQ(OBJ_obj2nid(p7->d.digest->md->algorithm), NID_sha256);
  PKCS7_free(p7);
}

// Each row changes one thing from a valid call and must get its own error code. Every row passes a
// null output.
TEST_F(SafMessage, EncodersAndReadersRefuseWhatDoesNotFit) {
  key("dual", "MS5");
  open();
  const bytes data = of("data"), rsa_cert = vkey_fixture::read("rsa2048_sig.der");
  const bytes sm2_cert = vkey_fixture::read("sm2_sig.der"), enc_cert = vkey_fixture::read("rsa2048_enc.der");
  struct row {
    const char* name;
    bool gm;
    const char* cont;
    SAF_UINT usage;
    const bytes* cert;
    SAF_UINT alg, type, len;
    SAF_UINT want;
  };
  const row rows[] = {
      {"PKCS#7 on an SM2 container", false, kSm2, 2, &sm2_cert, 1, 0, 4, SAR_AlgoTypeErr},
      {"GM/T on an RSA container", true, kRsa, 2, &rsa_cert, 1, 0, 4, SAR_AlgoTypeErr},
      {"certificate of another key", false, kRsa, 2, &enc_cert, 4, 0, 4, SAR_IndataErr},
      {"key usage 3", false, kRsa, 3, &rsa_cert, 4, 0, 4, SAR_KeyUsageErr},
      {"unknown digest", false, kRsa, 2, &rsa_cert, 9, 0, 4, SAR_NotSupportYetErr},
      {"GM/T with SHA-256", true, kSm2, 2, &sm2_cert, 4, 0, 4, SAR_NotSupportYetErr},
      {"sign type 3", false, kRsa, 2, &rsa_cert, 4, 3, 4, SAR_NotSupportYetErr},
      {"digest of the wrong length", false, kRsa, 2, &rsa_cert, 4, 2, 33, SAR_IndataErr},
      {"no such container", false, "NONE_CONTAINER", 2, &rsa_cert, 4, 0, 4, SAR_NotFoundErr},
  };
  // 33 bytes lets the digest row pass one byte more than SHA-256's 32; the other rows use only 4.
  const bytes input(33, 'd');
  for (const auto& r : rows) {
    auto f = r.gm ? SAF_Ext_SM2_EncodeSignedData : SAF_Ext_Pkcs7_EncodeSignedData;
    SAF_UINT n = 0;
    EXPECT_EQ(f(app_, u8(r.cont), ulen(r.cont), r.usage, r.cert->data(), SAF_UINT(r.cert->size()), r.alg, nullptr,
                r.type, input.data(), r.len, nullptr, &n),
              r.want)
        << r.name;
  }
  // A length query needs no login and signs nothing; the signature itself does.
  SAF_UINT n = 0;
  ASSERT_EQ(SAF_Pkcs7_EncodeSignedData(app_, u8(kRsa), ulen(kRsa), 2, rsa_cert.data(), SAF_UINT(rsa_cert.size()), 4,
                                       data.data(), 4, nullptr, &n),
            SAR_OK);
  // The reported length sizes the buffer, so the second call can fail only for the missing login.
  bytes out(n);
  EXPECT_EQ(SAF_Pkcs7_EncodeSignedData(app_, u8(kRsa), ulen(kRsa), 2, rsa_cert.data(), SAF_UINT(rsa_cert.size()), 4,
                                       data.data(), 4, out.data(), &n),
            SAR_NotLoginErr);

  // Readers: anything but one whole signed message is bad input.
  ASSERT_EQ(login(), SAR_OK);
  // A valid message from which the malformed inputs below are made.
  bytes msg = sign(false, 0, 4, data);
  bytes longer = msg;
  longer.push_back(0);
  // The outer type signedData (1.2.840.113549.1.7.2) becomes envelopedData (.7.3).
  const uint8_t signed_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  bytes envelope_type = msg;
  auto at = std::search(envelope_type.begin(), envelope_type.end(), std::begin(signed_oid), std::end(signed_oid));
  ASSERT_NE(at, envelope_type.end());
  // Index 8 is the last octet of the OID, changed from 0x02 to 0x03.
  at[8] = 0x03;
  // Each of these inputs must be refused by both the SM2 reader and read_content: cut by one byte,
  // one trailing byte, wrong outer type, bare data, and empty input.
  for (const bytes& bad : {bytes(msg.begin(), msg.end() - 1), longer, envelope_type, data, bytes()}) {
    EXPECT_EQ(decode(true, bad).rv, SAR_IndataErr);
    EXPECT_EQ(read_content(bad).rv, SAR_IndataErr);
  }
  SAF_UINT c = 0, d = 0, s = 0, alg = 0;
  // A null certificate length pointer is refused even though the other lengths are asked for.
  EXPECT_EQ(SAF_Pkcs7_DecodeSignedData(app_, msg.data(), SAF_UINT(msg.size()), nullptr, nullptr, &alg, nullptr, &d,
                                       nullptr, &s),
            SAR_IndataErr);
  // One short buffer: every length is answered, nothing is written.
  bytes cert(10, 0xEE);
  // 10 bytes is too small for the certificate. The call returns a length error, yet sets all three
  // lengths (certificate, content and a 256-byte RSA-2048 signature) and leaves the buffer
  // untouched.
  c = 10;
  EXPECT_EQ(SAF_Pkcs7_DecodeSignedData(app_, msg.data(), SAF_UINT(msg.size()), cert.data(), &c, &alg, nullptr, &d,
                                       nullptr, &s),
            SAR_IndataLenErr);
  EXPECT_EQ(c, rsa_cert.size());
  EXPECT_EQ(d, data.size());
  EXPECT_EQ(s, 256u);
  EXPECT_EQ(cert, bytes(10, 0xEE));
}

}  // namespace
