// What the JavaScript bridge needs of the application: the commands the page may invoke, and the
// values the bridge reads (the current key's trust ID, the assist script, the credit-service page).
// The application object implements it; tests use fakes.
#pragma once
#include <QString>
#include <string>

class BridgeHost {
 public:
  virtual ~BridgeHost() = default;

  // The page's CallDZFB: starts Grexo when a key is present and no key read runs.
  virtual void StartGrexo() = 0;
  // Opens the certificate window or brings it forward.
  virtual void ShowCertWindow() = 0;
  // The current key's certificate of this type in the certificate dialog.
  virtual void ShowCertInformation(int type) = 0;
  // Saves the current key's certificate of this type to a file.
  virtual void ExportCert(int type) = 0;
  // Reads the key again unless a read is running.
  virtual void Reload() = 0;
  // An application page of this type did not load in time.
  virtual void OnAppPageLoadTimeout(int type) = 0;

  // The device service's trust ID of the current key; empty without one.
  virtual std::wstring CurrentTrustId() = 0;
  // The assist script text read at start-up (UTF-8); empty when there is none.
  virtual std::string AssistScript() = 0;
  // The credit-information service's page (path "/TAVI/"), as configured.
  virtual QString CreditPageUrl() = 0;
};
