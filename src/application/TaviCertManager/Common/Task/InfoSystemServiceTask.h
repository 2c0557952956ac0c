// The information-system query on its own thread: the application information and the skin path
// of the last run, empty when the query failed or answered with an error. The application gives it
// a time-out of 5,000 ms (status 4 while the query may still finish).
#pragma once
#include <mutex>
#include <string>

#include "Task/TaskBase.h"

class InfoSystemServiceTask : public TaskBase {
  Q_OBJECT

 public:
  explicit InfoSystemServiceTask(QObject* parent = nullptr);
  ~InfoSystemServiceTask() override;

  // Empties both texts, then as TaskBase::Reset.
  void Reset() override;
  std::string GetAppInfo() const;
  std::string GetSkinPath() const;

 protected:
  void run() override;

 private:
  mutable std::mutex lock_;
  std::string appInfo_;
  std::string skinPath_;
};
