// The certificate dialog of this platform: a Qt viewer of a certificate context (subject, issuer,
// validity, serial number, fingerprints, read with OpenSSL), run behind CryptUIDlgViewContext.
#pragma once
#include <QDialog>

#include "winport/cert.h"

class QFormLayout;

class CertViewer : public QDialog {
  Q_OBJECT
 public:
  // A viewer of the certificate's DER bytes; a text that cannot be read shows "-".
  CertViewer(const uint8_t* der, size_t length, const QString& title, QWidget* parent = nullptr);

  // The shown value of a field ("subject", "issuer", "notBefore", "notAfter", "serial", "sha1",
  // "sha256").
  QString field(const QString& name) const;
};

// Makes the viewer the process's certificate dialog (GUI thread; a QApplication must run).
void InstallCertViewer();
