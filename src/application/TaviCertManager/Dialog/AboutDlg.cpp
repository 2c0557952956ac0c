/*
 * Builds the About window in code. AboutWidget lays out a title strip with the version, a support
 * group and a QR-code group, and AboutDlg wraps it in the title-bar dialog template at a fixed 554
 * by 400. The constructor runs setupUi, turns the two URL labels into anchors, wires the clicks to
 * slots, then picks by mode which group and buttons show. Link clicks open pages through the
 * shell, the version button asks the dialog host for release notes, and the close button re-emits
 * sigClose, which AboutDlg turns into close().
 */
#include "Dialog/AboutDlg.h"

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include "AppContext.h"
#include "Dialog/DialogPrompts.h"
#include "Dialog/FormHelpers.h"
#include "UITemplate/TitleBarTempl.h"
#include "velora/xshell.h"
#include "winport/shell.h"
#include "winport/window.h"

const wchar_t AboutWidget::kHomeUrl[] = L"https://www.ca.example.cn/";
const wchar_t AboutWidget::kServiceHallUrl[] = L"https://ywdt.ca.example.cn/";
const wchar_t AboutWidget::kCustomerServiceUrl[] = L"http://shop.ca.example.cn/static/qq/openqq.html";

namespace {

// Translates under the AboutWidget context, so translations must be keyed to that context rather
// than to the caller's class.
QString text(const char* source) { return QCoreApplication::translate("AboutWidget", source); }

QLabel* label(QWidget* parent, const char* name, QRect geometry, const char* source = nullptr) {
  return form::label(parent, "AboutWidget", name, geometry, source);
}

// A flat button showing the service image. The same image is registered for the On and Off states,
// so it looks the same either way, and the 92 by 22 icon size fills the button's geometry.
QPushButton* qqButton(QWidget* parent, const char* name, QRect geometry) {
  auto* b = new QPushButton(parent);
  b->setObjectName(QLatin1String(name));
  b->setGeometry(geometry);
  b->setCursor(QCursor(Qt::PointingHandCursor));
  QIcon icon;
  icon.addFile(QStringLiteral(":/res/qq_service"), QSize(), QIcon::Normal, QIcon::Off);
  icon.addFile(QStringLiteral(":/res/qq_service"), QSize(), QIcon::Normal, QIcon::On);
  b->setIcon(icon);
  b->setIconSize(QSize(92, 22));
  b->setFlat(true);
  return b;
}

// The colour is written into the anchor: a label's link takes the application's link colour when
// its text is set, whatever the label's or the form's palette says.
QString anchor(const wchar_t* url, const QColor& colour) {
  return QStringLiteral("<a href=\"#\" style=\"text-decoration:none; color:%2;\">%1</a>")
      .arg(QString::fromWCharArray(url), colour.name());
}

// Hands the URL to the shell's "open" verb, which starts whatever handler is registered for it.
void shellOpen(const wchar_t* url) { ShellExecuteW(nullptr, L"open", url, nullptr, nullptr, SW_SHOWNORMAL); }

}  // namespace

AboutWidget::AboutWidget(int mode, QWidget* parent) : QWidget(parent), mode_(mode) {
  setupUi();
  // Read after setupUi, which sets the Link colour (22, 132, 193) in every colour group, so both
  // anchors get that colour.
  const QColor link = palette().color(QPalette::Link);
  lbHomeURL->setText(anchor(kHomeUrl, link));
  lbWBURL->setText(anchor(kServiceHallUrl, link));

  // Both labels feed one slot. Since each anchor's href is "#", the slot tells them apart by
  // sender() and not by the link text.
  connect(lbWBURL, SIGNAL(linkActivated(const QString&)), this, SLOT(slotURLClicked(const QString&)));
  connect(lbHomeURL, SIGNAL(linkActivated(const QString&)), this, SLOT(slotURLClicked(const QString&)));
  connect(btnQQService, SIGNAL(clicked()), this, SLOT(slotQQClicked()));
  connect(btnQQService2, SIGNAL(clicked()), this, SLOT(slotQQClicked()));
  connect(btnClose, SIGNAL(clicked()), this, SIGNAL(sigClose()));
  connect(btnVersionInfo, SIGNAL(clicked()), this, SLOT(slotVersionInfo()));

  // Both groups get the same place and size and start hidden, so whichever one the mode shows
  // fills the same area. This overrides the geometries setupUi gave them.
  for (QGroupBox* g : {groupBox, groupBoxCode}) {
    g->move(5, 110);
    g->resize(540, 190);
    g->setStyleSheet(QStringLiteral("QGroupBox{color: rgb(22, 132, 193);font-size:13px}"));
    g->hide();
  }
  // Mode 0 shows the support group with the version and close buttons. Any other mode shows the
  // QR-code group and moves the second service button under it.
  if (mode_ == 0) {
    btnVersionInfo->show();
    btnClose->show();
    groupBox->show();
    groupBoxCode->hide();
  } else {
    btnQQService2->move(220, 313);
    btnQQService2->resize(92, 22);
    btnClose->hide();
    btnVersionInfo->hide();
    groupBox->hide();
    groupBoxCode->show();
    btnQQService2->show();
  }

  lbProductVersion->setAttribute(Qt::WA_TranslucentBackground);
  // Replaces the placeholder text from setupUi with the version the application context reports.
  lbProductVersion->setText(QString::fromStdWString(AppContext::GetInstance()->GetVersion()));
}

void AboutWidget::setupUi() {
  setObjectName(QStringLiteral("AboutWidget"));
  setWindowTitle(text("AboutWidget"));
  resize(980, 624);
  setWindowModality(Qt::NonModal);
  setEnabled(true);
  setContextMenuPolicy(Qt::NoContextMenu);
  QPalette pal = palette();
  // Setting Link for the Active, Inactive and Disabled groups keeps anchors the same colour when
  // the window loses focus or is disabled.
  for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    pal.setColor(g, QPalette::Link, QColor(22, 132, 193));
  setPalette(pal);

  widgetTitle = new QWidget(this);
  widgetTitle->setObjectName(QStringLiteral("widgetTitle"));
  widgetTitle->setGeometry(0, 0, 551, 91);
  widgetTitle->setAutoFillBackground(false);
  widgetTitle->setStyleSheet(QStringLiteral("border-image: url(:/res/about_dlg_bg);\n"));
  lbProductVersion = label(widgetTitle, "lbProductVersion", QRect(80, 60, 101, 21), "V1.0.0");
  QFont arial12(QStringLiteral("Arial"), 12);
  arial12.setBold(true);
  arial12.setWeight(75);
  lbProductVersion->setFont(arial12);
  lbProductVersion->setAutoFillBackground(false);
  lbProductVersion->setStyleSheet(QStringLiteral("color: rgb(255, 255, 255);"));
  lbProductVersion->setTextFormat(Qt::AutoText);

  btnVersionInfo = new QPushButton(this);
  btnVersionInfo->setObjectName(QStringLiteral("btnVersionInfo"));
  btnVersionInfo->setGeometry(130, 310, 101, 31);
  btnVersionInfo->setText(text("版本信息"));
  btnClose = new QPushButton(this);
  btnClose->setObjectName(QStringLiteral("btnClose"));
  btnClose->setGeometry(290, 310, 101, 31);
  btnClose->setText(text("确定"));

  groupBox = new QGroupBox(this);
  groupBox->setObjectName(QStringLiteral("groupBox"));
  groupBox->setGeometry(0, 110, 541, 191);
  groupBox->setStyleSheet(QString());
  groupBox->setTitle(text("技术支持信息"));
  label(groupBox, "label_2", QRect(20, 30, 91, 21), "热线电话：");
  lbPhone = label(groupBox, "lbPhone", QRect(120, 30, 301, 21), "96000");
  QFont phoneFont = lbPhone->font();
  phoneFont.setPointSize(10);
  lbPhone->setFont(phoneFont);
  label(groupBox, "label_11", QRect(20, 60, 91, 21), "公司主页：")->setWordWrap(true);
  QFont arial10(QStringLiteral("Arial"), 10, 50, false);
  lbHomeURL = label(groupBox, "lbHomeURL", QRect(120, 60, 311, 21));
  lbHomeURL->setFont(arial10);
  label(groupBox, "label_12", QRect(20, 90, 91, 21), "网办大厅：")->setWordWrap(true);
  lbWBURL = label(groupBox, "lbWBURL", QRect(120, 90, 301, 21));
  lbWBURL->setFont(arial10);
  lbWBURL->setStyleSheet(QString());
  label_10 = label(groupBox, "label_10", QRect(20, 120, 521, 21),
                   "<html><head/><body><p>版权所有 &copy; 2010-2026 TAVI 数字证书认证中心</p></body></html>");
  label_10->setWordWrap(true);
  label_9 = label(groupBox, "label_9", QRect(20, 150, 301, 21), "TAVI 数字证书认证中心 保留所有权利");
  label_9->setWordWrap(true);
  btnQQService = qqButton(groupBox, "btnQQService", QRect(199, 28, 92, 22));

  groupBoxCode = new QGroupBox(this);
  groupBoxCode->setObjectName(QStringLiteral("groupBoxCode"));
  groupBoxCode->setGeometry(20, 370, 541, 191);
  groupBoxCode->setStyleSheet(QStringLiteral("color: rgb(197, 10, 62);"));
  groupBoxCode->setTitle(text("二维码"));
  QLabel* code1 = label(groupBoxCode, "label", QRect(70, 30, 130, 120));
  code1->setPixmap(QPixmap(QStringLiteral(":/res/aa_tavi_code1")));
  code1->setScaledContents(true);
  QLabel* code2 = label(groupBoxCode, "label_3", QRect(320, 30, 130, 120));
  code2->setPixmap(QPixmap(QStringLiteral(":/res/aa_tavi_code2")));
  code2->setScaledContents(true);
  label_4 = label(groupBoxCode, "label_4", QRect(90, 150, 90, 31), "微信公众号");
  label_5 = label(groupBoxCode, "label_5", QRect(340, 150, 90, 31), "淘宝店");
  for (QLabel* l : {label_4, label_5}) {
    l->setStyleSheet(QStringLiteral("color: rgb(197, 10, 62);"));
    l->setAlignment(Qt::AlignCenter);
  }
  // Parented to the widget itself and not to either group, so hiding a group never hides it; the
  // constructor moves it in non-zero modes.
  btnQQService2 = qqButton(this, "btnQQService2", QRect(210, 580, 92, 22));
}

// The link argument is ignored and any other sender does nothing. The service-hall page goes
// through xshell_open_url_with_ie instead of the shell's default handler.
void AboutWidget::slotURLClicked(const QString&) {
  QObject* from = sender();
  if (from == lbHomeURL)
    shellOpen(kHomeUrl);
  else if (from == lbWBURL)
    xshell_open_url_with_ie(kServiceHallUrl);
}

void AboutWidget::slotQQClicked() { shellOpen(kCustomerServiceUrl); }

void AboutWidget::slotVersionInfo() {
  // When Host() returns null, the click does nothing.
  if (DialogHost* host = Host()) host->ShowReleaseNotes();
}

// The template's titleBar, body and resizable members are filled in before setupLayout and
// connectTitleBar run. The equal minimum and maximum sizes fix the dialog at 554 by 400, and the
// widget's sigClose closes it.
AboutDlg::AboutDlg(QWidget* parent, int mode) : UIDialogTempl(parent) {
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  titleBar = new DialogTitleBar(this);
  about = new AboutWidget(mode, this);
  body = about;
  resizable = false;
  setupLayout();
  connectTitleBar();
  setMinimumWidth(554);
  setMinimumHeight(400);
  setMaximumSize(554, 400);
  connect(about, SIGNAL(sigClose()), this, SLOT(close()));
}

AboutDlg::~AboutDlg() = default;

// Only forwards to the template's painting.
void AboutDlg::paintEvent(QPaintEvent* event) { UIDialogTempl::paintEvent(event); }
