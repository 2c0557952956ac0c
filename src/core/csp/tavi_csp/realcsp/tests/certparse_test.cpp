// Certificate parsing against OpenSSL's decoder over the whole fixture set, validity across time
// zones, and the card devices' field set and rebuild.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "realcsp/certparse.h"
#include "velora/xder.h"
#include "vkey/dal.h"
#include "vkey_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;
using x509_ptr = std::unique_ptr<X509, void (*)(X509*)>;

// Decodes the DER through OpenSSL. An empty pointer means the bytes were refused.
x509_ptr decode(const bytes& der) {
  const unsigned char* p = der.data();
  return x509_ptr(d2i_X509(nullptr, &p, long(der.size())), X509_free);
}

// Gives an OpenSSL object's DER through its i2d function, letting i2d allocate. A zero or negative
// count gives an empty vector.
template <class T, class F>
bytes encoded(const T* v, F i2d) {
  unsigned char* der = nullptr;
  int n = i2d(v, &der);
  bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

// Returns the contents of the extension's extnValue OCTET STRING, without its tag and length.
// Passing after finds the next copy past that index. An absent extension gives an empty vector.
bytes ext_content(X509* x, int nid, int after = -1) {
  int at = X509_get_ext_by_NID(x, nid, after);
  if (at < 0) return {};
  const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(X509_get_ext(x, at));
  return bytes(ASN1_STRING_get0_data(v), ASN1_STRING_get0_data(v) + ASN1_STRING_length(v));
}

// Gives the time as YYYYMMDDhhmmss, 14 characters, matching the text Do_GetCertValidity writes. An
// example is "19510101000000".
std::string time_text(const ASN1_TIME* t) {
  struct tm tm = {};
  ASN1_TIME_to_tm(t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

// The fixture set's certificates (fixtures.txt), without the undecodable blob.
std::vector<std::string> fixture_certs() {
  // Each row is a name, a CA field and a number. Reading stops at the first row that does not
  // parse.
  std::ifstream f(vkey_fixture::dir() + "/fixtures.txt");
  std::vector<std::string> names;
  std::string name, ca;
  int item8 = 0;
  while (f >> name >> ca >> item8)
    if (name != "undecodable") names.push_back(name);
  return names;
}

// Gives the extracting function an output buffer as large as the whole certificate. A nonzero code
// empties the result, and pos keeps the position the function reports.
bytes copy_of(int (*fn)(const uint8_t*, uint32_t, uint32_t*, uint8_t*, uint32_t*), const bytes& c, uint32_t* pos,
              int* code) {
  bytes out(c.size());
  uint32_t n = 0;
  *code = fn(c.data(), uint32_t(c.size()), pos, out.data(), &n);
  out.resize(*code ? 0 : n);
  return out;
}

// Occurrence 0 is the first copy of the extension. The identifier is passed as text with its
// length, and the found position goes out through pos when it is asked for.
bytes extension(const bytes& c, const char* oid, uint32_t occurrence, int* code, uint32_t* pos = nullptr) {
  bytes out(c.size());
  uint32_t n = 0, p = 0;
  *code = Do_GetCertExtension(c.data(), uint32_t(c.size()), 0, oid, uint32_t(std::strlen(oid)), occurrence, &p,
                              out.data(), &n);
  if (pos) *pos = p;
  out.resize(*code ? 0 : n);
  return out;
}

// A certificate made here: version, validity texts and extra extensions are the test's.
bytes make_cert(long version, const char* not_before, const char* not_after,
                const std::vector<std::pair<int, std::string>>& exts) {
  // Each call makes a fresh 1024-bit RSA key. Issuer and subject are the same name, so the
  // certificate is self-signed.
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> k(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)),
                                                   EVP_PKEY_free);
  x509_ptr x(X509_new(), X509_free);
  // The value is the encoded version number: 0 leaves out the explicit version element, and 2
  // writes it.
  X509_set_version(x.get(), version);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x1234);
  // Two-digit-year UTCTime texts, so the parser's century rule can be tested.
  ASN1_UTCTIME_set_string(X509_getm_notBefore(x.get()), not_before);
  ASN1_UTCTIME_set_string(X509_getm_notAfter(x.get()), not_after);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Parse Test"), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  X509_set_pubkey(x.get(), k.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  for (const auto& e : exts) {
    // The value is given as configuration text. For a subject key identifier, hex text such as
    // "0102030405" becomes those bytes.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, e.first, e.second.c_str());
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x.get(), k.get(), EVP_sha256());
  return encoded(x.get(), i2d_X509);
}

// Sets TZ for one scope and restores the earlier value, or unsets it if there was none. tzset runs
// after each change so the C library's local time follows it.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (old) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace

// Every fixture certificate: serial number, public-key info, signature value, the two extensions
// and the validity period as OpenSSL decodes them.
TEST(CertParse, FieldsMatchOpenSslForTheFixtureSet) {
  auto names = fixture_certs();
  // A floor on the count, so an unread or empty list fails instead of passing with nothing
  // checked.
  ASSERT_GE(names.size(), 20u);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    bytes der = vkey_fixture::read(name + ".der");
    auto x = decode(der);
    ASSERT_TRUE(x);
    int code = 0;
    uint32_t pos = 0;
    bytes serial = encoded(X509_get0_serialNumber(x.get()), i2d_ASN1_INTEGER);
    EXPECT_EQ(copy_of(Do_GetCertSerialNumber, der, &pos, &code), serial);
    EXPECT_EQ(code, 0);
    // pos is where the serial's INTEGER tag stands in the certificate, so the whole encoding is
    // found there.
    EXPECT_EQ(bytes(der.begin() + pos, der.begin() + pos + serial.size()), serial);
    bytes spki = encoded(X509_get_X509_PUBKEY(x.get()), i2d_X509_PUBKEY);
    // The public-key info is returned without its first byte, the SEQUENCE tag. pos stands one
    // past that tag, hence 0x30 just before it.
    EXPECT_EQ(copy_of(Do_GetCertPublicKeyInfo, der, &pos, &code), bytes(spki.begin() + 1, spki.end()));
    EXPECT_EQ(der[pos - 1], 0x30);
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, x.get());
    bytes s = encoded(sig, i2d_ASN1_BIT_STRING);
    // The signature value comes back without its BIT STRING tag. The next check requires that it
    // ends exactly at the end of the certificate.
    EXPECT_EQ(copy_of(Do_GetCertSignatureValue, der, &pos, &code), bytes(s.begin() + 1, s.end()));
    EXPECT_EQ(pos + s.size() - 1, der.size());
    EXPECT_EQ(extension(der, "2.5.29.14", 0, &code), ext_content(x.get(), NID_subject_key_identifier));
    EXPECT_EQ(extension(der, "2.5.29.15", 0, &code, &pos), ext_content(x.get(), NID_key_usage));
    // pos points at the extension value, with the OCTET STRING tag two bytes before it, so these
    // fixtures carry a one-byte length there.
    EXPECT_EQ(der[pos - 2], 0x04);
    // Occurrence 1 is the second copy of the authority key identifier, which no fixture has.
    EXPECT_EQ(extension(der, "2.5.29.35", 1, &code), bytes());
    EXPECT_EQ(code, CERT_E_NO_EXTENSION);
    char nb[16], na[16];
    ASSERT_EQ(Do_GetCertValidity(der.data(), uint32_t(der.size()), nb, na), 0);
    EXPECT_EQ(nb, time_text(X509_get0_notBefore(x.get())));
    EXPECT_EQ(na, time_text(X509_get0_notAfter(x.get())));
  }
}

// The validity check gives what OpenSSL's time comparison gives, whatever the local time zone.
TEST(CertParse, ValidityMatchesOpenSslAcrossTimeZones) {
  auto names = fixture_certs();
  // The zones run from UTC+14 (Kiritimati) to UTC−11 (Pago Pago), so a local-time reading would
  // show a day's error.
  for (const char* tz : {"UTC", "Asia/Shanghai", "America/New_York", "Pacific/Kiritimati", "Pacific/Pago_Pago"}) {
    TimeZone zone(tz);
    for (const auto& name : names) {
      SCOPED_TRACE(std::string(tz) + " " + name);
      bytes der = vkey_fixture::read(name + ".der");
      auto x = decode(der);
      // OpenSSL's answer: strictly after notBefore and strictly before notAfter, at the current
      // time.
      bool inside = X509_cmp_current_time(X509_get0_notBefore(x.get())) < 0 &&
                    X509_cmp_current_time(X509_get0_notAfter(x.get())) > 0;
      EXPECT_EQ(Do_VerifyCertValidity(der.data(), uint32_t(der.size())), inside ? 0 : CERT_E_TIME);
    }
  }
}

// Both ends of the period belong to it; a second outside is refused, in any time zone.
TEST(CertParse, ValidityEdgesAreExactInUtc) {
  bytes der = vkey_fixture::read("rsa2048_sig.der");
  auto x = decode(der);
  time_t from = 0, to = 0;
  struct tm t = {};
  ASN1_TIME_to_tm(X509_get0_notBefore(x.get()), &t);
  // timegm reads the fields as UTC whatever TZ is, so from and to are the exact instants of the
  // period's ends.
  from = timegm(&t);
  ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &t);
  to = timegm(&t);
  for (const char* tz : {"UTC", "Asia/Shanghai", "America/Los_Angeles"}) {
    TimeZone zone(tz);
    const uint32_t n = uint32_t(der.size());
    EXPECT_EQ(Do_VerifyCertValidityAt(der.data(), n, from - 1), CERT_E_TIME) << tz;
    EXPECT_EQ(Do_VerifyCertValidityAt(der.data(), n, from), 0) << tz;
    EXPECT_EQ(Do_VerifyCertValidityAt(der.data(), n, to), 0) << tz;
    EXPECT_EQ(Do_VerifyCertValidityAt(der.data(), n, to + 1), CERT_E_TIME) << tz;
  }
}

// Two-digit years: 50 reads as 2050, 51 as 1951.
TEST(CertParse, UtcTimeCentury) {
  // notBefore year 51 and notAfter year 50. The period runs backwards, but only reading is tested
  // here.
  bytes der = make_cert(2, "510101000000Z", "500101000000Z", {});
  char nb[16], na[16];
  ASSERT_EQ(Do_GetCertValidity(der.data(), uint32_t(der.size()), nb, na), 0);
  EXPECT_STREQ(nb, "19510101000000");
  EXPECT_STREQ(na, "20500101000000");
}

// A certificate without the version element is walked the same way; it has no extensions.
TEST(CertParse, VersionOneLayout) {
  // Version 0 carries no version element, so the serial number is the first element of the signed
  // part.
  bytes der = make_cert(0, "200101000000Z", "491231235959Z", {});
  ASSERT_NE(der[4], 0xA0);
  auto x = decode(der);
  int code = 0;
  uint32_t pos = 0;
  EXPECT_EQ(copy_of(Do_GetCertSerialNumber, der, &pos, &code), encoded(X509_get0_serialNumber(x.get()), i2d_ASN1_INTEGER));
  bytes spki = encoded(X509_get_X509_PUBKEY(x.get()), i2d_X509_PUBKEY);
  EXPECT_EQ(copy_of(Do_GetCertPublicKeyInfo, der, &pos, &code), bytes(spki.begin() + 1, spki.end()));
  EXPECT_EQ(extension(der, "2.5.29.14", 0, &code), bytes());
  EXPECT_EQ(code, CERT_E_NO_EXTENSION);
}

// An extension present twice: the occurrence picks the copy.
TEST(CertParse, ExtensionOccurrence) {
  // Two subject key identifiers, with contents 01 02 03 04 05 and A1 A2 A3, in that order.
  bytes der = make_cert(2, "200101000000Z", "491231235959Z",
                        {{NID_subject_key_identifier, "0102030405"}, {NID_subject_key_identifier, "A1A2A3"}});
  auto x = decode(der);
  int code = 0;
  int first = X509_get_ext_by_NID(x.get(), NID_subject_key_identifier, -1);
  EXPECT_EQ(extension(der, "2.5.29.14", 0, &code), ext_content(x.get(), NID_subject_key_identifier));
  // Occurrence 1 must match the copy OpenSSL finds after the first one.
  EXPECT_EQ(extension(der, "2.5.29.14", 1, &code), ext_content(x.get(), NID_subject_key_identifier, first));
  EXPECT_EQ(code, 0);
  // Only two copies exist, so occurrence 2 is absent.
  EXPECT_EQ(extension(der, "2.5.29.14", 2, &code), bytes());
  EXPECT_EQ(code, CERT_E_NO_EXTENSION);
  // The text must match whole: a prefix of an identifier names another one.
  EXPECT_EQ(extension(der, "2.5.29.1", 0, &code), bytes());
  EXPECT_EQ(code, CERT_E_NO_EXTENSION);
}

// An extension whose value is a BIT STRING is refused.
TEST(CertParse, BitStringValueIsRefused) {
  bytes der = vkey_fixture::read("rsa1024_sig.der");
  int code = 0;
  uint32_t pos = 0;
  extension(der, "2.5.29.15", 0, &code, &pos);
  ASSERT_EQ(code, 0);
  // The byte two before the value is the extnValue tag. Changing it from OCTET STRING to BIT
  // STRING must bring the dedicated code.
  der[pos - 2] = 0x03;
  extension(der, "2.5.29.15", 0, &code);
  EXPECT_EQ(code, CERT_E_BIT_STRING);
}

// Every cut of a certificate is refused with a structure code; nothing is read past the cut.
TEST(CertParse, TruncatedCertificatesAreRefused) {
  bytes der = vkey_fixture::read("rsa2048_enc.der");
  // Cuts at every seventh length from 0, always leaving at least one byte off the end.
  for (size_t n = 0; n + 1 < der.size(); n += 7) {
    bytes cut(der.begin(), der.begin() + long(n));
    // Asks for the allocation to end at the cut, so a read past it can reach memory outside the
    // buffer.
    cut.shrink_to_fit();
    int code = 0;
    uint32_t pos = 0;
    copy_of(Do_GetCertSignatureValue, cut, &pos, &code);
    EXPECT_NE(code, 0) << n;
    char nb[16], na[16];
    int v = Do_GetCertValidity(cut.data(), uint32_t(cut.size()), nb, na);
    // Only cuts under 300 bytes must fail here; a longer cut may already hold the whole validity
    // period.
    if (n < 300) {
      EXPECT_NE(v, 0) << n;
    }
    extension(cut, "2.5.29.15", 0, &code);
    EXPECT_NE(code, 0) << n;
  }
}

// The card twins: the field set of the exchange certificate is the simulated key's, and the
// signing certificate with it rebuilds the exchange certificate byte for byte.
TEST(CertParse, CardTwinRebuildsByteForByte) {
  bytes sig = vkey_fixture::read("card_sig.der"), enc = vkey_fixture::read("card_enc.der");
  ASSERT_FALSE(sig.empty());
  ASSERT_EQ(sig.size(), enc.size());
  // 4096 spare bytes give the field set and the rebuilt certificate room to exceed the input's
  // size.
  bytes fields(enc.size() + 4096);
  uint32_t n = 0;
  ASSERT_EQ(Do_MakeCardCertFields(enc.data(), uint32_t(enc.size()), fields.data(), &n), 0);
  fields.resize(n);
  bytes expected;
  // The simulated key's own field set for the same certificate is the reference.
  ASSERT_EQ(vkey::card_field_set(enc, expected), vkey::k_ok);
  EXPECT_EQ(fields, expected);
  bytes out(sig.size() + 4096);
  uint32_t out_len = 0;
  // The signing certificate is the template, and the exchange certificate's fields fill it.
  ASSERT_EQ(Do_ReBuildCertFromFields(sig.data(), uint32_t(sig.size()), fields.data(), uint32_t(fields.size()),
                                     out.data(), &out_len),
            0);
  out.resize(out_len);
  EXPECT_EQ(out, enc);
  // Every fixture rebuilds from its own fields.
  for (const auto& name : fixture_certs()) {
    bytes c = vkey_fixture::read(name + ".der"), f(c.size() + 4096), o(c.size() + 4096);
    uint32_t fl = 0, ol = 0;
    if (Do_MakeCardCertFields(c.data(), uint32_t(c.size()), f.data(), &fl) != 0) continue;  // no key usage
    ASSERT_EQ(Do_ReBuildCertFromFields(c.data(), uint32_t(c.size()), f.data(), fl, o.data(), &ol), 0) << name;
    o.resize(ol);
    EXPECT_EQ(o, c) << name;
  }
}

TEST(CertParse, RebuildRefusals) {
  bytes sig = vkey_fixture::read("card_sig.der"), enc = vkey_fixture::read("card_enc.der");
  bytes f(enc.size() + 4096), out(sig.size() + 4096);
  uint32_t n = 0, out_len = 0;
  ASSERT_EQ(Do_MakeCardCertFields(enc.data(), uint32_t(enc.size()), f.data(), &n), 0);
  f.resize(n);
  // The five elements: where each tag stands, its value and length.
  struct part {
    uint32_t tag_at;
    const uint8_t* p;
    uint32_t n;
  } parts[5];
  // Each element is one tag byte followed by a DER length. xder_get_length moves value_at past the
  // length bytes, and the next element starts after the value.
  uint32_t at = 0;
  for (auto& pt : parts) {
    uint32_t value_at = at + 1, len = 0;
    ASSERT_EQ(xder_get_length(f.data(), uint32_t(f.size()), &value_at, &len), 0);
    pt = {at, f.data() + value_at, len};
    at = value_at + len;
  }
  // Elements 1 to 4 are fixed; only the serial number and the template length vary.
  auto rebuild = [&](const bytes& serial, uint32_t templ_len) {
    return Do_ReBuildCert(sig.data(), templ_len, serial.data(), uint32_t(serial.size()), parts[1].p, parts[1].n,
                          parts[2].p, parts[2].n, parts[3].p, parts[3].n, parts[4].p, parts[4].n, out.data(),
                          &out_len);
  };
  bytes sn(parts[0].p, parts[0].p + parts[0].n);
  EXPECT_EQ(rebuild(sn, uint32_t(sig.size())), 0);
  // A serial number one byte longer than the template's; a template under 64 bytes.
  bytes longer = sn;
  // One byte is appended and the short-form length byte at index 1 is raised to match, so the
  // serial stays a well-formed INTEGER one byte longer.
  longer.push_back(0x01);
  longer[1] = uint8_t(longer[1] + 1);
  EXPECT_EQ(rebuild(longer, uint32_t(sig.size())), CERT_E_SIZE);
  EXPECT_EQ(rebuild(sn, 63), CERT_E_SIZE);
  // A field set whose third element is not 'S'.
  bytes wrong = f;
  // Only the tag of the third element changes; its length and value stay as they were.
  wrong[parts[2].tag_at] = 'X';
  EXPECT_EQ(Do_ReBuildCertFromFields(sig.data(), uint32_t(sig.size()), wrong.data(), uint32_t(wrong.size()),
                                     out.data(), &out_len),
            CERT_E_FIELD_TAG);
  // A field set cut short.
  EXPECT_EQ(Do_ReBuildCertFromFields(sig.data(), uint32_t(sig.size()), f.data(), parts[3].tag_at + 3, out.data(),
                                     &out_len),
            CERT_E_LENGTH);
}
