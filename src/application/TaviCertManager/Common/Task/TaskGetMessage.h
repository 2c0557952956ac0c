// The message-client request: posts the request kind's window message to the running message
// client ("TaviMessage.exe"), or starts the client with the kind's switch when it does not run.
#pragma once
#include "Task/TaskBase.h"

class TaskGetMessage : public TaskBase {
  Q_OBJECT

 public:
  explicit TaskGetMessage(QObject* parent = nullptr);
  ~TaskGetMessage() override;

  // 1 main view, 2 public messages, 3 all messages, 4 latest user message, 5 plain start (the
  // default), 6 shutdown (the client is never started for it).
  void SetRequestKind(int kind) { kind_ = kind; }
  int GetRequestKind() const { return kind_; }
  // The pause between finding no client and starting it (200 ms); for tests.
  void SetStartPause(int ms) { startPauseMs_ = ms; }

  // The window message of a kind (0 for an unknown kind) and its switch (null: no switch).
  static unsigned int MessageOf(int kind);
  static const wchar_t* SwitchOf(int kind);

 protected:
  void run() override;

 private:
  int kind_ = 5;
  int startPauseMs_ = 200;
};
