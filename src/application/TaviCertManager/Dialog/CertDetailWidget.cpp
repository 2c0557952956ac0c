/*
 * Builds the certificate detail form in code: a red title with an icon, a right-aligned caption
 * column beside a left-aligned value column, a red status line and an image button. The two
 * columns are separate zero-margin layouts of equal height with seven rows each, so caption row i
 * lines up with value row i. The constructor hides the address row in both columns and connects
 * the button to its parent's slot by name.
 */
#include "Dialog/CertDetailWidget.h"
#include "Dialog/FormHelpers.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Translations are looked up under the CertDetailWidget context, and the font helper passes the
// same context.
QString text(const char* source) { return QCoreApplication::translate("CertDetailWidget", source); }
QFont yaHei(int points) { return form::yaHei("CertDetailWidget", points); }

// Text colour in the active and inactive groups, grey when disabled.
void colour(QLabel* l, const QColor& c) {
  QPalette p = l->palette();
  p.setColor(QPalette::Active, QPalette::WindowText, c);
  p.setColor(QPalette::Inactive, QPalette::WindowText, c);
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
  l->setPalette(p);
}

// Appends one label to the given column. A null caption leaves the label empty, which is how the
// value labels start before their owner fills them.
QLabel* row(QWidget* parent, QVBoxLayout* column, const char* name, const char* caption, Qt::Alignment align) {
  auto* l = new QLabel(parent);
  l->setObjectName(QLatin1String(name));
  l->setFont(yaHei(10));
  l->setAlignment(align | Qt::AlignVCenter);
  if (caption) l->setText(text(caption));
  column->addWidget(l);
  return l;
}

// Creates a holder widget at a fixed geometry and returns its vertical layout; callers reach the
// holder again through parentWidget().
QVBoxLayout* column(QWidget* owner, const char* holder, const char* layout, QRect geometry) {
  auto* w = new QWidget(owner);
  w->setObjectName(QLatin1String(holder));
  w->setGeometry(geometry);
  auto* v = new QVBoxLayout(w);
  v->setObjectName(QLatin1String(layout));
  v->setSpacing(6);
  v->setContentsMargins(0, 0, 0, 0);
  return v;
}

}  // namespace

CertDetailWidget::CertDetailWidget(QWidget* parent) : QWidget(parent) {
  setupUi();
  lbAddress->hide();
  lbAddressVal->hide();
  // Qt resolves the slot by name at run time, so a parent without slotViewCertDetailClick(bool)
  // gets no connection, only a runtime warning. With no parent, nothing is connected.
  if (parent) connect(btnViewCertDetail, SIGNAL(clicked(bool)), parent, SLOT(slotViewCertDetailClick(bool)));
}

void CertDetailWidget::setupUi() {
  setObjectName(QStringLiteral("CertDetailWidget"));
  setWindowTitle(text("CertDetailWidget"));
  resize(657, 386);

  auto* head = new QWidget(this);
  head->setObjectName(QStringLiteral("layoutWidget2"));
  head->setGeometry(20, 10, 251, 38);
  auto* h = new QHBoxLayout(head);
  h->setObjectName(QStringLiteral("horizontalLayout"));
  h->setSpacing(6);
  h->setContentsMargins(0, 0, 0, 0);
  auto* icon = new QLabel(head);
  icon->setObjectName(QStringLiteral("label"));
  icon->setPixmap(QPixmap(QStringLiteral(":/res/cert_icon")));
  auto* title = new QLabel(head);
  title->setObjectName(QStringLiteral("label_2"));
  title->setFont(yaHei(14));
  colour(title, QColor(255, 0, 0));
  title->setText(text("证书信息"));
  h->addWidget(icon);
  h->addWidget(title);

  QVBoxLayout* captions = column(this, "layoutWidget3", "verticalLayout", QRect(50, 50, 102, 245));
  QWidget* capHolder = captions->parentWidget();
  const Qt::Alignment right = Qt::AlignRight;
  row(capHolder, captions, "label_3", "证书类型：", right);
  row(capHolder, captions, "label_4", "有效期：", right);
  row(capHolder, captions, "label_5", "颁发者：", right);
  row(capHolder, captions, "label_6", "国家：", right);
  row(capHolder, captions, "label_7", "单位：", right);
  row(capHolder, captions, "label_8", "省份：", right);
  lbAddress = row(capHolder, captions, "lbAddress", "地址：", right);

  QVBoxLayout* values = column(this, "layoutWidget1", "verticalLayout_2", QRect(150, 50, 471, 245));
  QWidget* valHolder = values->parentWidget();
  const Qt::Alignment left = Qt::AlignLeft;
  // These seven fields must stay in the order of the captions above, since rows pair up only by
  // their position in the two columns.
  QLabel** fields[] = {&lbCertType, &lbCertDeadtime, &lbAwarder, &lbCountry, &lbCompany, &lbProvince, &lbAddressVal};
  const char* names[] = {"lbCertType", "lbCertDeadtime", "lbAwarder", "lbCountry", "lbCompany", "lbProvince",
                         "lbAddressVal"};
  for (size_t i = 0; i < 7; ++i) {
    *fields[i] = row(valHolder, values, names[i], nullptr, left);
    colour(*fields[i], QColor(0, 76, 146));
  }

  // Placed below both columns and outside them; it holds the certificate's status text.
  lbMessage = new QLabel(this);
  lbMessage->setObjectName(QStringLiteral("lbMessage"));
  lbMessage->setGeometry(50, 310, 378, 19);
  lbMessage->setFont(yaHei(10));
  colour(lbMessage, QColor(255, 0, 0));
  lbMessage->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  btnViewCertDetail = new QToolButton(this);
  btnViewCertDetail->setObjectName(QStringLiteral("btnViewCertDetail"));
  btnViewCertDetail->setGeometry(150, 340, 121, 37);
  btnViewCertDetail->setCursor(QCursor(Qt::PointingHandCursor));
  btnViewCertDetail->setStyleSheet(QStringLiteral("QToolButton{border:0px;}"));
  QIcon icon2;
  icon2.addFile(QStringLiteral(":/res/detail_bt_hover"), QSize(), QIcon::Normal, QIcon::On);
  icon2.addFile(QStringLiteral(":/res/detail_bt_nomal"), QSize(), QIcon::Active, QIcon::On);
  btnViewCertDetail->setIcon(icon2);
  btnViewCertDetail->setIconSize(QSize(132, 37));
  btnViewCertDetail->setAutoRaise(true);
}
