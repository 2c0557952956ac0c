/*
 * Runs the status client's request on the task thread and records whether it returned 200.
 */
#include "Task/GetWebFileTask.h"

#include "WinHttp/WinHttpClient.h"

namespace {
constexpr int32_t kHttpOk = 200;
}  // namespace

GetWebFileTask::GetWebFileTask(QObject* parent) : TaskBase(parent) {}

GetWebFileTask::~GetWebFileTask() { StopAndWait(); }

void GetWebFileTask::run() {
  WinHttpClient client(url_);
  const int32_t status = client.GetStatusCode();
  // A stop requested meanwhile keeps the earlier flag.
  if (StopRequested()) return;
  result_ = status == kHttpOk;
}
