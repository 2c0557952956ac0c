// The tool's one window: the form with the output box, the PIN box, the log-folder box and the
// check and log buttons. The check sequence runs on the task's worker thread; its output and the
// buttons' state come back to this window as queued signals, and nothing is written once the
// window has closed.
#pragma once
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "KeyCheck.h"

class MainFrame : public QWidget, public CheckHost {
  Q_OBJECT

 public:
  // Modal prompts, replaceable in tests.
  struct Prompts {
    std::function<QString(QWidget* owner, const QString& title)> browse_folder;
    std::function<void(QWidget* owner, const QString& text, const QString& title, UINT type)> message;
    std::function<bool(QWidget* owner, const QString& text, const QString& title)> ask;
  };

  explicit MainFrame(CheckTiming timing = CheckTiming(), QWidget* parent = nullptr);
  ~MainFrame() override;

  void SetPrompts(Prompts prompts) { prompts_ = std::move(prompts); }
  // The intro text with the present device type.
  void ShowIntro();

  QPlainTextEdit* OutputBox() const { return output_; }
  QLineEdit* PinBox() const { return pin_box_; }
  QLineEdit* LogFolderBox() const { return log_folder_; }
  QPushButton* CheckButton() const { return check_; }
  QPushButton* LogButton() const { return extract_; }

  // CheckHost, called from the worker thread.
  bool HasView() override { return !closed_.load(); }
  std::wstring Pin() override;
  void SetOutput(const std::wstring& text) override;
  void SetButtonsEnabled(bool enabled) override;
  void ShowMessage(const std::wstring& text, const std::wstring& title, UINT type) override;

 public slots:
  void OnCheckKey();
  void OnExtractLog();
  // The check button's request: starts the task (refused while a run is active).
  void OnStartKeyCheck();

 signals:
  void sigOutput(const QString& text);
  void sigButtons(bool enabled);
  void sigMessage(const QString& text, const QString& title, uint type);
  // A start was refused because a run is active.
  void sigStartRefused();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private slots:
  void slotOutput(const QString& text);
  void slotButtons(bool enabled);
  void slotMessage(const QString& text, const QString& title, uint type);

 private:
  void Message(const QString& text, const QString& title, UINT type);

  CheckTiming timing_;
  Prompts prompts_;
  std::atomic<bool> closed_{false};
  std::mutex pin_lock_;
  std::wstring pin_;
  QPlainTextEdit* output_ = nullptr;
  QLineEdit* pin_box_ = nullptr;
  QLineEdit* log_folder_ = nullptr;
  QPushButton* check_ = nullptr;
  QPushButton* extract_ = nullptr;
};
