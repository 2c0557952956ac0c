// The About dialog: in mode 0 the product version with the authority's contact channels, in any
// other mode the technical-support channels (two QR codes and the online customer service).
#pragma once
#include <QWidget>

#include "UITemplate/UIDialogTempl.h"

class QGroupBox;
class QLabel;
class QPushButton;

class AboutWidget : public QWidget {
  Q_OBJECT
 public:
  AboutWidget(int mode, QWidget* parent = nullptr);

  // The pages the dialog opens.
  static const wchar_t kHomeUrl[];
  static const wchar_t kServiceHallUrl[];
  static const wchar_t kCustomerServiceUrl[];

  QWidget* widgetTitle = nullptr;
  QLabel* lbProductVersion = nullptr;
  QPushButton* btnVersionInfo = nullptr;
  QPushButton* btnClose = nullptr;
  QGroupBox* groupBox = nullptr;
  QLabel* lbPhone = nullptr;
  QLabel* lbHomeURL = nullptr;
  QLabel* lbWBURL = nullptr;
  QLabel* label_10 = nullptr;
  QLabel* label_9 = nullptr;
  QPushButton* btnQQService = nullptr;
  QGroupBox* groupBoxCode = nullptr;
  QLabel* label_4 = nullptr;
  QLabel* label_5 = nullptr;
  QPushButton* btnQQService2 = nullptr;

 signals:
  void sigClose();

 public slots:
  void slotURLClicked(const QString& link);
  void slotQQClicked();
  void slotVersionInfo();

 private:
  void setupUi();
  int mode_;
};

class AboutDlg : public UIDialogTempl {
  Q_OBJECT
 public:
  AboutDlg(QWidget* parent, int mode);
  ~AboutDlg() override;

  AboutWidget* aboutWidget() const { return about; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  AboutWidget* about = nullptr;
};
