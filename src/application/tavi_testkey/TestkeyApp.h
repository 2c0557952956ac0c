// The tool's application commands: the About box (CAboutDlg), and the document commands new and
// open of its one document type "tavitestkey.Document". New and open start the form again and
// show the intro text; the document holds no data and saves nothing. Ctrl+N and Ctrl+O reach the
// commands, and the frame's context menu the About box.
#pragma once
#include <QDialog>
#include <QObject>
#include <QString>

#include <functional>

class CMainFrame;

// The About box: the program's icon, "tavi_testkey，1.0 版" and an OK button.
class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

// The tool's document: no data, a new document always succeeds, serialisation does nothing.
class Ctavi_testkeyDoc {
 public:
  static constexpr const char* kTitle = "tavi_testkey";
  static constexpr const char* kNewName = "tavi_testkey";
  static constexpr const char* kFileTypeId = "tavitestkey.Document";
  static constexpr const char* kFileTypeName = "tavi_testkey.Document";

  bool OnNewDocument();
  // A document file opens when it can be read; nothing of it is kept.
  bool OnOpenDocument(const QString& path);
  bool IsModified() const { return modified_; }
  void SetModifiedFlag(bool modified) { modified_ = modified; }

 private:
  bool modified_ = false;
};

class Ctavi_testkeyApp : public QObject {
  Q_OBJECT

 public:
  // The framework's command ids.
  static constexpr int kIdFileNew = 57600;
  static constexpr int kIdFileOpen = 57601;
  static constexpr int kIdAppAbout = 57664;

  // The file chooser of the open command: a path, or empty when cancelled.
  using OpenPrompt = std::function<QString(QWidget* owner)>;
  // Runs the About box modally.
  using AboutRunner = std::function<void(CAboutDlg& dialog)>;

  explicit Ctavi_testkeyApp(CMainFrame& frame, QObject* parent = nullptr);

  void SetOpenPrompt(OpenPrompt prompt) { open_prompt_ = std::move(prompt); }
  void SetAboutRunner(AboutRunner runner) { about_runner_ = std::move(runner); }

  // The start of the program once its control object has started: the frame shown and centred on
  // the screen. True.
  bool InitInstance();
  // The end: waits for every task thread still running and closes the log. The exit code, 0.
  int ExitInstance();

  // Dispatches a command id; false for one the application does not handle.
  bool OnCommand(int id);
  void OnFileNew();
  void OnFileOpen();
  // Shows the About box unless it is already open.
  void OnAppAbout();

  Ctavi_testkeyDoc& Document() { return document_; }

 private:
  CMainFrame& frame_;
  Ctavi_testkeyDoc document_;
  OpenPrompt open_prompt_;
  AboutRunner about_runner_;
  bool about_open_ = false;
};
