/*
 * Runs the service's information-system query and keeps its two texts under lock_, so the getters
 * can be called from another thread while run works.
 */
#include "Task/InfoSystemServiceTask.h"

#include "TAVIService.h"
#include "velora/exception.h"
#include "velora/xlog.h"

InfoSystemServiceTask::InfoSystemServiceTask(QObject* parent) : TaskBase(parent) {}

InfoSystemServiceTask::~InfoSystemServiceTask() { StopAndWait(); }

void InfoSystemServiceTask::Reset() {
  {
    std::lock_guard<std::mutex> l(lock_);
    appInfo_.clear();
    skinPath_.clear();
  }
  TaskBase::Reset();
}

std::string InfoSystemServiceTask::GetAppInfo() const {
  std::lock_guard<std::mutex> l(lock_);
  return appInfo_;
}

std::string InfoSystemServiceTask::GetSkinPath() const {
  std::lock_guard<std::mutex> l(lock_);
  return skinPath_;
}

// The texts are emptied first, so a reader never sees the previous run's texts during this run.
void InfoSystemServiceTask::run() {
  {
    std::lock_guard<std::mutex> l(lock_);
    appInfo_.clear();
    skinPath_.clear();
  }
  std::string appInfo, skinPath;
  try {
    // The query writes only locals, and lock_ is not held during the network call; its return
    // value is unused, so a failed query leaves both texts empty.
    TAVIService::GetInstance()->QueryInfoSystem(appInfo, skinPath);
  } catch (const velora::exception& e) {
    XLOG_ERROR("%s\n", e.message ? e.message : "");
  }
  // A stop requested during the query leaves the texts empty.
  if (StopRequested()) return;
  std::lock_guard<std::mutex> l(lock_);
  appInfo_ = appInfo;
  skinPath_ = skinPath;
}
