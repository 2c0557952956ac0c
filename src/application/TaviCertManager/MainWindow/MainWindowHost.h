// What the main window asks of the application: the orderly stop before quitting and the commands
// behind its tool bar, keys, tray and settings menu. The program installs one implementation;
// without one the commands do nothing and quitting ends the event loop. GUI thread only.
#pragma once
#include <string>

class MainWindowHost {
 public:
  virtual ~MainWindowHost() = default;
  // The application's orderly stop before its event loop ends.
  virtual void Shutdown() = 0;
  // Ends the application's event loop (after Shutdown).
  virtual void Quit() = 0;
  // Opens the certificate window or brings it forward.
  virtual void ShowCertWindow() = 0;
  // The certificate update command in its interactive form.
  virtual void UpdateCert() = 0;
  // The PIN change command (the dialog with a key present, else the warning).
  virtual void ChangePin() = 0;
  // Starts the update-service task unless it runs.
  virtual void StartUpdateCheck() = 0;
  // Reads the key again unless a read is running.
  virtual void Reload() = 0;
  // Asks the message client to show its main view.
  virtual void ShowMessageClient() = 0;
  // Opens the program's log file with the shell.
  virtual void OpenLogFile() = 0;
  // A key is present.
  virtual bool IsDevicePresent() = 0;
  // Starts a program of the program folder, ending a running copy first.
  virtual void RunProgram(const std::wstring& name) = 0;
  // Writes (true) or deletes (false) the auto-run value of the start-up registration.
  virtual void RegisterAutoRun(bool enable) = 0;
};

// The installed host (null until one is set); SetMainWindowHost returns the previous one.
MainWindowHost* MainHost();
MainWindowHost* SetMainWindowHost(MainWindowHost* host);
