/*
 * Shows a key device's certificates as a tree in a horizontal splitter beside a CertDetailWidget.
 * SetDevice rebuilds the tree through resetRoot and AddCertItem, storing each CertPtr in its item.
 * Clicking an item makes it current, and fillDetail copies its type, validity, status and name
 * fields into the detail labels. current is what ExportCert saves and slotViewCertDetailClick
 * opens, and each splitter move writes the tree width back to the settings.
 */
#include "Dialog/CertWidget.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QSplitter>
#include <QTextCodec>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <unordered_map>

#include "AppContext.h"
#include "AppSettings.h"
#include "Dialog/CertDetailWidget.h"
#include "Dialog/DialogPrompts.h"
#include "TAVIService.h"
#include "velora/xcert.h"
#include "velora/xstring.h"

namespace {

// Holds one certificate type's tree suffix, detail type text and tree icon. kindOf finds an entry
// by linear search and returns null for a type not listed.
struct CertKind {
  int type;
  const char* suffix;
  const char* typeText;
  const char* icon;
};

const CertKind kKinds[] = {
    {Cert::kEncRsa1024, "-加密证书-1024", "加密证书-1024", ":/res/encrcert_node"},
    {Cert::kSignRsa1024, "-签名证书-1024", "签名证书-1024", ":/res/signcert_node"},
    {Cert::kEncRsa2048, "-加密证书-2048", "加密证书-2048", ":/res/encrcert_node"},
    {Cert::kSignRsa2048, "-签名证书-2048", "签名证书-2048", ":/res/signcert_node"},
    {Cert::kEncSm2, "-加密证书-SM2", "加密证书-SM2", ":/res/encrcert_node"},
    {Cert::kSignSm2, "-签名证书-SM2", "签名证书-SM2", ":/res/signcert_node"},
};

// The tree's order: signing before encryption, 1024 before 2048 before SM2.
const int kTreeOrder[] = {Cert::kSignRsa1024, Cert::kEncRsa1024, Cert::kSignRsa2048,
                          Cert::kEncRsa2048,  Cert::kSignSm2,    Cert::kEncSm2};

const CertKind* kindOf(int type) {
  for (const CertKind& k : kKinds)
    if (k.type == type) return &k;
  return nullptr;
}

constexpr int kDefaultTreeWidth = 293;
constexpr int kMaxTreeWidth = 900;
constexpr int kSplitterWidth = 1000;

// The value of `key` in an X.500 name text ("C=CN; O=..; CN=.."): the first ',', ';' or ':'
// separated part whose key is exactly `key`. velora's single-key lookup matches a key inside a
// part's key (C in CN, O in OU), which would show a common name as the country.
QString nameValue(const std::wstring& name, const wchar_t* key) {
  std::unordered_map<std::wstring, std::wstring> parts;
  xstr_parse_key_values_w(name, parts, L",;:");
  auto it = parts.find(key);
  return it == parts.end() ? QString() : QString::fromStdWString(it->second);
}

}  // namespace

CertWidget::CertWidget(QWidget* parent) : QWidget(parent) {
  detailPalette = QPalette(QColor(255, 255, 255));  // built from the button colour: white throughout
  rootFont = QFont(tr("微软雅黑"), 11, 25, false);
  itemFont = QFont(tr("微软雅黑"), 10, 25, false);

  layout_ = new QVBoxLayout();
  splitterWidget = new QSplitter(Qt::Horizontal, this);
  // Created with this as parent, so its constructor connects the view-details button to this
  // widget's slotViewCertDetailClick. addWidget below then moves it into the splitter.
  detailWidget = new CertDetailWidget(this);
  treeWidget = new QTreeWidget(splitterWidget);
  treeWidget->setHeaderHidden(true);
  treeWidget->setColumnCount(1);
  treeWidget->setStyleSheet(QStringLiteral("QTreeWidget { background-color: #ebf4f9;border:none;}"));
  splitterWidget->addWidget(treeWidget);
  splitterWidget->addWidget(detailWidget);

  int width = kDefaultTreeWidth;
  if (std::shared_ptr<xconfig> store = AppContext::GetInstance()->GetConfig())
    width = AppSettings::Get(store, AppSettings::kCertTreeWidth);
  // A stored width outside 0..900 falls back to 293. The two sizes always add to 1000 (293 gives
  // {293, 707}), and QSplitter shares its real width in that ratio.
  if (width < 0 || width > kMaxTreeWidth) width = kDefaultTreeWidth;
  splitterWidget->setSizes({width, kSplitterWidth - width});

  layout_->addWidget(splitterWidget);
  layout_->setSpacing(0);
  layout_->setContentsMargins(1, 7, 1, 7);
  connect(splitterWidget, SIGNAL(splitterMoved(int, int)), this, SLOT(slotSplitterMoved(int, int)));
  detailWidget->setAutoFillBackground(true);
  detailWidget->setPalette(detailPalette);
  setLayout(layout_);
  connect(treeWidget, SIGNAL(itemClicked(QTreeWidgetItem*, int)), this, SLOT(slotCertItemClick(QTreeWidgetItem*, int)));
}

CertWidget::~CertWidget() {
  // The tree lives in the splitter and the detail widget is the splitter's child, so deleting the
  // splitter also deletes the detail widget. root belonged to the tree and is only nulled.
  delete treeWidget;
  treeWidget = nullptr;
  root = nullptr;
  delete splitterWidget;
  splitterWidget = nullptr;
  detailWidget = nullptr;
  delete layout_;
  layout_ = nullptr;
  current.reset();
}

QString CertWidget::TypeSuffix(int type) {
  const CertKind* k = kindOf(type);
  return k ? tr(k->suffix) : QString();
}

QString CertWidget::TypeText(int type) {
  const CertKind* k = kindOf(type);
  return k ? tr(k->typeText) : QString();
}

void CertWidget::resetRoot(const QString& text) {
  // clear() deletes every item, so the old root and certificate items, with the CertPtr values
  // they hold, are gone after this.
  treeWidget->clear();
  root = new QTreeWidgetItem(treeWidget);
  root->setText(0, text);
  root->setIcon(0, QIcon(QStringLiteral(":/res/cert_tree_root")));
  root->setFont(0, rootFont);
}

void CertWidget::SetDevice(const DevicePtr& device) {
  if (!device) {
    ShowNoDevice();
    return;
  }
  // A device with no certificates gets a red retry message as the root and no children; the detail
  // view and current stay as they were.
  if (device->GetCerts().empty()) {
    resetRoot(tr("证书读取失败,请重试!"));
    root->setForeground(0, QBrush(Qt::red));
    return;
  }
  resetRoot(tr("数字证书"));
  QTreeWidgetItem* last = nullptr;
  for (int type : kTreeOrder) {
    CertPtr cert = device->GetCert(type);
    if (!cert) continue;
    // kindOf cannot return null here, because every kTreeOrder entry is in kKinds. Each added item
    // is also clicked, so the detail view and current end on the last certificate found, such as
    // the SM2 encryption one when present.
    last = AddCertItem(QLatin1String(kindOf(type)->icon), cert);
    slotCertItemClick(last, 0);
  }
  if (last) {
    last->setSelected(true);
    treeWidget->expandAll();
  }
}

QTreeWidgetItem* CertWidget::AddCertItem(const QString& iconPath, const CertPtr& cert) {
  auto* item = new QTreeWidgetItem(root);
  item->setText(0, QString::fromStdWString(cert->GetSubjectCN()) + TypeSuffix(cert->GetType()));
  item->setIcon(0, QIcon(iconPath));
  item->setFont(0, itemFont);
  item->setSizeHint(0, QSize(0, 24));
  item->setData(0, Qt::UserRole, QVariant::fromValue(cert));
  return item;
}

void CertWidget::slotCertItemClick(QTreeWidgetItem* item, int column) {
  // The root has no parent, so clicking it changes nothing. An item whose data holds no
  // certificate leaves current empty and the view unchanged.
  if (!item || !item->parent()) return;
  current = item->data(column, Qt::UserRole).value<CertPtr>();
  if (current) fillDetail(current);
}

void CertWidget::fillDetail(const CertPtr& cert) {
  // An unknown type leaves the previous type text in place instead of clearing it.
  if (kindOf(cert->GetType())) detailWidget->lbCertType->setText(TypeText(cert->GetType()));
  detailWidget->lbCertDeadtime->setText(QString::fromStdWString(TAVIService::GetCertPeriodText(cert)));
  detailWidget->lbMessage->setText(QString::fromStdWString(TAVIService::GetCertStatusText(cert)));
  std::wstring issuer, subject;
  // Without a platform context, issuer and subject stay empty, and the four name fields are shown
  // empty.
  if (PCCERT_CONTEXT ctx = cert->GetContext()) {
    xcert_get_issure_w(ctx, issuer);
    xcert_get_subject_w(ctx, subject);
  }
  detailWidget->lbAwarder->setText(nameValue(issuer, L"CN"));
  detailWidget->lbCountry->setText(nameValue(subject, L"C"));
  detailWidget->lbCompany->setText(nameValue(subject, L"O"));
  detailWidget->lbProvince->setText(nameValue(subject, L"S"));
}

void CertWidget::ClearCertDetail() {
  for (QLabel* l : {detailWidget->lbCertType, detailWidget->lbCertDeadtime, detailWidget->lbAwarder,
                    detailWidget->lbCountry, detailWidget->lbCompany, detailWidget->lbProvince,
                    detailWidget->lbMessage})
    l->setText(QString());
}

void CertWidget::ShowNoDevice() {
  ClearCertDetail();
  resetRoot(tr("请插入数字证书"));
  current.reset();
}

void CertWidget::slotSplitterMoved(int pos, int) {
  // Stores the tree width on every move, and the constructor reads it back. Nothing is stored
  // without a config.
  if (std::shared_ptr<xconfig> store = AppContext::GetInstance()->GetConfig())
    AppSettings::Set(store, AppSettings::kCertTreeWidth, pos);
}

void CertWidget::ExportCert() {
  if (!current) {
    WarnBox(this, tr("请插入数字证书！"));
    return;
  }
  // The proposed name is the working directory plus the subject CN and the type text, e.g.
  // "<dir>/ABC签名证书-2048" for CN ABC.
  const QString proposed = QDir::currentPath() + QLatin1Char('/') +
                           QString::fromStdWString(current->GetSubjectCN()) + TypeText(current->GetType());
  QString name = Prompts()->saveFileName(this, tr("导出证书"), proposed, tr("X.509证书文件 (*.cer)"));
  // A null name means the dialog was cancelled. A name without a suffix gets ".cer" appended.
  if (name.isNull()) return;
  if (QFileInfo(name).suffix().isEmpty()) name += QStringLiteral(".cer");
  const xbuffer& der = current->GetDer();
  QFile file(name);
  bool written = false;
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    const qint64 size = static_cast<qint64>(der.length());
    written = file.write(reinterpret_cast<const char*>(der.data()), size) == size;
    file.close();
    // Success needs the whole buffer written and no error after close(), which flushes the file.
    written = written && file.error() == QFileDevice::NoError;
  }
  if (written)
    InfoBox(this, tr("导出证书成功"));
  else
    WarnBox(this, tr("导出证书失败"));
}

void CertWidget::slotViewCertDetailClick(bool) {
  // Nothing happens without a current certificate that has a platform context.
  if (!current || !current->GetContext()) return;
  // The library's narrow texts are code page 936.
  const QByteArray title = QTextCodec::codecForName("GBK")->fromUnicode(tr("证书信息"));
  xcert_open_sys_certmgr_dlg(current->GetContext(), nullptr, title.constData());
}
