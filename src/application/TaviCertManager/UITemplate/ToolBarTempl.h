// A row of navigation image buttons built from a list of ids (0xFFFF: a 100-pixel gap). A press on
// a button reaches the tool bar and the window's slotNavButtonClick(void*), if it has one.
#pragma once
#include <QList>
#include <QVariant>
#include <QWidget>

class QHBoxLayout;

class ToolBarTempl : public QWidget {
  Q_OBJECT
 public:
  // The id that stands for a gap.
  static constexpr unsigned kGapId = 0xFFFF;

  explicit ToolBarTempl(QWidget* parent);
  ~ToolBarTempl() override;

  const QList<QWidget*>& buttons() const { return navButtons; }
  const QList<QWidget*>& gaps() const { return splitters; }

 public slots:
  // Clears the selected mark of every other navigation button.
  void slotNavButtonClick(void* pObject);

 protected:
  // Call once, after filling navIds and setting alignRight.
  void createNavButtons();
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

  QList<QVariant> navIds;
  QList<QWidget*> navButtons;
  QList<QWidget*> splitters;
  QHBoxLayout* navLayout = nullptr;
  int alignRight = 0;  // 1: buttons end at the right margin
};
