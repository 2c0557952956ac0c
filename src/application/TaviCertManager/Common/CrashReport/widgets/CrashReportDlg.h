// The dialog shown after a crash: it apologises, takes the user's description and, on "send",
// mails the crash report, then closes by itself two seconds later.
#pragma once
#include <QDialog>
#include <QTimer>

class QLabel;
class QPushButton;
class QTextEdit;

class CrashReportDlg : public QDialog {
  Q_OBJECT

 public:
  CrashReportDlg();
  ~CrashReportDlg() override;

 private slots:
  void slotBtnSendClicked(bool checked);
  void slotBtnCancelClicked(bool checked);
  void slotSendEmailFinished();
  void timerCloseDlg();

 private:
  void setupUi();

  QTimer* closeTimer_;  // no parent, single shot
  QLabel* label_ = nullptr;
  QTextEdit* edCrashDescription_ = nullptr;
  QPushButton* btnSend_ = nullptr;
  QLabel* label4_ = nullptr;
  QLabel* lbMessage_ = nullptr;
  QPushButton* btnCancel_ = nullptr;
  QLabel* label2_ = nullptr;
};
