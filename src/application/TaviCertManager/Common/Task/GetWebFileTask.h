// The web-file check: a GET of an address through the status client; the flag tells whether the
// last run got HTTP status 200. It has no time-out, and Reset leaves the flag as it is.
#pragma once
#include <atomic>
#include <string>

#include "Task/TaskBase.h"

class GetWebFileTask : public TaskBase {
  Q_OBJECT

 public:
  explicit GetWebFileTask(QObject* parent = nullptr);
  ~GetWebFileTask() override;

  // Set before Start; read after the status is back at 0.
  void SetUrl(const std::wstring& url) { url_ = url; }
  const std::wstring& GetUrl() const { return url_; }
  bool GetResult() const { return result_.load(); }

 protected:
  void run() override;

 private:
  std::atomic<bool> result_{false};
  std::wstring url_;
};
