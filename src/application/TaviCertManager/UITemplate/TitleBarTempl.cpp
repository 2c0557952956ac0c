/*
 * Builds the title bar's parts from the flag bits and draws each button from one frame of its
 * image strip as the mouse enters, leaves or presses it. Button clicks become the four signals,
 * and a left-button drag away from the band edges moves the parent widget. A subclass sets
 * barHeight and its looks, then calls initTitleBar, which creates the buttons, lays out the row
 * and installs the bar as each button's event filter. setTitle and setIcon must come first, or
 * createLayout cannot place their labels. The mouse handlers ignore every event, so it also
 * reaches the window, which uses it for edge resizing.
 */
#include "UITemplate/TitleBarTempl.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QToolButton>

namespace {
// A press this close to the left, top or right edge does not start a drag.
constexpr int kDragBand = 5;
}  // namespace

TitleBarTempl::TitleBarTempl(QWidget* parent, int flags) : QWidget(parent, Qt::WindowFlags()), flags(flags) {}

// Every part is a child of the bar, and deleting it first removes it from the child list, so Qt's
// own cleanup does not meet it again.
TitleBarTempl::~TitleBarTempl() {
  delete iconLabel;
  delete titleLabel;
  delete menuButton;
  delete minButton;
  delete maxButton;
  delete closeButton;
  delete barLayout;
}

// A width of 0 leaves the width to the layout; the height comes from barHeight.
QSize TitleBarTempl::sizeHint() const { return QSize(0, barHeight); }

// Each call makes a new label, and createLayout places only the last one.
void TitleBarTempl::setTitle(const QString& text) {
  titleLabel = new QLabel(text, this);
  titleLabel->setFont(QFont(tr("微软雅黑"), 12, QFont::Normal, false));
  titleLabel->setStyleSheet(QStringLiteral("QLabel{color:white}"));
}

void TitleBarTempl::setIcon(const QString& path) {
  iconLabel = new QLabel(this);
  iconLabel->setPixmap(QPixmap(path));
}

QToolButton* TitleBarTempl::button(Part part) const {
  switch (part) {
    case MenuButton:
      return menuButton;
    case MinButton:
      return minButton;
    case MaxButton:
      return maxButton;
    case CloseButton:
      return closeButton;
    default:
      return nullptr;
  }
}

// The buttons must exist before the layout adds them and before the filter is installed on them.
void TitleBarTempl::initTitleBar() {
  createButtons();
  createLayout();
  for (QToolButton* b : {menuButton, minButton, maxButton, closeButton})
    if (b) b->installEventFilter(this);
  setStyleSheet(QStringLiteral("QToolButton{border:0px;}"));
  setMouseTracking(true);
}

void TitleBarTempl::createButtons() {
  const struct {
    int flag;
    QToolButton** slot;
  } table[] = {{MenuButton, &menuButton}, {MinButton, &minButton}, {MaxButton, &maxButton}, {CloseButton, &closeButton}};
  // Each button named in flags is created and shown at once with frame 1 (normal) of its strip,
  // using the "max" image.
  for (const auto& row : table) {
    if (!(flags & row.flag)) continue;
    *row.slot = new QToolButton(this);
    setButtonState(1, true, *row.slot);
  }
  // Every child widget, the labels included, tracks the mouse. Only children whose class is
  // exactly QToolButton are wired to slot_btnclick.
  for (QObject* child : children()) {
    if (!child->isWidgetType()) continue;
    auto* w = static_cast<QWidget*>(child);
    w->setMouseTracking(true);
    if (qstrcmp(w->metaObject()->className(), "QToolButton") == 0) {
      connect(w, SIGNAL(clicked()), this, SLOT(slot_btnclick()));
      w->setContentsMargins(0, 5, 0, 0);
    }
  }
}

void TitleBarTempl::createLayout() {
  barLayout = new QHBoxLayout(this);
  // The icon and title appear only with IconAndTitle, 10 pixels apart.
  if (flags & IconAndTitle) {
    if (iconLabel) barLayout->addWidget(iconLabel);
    barLayout->addSpacing(10);
    if (titleLabel) barLayout->addWidget(titleLabel);
  }
  // The stretch pushes the buttons to the right end, in the order menu, minimise, maximise, close.
  barLayout->addStretch(1);
  for (QToolButton* b : {menuButton, minButton, maxButton, closeButton})
    if (b) barLayout->addWidget(b, 0, Qt::AlignTop);
  barLayout->setContentsMargins(7, 0, 0, 0);
  barLayout->setSpacing(0);
}

// The maximise button shows the "max" strip when maxImage is true and the "restore" strip when it
// is false.
QString TitleBarTempl::buttonIconPath(QToolButton* b, bool maxImage) const {
  if (b == menuButton) return QStringLiteral(":/res/menu");
  if (b == minButton) return QStringLiteral(":/res/btn_min");
  if (b == maxButton) return maxImage ? QStringLiteral(":/res/max") : QStringLiteral(":/res/restore");
  if (b == closeButton) return QStringLiteral(":/res/btn_close");
  return QString();
}

void TitleBarTempl::setButtonState(int state, bool maxImage, QToolButton* b) {
  if (!b) return;
  QPixmap strip(buttonIconPath(b, maxImage));
  if (state == 0) return;
  // The strip holds four equal frames. For a strip 120 pixels wide a frame is 30, so state 2
  // (hover) copies x 30 to 59.
  const int frame = strip.width() / 4;
  b->setIcon(QIcon(strip.copy((state - 1) * frame, 0, frame, strip.height())));
  b->setIconSize(QSize(frame, strip.height()));
}

// Enter gives the hover frame, Leave the normal frame and a left press the pressed frame. A
// release changes nothing, so the pressed frame stays until the mouse leaves. Returning false
// still lets the button get the event, so clicks work.
bool TitleBarTempl::eventFilter(QObject* watched, QEvent* event) {
  int state = 0;
  switch (event->type()) {
    case QEvent::Enter:
      state = 2;
      break;
    case QEvent::Leave:
      state = 1;
      break;
    case QEvent::MouseButtonPress:
      state = static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton ? 3 : 0;
      break;
    default:
      break;
  }
  QToolButton* b = nullptr;
  for (QToolButton* candidate : {menuButton, minButton, maxButton, closeButton})
    if (candidate && candidate == watched) b = candidate;
  if (b && state != 0) {
    // The maximise strip follows the window: "max" while it is normal, "restore" while maximised.
    const bool maxImage = b != maxButton || !window()->isMaximized();
    setButtonState(state, maxImage, b);
    return false;
  }
  return QWidget::eventFilter(watched, event);
}

void TitleBarTempl::mousePressEvent(QMouseEvent* event) {
  const QPoint p = event->pos();
  // The drag starts only when the press is at least 5 pixels from the top, left and right. On a
  // 400-pixel bar, x = 396 leaves 4, so that press starts no drag and is left to the window's edge
  // resize.
  if (event->button() == Qt::LeftButton && p.y() >= kDragBand && p.x() >= kDragBand && width() - p.x() >= kDragBand) {
    pressPos = event->globalPos();
    dragging = true;
  }
  event->ignore();
}

void TitleBarTempl::mouseMoveEvent(QMouseEvent* event) {
  if (dragging && parentWidget()) {
    // The window moves by the travel since the last move event, and the reference point is then
    // reset, so each step adds only the new distance.
    parentWidget()->move(parentWidget()->pos() + (event->globalPos() - pressPos));
    pressPos = event->globalPos();
  }
  event->ignore();
}

void TitleBarTempl::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) dragging = false;
  event->ignore();
}

// The clicked button is found through sender() and mapped to its signal; any other sender emits
// nothing.
void TitleBarTempl::slot_btnclick() {
  QObject* s = sender();
  if (!s) return;
  if (s == menuButton) emit signal_menu();
  else if (s == minButton) emit signal_min();
  else if (s == maxButton) emit signal_max();
  else if (s == closeButton) emit signal_close();
}

DialogTitleBar::DialogTitleBar(QWidget* parent) : TitleBarTempl(parent, CloseButton) {
  barHeight = 40;
  QPalette pal = palette();
  // With autoFillBackground set, the palette's window colour paints the whole band.
  pal.setColor(QPalette::Window, QColor(175, 9, 16, 255));
  setPalette(pal);
  setAutoFillBackground(true);
  initTitleBar();
}

QSize DialogTitleBar::sizeHint() const { return QSize(0, 30); }
