// The stamp-server post: tells the maker's seal service that the current key's certificate is to be
// cancelled there (one form POST carrying the certificate identifier) and reads its JSON answer.
// It reports nothing but its status and its log lines.
#pragma once
#include <string>

#include "Task/TaskBase.h"
#include "velora/xbuffer.h"

struct StampServerResponse {
  std::string errorCode;  // "0" means success
  std::string errorMsg;
};

class PostToStampServerTask : public TaskBase {
  Q_OBJECT

 public:
  explicit PostToStampServerTask(QObject* parent = nullptr);
  ~PostToStampServerTask() override;

  // Reads the reply (terminated at its length; a full buffer grows by one byte) into `out`: false
  // when it is not JSON. Members that are absent, null or not texts leave their field as it was.
  bool ParseServerResponse(xbuffer& reply, StampServerResponse& out);
  // The form body for `authId` and the certificate identifier (code page 936 text).
  static std::string FormatBody(const std::string& authId, const std::string& certId);

 protected:
  void run() override;
};
