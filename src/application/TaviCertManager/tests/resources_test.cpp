// The program's resources: every image and text the windows name, and the embedded CA certificates.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QFile>
#include <QPixmap>

#include <memory>
#include <vector>

#include "Widget/Resources.h"
#include "qt_test_app.h"

namespace {

using cert_ptr = std::unique_ptr<X509, void (*)(X509*)>;

// Loads a base64 DER certificate from the resources. The result is null when the file will not
// open or the bytes do not parse, and X509_free releases it either way.
cert_ptr resource_cert(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return cert_ptr(nullptr, X509_free);
  const QByteArray der = QByteArray::fromBase64(f.readAll());
  // d2i_X509 moves the pointer it is given past the bytes it read, hence the separate `p`.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
  return cert_ptr(d2i_X509(nullptr, &p, der.size()), X509_free);
}

// True only when the issuer's key verifies cert's signature and cert names the issuer's subject as
// its issuer. A self-signed root passes with itself in both places.
bool signed_by(X509* cert, X509* issuer) {
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  return key && X509_verify(cert, key) == 1 &&
         X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(issuer)) == 0;
}

class Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application object must exist before pixmaps load, and the resources must be registered
    // before any ":/" path is opened.
    qt_test::app();
    InitCertMgrResources();
  }
};

}  // namespace

TEST_F(Resources, EveryImageTheWindowsNameLoads) {
  // Title-bar strips: four frames of equal width.
  for (const char* strip : {":/res/menu", ":/res/btn_min", ":/res/max", ":/res/restore", ":/res/btn_close"}) {
    QPixmap p(strip);
    ASSERT_FALSE(p.isNull()) << strip;
    EXPECT_EQ(0, p.width() % 4) << strip;
  }
  // Each navigation id has a normal and a hover image of the same size, so a button keeps its size
  // on hover.
  for (int id : {1, 3, 4, 5, 7, 9, 11, 12, 14}) {
    QPixmap nor(QStringLiteral(":/res/aa_nor_%1").arg(id)), hov(QStringLiteral(":/res/aa_hov_%1").arg(id));
    ASSERT_FALSE(nor.isNull()) << id;
    EXPECT_EQ(nor.size(), hov.size()) << id;
  }
  for (const char* icon : {":/res/key1", ":/res/key2", ":/res/app_icon"}) EXPECT_FALSE(QPixmap(icon).isNull()) << icon;
  EXPECT_EQ(QSize(1000, 705), QPixmap(":/res/banner").size());
  EXPECT_EQ(QSize(92, 22), QPixmap(":/res/qq_service").size());
  QFile style(":/sty/style");
  ASSERT_TRUE(style.open(QIODevice::ReadOnly));
  EXPECT_TRUE(style.readAll().contains("QMenu"));
}

TEST_F(Resources, TheEmbeddedCaCertificatesChainUpToTheirRoots) {
  std::vector<cert_ptr> roots;
  int sha1 = 0, sha256 = 0;
  // There are four roots. Root 1 signs with SM2 and SM3; of the other three, one uses SHA-1 with
  // RSA and two use SHA-256 with RSA.
  for (int i = 1; i <= 4; ++i) {
    roots.push_back(resource_cert(QStringLiteral(":/ca2015/root/cert_%1").arg(i)));
    X509* r = roots.back().get();
    ASSERT_NE(nullptr, r) << "root " << i;
    EXPECT_TRUE(signed_by(r, r)) << "root " << i << " is self-signed";
    EXPECT_EQ(1, X509_check_ca(r));
    const int nid = X509_get_signature_nid(r);
    if (i == 1) {
      EXPECT_EQ(NID_SM2_with_SM3, nid);
    }
    sha1 += nid == NID_sha1WithRSAEncryption;
    sha256 += nid == NID_sha256WithRSAEncryption;
  }
  EXPECT_EQ(1, sha1);
  EXPECT_EQ(2, sha256);
  for (int j = 1; j <= 8; ++j) {
    cert_ptr ca = resource_cert(QStringLiteral(":/ca2015/ca/cert_%1").arg(j));
    ASSERT_NE(nullptr, ca) << "CA " << j;
    EXPECT_EQ(1, X509_check_ca(ca.get()));
    int issuers = 0;
    // Each of the eight CAs must verify under exactly one root; both zero and two fail.
    for (auto& r : roots) issuers += signed_by(ca.get(), r.get());
    EXPECT_EQ(1, issuers) << "CA " << j;
    EXPECT_EQ(j == 1, X509_get_signature_nid(ca.get()) == NID_SM2_with_SM3) << "CA " << j;
  }
  // There is no fifth root and no ninth CA, so the loops above cover every embedded certificate.
  EXPECT_FALSE(QFile::exists(":/ca2015/root/cert_5"));
  EXPECT_FALSE(QFile::exists(":/ca2015/ca/cert_9"));
}
