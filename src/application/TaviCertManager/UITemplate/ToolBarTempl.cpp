/*
 * Builds the tool bar's navigation row from navIds. Each id becomes an image button whose normal
 * and hover images are named after the id; kGapId becomes a splitter 100 pixels wide. Clicks reach
 * this bar, which clears the other buttons' selected mark, and also the parent window when it has
 * a matching slot.
 */
#include "UITemplate/ToolBarTempl.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QSplitter>

#include "Widget/QImageButton.h"

ToolBarTempl::ToolBarTempl(QWidget* parent) : QWidget(parent) {}

ToolBarTempl::~ToolBarTempl() = default;

// alignRight 1 puts the stretch before the buttons, and 0 puts it after them.
void ToolBarTempl::createNavButtons() {
  navLayout = new QHBoxLayout(this);
  if (alignRight == 1) navLayout->addStretch(1);
  QWidget* window = parentWidget();
  // The slot is looked up by its normalized signature, so a window that lacks
  // slotNavButtonClick(void*) is never connected.
  const bool windowListens =
      window && window->metaObject()->indexOfSlot(QMetaObject::normalizedSignature("slotNavButtonClick(void*)")) >= 0;
  int x = 20;
  for (const QVariant& id : navIds) {
    if (id.toUInt() == kGapId) {
      auto* gap = new QSplitter(Qt::Horizontal);
      gap->setOrientation(Qt::Vertical);
      gap->setWindowTitle(tr("Splitter"));
      gap->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
      gap->setFixedWidth(100);
      navLayout->addWidget(gap);
      splitters.append(gap);
    } else {
      // Id 3 gives the images ":/res/aa_nor_3" and ":/res/aa_hov_3".
      const QString n = QString::number(id.toInt());
      auto* b = new QImageButton(QStringLiteral(":/res/aa_nor_%1").arg(n), QStringLiteral(":/res/aa_hov_%1").arg(n),
                                 this, id);
      b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
      navLayout->addWidget(b);
      navButtons.append(b);
      b->move(x, 8);
      connect(b, SIGNAL(sigClicked(void*)), this, SLOT(slotNavButtonClick(void*)));
      if (windowListens) connect(b, SIGNAL(sigClicked(void*)), window, SLOT(slotNavButtonClick(void*)));
    }
    x += 70;
  }
  navLayout->setSpacing(42);
  navLayout->setContentsMargins(27, 0, 20, 0);
  if (alignRight == 0) navLayout->addStretch(1);
}

void ToolBarTempl::slotNavButtonClick(void* pObject) {
  for (QWidget* w : navButtons)
    if (w != pObject) static_cast<QImageButton*>(w)->setSelected(false);
}

// The press is ignored, so it goes on to the window.
void ToolBarTempl::mousePressEvent(QMouseEvent* event) { event->ignore(); }

void ToolBarTempl::resizeEvent(QResizeEvent*) {}
