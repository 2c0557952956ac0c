// The modal prompts of the certificate manager's dialogs (message boxes and the save-file dialog)
// and what the dialogs ask of the application, behind seams: a program uses the Qt forms and its
// application object; tests put recording fakes in their place. GUI thread only.
#pragma once
#include <QMessageBox>
#include <QString>

class DialogPrompts {
 public:
  virtual ~DialogPrompts() = default;
  // A message box of `icon` (Warning, Information or Question) with these buttons; the button
  // pressed.
  virtual QMessageBox::StandardButton message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                              const QString& text, QMessageBox::StandardButtons buttons,
                                              QMessageBox::StandardButton defaultButton) = 0;
  // A save-file dialog; a null text when the user cancelled.
  virtual QString saveFileName(QWidget* parent, const QString& caption, const QString& proposed,
                               const QString& filter) = 0;
};

// The prompts in use (the Qt forms unless replaced).
DialogPrompts* Prompts();
// Replaces them (null puts the Qt forms back) and returns the previous ones.
DialogPrompts* SetPrompts(DialogPrompts* prompts);

// The commands of the application object the dialogs use.
class DialogHost {
 public:
  virtual ~DialogHost() = default;
  // Reads the key again unless a read is running.
  virtual void Reload() = 0;
  // Opens the release notes of the program folder.
  virtual void ShowReleaseNotes() = 0;
};

// The application's host; null (the commands do nothing) until one is set.
DialogHost* Host();
DialogHost* SetHost(DialogHost* host);

// Boxes titled "提示" with one OK button: a warning and an information.
void WarnBox(QWidget* parent, const QString& text);
void InfoBox(QWidget* parent, const QString& text);

// The dialogs' images (":/res/…"): call once before the first dialog is built, after
// InitCertMgrResources.
void InitDialogResources();
