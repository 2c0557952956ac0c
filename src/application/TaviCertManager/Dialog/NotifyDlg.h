// The notice shown while the certificate updater starts an interactive check: a small frameless
// dialog with rounded corners and no buttons, ended by a 500 ms watcher once the updater's window
// ("#32770", "TAVI证书更新") is visible or no "Renewer.exe" runs any more.
#pragma once
#include <QDialog>
#include <QTimer>

class QLabel;

class NotifyDlg : public QDialog {
  Q_OBJECT
 public:
  explicit NotifyDlg(QWidget* parent = nullptr);
  ~NotifyDlg() override;

  // The updater's main window and process.
  static const wchar_t kWatchedClass[];
  static const wchar_t kWatchedTitle[];

  QLabel* lbMessage = nullptr;
  const QTimer& timer() const { return checkTimer; }

 public slots:
  void timerCheckRenewerWindow();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer checkTimer;
};
