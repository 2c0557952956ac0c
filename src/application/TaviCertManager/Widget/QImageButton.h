// A border-less tool button with a normal and a hover image and a user value (a navigation id);
// it reports a press, not a click, with a pointer to itself.
#pragma once
#include <QPixmap>
#include <QToolButton>
#include <QVariant>

class QImageButton : public QToolButton {
  Q_OBJECT
 public:
  QImageButton(const QString& normalPath, const QString& hoverPath, QWidget* parent, const QVariant& userData);
  ~QImageButton() override;

  QSize sizeHint() const override;
  const QVariant& userData() const { return userData_; }
  bool isHovered() const { return hovered; }
  bool isSelected() const { return selected; }
  void setSelected(bool on) { selected = on; }

 signals:
  void sigClicked(void* button);

 public slots:
  void slot_pressed();

 protected:
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool hovered = false;
  bool selected = false;
  QVariant userData_;
  QPixmap normalPixmap;
  QPixmap hoverPixmap;
};
