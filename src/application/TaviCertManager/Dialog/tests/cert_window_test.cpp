// The certificate window: the tree's order and states, the detail fields against OpenSSL's reading
// of each certificate, the splitter width setting, export, reload and the certificate dialog.
#include <openssl/x509.h>

#include <QDir>
#include <QFontInfo>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QSplitter>
#include <QTimer>
#include <QTreeWidget>

#include <ctime>
#include <fstream>

#include "AppContext.h"
#include "AppSettings.h"
#include "Dialog/CertDetailWidget.h"
#include "Dialog/CertViewer.h"
#include "Dialog/CertWidget.h"
#include "Dialog/CertWindow.h"
#include "Widget/QImageButton.h"
#include "dialog_test_support.h"
#include "test_certs.h"
#include "velora/xlog.h"
#include "winport/cert.h"
#include "winport/fs.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

using dialog_test::LoadedKey;
using dialog_test::RecordingHost;
using dialog_test::RecordingPrompts;

// Install folder of the client under the winport root; SetUp hands it, widened, to AppContext once
// per process.
std::string product() { return winport::root() + "/Program Files (x86)/TAVI/TaviClientAll/"; }

// What OpenSSL reads of a certificate: the fields the detail view shows.
struct Reading {
  // A certificate that d2i_X509 cannot parse leaves every field empty, because read_with_openssl
  // returns the default Reading. period is the two local dates joined by " 到 ".
  QString cn, issuer_cn, country, org, province, period;
};

// Finds the first entry of `nid` (a start position of -1 searches from the beginning) and converts
// it to UTF-8 before building the QString. An absent entry or a failed conversion gives a null
// QString, which is what a missing province must match.
QString entry(const X509_NAME* name, int nid) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return QString();
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  QString out = n >= 0 ? QString::fromUtf8(reinterpret_cast<char*>(utf8), n) : QString();
  // ASN1_STRING_to_UTF8 allocates the buffer, so it is freed on both paths. When the conversion
  // failed, utf8 is still null and OPENSSL_free does nothing.
  OPENSSL_free(utf8);
  return out;
}

// Converts in three steps: ASN.1 time to broken-down UTC, then to epoch seconds with timegm, then
// to the local calendar day. For example, 16:30 UTC falls on the next day in a zone eight hours
// ahead, and the expected text follows that.
QString local_date(const ASN1_TIME* t) {
  struct tm utc {};
  ASN1_TIME_to_tm(t, &utc);
  time_t when = timegm(&utc);
  struct tm local {};
  localtime_r(&when, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets. Month and day are zero-padded,
  // which the viewer's date pattern also requires.
  return QString::asprintf("%d年%02d月%02d日", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// A second, independent reading of the DER, so the detail view is compared with OpenSSL rather
// than with the program's own parsing. d2i_X509 advances the pointer it is given, so a local copy
// of the data pointer is passed.
Reading read_with_openssl(const xbuffer& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, der.length());
  Reading r;
  if (!x) return r;
  r.cn = entry(X509_get_subject_name(x), NID_commonName);
  r.issuer_cn = entry(X509_get_issuer_name(x), NID_commonName);
  r.country = entry(X509_get_subject_name(x), NID_countryName);
  r.org = entry(X509_get_subject_name(x), NID_organizationName);
  r.province = entry(X509_get_subject_name(x), NID_stateOrProvinceName);
  r.period = local_date(X509_get0_notBefore(x)) + " 到 " + local_date(X509_get0_notAfter(x));
  // All fields are already copied into QStrings here, so freeing the certificate cannot affect the
  // result.
  X509_free(x);
  return r;
}

// A certificate record as the service makes it, from DER bytes.
CertPtr make_cert(int type, const std::string& der) {
  // The DER bytes are stored before CreateCertContext and UpdateValidity are called on the record.
  // The subject CN is set from OpenSSL's reading, so the tree labels in these tests follow that
  // reading.
  auto c = std::make_shared<Cert>(type);
  c->GetDer().assign(reinterpret_cast<const uint8_t*>(der.data()), static_cast<uint32_t>(der.size()));
  c->CreateCertContext();
  c->UpdateValidity();
  c->SetSubjectCN(read_with_openssl(c->GetDer()).cn.toStdWString());
  return c;
}

// The fixture bytes are turned into a std::string because make_cert and CertViewer take the DER in
// that form.
std::string fixture(const std::string& name) {
  auto b = vkey_fixture::read(name);
  return std::string(b.begin(), b.end());
}

// Column-0 texts of the direct children, in tree order, so that both labels and their order are
// compared at once.
QStringList children(const QTreeWidgetItem* root) {
  QStringList out;
  for (int i = 0; i < root->childCount(); ++i) out << root->child(i)->text(0);
  return out;
}

// A mouse event sent to `w` at its local point `p` (buttons held as given).
void mouse(QWidget* w, QEvent::Type type, QPoint p, Qt::MouseButtons held) {
  // The local, window and global positions are all derived from `p`. A move names no changing
  // button, but `held` still carries the left button, so the handle reads it as a drag.
  QMouseEvent e(type, QPointF(p), QPointF(w->window()->mapFromGlobal(w->mapToGlobal(p))), QPointF(w->mapToGlobal(p)),
                type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held, Qt::NoModifier);
  // sendEvent delivers the event synchronously, so the splitter's sizes can be read right after
  // the release.
  QApplication::sendEvent(w, &e);
}

// Fixture shared by every test here. init_gui and install_suite guard themselves with statics, and
// the local `context` flag keeps AppContext from being initialised twice.
class CertWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dialog_test::init_gui();
    dialog_test::install_suite();
    static bool context = false;
    if (!context) {
      AppContext::GetInstance()->InitIn(winport::utf8_to_wide(product()));
      context = true;
    }
  }
  CertDetailWidget* detail(CertWidget* w) { return w->detail(); }
  // The detail view's values, top to bottom, then the status line.
  QStringList shown(CertWidget* w) {
    CertDetailWidget* d = w->detail();
    return {d->lbCertType->text(), d->lbCertDeadtime->text(), d->lbAwarder->text(), d->lbCountry->text(),
            d->lbCompany->text(),  d->lbProvince->text(),     d->lbMessage->text()};
  }
  // Built in the same order as shown(). The type text comes from CertWidget::TypeText, the period,
  // issuer CN, country, organisation and province from OpenSSL, and the status from the service,
  // so only values and placement are under test.
  QStringList expected_detail(const CertPtr& c) {
    Reading r = read_with_openssl(c->GetDer());
    return {CertWidget::TypeText(c->GetType()), r.period, r.issuer_cn, r.country, r.org, r.province,
            QString::fromStdWString(TAVIService::GetCertStatusText(c))};
  }
  // Both install themselves on construction and restore the previous ones on destruction. For each
  // test, message boxes, save dialogs and Reload calls are therefore recorded instead of shown.
  RecordingPrompts prompts_;
  RecordingHost host_;
};

TEST_F(CertWindowTest, WindowFrameBarsAndScreenshotOfAKeysCertificates) {
  // The dual profile's key must be loaded before the window exists, since the device is taken from
  // the service afterwards.
  LoadedKey key("dual");
  CertWindow win;
  EXPECT_EQ(win.windowTitle(), QStringLiteral("TAVI数字证书客户端"));
  EXPECT_FALSE(win.isResizable());
  EXPECT_EQ(win.minimumWidth(), 1000);
  EXPECT_EQ(win.maximumHeight(), 632);
  auto* bar = win.findChild<CertWinTitleBar*>();
  ASSERT_TRUE(bar);
  EXPECT_TRUE(bar->button(TitleBarTempl::MinButton));
  EXPECT_TRUE(bar->button(TitleBarTempl::CloseButton));
  EXPECT_FALSE(bar->button(TitleBarTempl::MaxButton));
  EXPECT_FALSE(bar->button(TitleBarTempl::MenuButton));
  EXPECT_EQ(bar->sizeHint(), QSize(0, 40));
  EXPECT_EQ(win.certToolBar()->sizeHint(), QSize(0, 172));
  ASSERT_EQ(win.certToolBar()->buttons().size(), 2);
  EXPECT_EQ(static_cast<QImageButton*>(win.certToolBar()->buttons()[0])->userData().toInt(), 8);
  EXPECT_EQ(static_cast<QImageButton*>(win.certToolBar()->buttons()[1])->userData().toInt(), 7);

  CertWidget* w = win.certWidget();
  EXPECT_EQ(w->tree()->topLevelItemCount(), 0);  // nothing until the application loads a key
  // The widget is handed the service's current device explicitly; construction alone left the tree
  // empty, as the line above checks.
  w->SetDevice(TAVIService::GetInstance()->GetDevice());
  win.show();
  // pump_until runs the event loop until the condition holds, failing the assertion if it never
  // does.
  ASSERT_TRUE(qt_test::pump_until([&] { return win.isVisible(); }));
  EXPECT_TRUE(win.mask().isEmpty());
  qt_test::screenshot(&win, "cert_window");

  // The tree's items are drawn whole in one face for their Latin and Chinese letters: the RSA
  // items keep their key size.
  QTreeWidget* tree = w->tree();
  ASSERT_EQ(w->rootItem()->childCount(), 4);
  // For each item, a style option is built the way the view would build it, and the style is asked
  // how wide the item must be. That width has to fit inside the rectangle the view gives the item,
  // so no label is cut short.
  for (int i = 0; i < w->rootItem()->childCount(); ++i) {
    QTreeWidgetItem* item = w->rootItem()->child(i);
    SCOPED_TRACE(item->text(0).toStdString());
    EXPECT_EQ(QFontInfo(item->font(0)).family(), QString::fromLatin1(winport_qt::kStandInFace));
    QStyleOptionViewItem option;
    option.initFrom(tree);
    option.features = QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration;
    option.text = item->text(0);
    option.icon = item->icon(0);
    option.font = item->font(0);
    option.fontMetrics = QFontMetrics(option.font);
    const int icon = tree->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, tree);
    // With no icon size set on the tree, the style's small icon size is used instead.
    option.decorationSize = tree->iconSize().isValid() ? tree->iconSize() : QSize(icon, icon);
    option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    const QSize need = tree->style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), tree);
    EXPECT_LE(need.width(), tree->visualItemRect(item).width());
  }

  // Under the program's style sheet the form keeps its fonts: the red 14-point title, 10-point
  // captions, values and status line; and its pane is white.
  CertDetailWidget* d = detail(w);
  auto* title = d->findChild<QLabel*>("label_2");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->font().family(), QStringLiteral("微软雅黑"));
  EXPECT_EQ(title->font().pointSize(), 14);
  QList<QLabel*> small = {d->lbCertType, d->lbCertDeadtime, d->lbAwarder, d->lbCountry, d->lbCompany, d->lbProvince,
                          d->lbMessage};
  // The six caption labels join the seven value labels, so thirteen labels are checked for the
  // 10-point face.
  for (const char* caption : {"label_3", "label_4", "label_5", "label_6", "label_7", "label_8"})
    small << d->findChild<QLabel*>(caption);
  for (QLabel* l : small) {
    ASSERT_TRUE(l);
    EXPECT_EQ(l->font().family(), QStringLiteral("微软雅黑")) << l->objectName().toStdString();
    EXPECT_EQ(l->font().pointSize(), 10) << l->objectName().toStdString();
  }
  // Without autoFillBackground the white palette colour would not be painted behind the pane.
  EXPECT_TRUE(d->autoFillBackground());
  EXPECT_EQ(d->palette().color(QPalette::Window), QColor(255, 255, 255));
  const QImage shot = win.grab().toImage();
  const auto red = [](const QColor& c) { return c.red() > 200 && c.green() < 90 && c.blue() < 90; };
  // ink_height measures from the first to the last row in the title's rectangle that holds a
  // strongly red pixel. A 14-point title must span at least 15 rows.
  EXPECT_GE(dialog_test::ink_height(shot, dialog_test::rect_in(title, &win), red), 15) << "a 14-point title";
  // Three points given in the detail pane's coordinates are mapped to the window and must be pure
  // white in the grabbed image.
  for (QPoint blank : {QPoint(20, 360), QPoint(640, 200), QPoint(300, 20)})
    EXPECT_EQ(shot.pixelColor(d->mapTo(&win, blank)), QColor(255, 255, 255)) << blank.x() << "," << blank.y();
}

TEST_F(CertWindowTest, TreeListsTheKeysCertificatesInOrderWithOpenSslsFields) {
  LoadedKey key("dual");
  DevicePtr device = TAVIService::GetInstance()->GetDevice();
  ASSERT_TRUE(device);
  CertWidget w;
  w.SetDevice(device);
  QTreeWidgetItem* root = w.rootItem();
  ASSERT_TRUE(root);
  EXPECT_EQ(w.tree()->topLevelItemCount(), 1);
  EXPECT_EQ(root->text(0), QStringLiteral("数字证书"));
  EXPECT_TRUE(root->isExpanded());

  // Expected type order: in each pair the signing type comes before the encryption type. This
  // matches the type numbers the fixtures use in OrderStatesAndNameParts: 2 and 1 for RSA 1024, 4
  // and 3 for RSA 2048, 6 for SM2 signing. Types the device lacks are skipped.
  const int order[] = {2, 1, 4, 3, 6, 5};
  QStringList expected;
  std::vector<CertPtr> listed;
  for (int type : order)
    if (CertPtr c = device->GetCert(type)) {
      // An item's label is the subject CN followed by the widget's suffix for the type.
      expected << QString::fromStdWString(c->GetSubjectCN()) + CertWidget::TypeSuffix(type);
      listed.push_back(c);
    }
  ASSERT_EQ(listed.size(), 4u);  // RSA 2048 and SM2, each signing and encryption
  EXPECT_EQ(children(root), expected);
  EXPECT_EQ(expected[0], QStringLiteral("RSA2048 Test User-签名证书-2048"));
  EXPECT_EQ(expected[3], QStringLiteral("测试用户-加密证书-SM2"));
  // The last added (SM2 encryption) is selected and shown.
  EXPECT_TRUE(root->child(3)->isSelected());
  EXPECT_EQ(w.currentCert(), listed.back());
  EXPECT_EQ(shown(&w), expected_detail(listed.back()));

  // Picking each item shows its own fields as OpenSSL reads them.
  for (int i = 0; i < root->childCount(); ++i) {
    QTreeWidgetItem* item = root->child(i);
    EXPECT_EQ(item->sizeHint(0), QSize(0, 24));
    // Each item carries, under Qt::UserRole, the certificate it shows.
    EXPECT_EQ(item->data(0, Qt::UserRole).value<CertPtr>(), listed[size_t(i)]);
    // Emitting the signal runs the widget's slot directly, without the item needing a place on
    // screen.
    emit w.tree()->itemClicked(item, 0);
    EXPECT_EQ(w.currentCert(), listed[size_t(i)]);
    QStringList fields = shown(&w);
    EXPECT_EQ(fields, expected_detail(listed[size_t(i)])) << i;
    // Index 3 is the country, 5 the province and 6 the status line.
    EXPECT_EQ(fields[3], QStringLiteral("CN"));
    EXPECT_EQ(fields[5], QStringLiteral("Guangdong"));
    EXPECT_TRUE(fields[6].startsWith(QStringLiteral(" 证书有效期还有"))) << fields[6].toStdString();
  }
  // The root item changes nothing.
  emit w.tree()->itemClicked(root, 0);
  EXPECT_EQ(w.currentCert(), listed.back());
}

TEST_F(CertWindowTest, OrderStatesAndNameParts) {
  CertWidget w;
  // Only a signing SM2 certificate: one child, selected and shown.
  auto d1 = std::make_shared<Device>();
  // A device with one SM2 signing certificate gives one child, which is selected.
  d1->AddCert(make_cert(6, fixture("sm2_sig.der")));
  w.SetDevice(d1);
  ASSERT_EQ(w.rootItem()->childCount(), 1);
  EXPECT_TRUE(w.rootItem()->child(0)->isSelected());
  EXPECT_EQ(w.detail()->lbCertType->text(), QStringLiteral("签名证书-SM2"));

  // RSA 1024 and 2048 added in any order come out signing first, 1024 before 2048; the 2048
  // encryption certificate wins.
  auto d2 = std::make_shared<Device>();
  // The certificates are added in a shuffled order, so the tree's order cannot come from the
  // insertion order.
  for (auto [type, file] : std::vector<std::pair<int, const char*>>{
           {3, "rsa2048_enc.der"}, {1, "rsa1024_enc.der"}, {4, "rsa2048_sig.der"}, {2, "rsa1024_sig.der"}})
    d2->AddCert(make_cert(type, fixture(file)));
  w.SetDevice(d2);
  EXPECT_EQ(children(w.rootItem()),
            (QStringList{"RSA1024 Test User-签名证书-1024", "RSA1024 Test User-加密证书-1024",
                         "RSA2048 Test User-签名证书-2048", "RSA2048 Test User-加密证书-2048"}));
  // Type 3 was added first yet is the current certificate: the selection goes to the last item in
  // the tree, not to the last one added.
  EXPECT_EQ(w.currentCert()->GetType(), 3);
  emit w.tree()->itemClicked(w.rootItem()->child(0), 0);
  EXPECT_EQ(w.detail()->lbCertType->text(), QStringLiteral("签名证书-1024"));
  // The awarder field is the issuer's CN.
  EXPECT_EQ(w.detail()->lbAwarder->text(), read_with_openssl(d2->GetCert(2)->GetDer()).issuer_cn);

  // A read failure: red root, the detail view and the current certificate stay.
  const QStringList before = shown(&w);
  // A device with no certificates is the read-failure case, unlike the null device below.
  w.SetDevice(std::make_shared<Device>());
  EXPECT_EQ(w.rootItem()->text(0), QStringLiteral("证书读取失败,请重试!"));
  EXPECT_EQ(w.rootItem()->foreground(0).color(), QColor(Qt::red));
  EXPECT_EQ(w.rootItem()->childCount(), 0);
  EXPECT_EQ(shown(&w), before);
  EXPECT_TRUE(w.currentCert());

  // No key: empty view, no certificate.
  w.SetDevice(nullptr);
  EXPECT_EQ(w.rootItem()->text(0), QStringLiteral("请插入数字证书"));
  EXPECT_EQ(shown(&w), QStringList({"", "", "", "", "", "", ""}));
  EXPECT_FALSE(w.currentCert());

  // A subject whose common name comes first and that has no province; a revoked certificate.
  test_certs::spec s;
  s.subject = {{"CN", "张三"}, {"C", "CN"}, {"OU", "Unit"}, {"O", "Org One"}};
  auto d3 = std::make_shared<Device>();
  CertPtr c = make_cert(2, test_certs::make(s));
  // Set after make_cert, so it overrides whatever UpdateValidity derived from the dates.
  c->SetValidity(Cert::kRevoked);
  d3->AddCert(c);
  w.SetDevice(d3);
  EXPECT_EQ(w.detail()->lbCountry->text(), QStringLiteral("CN"));
  EXPECT_EQ(w.detail()->lbCompany->text(), QStringLiteral("Org One"));
  // The subject has no ST entry, so the province is empty.
  EXPECT_EQ(w.detail()->lbProvince->text(), QString());
  EXPECT_EQ(w.detail()->lbMessage->text(), QStringLiteral(" 您的证书已被吊销!"));
  EXPECT_EQ(w.detail()->lbMessage->palette().color(QPalette::Active, QPalette::WindowText), QColor(255, 0, 0));
}

TEST_F(CertWindowTest, SplitterWidthComesFromTheSettingsAndIsWrittenOnEveryMove) {
  auto store = AppContext::GetInstance()->GetConfig();
  struct Case {
    // Stored value against the tree pane's width. Values 0, 350 and 900 are kept, while 901 and -5
    // give 293, so only 0 to 900 inclusive is taken as stored.
    int stored, tree;
  } cases[] = {{0, 0}, {900, 900}, {901, 293}, {-5, 293}, {350, 350}};
  for (const Case& c : cases) {
    // The setting is written before each widget is built.
    AppSettings::Set(store, AppSettings::kCertTreeWidth, c.stored);
    CertWidget w;
    // Panes of 1,000 pixels in all: the widget's margins and the handle come on top.
    w.resize(1000 + 2 + w.splitter()->handleWidth(), 400);
    w.show();
    // Waits until the layout has given the splitter its full width before the sizes are read.
    ASSERT_TRUE(qt_test::pump_until([&] { return w.splitter()->width() == 1000 + w.splitter()->handleWidth(); }));
    EXPECT_EQ(w.splitter()->sizes(), (QList<int>{c.tree, 1000 - c.tree})) << c.stored;
  }

  CertWindow win;
  win.show();
  QSplitter* sp = win.certWidget()->splitter();
  ASSERT_TRUE(qt_test::pump_until([&] { return sp->isVisible() && sp->sizes()[0] > 0; }));
  QSplitterHandle* handle = sp->handle(1);
  const QPoint at(handle->width() / 2, handle->height() / 2);
  // Press at the handle's centre, move 40 pixels right with the left button held, then release.
  mouse(handle, QEvent::MouseButtonPress, at, Qt::LeftButton);
  mouse(handle, QEvent::MouseMove, at + QPoint(40, 0), Qt::LeftButton);
  mouse(handle, QEvent::MouseButtonRelease, at + QPoint(40, 0), Qt::NoButton);
  const int moved = sp->sizes()[0];
  // 350 is the value the last case of the loop stored, so an unchanged width would mean the drag
  // had no effect.
  EXPECT_NE(moved, 350);
  // The width is root's own choice: its own file holds it, not the machine's that every user reads.
  const std::string machine = winport::wide_to_utf8(AppContext::GetInstance()->GetDataDir()) + "config/cert_manager.json";
  std::string file = winport_test::read_file(certmgr_fixture::own_settings_file(machine));
  // The per-user file must hold the new width in the JSON layout shown, and the machine's file
  // must not mention the key at all.
  EXPECT_NE(file.find("\"certtree_width\" : " + std::to_string(moved)), std::string::npos) << file;
  EXPECT_EQ(std::string::npos, winport_test::read_file(machine).find("certtree_width"));
}

TEST_F(CertWindowTest, ExportWritesTheDerBytesUnderTheChosenName) {
  CertWindow win;
  CertWidget* w = win.certWidget();
  // With no key, export warns and opens no save dialog.
  w->ShowNoDevice();
  QWidget* exportButton = win.navButton(CertWinToolBar::kExportId);
  ASSERT_TRUE(exportButton);
  // The button passes itself as the signal's argument, as the toolbar's handler receives it.
  emit static_cast<QImageButton*>(exportButton)->sigClicked(exportButton);
  EXPECT_EQ(prompts_.boxes, QStringList{"W:请插入数字证书！"});
  EXPECT_TRUE(prompts_.saves.isEmpty());

  auto d = std::make_shared<Device>();
  CertPtr c = make_cert(4, fixture("rsa2048_sig.der"));
  d->AddCert(c);
  w->SetDevice(d);
  const QString dir = QString::fromStdString(winport_test::test_root()) + "/export";
  QDir().mkpath(dir);
  struct Case {
    // Cases: a name without an extension gets ".cer", a ".der" name is kept, a missing folder
    // gives the failure box, and a null name (cancel) gives no box at all.
    QString chosen;  // null: cancelled
    QString written;
    QString box;
  } cases[] = {
      {dir + "/mine", dir + "/mine.cer", "I:导出证书成功"},
      {dir + "/mine.der", dir + "/mine.der", "I:导出证书成功"},
      {dir + "/no/such/folder/x.cer", QString(), "W:导出证书失败"},
      {QString(), QString(), QString()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.chosen.toStdString());
    prompts_.boxes.clear();
    prompts_.saves.clear();
    // One scripted name is consumed by each click.
    prompts_.names.push_back(k.chosen);
    emit static_cast<QImageButton*>(exportButton)->sigClicked(exportButton);
    // The proposal is the same for every case: current directory plus CN and type text, with no
    // separator between them, and a .cer filter.
    EXPECT_EQ(prompts_.saves, QStringList{"导出证书|" + QDir::currentPath() + "/RSA2048 Test User签名证书-2048|" +
                                          "X.509证书文件 (*.cer)"});
    EXPECT_EQ(prompts_.boxes, k.box.isNull() ? QStringList() : QStringList{k.box});
    if (!k.written.isNull()) {
      QFile f(k.written);
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      EXPECT_EQ(f.readAll(), QByteArray(reinterpret_cast<const char*>(c->GetDer().data()), int(c->GetDer().length())));
    }
  }
  // A chosen ".der" name is not given a second extension.
  EXPECT_FALSE(QFile::exists(dir + "/mine.der.cer"));
}

TEST_F(CertWindowTest, ReloadEmptiesTheTreeAndAsksTheApplication) {
  CertWindow win;
  auto d = std::make_shared<Device>();
  d->AddCert(make_cert(4, fixture("rsa2048_sig.der")));
  win.certWidget()->SetDevice(d);
  QWidget* reload = win.navButton(CertWinToolBar::kReloadId);
  ASSERT_TRUE(reload);
  emit static_cast<QImageButton*>(reload)->sigClicked(reload);
  // The reload button stays disabled after the click.
  EXPECT_FALSE(reload->isEnabled());
  // Reload first empties the tree and the current certificate, then asks the host once.
  EXPECT_EQ(win.certWidget()->rootItem()->text(0), QStringLiteral("请插入数字证书"));
  EXPECT_FALSE(win.certWidget()->currentCert());
  EXPECT_EQ(host_.calls, QStringList{"Reload"});
}

// Titles passed to the view hook, one per call.
std::vector<std::wstring> g_viewed;
// Records the title and reports a cancel. With a context it returns FALSE with ERROR_CANCELLED,
// and TRUE otherwise.
BOOL record_view(DWORD, const void* context, HWND, LPCWSTR title) {
  g_viewed.push_back(title ? title : L"");
  SetLastError(ERROR_CANCELLED);
  return context ? FALSE : TRUE;
}
// A view that always fails with ERROR_ACCESS_DENIED.
BOOL failing_view(DWORD, const void*, HWND, LPCWSTR) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

TEST_F(CertWindowTest, ViewDetailsOpensTheCertificateDialogOnlyWithACertificate) {
  CertWidget w;
  w.ShowNoDevice();
  // The log goes to a file of the test's own, so it can be read back after xlog_close.
  const std::string log = winport_test::test_root() + "/Temp/view.log";
  xlog_close();
  xlog_set_file(0, log.c_str());
  // The previous hook is kept so it can be restored before the log is read.
  winport::cert_view_hook previous = winport::set_cert_view_hook(&record_view);
  g_viewed.clear();
  w.detail()->btnViewCertDetail->click();
  // Without a certificate the button makes no view call.
  EXPECT_TRUE(g_viewed.empty());

  auto d = std::make_shared<Device>();
  d->AddCert(make_cert(6, fixture("sm2_sig.der")));
  w.SetDevice(d);
  w.detail()->btnViewCertDetail->click();  // the user cancels: nothing logged
  EXPECT_EQ(g_viewed, std::vector<std::wstring>{L"证书信息"});
  winport::set_cert_view_hook(&failing_view);
  // Only this failing call must be logged: find equal to rfind means the line appears exactly
  // once.
  w.detail()->btnViewCertDetail->click();
  winport::set_cert_view_hook(previous);
  xlog_close();
  const std::string text = winport_test::read_file(log);
  const std::string line = "xcert_open_sys_certmgr_dlg->CryptUIDlgViewContext";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;
}

TEST_F(CertWindowTest, CertificateViewerShowsOpenSslsReading) {
  const std::string der = fixture("rsa2048_sig.der");
  CertViewer v(reinterpret_cast<const uint8_t*>(der.data()), der.size(), QStringLiteral("证书信息"));
  EXPECT_EQ(v.windowTitle(), QStringLiteral("证书信息"));
  EXPECT_EQ(v.field("subject"), QStringLiteral("CN=RSA2048 Test User,O=TAVI Test,L=Shenzhen,ST=Guangdong,C=CN"));
  EXPECT_EQ(v.field("issuer"), QStringLiteral("CN=TAVI Public CA1,O=TAVI Test,C=CN"));
  // 32 bytes is the SHA-256 digest size.
  unsigned char md[32];
  unsigned int n = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  ASSERT_TRUE(x);
  X509_digest(x, EVP_sha256(), md, &n);
  X509_free(x);
  // The viewer shows the digest as uppercase hex pairs separated by colons.
  EXPECT_EQ(v.field("sha256"), QByteArray(reinterpret_cast<char*>(md), int(n)).toHex(':').toUpper());
  // Dates in the program's form, local time; Qt's own button in Chinese.
  const QRegularExpression when(QStringLiteral("^\\d{4}年\\d{2}月\\d{2}日 \\d{2}:\\d{2}:\\d{2}$"));
  EXPECT_TRUE(when.match(v.field("notBefore")).hasMatch()) << v.field("notBefore").toStdString();
  EXPECT_TRUE(when.match(v.field("notAfter")).hasMatch()) << v.field("notAfter").toStdString();
  {
    // A fresh pointer is used for the second parse, since d2i_X509 advanced the first one.
    const unsigned char* q = reinterpret_cast<const unsigned char*>(der.data());
    X509* c = d2i_X509(nullptr, &q, long(der.size()));
    ASSERT_TRUE(c);
    // The date part of each field must be the same local day that local_date gives.
    EXPECT_TRUE(v.field("notBefore").startsWith(local_date(X509_get0_notBefore(c))));
    EXPECT_TRUE(v.field("notAfter").startsWith(local_date(X509_get0_notAfter(c))));
    X509_free(c);
  }
  QList<QPushButton*> buttons = v.findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons[0]->text(), QStringLiteral("关闭"));
  v.show();
  qt_test::screenshot(&v, "cert_viewer");

  // Through the system call: the viewer runs modally and returns when closed.
  InstallCertViewer();
  PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                    DWORD(der.size()));
  ASSERT_TRUE(ctx);
  // The zero-delay timer runs inside the modal loop that CryptUIDlgViewContext starts. It checks
  // the viewer, then rejects it, which lets the call below return.
  QTimer::singleShot(0, [] {
    ASSERT_TRUE(qt_test::pump_until([] { return QApplication::activeModalWidget() != nullptr; }));
    auto* viewer = qobject_cast<CertViewer*>(QApplication::activeModalWidget());
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->field("subject").left(20), QStringLiteral("CN=RSA2048 Test User"));
    viewer->reject();
  });
  EXPECT_TRUE(CryptUIDlgViewContext(CERT_STORE_CERTIFICATE_CONTEXT, ctx, nullptr, L"证书信息", 0, nullptr));
  CertFreeCertificateContext(ctx);
  // The hook is cleared so later tests do not reach the viewer.
  winport::set_cert_view_hook(nullptr);
}

// Qt's own texts are the Chinese ones the program installs: a message box's standard buttons.
TEST_F(CertWindowTest, MessageBoxesShowChineseStandardButtons) {
  // Five standard buttons, whose texts must come from the installed Chinese translation.
  QMessageBox box(QMessageBox::Information, QStringLiteral("提示"), QStringLiteral("导出证书成功"),
                  QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Yes | QMessageBox::No | QMessageBox::Close);
  QStringList texts;
  for (QMessageBox::StandardButton b :
       {QMessageBox::Ok, QMessageBox::Cancel, QMessageBox::Yes, QMessageBox::No, QMessageBox::Close})
    texts << box.button(b)->text();
  EXPECT_EQ(texts, (QStringList{QStringLiteral("确定"), QStringLiteral("取消"), QStringLiteral("是(&Y)"),
                                QStringLiteral("否(&N)"), QStringLiteral("关闭")}));
  box.show();
  qt_test::screenshot(&box, "message_box");
}

}  // namespace
