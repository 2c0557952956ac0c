/*
 * Sends one form POST to the stamp server, carrying the current certificate identifier and a
 * credential from the settings, then checks errorCode in the JSON answer. The credential, the
 * authId built from it and the full body are cleansed right after being copied into the request
 * buffer, and that buffer is cleansed after the send. Log lines use a second body built with a
 * masked authId. Every outcome ends either in a log line or in nothing.
 */
#include "Task/PostToStampServerTask.h"

#include <json/json.h>
#include <openssl/crypto.h>

#include <cstring>

#include "AppContext.h"
#include "AppSettings.h"
#include "TAVIService.h"
#include "velora/xhttp.h"
#include "velora/xlog.h"
#include "velora/xlogdump.h"
#include "winport/text.h"

namespace {

// Reply buffer size in bytes.
constexpr uint32_t kReplyCapacity = 2048;
constexpr int kPostTimeoutSeconds = 10;
// The identifier goes into a 128-byte text: a wide form of 64 characters or more does not fit.
constexpr size_t kCertIdLimit = 64;
// What log lines show in place of the authId value.
const char kMaskedAuthId[] = "***";

// An identifier of 64 or more wide characters is sent as an empty text; a shorter one is converted
// to the ANSI code page.
std::string CertIdText(const std::wstring& certId) {
  return certId.size() >= kCertIdLimit ? std::string() : winport::wide_to_acp(certId);
}

// OPENSSL_cleanse overwrites the bytes in place and leaves the string's length unchanged.
void Wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
}

// A member that is present, not null and has a text form replaces `field`.
void CopyText(const Json::Value& root, const char* name, std::string& field) {
  const Json::Value& v = root[name];
  if (!v.isNull() && v.isConvertibleTo(Json::stringValue)) field = v.asString();
}

}  // namespace

PostToStampServerTask::PostToStampServerTask(QObject* parent) : TaskBase(parent) {}

PostToStampServerTask::~PostToStampServerTask() { StopAndWait(); }

// Values go in as they are, without URL encoding: FormatBody("***", "A1") gives
// authId=***&action=cancel&data={"certId":"A1"}.
std::string PostToStampServerTask::FormatBody(const std::string& authId, const std::string& certId) {
  return "authId=" + authId + "&action=cancel&data={\"certId\":\"" + certId + "\"}";
}

void PostToStampServerTask::run() {
  const std::string certId = CertIdText(TAVIService::GetInstance()->GetCertId());
  auto config = AppContext::GetInstance()->GetConfig();
  const std::string url = AppSettings::Get(config, AppSettings::kStampServerUrl);
  // Built before the credential is read, so log lines never carry it.
  const std::string shown = FormatBody(kMaskedAuthId, certId);

  std::string credential = AppSettings::Get(config, AppSettings::kStampServerCredential);
  std::string authId = "auth-" + credential;
  std::string body = FormatBody(authId, certId);
  xbuffer request;
  // The request buffer gets its own copy, so the strings can be cleansed before the send.
  request.assign(body.data(), static_cast<uint32_t>(body.size()));
  Wipe(credential);
  Wipe(authId);
  Wipe(body);

  xbuffer reply(kReplyCapacity);
  int rv = http::request(request, reply, url.c_str(), kPostTimeoutSeconds, XHTTP_CONTENT_FORM, XHTTP_METHOD_POST);
  // Cleansed whatever the result of the request.
  if (request.length()) OPENSSL_cleanse(request.data(), request.length());
  if (rv != 0) {
    XLOG_ERROR("PostToStampServerTask::run->xhttp::request[post] %d [%s] [%s]\n", rv, url.c_str(), shown.c_str());
    return;
  }
  StampServerResponse response;
  // response starts with empty fields, so an answer without errorCode counts as a failure below.
  if (!ParseServerResponse(reply, response)) {
    XLOG_ERROR("PostToStampServerTask::run->ParseServerResponse %d [%s] [%s]\n", 0, url.c_str(), shown.c_str());
    return;
  }
  if (response.errorCode != "0")
    XLOG_ERROR("PostToStampServerTask::run->server response fail [%s] [%s] errorCode:[%s] errorMsg:[%s]\n",
               url.c_str(), shown.c_str(), response.errorCode.c_str(), response.errorMsg.c_str());
}

bool PostToStampServerTask::ParseServerResponse(xbuffer& reply, StampServerResponse& out) {
  const char* text = reply.c_str();
  if (!text) text = "";
  xlog_dump_uint("resp_data.length()", reply.length());
  xlog_dump_json("resp_data.to_str()", text);
  Json::Value root;
  Json::Reader reader;
  if (!reader.parse(text, text + std::strlen(text), root, true)) {
    XLOG_ERROR("PostToStampServerTask::ParseServerResponse->Json::Reader::parse[%s]\n", text);
    return false;
  }
  // A JSON root that is not an object, such as an array, still returns true with both fields
  // untouched.
  if (root.isObject()) {
    CopyText(root, "errorCode", out.errorCode);
    CopyText(root, "errorMsg", out.errorMsg);
  }
  return true;
}
