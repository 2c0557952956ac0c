// The title bar of the certificate manager's frameless windows: up to four image buttons (image
// strips of four equal frames: normal, hover, pressed, unused), an optional icon and title, and a
// left-button drag that moves the window. Presses, moves and releases go on to the window.
#pragma once
#include <QPoint>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QToolButton;

class TitleBarTempl : public QWidget {
  Q_OBJECT
 public:
  // Which parts to build.
  enum Part { MenuButton = 1, MinButton = 2, MaxButton = 4, CloseButton = 8, IconAndTitle = 16 };

  // Builds nothing: a subclass sets barHeight and its looks, then calls initTitleBar once.
  TitleBarTempl(QWidget* parent, int flags);
  ~TitleBarTempl() override;

  QSize sizeHint() const override;

  // For subclasses with IconAndTitle; call before initTitleBar.
  void setTitle(const QString& text);
  void setIcon(const QString& path);

  QToolButton* button(Part part) const;
  bool isDragging() const { return dragging; }

 signals:
  void signal_menu();
  void signal_min();
  void signal_close();
  void signal_max();

 public slots:
  void slot_btnclick();

 protected:
  void initTitleBar();
  void createButtons();
  void createLayout();
  // Shows frame `state` (1 normal, 2 hover, 3 pressed) of the button's strip; 0 changes nothing.
  void setButtonState(int state, bool maxImage, QToolButton* button);
  QString buttonIconPath(QToolButton* button, bool maxImage) const;

  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

  int flags;
  int barHeight = 40;
  QPoint pressPos;
  bool dragging = false;
  QLabel* iconLabel = nullptr;
  QLabel* titleLabel = nullptr;
  QToolButton* menuButton = nullptr;
  QToolButton* minButton = nullptr;
  QToolButton* maxButton = nullptr;
  QToolButton* closeButton = nullptr;
  QHBoxLayout* barLayout = nullptr;
};

// The dialogs' title bar: a close button on a red band 30 pixels high.
class DialogTitleBar : public TitleBarTempl {
  Q_OBJECT
 public:
  explicit DialogTitleBar(QWidget* parent);
  QSize sizeHint() const override;
};
