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
QString Tr(const char* text) { return QCoreApplication::translate("CrashReportDlg", text); }
}  // namespace

CrashReportDlg::CrashReportDlg() : QDialog(nullptr), closeTimer_(new QTimer()) {
  InitResources();
  setupUi();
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

  label_ = new QLabel(this);
  label_->setObjectName("label");
  label_->setGeometry(70, 13, 451, 71);
  label_->setWordWrap(true);
  edCrashDescription_ = new QTextEdit(this);
  edCrashDescription_->setObjectName("edCrashDescription");
  edCrashDescription_->setGeometry(13, 120, 501, 131);
  btnSend_ = new QPushButton(this);
  btnSend_->setObjectName("btnSend");
  btnSend_->setGeometry(30, 260, 81, 31);
  label4_ = new QLabel(this);
  label4_->setObjectName("label_4");
  label4_->setGeometry(10, 23, 51, 51);
  label4_->setPixmap(QPixmap(":/res/crash_logo"));
  lbMessage_ = new QLabel(this);
  lbMessage_->setObjectName("lbMessage");
  lbMessage_->setGeometry(220, 266, 281, 20);
  btnCancel_ = new QPushButton(this);
  btnCancel_->setObjectName("btnCancel");
  btnCancel_->setGeometry(120, 260, 81, 31);
  label2_ = new QLabel(this);
  label2_->setObjectName("label_2");
  label2_->setGeometry(20, 90, 191, 21);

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
  btnSend_->setEnabled(false);
  std::string text = edCrashDescription_->toPlainText().toUtf8().toStdString();
  SendCrashReport(L"TaviCertManager", text);
  closeTimer_->start(2000);
}

void CrashReportDlg::slotBtnCancelClicked(bool) { done(0); }

void CrashReportDlg::slotSendEmailFinished() { done(1); }

void CrashReportDlg::timerCloseDlg() { done(1); }
