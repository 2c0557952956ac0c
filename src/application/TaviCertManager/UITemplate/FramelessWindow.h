// What the two frameless window templates share: the column of bars, edge resizing through a
// 5-pixel band, the double-click toggle between the window's geometry and the available desktop
// area, and the mask with rounded top corners. Base is QDialog or QFrame.
#pragma once
#include <QBitmap>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

// Edge bits of a position, and the cursor shown for them.
enum WindowEdge { EdgeTop = 1, EdgeRight = 2, EdgeBottom = 4, EdgeLeft = 8 };
int hitTestEdges(const QSize& size, const QPoint& pos);
Qt::CursorShape edgeCursor(int edges);

template <class Base>
class FramelessWindow : public Base {
 public:
  using Base::Base;

  int currentEdges() const { return edges; }
  bool isMaximisedByToggle() const { return maximised; }
  bool isResizable() const { return resizable; }

 protected:
  // The column: title bar, tool bar, body, status bar. `dialog` keeps the dialog's rules (title
  // bar optional, body always added, 2-pixel margins).
  void setupColumn(bool dialog) {
    mainLayout = new QVBoxLayout(this);
    for (QWidget* bar : {titleBar, toolBar, statusBar})
      if (bar) bar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    for (QWidget* w : {titleBar, body, toolBar, statusBar})
      if (w) w->setMouseTracking(true);
    this->setMouseTracking(true);
    for (QWidget* w : {titleBar, toolBar, body, statusBar})
      if (w) mainLayout->addWidget(w, 0);
    mainLayout->setSpacing(0);
    const int m = dialog ? 2 : 0;
    mainLayout->setContentsMargins(m, m, m, m);
  }

  // The title bar's four signals, by signature, so that a subclass slot of the same signature
  // takes the template's place. The maximise button toggles (slotToggleMaximize).
  void connectBar() {
    if (!titleBar) return;
    QObject::connect(titleBar, SIGNAL(signal_close()), this, SLOT(slotCloseWindow()));
    QObject::connect(titleBar, SIGNAL(signal_min()), this, SLOT(slotMinimizeWindow()));
    QObject::connect(titleBar, SIGNAL(signal_max()), this, SLOT(slotToggleMaximize()));
    QObject::connect(titleBar, SIGNAL(signal_menu()), this, SLOT(slotMenuWindow()));
  }

  void toggleMaximize() {
    QMetaObject::invokeMethod(this, this->isMaximized() ? "slotRestore" : "slotMaxmizeWindow", Qt::DirectConnection);
  }

  void mousePressEvent(QMouseEvent* event) override {
    if (!resizable) return;
    if (event->button() == Qt::LeftButton) {
      pressPos = event->globalPos();
      pressed = true;
    }
  }

  void mouseMoveEvent(QMouseEvent* event) override {
    if (!resizable) return;
    if (!pressed) {
      edges = hitTestEdges(this->size(), event->pos());
      this->setCursor(edgeCursor(edges));
      return;
    }
    resizeByEdges(event->globalPos());
    pressPos = event->globalPos();
  }

  void mouseReleaseEvent(QMouseEvent* event) override {
    if (!resizable) return;
    if (event->button() == Qt::LeftButton) {
      pressed = false;
      edges = 0;
    }
  }

  // A left double click in the title-bar area; `needResizable` is the main view's extra rule.
  void toggleOnDoubleClick(QMouseEvent* event, bool needResizable) {
    if (event->button() != Qt::LeftButton || !titleBar) return;
    if (event->pos().y() > titleBar->height()) return;
    if (needResizable && !resizable) return;
    if (!maximised) {
      normalGeometry = this->geometry();
      if (QScreen* s = QGuiApplication::primaryScreen()) this->setGeometry(s->availableGeometry());
    } else {
      this->setGeometry(normalGeometry);
    }
    maximised = !maximised;
  }

  // Rounded top corners of radius cornerRadius, square bottom corners.
  void applyMask() {
    const int r = static_cast<int>(cornerRadius);
    const int right = this->width() - 1;
    const int bottom = this->height() - 1;
    QBitmap bits(this->size());
    bits.fill(Qt::white);
    {
      QPainter p(&bits);
      p.setBrush(Qt::black);
      p.drawRoundedRect(this->rect(), r, r, Qt::AbsoluteSize);
      p.fillRect(QRect(QPoint(0, bottom - r), QPoint(r - 1, bottom)), Qt::black);
      p.fillRect(QRect(QPoint(right - r, bottom - r), QPoint(right, bottom)), Qt::black);
    }
    this->setMask(bits);
  }

  QVBoxLayout* mainLayout = nullptr;
  QWidget* titleBar = nullptr;
  QWidget* toolBar = nullptr;
  QWidget* body = nullptr;
  QWidget* statusBar = nullptr;
  QPoint pressPos;
  bool pressed = false;
  bool maximised = false;
  QRect normalGeometry;
  int edges = 0;
  unsigned int cornerRadius = 0;
  bool resizable = false;

 private:
  // Moves the edges under the press by the mouse's travel; a result below the minimum size is
  // not applied.
  void resizeByEdges(const QPoint& global) {
    const QPoint d = global - pressPos;
    const QRect g = this->geometry();
    int left = g.left(), top = g.top(), right = g.right(), bottom = g.bottom();
    if (edges & EdgeTop) top += d.y();
    if (edges & EdgeRight) right += d.x();
    if (edges & EdgeBottom) bottom += d.y();
    if (edges & EdgeLeft) left += d.x();
    const QRect n(QPoint(left, top), QPoint(right, bottom));
    if (n.width() >= this->minimumWidth() && n.height() >= this->minimumHeight()) this->setGeometry(n);
  }
};
