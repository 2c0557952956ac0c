/*
 * Runs one session with the update service on the task thread. After a pause, it checks that the
 * service exists, starts it when needed, opens the client connection, asks for a download to start
 * and waits for one message. Each outcome is reported through sigUpdateControl. Requests are JSON
 * built by RequestText, and answers are parsed by ParseUsReply into a UsReply. connection_ records
 * an opened connection, so us_clean runs once, whether the end of run, Reset or the destructor
 * gets there first.
 */
#include "Task/TaskTaviUpdateService.h"

#include <json/json.h>

#include <QMetaType>
#include <algorithm>
#include <cstring>
#include <vector>

#include "tavi_us_client.h"
#include "velora/exception.h"
#include "velora/xlog.h"
#include "velora/xlogdump.h"
#include "velora/xsysservice.h"
#include "winport/timing.h"

// sigUpdateControl reports (kind, value, code):
//   0, 0, 0                      the run starts
//   2, 0, -101                   the update service does not exist (or cannot be asked)
//   2, 0, -102                   it does not run and cannot be started
//   2, 0, <us_init's code>       the client connection cannot be opened
//   1, 0, 1007                   the start request was answered with error 1007
//   2, 0, -1/-6/-7/-9            us_wait failed with that code
//   1, <resp_msg>, <err_code>    an answer arrived (0, 0 when it could not be read)
//   2, 0, -104                   a velora::exception was raised
namespace {

const char kServiceName[] = "CertoraUpdate";
const char kSoftName[] = "TaviCertManager";
const char kOpeningText[] = "{\"softName\":\"TaviCertManager\",\"scanName\":\"TAVI\"}";
constexpr int kReplyCapacity = 2048;
constexpr int kServiceExists = -43;
constexpr int kError1007 = 1007;
// Pause sleeps in steps of this size, so a stop is noticed within about 20 ms.
constexpr int kPauseStepMs = 20;

enum MsgType { kProgress = 1, kError = 2, kStart = 3, kStop = 4, kInfo = 5, kSetParam = 6, kData = 7 };

bool IsWaitFailure(int rc) { return rc == -1 || rc == -6 || rc == -7 || rc == -9; }

// The extra members are copied after msg_type and softName, so an extra member with either name
// would replace it. The empty indentation yields compact one-line text.
std::string RequestText(int msgType, const Json::Value& extra = Json::Value()) {
  Json::Value v(Json::objectValue);
  v["msg_type"] = msgType;
  v["softName"] = kSoftName;
  if (extra.isObject())
    for (const auto& name : extra.getMemberNames()) v[name] = extra[name];
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, v);
}

// Members are read only when they have the expected type.
void ReadInt(const Json::Value& root, const char* name, int& out) {
  const Json::Value& v = root[name];
  if (v.isInt()) out = v.asInt();
}
void ReadText(const Json::Value& root, const char* name, std::string& out) {
  const Json::Value& v = root[name];
  if (v.isString()) out = v.asString();
}

// Lets std::string travel in queued signals; the static makes the registration run once.
void RegisterStdString() {
  static const int id = qRegisterMetaType<std::string>("std::string");
  (void)id;
}

}  // namespace

TaskTaviUpdateService::TaskTaviUpdateService(QObject* parent) : TaskBase(parent) { RegisterStdString(); }

TaskTaviUpdateService::~TaskTaviUpdateService() {
  // A run waiting for the service's next message would hold the wait below for up to a minute.
  UsClean();
  StopAndWait();
}

void TaskTaviUpdateService::Reset() {
  UsClean();
  TaskBase::Reset();
}

void TaskTaviUpdateService::UsClean() {
  // The exchange lets only the first caller that finds the connection open call us_clean. Later
  // calls see -1 and do nothing.
  if (connection_.exchange(-1) != -1) us_clean(kSoftName);
}

void TaskTaviUpdateService::Pause(int ms) {
  // A request of 50 ms sleeps 20, 20 and then 10 ms. A stop ends the loop early, and zero or a
  // negative value sleeps not at all.
  for (int slept = 0; slept < ms && !StopRequested(); slept += kPauseStepMs)
    Sleep(static_cast<DWORD>(std::min(kPauseStepMs, ms - slept)));
}

int TaskTaviUpdateService::ParseUsReply(const char* text, int length, UsReply& out) {
  if (!text || length < 1) return -1;
  // strnlen stops at the first NUL within `length`, so the zero-filled tail of the buffer is not
  // parsed.
  const std::string reply(text, strnlen(text, static_cast<size_t>(length)));
  xlog_dump_json("resp", reply.c_str());
  Json::Value root;
  Json::Reader reader;
  // A parse failure or a root that is not an object gives -1 before any field is written.
  if (!reader.parse(reply, root, true) || !root.isObject()) return -1;
  ReadInt(root, "msg_type", out.msgType);
  const int errBefore = out.errCode;
  switch (out.msgType) {
    case kProgress:
      ReadInt(root, "resp_msg", out.respMsg);
      ReadText(root, "softName", out.softName);
      ReadInt(root, "file_size", out.fileSize);
      ReadInt(root, "downloaded", out.downloaded);
      ReadInt(root, "ratio", out.ratio);
      ReadInt(root, "speed", out.speed);
      ReadInt(root, "err_code", out.errCode);
      break;
    case kError:
      ReadInt(root, "resp_msg", out.respMsg);
      ReadInt(root, "err_code", out.errCode);
      ReadText(root, "errmsg", out.errMsg);
      break;
    case kData:
      ReadInt(root, "resp_msg", out.respMsg);
      ReadText(root, "data", out.data);
      break;
    // Any other msg_type, including a missing one, gives -1, with only msgType read.
    default:
      return -1;
  }
  // errCode is put back unless this reply carried an integer err_code, so hasErrCode tells whether
  // errCode came from this reply. Data messages never count.
  out.hasErrCode = out.msgType != kData && root["err_code"].isInt();
  if (!out.hasErrCode) out.errCode = errBefore;
  return 0;
}

int TaskTaviUpdateService::SendRequest(const std::string& json, const char* logLine, UsReply& reply) {
  XLOG_VERBOSE("%s", logLine);
  std::vector<char> buffer(kReplyCapacity, 0);
  int length = kReplyCapacity;
  us_request(json.c_str(), static_cast<int>(json.size()), buffer.data(), &length);
  // The length us_request writes back is clamped to 0..2048 before parsing; the return value of
  // us_request itself is not used.
  length = std::max(0, std::min(length, kReplyCapacity));
  return ParseUsReply(buffer.data(), length, reply);
}

int TaskTaviUpdateService::UsRequestStartDownload() {
  UsReply reply;
  SendRequest(RequestText(kStart), "us_request:start http download\n", reply);
  // Unlike the other requests, an unreadable reply counts as 0 here, so only an err_code of 1007
  // ends the run at this step.
  return reply.hasErrCode ? reply.errCode : 0;
}

int TaskTaviUpdateService::UsRequestStopDownload() {
  UsReply reply;
  int rv = SendRequest(RequestText(kStop), "us_request:stop http download\n", reply);
  return reply.hasErrCode ? reply.errCode : rv;
}

int TaskTaviUpdateService::UsRequestGetDownloadInfo() {
  UsReply reply;
  int rv = SendRequest(RequestText(kInfo), "us_request:get http download info\n", reply);
  return reply.hasErrCode ? reply.errCode : rv;
}

int TaskTaviUpdateService::UsRequestSetParam(int interval) {
  Json::Value extra(Json::objectValue);
  extra["interval"] = interval;
  UsReply reply;
  int rv = SendRequest(RequestText(kSetParam, extra), "us_request:set param\n", reply);
  return reply.hasErrCode ? reply.errCode : rv;
}

void TaskTaviUpdateService::run() {
  // Reported before the pause, so the start is seen at once.
  emit sigUpdateControl(0, 0, 0);
  Pause(pauseBeforeMs_);
  try {
    RunSteps();
  } catch (const velora::exception& e) {
    XLOG_ERROR("%s\n", e.message ? e.message : "");
    emit sigUpdateControl(2, 0, -104);
  }
  // Runs after every outcome, the caught exception included.
  UsClean();
}

void TaskTaviUpdateService::RunSteps() {
  if (StopRequested()) return;
  // Only the result kServiceExists counts as present; any other value is reported as -101.
  if (xservice_exist(kServiceName) != kServiceExists) {
    emit sigUpdateControl(2, 0, -101);
    return;
  }
  // A nonzero answer counts as not running. The service is started and then given
  // pauseAfterStartMs_ to come up.
  if (xservice_is_running(kServiceName) != 0) {
    if (xservice_start(kServiceName) != 0) {
      emit sigUpdateControl(2, 0, -102);
      return;
    }
    Pause(pauseAfterStartMs_);
    if (StopRequested()) return;
  }
  const int rv = us_init(kOpeningText);
  if (rv != 0) {
    emit sigUpdateControl(2, 0, rv);
    return;
  }
  // Marks the connection as open, so that UsClean will call us_clean.
  connection_ = 0;
  if (UsRequestStartDownload() == kError1007) {
    emit sigUpdateControl(1, 0, kError1007);
    return;
  }
  std::vector<char> buffer(kReplyCapacity, 0);
  int length = kReplyCapacity;
  // Blocks until the service's next message arrives. A failure code is reported as kind 2, and a
  // message of zero length reports nothing.
  const int wait = us_wait(buffer.data(), &length);
  if (IsWaitFailure(wait)) {
    emit sigUpdateControl(2, 0, wait);
  } else if (length > 0) {
    UsReply reply;
    ParseUsReply(buffer.data(), std::min(length, kReplyCapacity), reply);
    emit sigUpdateControl(1, reply.respMsg, reply.errCode);
  }
}
