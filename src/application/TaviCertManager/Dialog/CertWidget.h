// The certificate window's body: the key's certificates as a tree (left) beside the detail view
// (right) in a splitter whose tree width is kept in the settings ("certtree_width").
#pragma once
#include <QFont>
#include <QPalette>
#include <QWidget>

#include "bean/Cert.h"
#include "bean/Device.h"

class QSplitter;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;
class CertDetailWidget;

class CertWidget : public QWidget {
  Q_OBJECT
 public:
  explicit CertWidget(QWidget* parent = nullptr);
  ~CertWidget() override;

  // Loads the key's certificates (signing before encryption, 1024, 2048, then SM2); the last one
  // added is selected and shown. An empty pointer is the no-key state.
  void SetDevice(const DevicePtr& device);
  // The no-key state: empty detail view, root "请插入数字证书", no current certificate.
  void ShowNoDevice();
  // Saves the shown certificate's DER bytes to a file the user picks.
  void ExportCert();
  QTreeWidgetItem* AddCertItem(const QString& iconPath, const CertPtr& cert);
  void ClearCertDetail();

  QTreeWidget* tree() const { return treeWidget; }
  QSplitter* splitter() const { return splitterWidget; }
  CertDetailWidget* detail() const { return detailWidget; }
  QTreeWidgetItem* rootItem() const { return root; }
  const CertPtr& currentCert() const { return current; }

  // The tree item suffix and the type text of a certificate type; empty for other types.
  static QString TypeSuffix(int type);
  static QString TypeText(int type);

 public slots:
  void slotSplitterMoved(int pos, int index);
  void slotCertItemClick(QTreeWidgetItem* item, int column);
  void slotViewCertDetailClick(bool checked);

 private:
  void fillDetail(const CertPtr& cert);
  void resetRoot(const QString& text);

  QVBoxLayout* layout_ = nullptr;
  QSplitter* splitterWidget = nullptr;
  QTreeWidget* treeWidget = nullptr;
  CertDetailWidget* detailWidget = nullptr;
  QTreeWidgetItem* root = nullptr;
  QPalette detailPalette;
  QFont rootFont;
  QFont itemFont;
  CertPtr current;
};
