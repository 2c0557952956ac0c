/*
 * Builds the crash dialog's form in code, then wires its two buttons and a single-shot timer. Send
 * shows a status text, disables itself, passes the description as UTF-8 to SendCrashReport under
 * the name TaviCertManager, and then arms the timer; the timeout ends the dialog with result 1.
 * Cancel ends it with 0. The send call runs on the UI thread, so the two-second wait starts only
 * after it has returned.
 */
#include "CrashReport/widgets/CrashReportDlg.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTextEdit>

#include "CrashReport/CrashReport.h"

// The dialog's picture lives in this static library's resources, which a program must pull in.
static void InitResources() { Q_INIT_RESOURCE(crash_report); }

namespace {
// Texts are looked up under the context "CrashReportDlg", so a translation file must use that
// context; without a translation the source text is shown.
QString Tr(const char* text) { return QCoreApplication::translate("CrashReportDlg", text); }

// A child widget of the form, named and placed.
template <class W>
W* Place(QWidget* parent, const char* name, const QRect& geometry) {
  // The parent takes ownership of the widget and deletes it with the dialog; the object name is
  // what connectSlotsByName and lookups by name match against.
  W* w = new W(parent);
  w->setObjectName(name);
  w->setGeometry(geometry);
  return w;
}
}  // namespace

// The timer has no parent, so the destructor deletes it itself. Because it is single shot, one
// send closes the dialog once.
CrashReportDlg::CrashReportDlg() : QDialog(nullptr), closeTimer_(new QTimer()) {
  // The resources must be registered before setupUi loads the logo pixmap from them, or the label
  // stays empty.
  InitResources();
  setupUi();
  // This replaces the default flags, so only a title bar with a close button remains: no minimise,
  // maximise or help button.
  setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
  closeTimer_->setSingleShot(true);
  connect(btnSend_, SIGNAL(clicked(bool)), this, SLOT(slotBtnSendClicked(bool)));
  connect(btnCancel_, SIGNAL(clicked(bool)), this, SLOT(slotBtnCancelClicked(bool)));
  connect(closeTimer_, SIGNAL(timeout()), this, SLOT(timerCloseDlg()));
}

CrashReportDlg::~CrashReportDlg() { delete closeTimer_; }

void CrashReportDlg::setupUi() {
  setObjectName("CrashReportDlg");
  resize(526, 303);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

  label_ = Place<QLabel>(this, "label", QRect(70, 13, 451, 71));
  label_->setWordWrap(true);
  edCrashDescription_ = Place<QTextEdit>(this, "edCrashDescription", QRect(13, 120, 501, 131));
  btnSend_ = Place<QPushButton>(this, "btnSend", QRect(30, 260, 81, 31));
  label4_ = Place<QLabel>(this, "label_4", QRect(10, 23, 51, 51));
  label4_->setPixmap(QPixmap(":/res/crash_logo"));
  lbMessage_ = Place<QLabel>(this, "lbMessage", QRect(220, 266, 281, 20));
  btnCancel_ = Place<QPushButton>(this, "btnCancel", QRect(120, 260, 81, 31));
  label2_ = Place<QLabel>(this, "label_2", QRect(20, 90, 191, 21));

  setWindowTitle(Tr("提交错误报告"));
  label_->setText(Tr("<html><head/><body><p>TAVI数字证书客户端遇到未知错误，给您带来不便深表歉意。"
                     "我们已经产生了一个关于此错误的报告，我们希望您选择发送此报告给我们以帮助改善证书客户端软件的质量。"
                     "</p></body></html>"));
  btnSend_->setText(Tr("发送"));
  btnCancel_->setText(Tr("取消"));
  label2_->setText(Tr("这个问题是如何出现的?"));
  QMetaObject::connectSlotsByName(this);
}

void CrashReportDlg::slotBtnSendClicked(bool) {
  lbMessage_->setText(Tr("正在发送......"));
  // Disabling the button keeps a second click from sending a second report during the two-second
  // wait.
  btnSend_->setEnabled(false);
  std::string text = edCrashDescription_->toPlainText().toUtf8().toStdString();
  SendCrashReport(L"TaviCertManager", text);
  closeTimer_->start(2000);
}

// Result 0 is also what closing through the title bar gives, so the caller cannot tell the two
// apart.
void CrashReportDlg::slotBtnCancelClicked(bool) { done(0); }

void CrashReportDlg::slotSendEmailFinished() { done(1); }

void CrashReportDlg::timerCloseDlg() { done(1); }
