// The certificate window's detail view: a fixed form of captions and values for the certificate
// picked in the tree, a status line and the view-details button. Its owner (CertWidget) fills it.
#pragma once
#include <QWidget>

class QLabel;
class QToolButton;

class CertDetailWidget : public QWidget {
  Q_OBJECT
 public:
  // Binds the button to slotViewCertDetailClick(bool) of `parent`, the owner at this moment.
  explicit CertDetailWidget(QWidget* parent);

  QLabel* lbCertType = nullptr;
  QLabel* lbCertDeadtime = nullptr;
  QLabel* lbAwarder = nullptr;
  QLabel* lbCountry = nullptr;
  QLabel* lbCompany = nullptr;
  QLabel* lbProvince = nullptr;
  QLabel* lbAddressVal = nullptr;
  QLabel* lbAddress = nullptr;
  QLabel* lbMessage = nullptr;
  QToolButton* btnViewCertDetail = nullptr;

 private:
  void setupUi();
};
