// The frameless window templates, the image button and the clickable label, driven offscreen.
#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QSplitter>
#include <QToolButton>

#include <algorithm>
#include <memory>

#include "UITemplate/TitleBarTempl.h"
#include "UITemplate/ToolBarTempl.h"
#include "UITemplate/UIDialogTempl.h"
#include "UITemplate/UIMainViewTempl.h"
#include "Widget/ActivityLabel.h"
#include "Widget/QImageButton.h"
#include "Widget/Resources.h"
#include "qt_test_app.h"

namespace {

// Sends a mouse event to `w` at its local point `p`; ignored events travel on to the parents as
// they do from the window system. For a move, `button` is the button held (NoButton: hovering).
void mouse(QWidget* w, QEvent::Type type, QPoint p, Qt::MouseButton button = Qt::LeftButton) {
  // A move reports no changed button, only the set held. A release holds nothing, and a press or
  // double-click holds the button itself.
  const bool move = type == QEvent::MouseMove;
  const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
  // The window-local position is derived through global coordinates, so it is right for a child
  // widget at any depth.
  QMouseEvent e(type, QPointF(p), QPointF(w->window()->mapFromGlobal(w->mapToGlobal(p))), QPointF(w->mapToGlobal(p)),
                move ? Qt::NoButton : button, held, Qt::NoModifier);
  // sendEvent delivers the event at once, so the event is handled before the next line checks its
  // effect.
  QApplication::sendEvent(w, &e);
}

void send(QWidget* w, QEvent::Type type) {
  QEvent e(type);
  QApplication::sendEvent(w, &e);
}

// Converting to ARGB32 lets pixels and whole images be compared whatever the pixmap's native
// format.
QImage image_of(const QIcon& icon, QSize size) { return icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32); }

// Frame n (from 1) of a title-bar strip.
QImage frame_of(const QString& strip_path, int n) {
  QPixmap strip(strip_path);
  // Frames are equal quarters: a 120-pixel strip gives w = 30, and frame 3 is copied from x = 60.
  int w = strip.width() / 4;
  return strip.copy((n - 1) * w, 0, w, strip.height()).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Writes a one-colour PNG under the test root and returns its path, so a button's two images can
// be told apart by one pixel.
QString solid_png(const QString& name, QSize size, QColor colour) {
  QImage img(size, QImage::Format_ARGB32);
  img.fill(colour);
  QString path = QString::fromStdString(winport_test::test_root()) + "/" + name + ".png";
  img.save(path, "PNG");
  return path;
}

// A title bar with the red band colour. The icon and title are set only when the IconAndTitle flag
// is given.
class SampleTitleBar : public TitleBarTempl {
 public:
  SampleTitleBar(QWidget* parent, int flags, int height) : TitleBarTempl(parent, flags) {
    // initTitleBar runs last, after the height, palette, icon and title are all set.
    barHeight = height;
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(175, 9, 16));
    setPalette(pal);
    setAutoFillBackground(true);
    if (flags & IconAndTitle) {
      setIcon(":/res/app_icon");
      setTitle(QStringLiteral("数字证书"));
    }
    initTitleBar();
  }
};

class SampleToolBar : public ToolBarTempl {
 public:
  SampleToolBar(QWidget* parent, const QList<QVariant>& ids, int align) : ToolBarTempl(parent) {
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(55, 53, 58));
    setPalette(pal);
    setAutoFillBackground(true);
    // The ids and the alignment are both set before createNavButtons runs.
    navIds = ids;
    alignRight = align;
    createNavButtons();
  }
  // Fixes the tool bar at 116 pixels high in the window's column; a width of 0 leaves the width to
  // the layout.
  QSize sizeHint() const override { return QSize(0, 116); }
};

// Returns a grey status label with a fixed height of 25 pixels, the last row of the main view's
// column.
QLabel* status_bar(QWidget* parent) {
  auto* s = new QLabel(QStringLiteral(" 介质编号：  信任服务号："), parent);
  s->setFixedHeight(25);
  s->setAutoFillBackground(true);
  QPalette pal = s->palette();
  pal.setColor(QPalette::Window, QColor(236, 236, 234));
  s->setPalette(pal);
  return s;
}

class SampleMainView : public UIMainViewTempl {
 public:
  // By default the view is resizable, has nine navigation ids, and shows menu and minimise
  // buttons. Every field is filled in before setupLayout and connectTitleBar run.
  explicit SampleMainView(bool resizeOn = true, QList<QVariant> ids = {1, 3, 4, 11, 12, 14, 7, 5, 9},
                          int titleFlags = TitleBarTempl::MenuButton | TitleBarTempl::MinButton) {
    // The bar is kept both as the template's titleBar and as `bar`, the typed pointer the tests
    // use.
    titleBar = bar = new SampleTitleBar(this, titleFlags, 53);
    toolBar = new SampleToolBar(this, ids, 0);
    body = new QLabel(QStringLiteral("body"), this);
    body->setMinimumHeight(100);
    statusBar = status_bar(this);
    resizable = resizeOn;
    setupLayout();
    connectTitleBar();
  }
  SampleTitleBar* bar;
  using UIMainViewTempl::cornerRadius;
  QVBoxLayout* layoutOf() const { return mainLayout; }
};

class SampleDialog : public UIDialogTempl {
 public:
  // `wire` false: a subclass connects the title bar in its own constructor.
  explicit SampleDialog(unsigned radius = 0, bool wire = true) {
    // The dialog uses the template's own DialogTitleBar. A radius of 0 sets no mask, as
    // MasksRoundOnlyTheTopCorners checks.
    titleBar = new DialogTitleBar(this);
    body = new QLabel(QStringLiteral("对话框内容"), this);
    body->setMinimumSize(300, 120);
    resizable = false;
    cornerRadius = radius;
    setupLayout();
    // Skipping connectTitleBar here lets a subclass connect the bar once its own slots exist.
    if (wire) connectTitleBar();
  }
  QWidget* bar() const { return titleBar; }
  QVBoxLayout* layoutOf() const { return mainLayout; }
};

class Templates : public ::testing::Test {
 protected:
  void SetUp() override {
    InitCertMgrResources();
    // Every test starts with the resources registered and the program's look applied to the shared
    // application.
    ApplyCertMgrLook(qt_test::app());
  }
};

}  // namespace

TEST_F(Templates, ImageButtonTakesItsSizeFromTheNormalImageAndAlternatesOnHover) {
  QString nor = solid_png("nor", QSize(64, 40), Qt::red), hov = solid_png("hov", QSize(64, 40), Qt::blue);
  QImageButton b(nor, hov, nullptr, QVariant(7));
  // Both the icon size and the size hint come from the normal image, 64x40.
  EXPECT_EQ(QSize(64, 40), b.iconSize());
  EXPECT_EQ(QSize(64, 40), b.sizeHint());
  EXPECT_EQ(Qt::PointingHandCursor, b.cursor().shape());
  EXPECT_EQ(Qt::ToolButtonIconOnly, b.toolButtonStyle());
  EXPECT_EQ(7, b.userData().toInt());
  // Pixel (5,5) shows which image is current: red for normal, blue for hover.
  EXPECT_EQ(QColor(Qt::red).rgb(), image_of(b.icon(), QSize(64, 40)).pixel(5, 5));
  send(&b, QEvent::Enter);
  EXPECT_TRUE(b.isHovered());
  EXPECT_EQ(QColor(Qt::blue).rgb(), image_of(b.icon(), QSize(64, 40)).pixel(5, 5));
  send(&b, QEvent::Enter);  // a second enter changes nothing
  EXPECT_EQ(QColor(Qt::blue).rgb(), image_of(b.icon(), QSize(64, 40)).pixel(5, 5));
  send(&b, QEvent::Leave);
  EXPECT_FALSE(b.isHovered());
  EXPECT_EQ(QColor(Qt::red).rgb(), image_of(b.icon(), QSize(64, 40)).pixel(5, 5));

  // Missing files give a zero size rather than an error, so such a button takes up no space.
  QImageButton missing("/no/such.png", "/no/such_either.png", nullptr, QVariant());
  EXPECT_EQ(QSize(0, 0), missing.iconSize());
  EXPECT_EQ(QSize(0, 0), missing.sizeHint());
}

TEST_F(Templates, ImageButtonReportsThePressWithItsOwnAddress) {
  QImageButton b(":/res/aa_nor_1", ":/res/aa_hov_1", nullptr, QVariant(1));
  b.resize(b.sizeHint());
  b.show();
  // With the old-style SIGNAL string, the spy's single argument is the button's address as a
  // void*.
  QSignalSpy spy(&b, SIGNAL(sigClicked(void*)));
  // The signal fires on the press itself, before any release.
  mouse(&b, QEvent::MouseButtonPress, QPoint(10, 10));
  ASSERT_EQ(1, spy.count());
  EXPECT_EQ(static_cast<void*>(&b), spy.at(0).at(0).value<void*>());
  // Moving off before the release cancels nothing.
  mouse(&b, QEvent::MouseMove, QPoint(300, 300));
  mouse(&b, QEvent::MouseButtonRelease, QPoint(300, 300));
  EXPECT_EQ(1, spy.count());
}

TEST_F(Templates, ActivityLabelReportsOnlyTheLeftButtonRelease) {
  ActivityLabel label;
  EXPECT_TRUE(label.hasMouseTracking());
  QSignalSpy spy(&label, SIGNAL(clicked()));
  // A right-button release emits nothing; only a left-button release emits clicked.
  mouse(&label, QEvent::MouseButtonRelease, QPoint(2, 2), Qt::RightButton);
  EXPECT_EQ(0, spy.count());
  mouse(&label, QEvent::MouseButtonRelease, QPoint(2, 2), Qt::LeftButton);
  EXPECT_EQ(1, spy.count());
}

// The cases read the flags as bits: 1 menu, 2 minimise, 4 maximise, 8 close. So 3 gives menu and
// minimise and 15 gives all four, while 16 adds labels without any button.
TEST_F(Templates, TitleBarBuildsTheButtonsOfItsFlagsInOrder) {
  struct {
    int flags;
    std::vector<TitleBarTempl::Part> present;
  } cases[] = {
      {3, {TitleBarTempl::MenuButton, TitleBarTempl::MinButton}},
      {8, {TitleBarTempl::CloseButton}},
      {15, {TitleBarTempl::MenuButton, TitleBarTempl::MinButton, TitleBarTempl::MaxButton, TitleBarTempl::CloseButton}},
      {16 | 8, {TitleBarTempl::CloseButton}},
  };
  for (const auto& c : cases) {
    QWidget window;
    window.resize(400, 60);
    auto* bar = new SampleTitleBar(&window, c.flags, 40);
    bar->resize(400, 40);
    bar->layout()->activate();
    // The bar asks for its fixed height and leaves the width to the layout.
    EXPECT_EQ(QSize(0, 40), bar->sizeHint());
    int last_x = -1;
    for (auto part : {TitleBarTempl::MenuButton, TitleBarTempl::MinButton, TitleBarTempl::MaxButton,
                      TitleBarTempl::CloseButton}) {
      QToolButton* b = bar->button(part);
      bool want = std::find(c.present.begin(), c.present.end(), part) != c.present.end();
      ASSERT_EQ(want, b != nullptr) << "flags " << c.flags << " part " << part;
      if (!b) continue;
      // The buttons that exist appear in menu, minimise, maximise, close order, each strictly to
      // the right of the one before.
      EXPECT_GT(b->x(), last_x);
      last_x = b->x();
      EXPECT_EQ(0, b->y()) << "buttons sit at the top";
      EXPECT_EQ(QMargins(0, 5, 0, 0), b->contentsMargins());
      EXPECT_TRUE(b->hasMouseTracking());
    }
    EXPECT_EQ(QMargins(7, 0, 0, 0), bar->layout()->contentsMargins());
    EXPECT_EQ(0, bar->layout()->spacing());
    // Bit 16 adds exactly two labels; without it the bar has none.
    EXPECT_EQ(c.flags & 16 ? 2 : 0, bar->findChildren<QLabel*>().size());
  }
}

TEST_F(Templates, TitleBarButtonFramesFollowHoverLeaveAndPress) {
  QWidget window;
  auto* bar = new SampleTitleBar(&window, 15, 40);
  const struct {
    TitleBarTempl::Part part;
    const char* strip;
  } buttons[] = {{TitleBarTempl::MenuButton, ":/res/menu"},
                 {TitleBarTempl::MinButton, ":/res/btn_min"},
                 {TitleBarTempl::MaxButton, ":/res/max"},
                 {TitleBarTempl::CloseButton, ":/res/btn_close"}};
  for (const auto& row : buttons) {
    QToolButton* b = bar->button(row.part);
    // The icon size is a single frame of the strip, not the whole strip.
    QSize frame = frame_of(row.strip, 1).size();
    ASSERT_EQ(frame, b->iconSize());
    EXPECT_EQ(frame_of(row.strip, 1), image_of(b->icon(), frame));
    // Frame 1 is normal, frame 2 hover and frame 3 pressed; leaving goes back to frame 1.
    send(b, QEvent::Enter);
    EXPECT_EQ(frame_of(row.strip, 2), image_of(b->icon(), frame)) << row.strip;
    send(b, QEvent::Leave);
    EXPECT_EQ(frame_of(row.strip, 1), image_of(b->icon(), frame));
    send(b, QEvent::Enter);
    // An Enter comes first, so the press follows a hover as it does with a real mouse.
    mouse(b, QEvent::MouseButtonPress, QPoint(3, 3));
    EXPECT_EQ(frame_of(row.strip, 3), image_of(b->icon(), frame));
    mouse(b, QEvent::MouseButtonRelease, QPoint(3, 3));
    EXPECT_EQ(frame_of(row.strip, 3), image_of(b->icon(), frame)) << "a release keeps the pressed frame";
  }
  // While the window is maximised the maximise button shows the restore strip.
  window.showMaximized();
  QToolButton* max = bar->button(TitleBarTempl::MaxButton);
  send(max, QEvent::Enter);
  EXPECT_EQ(frame_of(":/res/restore", 2), image_of(max->icon(), max->iconSize()));
}

TEST_F(Templates, TitleBarButtonsEmitTheirSignals) {
  QWidget window;
  auto* bar = new SampleTitleBar(&window, 15, 40);
  const struct {
    TitleBarTempl::Part part;
    const char* signal;
  } rows[] = {{TitleBarTempl::MenuButton, SIGNAL(signal_menu())},
              {TitleBarTempl::MinButton, SIGNAL(signal_min())},
              {TitleBarTempl::MaxButton, SIGNAL(signal_max())},
              {TitleBarTempl::CloseButton, SIGNAL(signal_close())}};
  for (const auto& row : rows) {
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    // One spy per signal for each button, so each click must raise its own signal exactly once and
    // no other.
    for (const auto& other : rows) spies.emplace_back(new QSignalSpy(bar, other.signal));
    bar->button(row.part)->click();
    for (size_t i = 0; i < spies.size(); ++i) EXPECT_EQ(rows[i].part == row.part ? 1 : 0, spies[i]->count());
  }
}

TEST_F(Templates, DialogTitleBarIsARedBandWithACloseButton) {
  QWidget window;
  DialogTitleBar bar(&window);
  EXPECT_EQ(QSize(0, 30), bar.sizeHint());
  EXPECT_NE(nullptr, bar.button(TitleBarTempl::CloseButton));
  EXPECT_EQ(nullptr, bar.button(TitleBarTempl::MenuButton));
  EXPECT_EQ(nullptr, bar.button(TitleBarTempl::MinButton));
  EXPECT_TRUE(bar.autoFillBackground());
  // This is the same red as SampleTitleBar's band.
  EXPECT_EQ(QColor(175, 9, 16, 255), bar.palette().color(QPalette::Window));
}

TEST_F(Templates, TitleBarDragMovesTheWindowExceptFromTheEdgeBand) {
  SampleMainView view;
  view.move(100, 100);
  view.show();
  QWidget* bar = view.bar;
  const QPoint start = view.pos();
  // A press 3 pixels from the left edge starts no drag.
  mouse(bar, QEvent::MouseButtonPress, QPoint(3, 20));
  EXPECT_FALSE(view.bar->isDragging());
  mouse(bar, QEvent::MouseMove, QPoint(40, 30), Qt::LeftButton);
  mouse(bar, QEvent::MouseButtonRelease, QPoint(40, 30));
  EXPECT_EQ(start, view.pos());
  // A press in the middle drags the window by exactly the mouse's travel.
  const QPoint g0 = bar->mapToGlobal(QPoint(300, 20));
  mouse(bar, QEvent::MouseButtonPress, QPoint(300, 20));
  EXPECT_TRUE(view.bar->isDragging());
  // The move's global position is 30 right and 15 down from the press, and the window must move by
  // that same (30, 15).
  QMouseEvent move(QEvent::MouseMove, QPointF(330, 35), QPointF(330, 35), QPointF(g0 + QPoint(30, 15)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(bar, &move);
  EXPECT_EQ(start + QPoint(30, 15), view.pos());
  mouse(bar, QEvent::MouseButtonRelease, QPoint(330, 35));
  EXPECT_FALSE(view.bar->isDragging());
}

TEST_F(Templates, EdgeHitTestAndCursorTables) {
  const QSize size(100, 50);
  const struct {
    QPoint p;
    int edges;
  } hits[] = {
      {{0, 0}, 9},  {{50, 0}, 1},  {{99, 0}, 3},   {{99, 25}, 2}, {{99, 49}, 6},   {{50, 49}, 4}, {{0, 49}, 12},
      {{0, 25}, 8}, {{50, 25}, 0}, {{95, 25}, 2},  {{94, 25}, 0}, {{4, 25}, 8},    {{5, 25}, 0},  {{50, 4}, 1},
      {{50, 5}, 0}, {{50, 45}, 4}, {{50, 44}, 0},  {{-3, 25}, 8}, {{103, 25}, 2},
  };
  // The bits are 1 top, 2 right, 4 bottom and 8 left, and corners combine them: (0,0) gives 1|8 =
  // 9, (99,49) gives 4|2 = 6. The band is 5 pixels wide, so x 4 hits the left edge and x 5 does
  // not, x 95 hits the right edge and x 94 does not. Points outside the size still count for the
  // nearest edge.
  for (const auto& h : hits) EXPECT_EQ(h.edges, hitTestEdges(size, h.p)) << h.p.x() << "," << h.p.y();

  const struct {
    int edges;
    Qt::CursorShape shape;
  } cursors[] = {
      {0, Qt::ArrowCursor},       {1, Qt::SizeVerCursor},    {4, Qt::SizeVerCursor},   {2, Qt::SizeHorCursor},
      {8, Qt::SizeHorCursor},     {3, Qt::SizeBDiagCursor},  {12, Qt::SizeBDiagCursor}, {6, Qt::SizeFDiagCursor},
      {9, Qt::SizeFDiagCursor},   {5, Qt::ArrowCursor},      {10, Qt::ArrowCursor},    {15, Qt::ArrowCursor},
  };
  // Top or bottom alone gives a vertical cursor, and left or right alone a horizontal one. 3 and
  // 12 give the B-diagonal, 6 and 9 the F-diagonal, and pairs of opposite edges such as 5, 10 or
  // 15 fall back to the arrow.
  for (const auto& c : cursors) EXPECT_EQ(c.shape, edgeCursor(c.edges)) << c.edges;
}

TEST_F(Templates, EdgeResizeMovesTheEdgesUnderThePressAndKeepsTheMinimumSize) {
  SampleMainView view(true, {1, 3});
  view.setGeometry(200, 150, 600, 400);
  view.show();
  // The top-left corner: diagonal cursor; dragging moves top and left together.
  mouse(&view, QEvent::MouseMove, QPoint(1, 1), Qt::NoButton);
  EXPECT_EQ(9, view.currentEdges());
  EXPECT_EQ(Qt::SizeFDiagCursor, view.cursor().shape());
  const QPoint g = view.mapToGlobal(QPoint(1, 1));
  mouse(&view, QEvent::MouseButtonPress, QPoint(1, 1));
  // Dragging the top-left corner by (-10, -20) from 600x400 at (200,150) moves it to (190,130) and
  // grows the size to 610x420, with the bottom-right corner fixed.
  QMouseEvent drag(QEvent::MouseMove, QPointF(-9, -19), QPointF(-9, -19), QPointF(g + QPoint(-10, -20)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&view, &drag);
  EXPECT_EQ(QRect(190, 130, 610, 420), view.geometry());
  mouse(&view, QEvent::MouseButtonRelease, QPoint(1, 1));
  // The release clears the edges.
  EXPECT_EQ(0, view.currentEdges());

  // The right edge: below the minimum width nothing changes, but the reference still moves.
  view.setMinimumSize(610, 420);
  mouse(&view, QEvent::MouseMove, QPoint(609, 200), Qt::NoButton);
  EXPECT_EQ(2, view.currentEdges());
  EXPECT_EQ(Qt::SizeHorCursor, view.cursor().shape());
  const QPoint r = view.mapToGlobal(QPoint(609, 200));
  mouse(&view, QEvent::MouseButtonPress, QPoint(609, 200));
  // Step one asks for width 600, below the 610 minimum, so the geometry stays but the reference
  // moves 10 left. Step two returns to the press point, 10 right of that reference, so the width
  // grows to 620.
  for (QPoint step : {QPoint(-10, 0), QPoint(0, 0)}) {
    QMouseEvent e(QEvent::MouseMove, QPointF(0, 0), QPointF(0, 0), QPointF(r + step), Qt::NoButton, Qt::LeftButton,
                  Qt::NoModifier);
    QApplication::sendEvent(&view, &e);
  }
  EXPECT_EQ(QRect(190, 130, 620, 420), view.geometry()) << "back by 10 from the moved reference";
  mouse(&view, QEvent::MouseButtonRelease, QPoint(0, 0));
}

TEST_F(Templates, WithoutResizeTheBorderKeepsItsCursorAndDragsResizeNothing) {
  SampleMainView view(false, {1, 3});
  view.setGeometry(200, 150, 600, 400);
  view.show();
  // A custom cursor is set first, to show that the border leaves it alone when resizing is off.
  view.setCursor(Qt::IBeamCursor);
  mouse(&view, QEvent::MouseMove, QPoint(1, 1), Qt::NoButton);
  EXPECT_EQ(Qt::IBeamCursor, view.cursor().shape());
  EXPECT_EQ(0, view.currentEdges());
  const QPoint g = view.mapToGlobal(QPoint(1, 1));
  mouse(&view, QEvent::MouseButtonPress, QPoint(1, 1));
  QMouseEvent drag(QEvent::MouseMove, QPointF(0, 0), QPointF(0, 0), QPointF(g + QPoint(-10, -20)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&view, &drag);
  EXPECT_EQ(QRect(200, 150, 600, 400), view.geometry());
}

TEST_F(Templates, DoubleClickInTheTitleAreaTogglesTheWindow) {
  // The toggle maximises to the primary screen's available area.
  const QRect desk = QGuiApplication::primaryScreen()->availableGeometry();
  {
    SampleMainView view(true, {1, 3});
    view.setGeometry(40, 30, 400, 300);
    view.show();
    mouse(view.bar, QEvent::MouseButtonDblClick, QPoint(200, 60));  // below the bar: y 60 > 53
    EXPECT_EQ(QRect(40, 30, 400, 300), view.geometry());
    mouse(view.bar, QEvent::MouseButtonDblClick, QPoint(200, 20));
    // The toggle records that it maximised, and the next double-click restores the geometry saved
    // before.
    EXPECT_TRUE(view.isMaximisedByToggle());
    EXPECT_EQ(desk, view.geometry());
    mouse(view.bar, QEvent::MouseButtonDblClick, QPoint(200, 20));
    EXPECT_FALSE(view.isMaximisedByToggle());
    EXPECT_EQ(QRect(40, 30, 400, 300), view.geometry());
    // Only a left-button double-click toggles.
    mouse(view.bar, QEvent::MouseButtonDblClick, QPoint(200, 20), Qt::RightButton);
    EXPECT_EQ(QRect(40, 30, 400, 300), view.geometry());
  }
  {
    SampleMainView fixed(false, {1, 3});
    fixed.setGeometry(40, 30, 400, 300);
    fixed.show();
    mouse(fixed.bar, QEvent::MouseButtonDblClick, QPoint(200, 20));
    EXPECT_EQ(QRect(40, 30, 400, 300), fixed.geometry()) << "a main view that does not resize ignores it";
  }
  {
    SampleDialog dialog;
    dialog.setGeometry(50, 60, 320, 160);
    dialog.show();
    EXPECT_FALSE(dialog.isResizable());
    mouse(dialog.bar(), QEvent::MouseButtonDblClick, QPoint(100, 10));
    EXPECT_EQ(desk, dialog.geometry()) << "a dialog toggles whether or not it resizes";
    mouse(dialog.bar(), QEvent::MouseButtonDblClick, QPoint(100, 10));
    EXPECT_EQ(QRect(50, 60, 320, 160), dialog.geometry());
  }
}

TEST_F(Templates, MasksRoundOnlyTheTopCorners) {
  SampleMainView view;
  EXPECT_EQ(7u, view.cornerRadius);
  view.setGeometry(10, 10, 1000, 705);
  view.show();
  qt_test::screenshot(&view, "template_main_view");
  const QRegion m = view.mask();
  ASSERT_FALSE(m.isEmpty());
  // With radius 7 the pixels at and next to the two top corners are cut away, while (7,0) and both
  // bottom corners stay inside.
  for (QPoint out : {QPoint(0, 0), QPoint(999, 0), QPoint(1, 1), QPoint(998, 1)}) EXPECT_FALSE(m.contains(out)) << out.x();
  for (QPoint in : {QPoint(7, 0), QPoint(500, 0), QPoint(0, 7), QPoint(0, 704), QPoint(999, 704), QPoint(500, 350),
                    QPoint(999, 352)})
    EXPECT_TRUE(m.contains(in)) << in.x() << "," << in.y();

  SampleDialog square;
  square.show();
  qt_test::screenshot(&square, "template_dialog");
  EXPECT_TRUE(square.mask().isEmpty()) << "radius 0 sets no mask";

  SampleDialog rounded(5);
  rounded.resize(320, 160);
  rounded.show();
  // grab() renders the resized dialog once before its mask is read.
  rounded.grab();
  const QRegion r = rounded.mask();
  EXPECT_FALSE(r.contains(QPoint(0, 0)));
  // The bottom corners stay square.
  EXPECT_TRUE(r.contains(QPoint(0, 159)));
  EXPECT_TRUE(r.contains(QPoint(319, 159)));
}

TEST_F(Templates, WindowsStackTheirBarsInOneColumn) {
  SampleMainView view;
  view.resize(1000, 705);
  view.show();
  EXPECT_TRUE(view.isWindow());
  // Apart from the window type, the only flags are frameless and system menu.
  EXPECT_EQ(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint, view.windowFlags() & ~Qt::WindowType_Mask);
  EXPECT_EQ(QMargins(0, 0, 0, 0), view.layoutOf()->contentsMargins());
  EXPECT_EQ(0, view.layoutOf()->spacing());
  // There are four rows (title bar, tool bar, body, status bar), with no margins and no spacing
  // between them.
  ASSERT_EQ(4, view.layoutOf()->count());
  EXPECT_EQ(view.bar, view.layoutOf()->itemAt(0)->widget());
  EXPECT_EQ(53, view.bar->height());
  EXPECT_EQ(QSizePolicy::Fixed, view.bar->sizePolicy().verticalPolicy());
  EXPECT_EQ(116, view.layoutOf()->itemAt(1)->widget()->height());
  EXPECT_EQ(25, view.layoutOf()->itemAt(3)->widget()->height());
  // The body takes what is left: 705 - 53 - 116 - 25 = 511 pixels.
  EXPECT_EQ(705 - 53 - 116 - 25, view.layoutOf()->itemAt(2)->widget()->height());
  EXPECT_TRUE(view.hasMouseTracking());

  SampleDialog dialog;
  // A dialog's flags are exactly Dialog and frameless, with a 2-pixel margin around its two rows,
  // the bar and the body.
  EXPECT_EQ(Qt::Dialog | Qt::FramelessWindowHint, dialog.windowFlags());
  EXPECT_EQ(QMargins(2, 2, 2, 2), dialog.layoutOf()->contentsMargins());
  EXPECT_EQ(2, dialog.layoutOf()->count());

  // Closing a main view reports it.
  QSignalSpy closed(&view, SIGNAL(sigClosed()));
  // close() on a main view emits sigClosed once.
  view.close();
  EXPECT_EQ(1, closed.count());
}

TEST_F(Templates, TitleBarSignalsReachTheWindowSlotsBySignature) {
  SampleDialog dialog;
  dialog.show();
  // The bar is reached through the template type, because SampleDialog hands it out as a plain
  // QWidget.
  auto* close = static_cast<TitleBarTempl*>(dialog.bar())->button(TitleBarTempl::CloseButton);
  // The close signal reaches the template's close slot, which hides the dialog.
  close->click();
  EXPECT_FALSE(dialog.isVisible());

  // The maximise button toggles between maximised and normal; the minimise button minimises.
  SampleMainView view(true, {1}, 15);
  view.show();
  view.bar->button(TitleBarTempl::MaxButton)->click();
  EXPECT_TRUE(view.isMaximized());
  view.bar->button(TitleBarTempl::MaxButton)->click();
  EXPECT_FALSE(view.isMaximized());
  view.bar->button(TitleBarTempl::MinButton)->click();
  EXPECT_TRUE(view.isMinimized());
  view.bar->button(TitleBarTempl::MenuButton)->click();  // the template's menu slot does nothing
  view.bar->button(TitleBarTempl::CloseButton)->click();
  EXPECT_FALSE(view.isVisible());
}

namespace {

// A window that receives the navigation presses.
class NavWindow : public QWidget {
  Q_OBJECT
 public:
  // The ids of the pressed navigation buttons, in press order.
  QList<int> pressed;
 public slots:
  // Turns the void* the press carries back into the button and records its user-data id.
  void slotNavButtonClick(void* pObject) { pressed.append(static_cast<QImageButton*>(pObject)->userData().toInt()); }
};

}  // namespace

namespace {

// A dialog with its own close slot: the title bar's close signal reaches it instead.
class OwnCloseDialog : public SampleDialog {
  Q_OBJECT
 public:
  // The base is built with wire false, so connectTitleBar runs only once this class's slot exists,
  // and the close signal goes to it.
  OwnCloseDialog() : SampleDialog(0, false) { connectTitleBar(); }
  int closes = 0;
 public slots:
  void slotCloseWindow() { ++closes; }
};

}  // namespace

TEST_F(Templates, ASubclassSlotOfTheSameSignatureTakesTheTemplatesPlace) {
  OwnCloseDialog dialog;
  dialog.show();
  static_cast<TitleBarTempl*>(dialog.bar())->button(TitleBarTempl::CloseButton)->click();
  EXPECT_EQ(1, dialog.closes);
  // The template's close slot did not run, so the dialog is still open.
  EXPECT_TRUE(dialog.isVisible());
}

TEST_F(Templates, NavigationButtonsGapsAndAlignment) {
  NavWindow window;
  // The 0xFFFF entry becomes a gap instead of a button, so three ids give two buttons and one gap.
  auto* bar = new SampleToolBar(&window, {1, 0xFFFF, 3}, 0);
  ASSERT_EQ(2, bar->buttons().size());
  ASSERT_EQ(1, bar->gaps().size());
  // Before the layout runs, each button stands where it was first moved.
  EXPECT_EQ(QPoint(20, 8), bar->buttons()[0]->pos());
  EXPECT_EQ(QPoint(160, 8), bar->buttons()[1]->pos());
  // The gap is a vertical splitter fixed at 100 pixels wide and parented to the tool bar.
  EXPECT_EQ(100, bar->gaps()[0]->minimumWidth());
  EXPECT_EQ(100, bar->gaps()[0]->maximumWidth());
  EXPECT_EQ(Qt::Vertical, static_cast<QSplitter*>(bar->gaps()[0])->orientation());
  EXPECT_EQ(QStringLiteral("Splitter"), bar->gaps()[0]->windowTitle());
  EXPECT_EQ(bar, bar->gaps()[0]->parentWidget());
  auto* first = static_cast<QImageButton*>(bar->buttons()[0]);
  auto* second = static_cast<QImageButton*>(bar->buttons()[1]);
  EXPECT_EQ(1, first->userData().toInt());
  EXPECT_EQ(3, second->userData().toInt());
  EXPECT_EQ(QSizePolicy::Fixed, first->sizePolicy().horizontalPolicy());

  // A press reaches the tool bar (the other buttons lose their mark) and the window.
  first->setSelected(true);
  second->setSelected(true);
  mouse(first, QEvent::MouseButtonPress, QPoint(5, 5));
  EXPECT_TRUE(first->isSelected());
  EXPECT_FALSE(second->isSelected());
  // The window's slot received the pressed button's id exactly once.
  EXPECT_EQ(QList<int>{1}, window.pressed);

  // Left-aligned: 27 pixels in; right-aligned: the last button ends 20 pixels from the right.
  for (int align : {0, 1}) {
    QWidget holder;
    auto* row = new SampleToolBar(&holder, {1, 3, 4}, align);
    row->setGeometry(0, 0, 1000, 116);
    row->layout()->activate();
    const QWidget* last = row->buttons().last();
    if (align == 0) {
      EXPECT_EQ(27, row->buttons().first()->x());
      // Left-aligned, the last button ends short of the 20-pixel right margin.
      EXPECT_LT(last->geometry().right(), 1000 - 20 - 1);
    } else {
      EXPECT_EQ(1000 - 20, last->x() + last->width());
      EXPECT_GT(row->buttons().first()->x(), 27);
    }
    // Adjacent buttons are 42 pixels apart (next x minus previous right edge minus one) in both
    // alignments.
    EXPECT_EQ(42, row->buttons()[1]->x() - row->buttons()[0]->geometry().right() - 1);
  }
}

TEST_F(Templates, ToolBarPassesPressesOnToTheWindow) {
  SampleMainView view(true, {1, 3});
  view.setGeometry(0, 0, 600, 400);
  view.show();
  QWidget* bar = view.layoutOf()->itemAt(1)->widget();
  // A press on the tool bar's empty part reaches the window template, which starts an edge drag.
  mouse(&view, QEvent::MouseMove, QPoint(599, 100), Qt::NoButton);
  EXPECT_EQ(2, view.currentEdges());
  const QPoint g = bar->mapToGlobal(QPoint(598, 40));
  // The tool bar ignores a press on its empty part, so the event travels on to the view, which
  // starts a resize from the edge already picked.
  mouse(bar, QEvent::MouseButtonPress, QPoint(598, 40));
  QMouseEvent e(QEvent::MouseMove, QPointF(0, 0), QPointF(0, 0), QPointF(g + QPoint(25, 0)), Qt::NoButton,
                Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&view, &e);
  // Moving 25 pixels to the right widens the view from 600 to 625.
  EXPECT_EQ(625, view.width());
  qt_test::screenshot(&view, "template_tool_bar");
}

#include "templates_test.moc"
