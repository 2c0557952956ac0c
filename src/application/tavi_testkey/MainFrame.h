// The tool's one window: the frame (CMainFrame) around its form view (Ctavi_testkeyView) with the
// output box, the PIN box, the log-folder box and the check and log buttons. The check sequence
// runs on the task's worker thread; its output and the buttons' state come back to the frame as
// queued signals, and nothing is written once the window has closed.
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

class QTranslator;

// What the system gives the tool's windows, set up at start: Qt's own texts (standard buttons, the
// folder browser) in Chinese through `translator`, and the form's face "MS Shell Dlg" drawn by one
// installed face for Latin and Chinese.
void SetUpTestkeyLook(QTranslator& translator);

// The shell's folder browser, Qt's own (its texts follow the installed translation, whatever the
// desktop): the chosen folder, or empty when the user cancels.
QString BrowseForFolder(const QString& title, QWidget* owner, const QString& text = QString());

// The form: its controls in the form's layout and size, and the PIN exchanged with the PIN box.
class Ctavi_testkeyView : public QWidget {
  Q_OBJECT

 public:
  explicit Ctavi_testkeyView(QWidget* parent = nullptr);

  // The PIN box's text into the view (save true), or the view's PIN into the box.
  void DoDataExchange(bool save);
  // The form is laid out; the frame then shows the intro.
  void OnInitialUpdate();

  QPlainTextEdit* output = nullptr;   // 1045
  QLineEdit* pin_box = nullptr;       // 1047
  QLineEdit* log_folder = nullptr;    // 1000
  QPushButton* check = nullptr;       // 1048
  QPushButton* extract = nullptr;     // 1043
  std::wstring pin;
};

class CMainFrame : public QWidget, public CheckHost {
  Q_OBJECT

 public:
  // Modal prompts, replaceable in tests.
  struct Prompts {
    std::function<QString(QWidget* owner, const QString& title)> browse_folder;
    std::function<void(QWidget* owner, const QString& text, const QString& title, UINT type)> message;
    std::function<bool(QWidget* owner, const QString& text, const QString& title)> ask;
  };

  explicit CMainFrame(CheckTiming timing = CheckTiming(), QWidget* parent = nullptr);
  ~CMainFrame() override;

  // The frame's window: caption and system menu only, title "TAVI 证书检测工具".
  void PreCreateWindow();

  void SetPrompts(Prompts prompts) { prompts_ = std::move(prompts); }
  // The intro text with the present device type.
  void ShowIntro();

  Ctavi_testkeyView* View() const { return view_; }
  QPlainTextEdit* OutputBox() const { return view_->output; }
  QLineEdit* PinBox() const { return view_->pin_box; }
  QLineEdit* LogFolderBox() const { return view_->log_folder; }
  QPushButton* CheckButton() const { return view_->check; }
  QPushButton* LogButton() const { return view_->extract; }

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
  Ctavi_testkeyView* view_ = nullptr;
};
