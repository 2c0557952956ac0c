// The certificate and device records over the fixture certificates.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <QVariant>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bean/Cert.h"
#include "bean/Device.h"
#include "velora/exception.h"
#include "vkey_fixture.h"
#include "winport/timing.h"

namespace {

// Builds a Cert of the given type, by default kSignRsa2048, and copies the fixture's DER bytes
// into its buffer. No context is made here; in ValidityAndDays a context shows up once
// UpdateValidityAt has run.
CertPtr cert_of(const std::string& fixture, int type = Cert::kSignRsa2048) {
  auto c = std::make_shared<Cert>(type);
  auto b = vkey_fixture::read(fixture);
  c->GetDer().assign(b.data(), uint32_t(b.size()));
  return c;
}

// A UTC time as FILETIME.
FILETIME utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
  // timegm reads the fields as UTC and ignores TZ, so the Asia/Shanghai zone set in SetUp does not
  // move the instant. Each row's time therefore means exactly the UTC moment written in the table.
  return winport::unix_to_filetime(timegm(&t));
}

// Reads four bytes as a little-endian unsigned value. For example, the bytes B0 08 00 00 give
// 0x08B0, which is 2224, the total length checked in FlatCertificateList.
uint32_t u32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

class Records : public ::testing::Test {
 protected:
  // Days do not depend on the zone: the period is compared in UTC.
  void SetUp() override {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
  }
};

// A fresh Cert reserves 8192 bytes for DER and holds none of it. A fresh Device has type -1, 25600
// bytes reserved for its data file and no certificates.
TEST_F(Records, NewRecordsHoldTheirInitialValues) {
  Cert c(Cert::kEncSm2);
  EXPECT_EQ(c.GetType(), 5);
  EXPECT_EQ(c.GetDer().capacity(), 8192u);
  EXPECT_EQ(c.GetDer().length(), 0u);
  EXPECT_EQ(c.GetValidity(), Cert::kUnknown);
  EXPECT_EQ(c.GetDays(), 0.0f);
  EXPECT_FALSE(c.IsRegistered());
  EXPECT_EQ(c.GetContext(), nullptr);
  Device d;
  EXPECT_EQ(d.GetType(), -1);
  EXPECT_EQ(d.GetDataFile().capacity(), 25600u);
  EXPECT_EQ(d.GetDocument1().code, -1);
  EXPECT_EQ(d.GetDocument2().data.capacity(), 8192u);
  EXPECT_EQ(d.GetLoaded(), 0);
  EXPECT_FALSE(d.GetAppFlag());
  EXPECT_TRUE(d.GetCerts().empty());
}

// Valid, expired and not-yet-valid fixtures at a fixed time, and the edges of a period.
TEST_F(Records, ValidityAndDays) {
  // Each row gives a fixture, the moment to judge it at, the expected validity, and days: how long
  // until NotAfter while valid, since NotAfter once expired, or until NotBefore while not yet
  // valid.
  struct row {
    const char* fixture;
    FILETIME now;
    int validity;
    double days;
  } rows[] = {
      // Valid 2020-01-01 00:00:00 to 2049-12-31 23:59:59 UTC.
      {"rsa2048_sig.der", utc(2049, 12, 30, 23, 59, 59), Cert::kValid, 1.0},
      {"rsa2048_sig.der", utc(2049, 12, 31, 11, 59, 59), Cert::kValid, 0.5},
      {"rsa2048_sig.der", utc(2020, 1, 1, 0, 0, 0), Cert::kValid, 10957.999988},
      {"rsa2048_sig.der", utc(2049, 12, 31, 23, 59, 59), Cert::kExpired, 0.0},
      // Expired at 2015-12-31 23:59:59.
      {"rsa2048_sig_expired.der", utc(2016, 1, 10, 23, 59, 59), Cert::kExpired, 10.0},
      {"sm2_sig_expired.der", utc(2015, 12, 31, 23, 59, 59), Cert::kExpired, 0.0},
      // Valid from 2045-01-01 00:00:00: 36 hours before is 1.5 days.
      {"rsa2048_sig_notyet.der", utc(2044, 12, 30, 12, 0, 0), Cert::kNotYetValid, 1.5},
      {"sm2_sig_notyet.der", utc(2045, 1, 1, 0, 0, 0), Cert::kValid, 1825.999988},
  };
  // The 0.001-day tolerance is about 86 seconds. Example: the valid cert at 2049-12-30 23:59:59 is
  // one whole day before its 2049-12-31 23:59:59 NotAfter, so it gives 1.0. At NotAfter itself it
  // already counts as expired with 0. At NotBefore itself it still counts as valid.
  for (const auto& r : rows) {
    CertPtr c = cert_of(r.fixture);
    c->UpdateValidityAt(r.now);
    EXPECT_EQ(c->GetValidity(), r.validity) << r.fixture;
    EXPECT_NEAR(c->GetDays(), r.days, 0.001) << r.fixture;
    EXPECT_NE(c->GetContext(), nullptr);
  }
  // A certificate read on its last day before NotAfter: valid with less than a day.
  CertPtr last = cert_of("rsa2048_sig.der");
  last->UpdateValidityAt(utc(2049, 12, 31, 8, 0, 0));
  EXPECT_EQ(last->GetValidity(), Cert::kValid);
  EXPECT_GT(last->GetDays(), 0.0f);
  EXPECT_LT(last->GetDays(), 1.0f);
  // And with the machine's clock.
  CertPtr now = cert_of("rsa1024_enc.der");
  // UpdateValidity uses the machine clock. The checks depend only on the fixtures: rsa1024_enc
  // being valid now, and rsa2048_enc_expired having ended more than 3000 days ago.
  now->UpdateValidity();
  EXPECT_EQ(now->GetValidity(), Cert::kValid);
  CertPtr old = cert_of("rsa2048_enc_expired.der");
  old->UpdateValidity();
  EXPECT_EQ(old->GetValidity(), Cert::kExpired);
  EXPECT_GT(old->GetDays(), 3000.0f);
}

TEST_F(Records, ContextAndBase64) {
  CertPtr c = cert_of("sm2_sig.der");
  PCCERT_CONTEXT ctx = c->CreateCertContext();
  ASSERT_NE(ctx, nullptr);
  // The second call returns the same pointer because the context is cached in the record, not
  // rebuilt.
  EXPECT_EQ(c->CreateCertContext(), ctx);  // made once
  auto der = vkey_fixture::read("sm2_sig.der");
  // EVP_EncodeBlock writes 4 characters for every 3 input bytes, rounded up, then a NUL. For
  // example, 100 bytes need 4*34 = 136 characters plus 1. The resize to the returned length drops
  // the NUL.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  b64.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(), int(der.size()))));
  EXPECT_EQ(c->GetBase64(), b64);
  EXPECT_EQ(ctx->cbCertEncoded, der.size());
  Cert copy(Cert::kSignSm2, ctx);
  EXPECT_NE(copy.GetContext(), nullptr);

  // Bytes that are not a certificate: the record keeps no context but its Base64 text.
  CertPtr bad = cert_of("undecodable.der");
  // A failed decode throws velora::exception. It carries the file, the function, the windows
  // category, a nonzero code and the name of the API call that failed.
  try {
    bad->CreateCertContext();
    ADD_FAILURE() << "no exception";
  } catch (const velora::exception& e) {
    EXPECT_EQ(e.file, "Cert");
    EXPECT_EQ(e.function, "Cert::CreateCertContext");
    EXPECT_EQ(e.category, velora::xcat_windows);
    EXPECT_NE(e.code(), 0);
    EXPECT_STREQ(e.message, "CertCreateCertificateContext");
  }
  EXPECT_EQ(bad->GetContext(), nullptr);
  EXPECT_FALSE(bad->GetBase64().empty());
  // Without a context, UpdateValidity throws and the validity stays kUnknown.
  EXPECT_THROW(bad->UpdateValidity(), velora::exception);
  EXPECT_EQ(bad->GetValidity(), Cert::kUnknown);
}

TEST_F(Records, DeviceFindsTheFirstCertificateOfAType) {
  Device d;
  // Here a and b share the type kSignRsa2048, and e is type 3, which is the kEncRsa2048 looked up
  // below.
  CertPtr a = cert_of("rsa2048_sig.der"), b = cert_of("rsa2048_sig_no13.der"), e = cert_of("rsa2048_enc.der", 3);
  d.AddCert(a), d.AddCert(e), d.AddCert(b);
  // GetCert returns the first match in insertion order, so a wins over b, which was added later.
  EXPECT_EQ(d.GetCert(Cert::kSignRsa2048), a);
  EXPECT_EQ(d.GetCert(Cert::kEncRsa2048), e);
  EXPECT_EQ(d.GetCert(Cert::kSignSm2), nullptr);
  EXPECT_FALSE(d.AllCertsRegistered());
  for (auto& c : d.GetCerts()) c->SetRegistered(true);
  EXPECT_TRUE(d.AllCertsRegistered());
  d.ClearCerts();
  EXPECT_TRUE(d.GetCerts().empty());
  // With an empty list, AllCertsRegistered is true.
  EXPECT_TRUE(d.AllCertsRegistered());
}

TEST_F(Records, FlatCertificateList) {
  Device d;
  uint8_t* block = reinterpret_cast<uint8_t*>(1);
  int length = -5;
  d.SerializeCerts(&block, &length);  // no certificates: outputs untouched
  EXPECT_EQ(block, reinterpret_cast<uint8_t*>(1));
  EXPECT_EQ(length, -5);
  auto a = std::make_shared<Cert>(4), b = std::make_shared<Cert>(3), none = std::make_shared<Cert>(6);
  a->GetDer().assign(std::string(1000, 'a').c_str());
  b->GetDer().assign(std::string(1200, 'b').c_str());
  d.AddCert(a), d.AddCert(none), d.AddCert(b);
  // The layout is total length, then count, then for each cert its DER length, its DER bytes and
  // its type. Worked: 8 + (4+1000+4) + (4+1200+4) = 2224. The type-6 cert has no DER, so it adds
  // to the count but writes no entry. The caller frees the block with delete[].
  d.SerializeCerts(&block, &length);
  ASSERT_EQ(length, 2224);
  EXPECT_EQ(u32(block), 2224u);
  EXPECT_EQ(u32(block + 4), 3u);  // the one without DER counts, without an entry
  EXPECT_EQ(u32(block + 8), 1000u);
  EXPECT_EQ(u32(block + 12 + 1000), 4u);
  EXPECT_EQ(u32(block + 1016), 1200u);
  EXPECT_EQ(u32(block + 1020 + 1200), 3u);
  delete[] block;

  // A certificate larger than its room ends the list instead of running past the block.
  Device big;
  auto huge = std::make_shared<Cert>(4);
  huge->GetDer().assign(std::string(9000, 'h').c_str());
  big.AddCert(huge);
  // With 9000 bytes of DER, only the header is written: total 8, count 1, and no entry.
  big.SerializeCerts(&block, &length);
  EXPECT_EQ(length, 8);
  EXPECT_EQ(u32(block), 8u);
  EXPECT_EQ(u32(block + 4), 1u);
  delete[] block;
}

TEST_F(Records, ListReaderRebuildsTheCertificates) {
  Device d;
  d.AddCert(cert_of("rsa1024_sig.der", Cert::kSignRsa1024));
  d.AddCert(cert_of("rsa1024_enc.der", Cert::kEncRsa1024));
  uint8_t* block = nullptr;
  int length = 0;
  d.SerializeCerts(&block, &length);
  Device back;
  // LoadCerts takes the block from the count onward, so it skips the first 4 bytes and is given 4
  // fewer bytes. The rebuilt certs get contexts and validity.
  back.LoadCerts(block + 4, uint32_t(length - 4));  // the count-first form
  ASSERT_EQ(back.GetCerts().size(), 2u);
  EXPECT_EQ(back.GetCerts()[1]->GetType(), Cert::kEncRsa1024);
  EXPECT_EQ(back.GetCerts()[1]->GetValidity(), Cert::kValid);
  EXPECT_NE(back.GetCerts()[0]->GetContext(), nullptr);
  // A cut block keeps what was whole.
  back.LoadCerts(block + 4, uint32_t(length - 10));
  EXPECT_EQ(back.GetCerts().size(), 1u);
  delete[] block;
}

TEST_F(Records, PointersTravelAsQtMetaTypes) {
  RegisterRecordMetaTypes();
  for (const char* name : {"uint32_t", "ccstr_t", "DevicePtr", "string", "string_t", "CertPtr"})
    EXPECT_NE(QMetaType::type(name), int(QMetaType::UnknownType)) << name;
  auto d = std::make_shared<Device>();
  d->SetSerialText("NO_SN");
  QVariant v = QVariant::fromValue(d);
  EXPECT_EQ(v.value<DevicePtr>(), d);
  // A use_count of 2 shows the QVariant holds its own shared_ptr to the Device.
  EXPECT_EQ(d.use_count(), 2);
  EXPECT_EQ(v.value<DevicePtr>()->GetSerialText(), "NO_SN");
}

}  // namespace
