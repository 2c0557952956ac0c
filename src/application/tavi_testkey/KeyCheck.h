// The key check sequence: numbered checks of the key, its certificates and PIN, the installation of
// the certificate manager, the registration of the key's certificates and the SOF interface, each
// reported as one line of the output text. Runs on the task's worker thread.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "winport/types.h"

// What the sequence needs of the window. Calls come from the worker thread; the frame moves them to
// its own thread.
class CheckHost {
 public:
  virtual ~CheckHost() = default;
  // False once the form is gone: the sequence then does nothing and writes nothing.
  virtual bool HasView() = 0;
  // The PIN as the form last exchanged it.
  virtual std::wstring Pin() = 0;
  // The whole output text, newest line at the end.
  virtual void SetOutput(const std::wstring& text) = 0;
  virtual void SetButtonsEnabled(bool enabled) = 0;
  virtual void ShowMessage(const std::wstring& text, const std::wstring& title, UINT type) = 0;
};

// The sequence's waits; tests shorten them.
struct CheckTiming {
  int pause_ms = 100;              // after most lines
  int manager_start_ms = 3000;     // after starting the certificate manager
  int lock_rounds = 50;            // looking for the registration mutex
  int lock_round_ms = 100;
  int lock_wait_ms = 15000;        // taking it
  std::function<void(int)> sleep;  // Sleep when unset
};

// Smart-card reader names, as the reader list prints them.
struct ReaderNameList {
  static constexpr int kMaxNames = 120;
  static constexpr int kSlot = 1024;
  static constexpr int kMaxName = 1016;
  std::vector<std::wstring> names;
  int count = 0;
};
LONG EnumReaderNames(ReaderNameList* list);

// The SOF user list's containers: only the first entry's container is taken.
void SplitString(const std::string& text, std::vector<std::string>& pieces, const std::string& delimiter);
void ParseSofUserList(const std::string& text, std::vector<std::string>& list);
bool GetSofContainerList(std::vector<std::string>& list);

class KeyCheck {
 public:
  explicit KeyCheck(CheckHost& host, CheckTiming timing = CheckTiming());
  ~KeyCheck();

  // The whole sequence; always 0.
  int TestKey();
  // Appends the text and a blank line to the output text and shows it.
  void AppendOutput(const std::wstring& text);
  void ListReaders();
  // Items 30, 31 and 32, between SOF_Initialize and SOF_Finalize.
  void TestSofSignData();
  void TestSofSignMessage();
  void TestSofEnvelope();

  const std::wstring& Output() const { return output_; }

 private:
  struct Run;
  void Pause();
  void Sleep(int ms);
  void Line(const wchar_t* text, bool pause);
  void FinishRun();
  void DeviceItems(Run& run);
  void InstallationItems(Run& run);
  void RegistrationCheck(Run& run);
  void CryptoApiItems(Run& run);
  void SofPart(Run& run);
  void TrustServiceNumber(Run& run);

  CheckHost& host_;
  CheckTiming timing_;
  std::wstring output_;
  std::string pin_;  // the run's narrow PIN, wiped when the run ends
};
