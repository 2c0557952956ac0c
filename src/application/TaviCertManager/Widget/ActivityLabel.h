// A label that reports a left-button click (on release); the release goes no further.
#pragma once
#include <QLabel>

class ActivityLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ActivityLabel(QWidget* parent = nullptr);
  ~ActivityLabel() override;

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};
