/*
 * Shows a certificate from its DER bytes in a Qt dialog. The constructor parses it with OpenSSL
 * and lays out seven rows, each value a selectable label named by its key, so field() can read it
 * back. The helpers turn names, times, the serial and digests into text, falling back to "-".
 * viewHook adapts the platform's certificate-view callback to this dialog, and InstallCertViewer
 * registers it.
 */
#include "Dialog/CertViewer.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <ctime>
#include <functional>
#include <memory>

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The callback prints into a memory BIO. The bytes are copied into the QString before the BIO is
// freed, and a failed print or empty output gives "-".
QString bioText(const std::function<int(BIO*)>& print) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || print(bio.get()) <= 0) return QStringLiteral("-");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? QString::fromUtf8(data, static_cast<int>(n)) : QStringLiteral("-");
}

QString name(const X509_NAME* n) {
  // Uses RFC 2253 order and escaping without the flag that escapes high-bit bytes, so non-ASCII
  // text stays raw UTF-8 for fromUtf8.
  return bioText([n](BIO* b) { return X509_NAME_print_ex(b, n, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB); });
}

// The program's form of a date and time, in local time: "2020年01月01日 08:00:00".
QString timeText(const ASN1_TIME* t) {
  struct tm utc {};
  if (!t || ASN1_TIME_to_tm(t, &utc) != 1) return QStringLiteral("-");
  // ASN1_TIME_to_tm fills UTC fields, timegm turns them into an instant and localtime_r into local
  // time. At UTC+8, a time of 00:00 UTC prints as 08:00.
  const time_t when = timegm(&utc);
  struct tm local {};
  if (!localtime_r(&when, &local)) return QStringLiteral("-");
  return QString::asprintf("%d年%02d月%02d日 %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                           local.tm_hour, local.tm_min, local.tm_sec);
}

QString digest(const X509* x, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(x, md, out, &n) != 1) return QStringLiteral("-");
  // Bytes become upper-case hex joined by colons: 0xab, 0x01 gives "AB:01", and a SHA-1 digest
  // gives 20 such pairs.
  return QByteArray(reinterpret_cast<const char*>(out), static_cast<int>(n)).toHex(':').toUpper();
}

BOOL viewHook(DWORD type, const void* context, HWND, LPCWSTR title) {
  const auto* ctx = static_cast<PCCERT_CONTEXT>(context);
  // Only certificate contexts with encoded bytes are shown; anything else fails with
  // ERROR_INVALID_PARAMETER.
  if (type != CERT_STORE_CERTIFICATE_CONTEXT || !ctx || !ctx->pbCertEncoded) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CertViewer viewer(ctx->pbCertEncoded, ctx->cbCertEncoded, title ? QString::fromWCharArray(title) : QString());
  viewer.exec();
  return TRUE;
}

}  // namespace

CertViewer::CertViewer(const uint8_t* der, size_t length, const QString& title, QWidget* parent) : QDialog(parent) {
  setWindowTitle(title);
  auto* column = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  column->addLayout(form);
  const unsigned char* p = der;
  // d2i_X509 advances its pointer argument, hence the copy p. A parse failure leaves x null and
  // every row "-".
  std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(length)));
  struct Row {
    const char* key;
    const char* caption;
    QString value;
  };
  const QString none = QStringLiteral("-");
  const Row rows[] = {
      {"subject", "使用者", x ? name(X509_get_subject_name(x.get())) : none},
      {"issuer", "颁发者", x ? name(X509_get_issuer_name(x.get())) : none},
      {"notBefore", "有效期从", x ? timeText(X509_get0_notBefore(x.get())) : none},
      {"notAfter", "到", x ? timeText(X509_get0_notAfter(x.get())) : none},
      {"serial", "序列号",
       x ? bioText([&](BIO* b) { return i2a_ASN1_INTEGER(b, X509_get0_serialNumber(x.get())); }) : none},
      {"sha1", "SHA-1 指纹", x ? digest(x.get(), EVP_sha1()) : none},
      {"sha256", "SHA-256 指纹", x ? digest(x.get(), EVP_sha256()) : none},
  };
  for (const Row& r : rows) {
    auto* value = new QLabel(r.value, this);
    value->setObjectName(QLatin1String(r.key));
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    value->setWordWrap(true);
    form->addRow(tr(r.caption), value);
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, SIGNAL(rejected()), this, SLOT(reject()));
  column->addWidget(buttons);
}

QString CertViewer::field(const QString& name) const {
  auto* l = findChild<QLabel*>(name);
  return l ? l->text() : QString();
}

void InstallCertViewer() { winport::set_cert_view_hook(&viewHook); }
