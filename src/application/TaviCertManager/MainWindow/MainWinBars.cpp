/*
 * Builds the main window's three bars. The title bar and tool bar only set their templates' values
 * (height 53; the nine navigation ids, no right alignment and a dark palette), then call the
 * templates' builders. The status bar creates its children in setupUi and places them by hand in
 * resizeEvent. It shows values given as GBK bytes in blue, and a click on a value label copies
 * that label's text to the clipboard with a notice.
 */
#include "MainWindow/MainWinBars.h"

#include <QApplication>
#include <QClipboard>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTextCodec>

#include "AppContext.h"
#include "Dialog/AboutDlg.h"
#include "Dialog/DialogPrompts.h"
#include "Widget/ActivityLabel.h"
#include "winport/shell.h"

MainWinTitleBar::MainWinTitleBar(QWidget* parent) : TitleBarTempl(parent, MenuButton | MinButton) {
  // barHeight is set before initTitleBar runs, so the build sees 53.
  barHeight = 53;
  initTitleBar();
}

MainWinTitleBar::~MainWinTitleBar() = default;

const unsigned MainToolBar::kNavIds[9] = {1, 3, 4, 11, 12, 14, 7, 5, 9};

MainToolBar::MainToolBar(QWidget* parent) : ToolBarTempl(parent) {
  const QColor colour(55, 53, 58, 255);
  palette_.setColor(QPalette::Button, colour);
  palette_.setColor(QPalette::Window, colour);
  // Each id is wrapped in a QVariant, left to right, before createNavButtons runs.
  for (unsigned id : kNavIds) navIds.append(QVariant(id));
  alignRight = 0;
  createNavButtons();
  // With auto-fill on, Qt fills the bar with the palette's Window colour, here the same dark grey
  // as the buttons.
  setAutoFillBackground(true);
  setPalette(palette_);
}

MainToolBar::~MainToolBar() = default;

// Width 0 leaves the width to the layout; only the height of 116 is asked for.
QSize MainToolBar::sizeHint() const { return QSize(0, 116); }

namespace {

// Translated in the "StatusBar" context, so translations must be filed under that context.
QString statusText(const char* text) { return QCoreApplication::translate("StatusBar", text); }

QString styled(const char* colour) { return QStringLiteral("QLabel {color:%1;}").arg(QLatin1String(colour)); }

}  // namespace

MainWinStatusBar::MainWinStatusBar(QWidget* parent) : QWidget(parent, Qt::WindowFlags()) {
  setupUi();
  setMouseTracking(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(236, 236, 234, 255));
  setPalette(p);
  setAutoFillBackground(true);
  // ShowProductVersion needs lbProductVersion, so it runs only after setupUi has created it.
  ShowProductVersion();
  lbMediumID->setCursor(Qt::PointingHandCursor);
  lbTrusID->setCursor(Qt::PointingHandCursor);
  // Both value labels share one slot, which tells them apart through sender().
  connect(lbMediumID, SIGNAL(clicked()), this, SLOT(onMediumIDClicked()));
  connect(lbTrusID, SIGNAL(clicked()), this, SLOT(onMediumIDClicked()));
  connect(btnQQService, SIGNAL(clicked()), this, SLOT(slotQQClicked()));
}

MainWinStatusBar::~MainWinStatusBar() = default;

void MainWinStatusBar::setupUi() {
  if (objectName().isEmpty()) setObjectName(QStringLiteral("StatusBar"));
  setEnabled(true);
  resize(893, 25);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setMinimumSize(0, 25);
  setMaximumSize(QWIDGETSIZE_MAX, 25);
  setAutoFillBackground(true);
  setStyleSheet(QString());

  // Returns the label so creating and naming fit one line; ActivityLabel passes in as QLabel* and
  // is cast back afterwards.
  auto label = [](QLabel* l, const char* name) {
    l->setObjectName(QLatin1String(name));
    return l;
  };
  lbMediumIDTitle = label(new QLabel(this), "lbMediumIDTitle");
  lbMediumID = static_cast<ActivityLabel*>(label(new ActivityLabel(this), "lbMediumID"));
  lbTrusIDTitle = label(new QLabel(this), "lbTrusIDTitle");
  lbTrusID = static_cast<ActivityLabel*>(label(new ActivityLabel(this), "lbTrusID"));
  btnQQService = new QPushButton(this);
  btnQQService->setObjectName(QStringLiteral("btnQQService"));
  lbProductVersionTitle = label(new QLabel(this), "lbProductVersionTitle");
  lbProductVersion = label(new QLabel(this), "lbProductVersion");

  lbMediumID->setMouseTracking(true);
  lbTrusID->setMouseTracking(true);
  for (QLabel* l : {static_cast<QLabel*>(lbMediumID), static_cast<QLabel*>(lbTrusID), lbProductVersion})
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  btnQQService->setCursor(Qt::PointingHandCursor);
  QIcon qq;
  qq.addFile(QStringLiteral(":/res/qq_service"), QSize(), QIcon::Normal, QIcon::Off);
  btnQQService->setIcon(qq);
  btnQQService->setIconSize(QSize(92, 22));
  btnQQService->setFlat(true);
  btnQQService->setText(QString());

  setWindowTitle(statusText("StatusBar"));
  lbMediumIDTitle->setText(statusText("介质编号："));
  lbTrusIDTitle->setText(statusText("信任服务号："));
  lbProductVersionTitle->setText(statusText("版本："));
}

QSize MainWinStatusBar::sizeHint() const { return QSize(0, 25); }

void MainWinStatusBar::setValue(QLabel* label, const std::string& text) {
  // Code page 936 text from the rest of the program.
  label->setText(QTextCodec::codecForName("GBK")->toUnicode(text.data(), static_cast<int>(text.size())));
  // Every set turns the label blue, even with empty text, which is how the main window's
  // constructor blanks both values.
  label->setStyleSheet(styled("blue"));
}

void MainWinStatusBar::SetMediumId(const std::string& text) { setValue(lbMediumID, text); }

void MainWinStatusBar::SetTrustId(const std::string& text) { setValue(lbTrusID, text); }

void MainWinStatusBar::ShowProductVersion() {
  lbProductVersion->setText(QString::fromStdWString(AppContext::GetInstance()->GetVersion()));
  lbProductVersion->setStyleSheet(styled("red"));
}

void MainWinStatusBar::onMediumIDClicked() {
  // A direct call has no sender, so the cast yields null and nothing happens.
  auto* label = qobject_cast<QLabel*>(sender());
  if (!label) return;
  const QString text = label->text();
  if (text.isEmpty()) return;
  QApplication::clipboard()->setText(text, QClipboard::Clipboard);
  InfoBox(this, tr("内容：") + text + tr(" 成功复制到贴粘板！"));
}

void MainWinStatusBar::slotQQClicked() {
  // "open" hands the page address to the shell's default handler.
  ShellExecuteW(nullptr, L"open", AboutWidget::kCustomerServiceUrl, nullptr, nullptr, SW_SHOWNORMAL);
}

// An ignored press propagates to the parent widget, so a press on the bar's empty area reaches the
// main window.
void MainWinStatusBar::mousePressEvent(QMouseEvent* event) { event->ignore(); }

void MainWinStatusBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(QPen(QColor(205, 205, 205), 2));
  // A 2-pixel grey line along the top edge; its x range is a fixed 900 pixels.
  p.drawLine(0, 0, 900, 0);
}

void MainWinStatusBar::resizeEvent(QResizeEvent*) {
  const int w = width();
  const int h = height();
  // The positions are fixed pixels, and only the version pair follows the right edge: with w =
  // 1000 the version title sits at x 890 and its value at 930.
  lbMediumIDTitle->setGeometry(10, 0, 60, h);
  lbMediumID->setGeometry(75, 0, 180, h);
  lbTrusIDTitle->setGeometry(275, 0, 72, h);
  lbTrusID->setGeometry(352, 0, 200, h);
  btnQQService->setGeometry(752, 1, 92, 22);
  lbProductVersionTitle->setGeometry(w - 110, 0, 35, h);
  lbProductVersion->setGeometry(w - 70, 0, 90, h);
}
