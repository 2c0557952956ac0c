// The update-service task: makes sure the "CertoraUpdate" service runs, opens the update client,
// asks it to start the HTTP download of an update and relays the first answer (and every failure)
// through sigUpdateControl(kind, value, code); see the table in the .cpp.
#pragma once
#include <atomic>
#include <string>

#include "Task/TaskBase.h"

// A reply of the update client; members a reply lacks keep these values.
struct UsReply {
  int msgType = 0;
  int respMsg = 0;
  std::string softName;
  int fileSize = 0;
  int downloaded = 0;
  int ratio = 0;
  int speed = 0;
  int errCode = 0;
  bool hasErrCode = false;
  std::string errMsg;
  std::string data;
};

class TaskTaviUpdateService : public TaskBase {
  Q_OBJECT

 public:
  explicit TaskTaviUpdateService(QObject* parent = nullptr);
  // Ends an open client connection (a waiting run then ends), then waits for the run.
  ~TaskTaviUpdateService() override;

  // Closes an open client connection, then as TaskBase::Reset.
  void Reset() override;

  // 0, or -1 for no text, a length below 1, text that is not JSON or a "msg_type" other than 1
  // (progress), 2 (error) or 7 (data). Members of the wrong type are left as they were.
  static int ParseUsReply(const char* text, int length, UsReply& out);
  // The start request; the reply's "err_code", 0 when it has none or cannot be read.
  int UsRequestStartDownload();
  // Requests nothing calls: stop, download information, parameters. The reply's "err_code", or
  // else the parser's result.
  int UsRequestStopDownload();
  int UsRequestGetDownloadInfo();
  int UsRequestSetParam(int interval);
  // Ends the client connection as Reset does.
  void UsClean();

  // The pause before the run (2,000 ms) and after starting the service (3,000 ms); for tests.
  void SetPauses(int beforeMs, int afterServiceStartMs) {
    pauseBeforeMs_ = beforeMs;
    pauseAfterStartMs_ = afterServiceStartMs;
  }

 signals:
  void sigUpdateControl(int kind, int value, int code);

 protected:
  void run() override;

 private:
  // Sends one request and parses the reply into `reply`; the parser's result.
  int SendRequest(const std::string& json, const char* logLine, UsReply& reply);
  // Steps 2 to 6 of a run: the service, the connection, the request and the first answer.
  void RunSteps();
  // Sleeps in short steps, stopping early when a stop was asked for.
  void Pause(int ms);

  std::atomic<int> connection_{-1};
  int pauseBeforeMs_ = 2000;
  int pauseAfterStartMs_ = 3000;
};
